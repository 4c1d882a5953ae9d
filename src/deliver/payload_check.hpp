// The check that a claimed message's archive is still the one that was stored.
#pragma once

#include <string>

#include "outbox/records.hpp"

namespace fw::deliver {

// True when the file at `path` can be opened and read to its end and its SHA-256 equals
// `expected`. Reads through one 64 KiB buffer; the file is closed in every case. Blocking.
bool verify_payload(const std::string& path, const outbox::Sha256Digest& expected);

}  // namespace fw::deliver
