// The check that a claimed message's archive is still the one that was stored.
#pragma once

#include <cstdint>
#include <string>

#include "outbox/records.hpp"

namespace fw::deliver {

// True when the file at `path` is the stored archive of `size` bytes (fs::open_stored_file: a
// regular file of that size, opened without waiting and without following a link) and the
// SHA-256 of its `size` bytes equals `expected`. Reads through one 64 KiB buffer and never past
// `size`; the file is closed in every case. Blocking.
bool verify_payload(const std::string& path, uint64_t size, const outbox::Sha256Digest& expected);

}  // namespace fw::deliver
