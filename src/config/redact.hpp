// Hiding credentials that are written inside URLs, for messages and quoted lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fw::config::detail {

// `text` with the password of every "scheme://user:password@" replaced by "***"; a bare user
// name is kept. Byte offsets `*a` and `*b` (when given) are moved to the same places in the
// result; an offset inside a replaced password moves to the replacement's edge.
std::string redact_url_credentials(std::string_view text, size_t* a = nullptr, size_t* b = nullptr);

}  // namespace fw::config::detail
