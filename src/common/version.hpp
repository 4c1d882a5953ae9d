// The program's version, as the build defines it from the project's version, and the texts
// made from it.
#pragma once

#include <string_view>

#ifndef FW_VERSION
#error "FW_VERSION must be defined by the build"
#endif

namespace fw {

// The version text, three dotted numbers.
inline constexpr std::string_view kVersion = FW_VERSION;

// The default User-Agent of the report upload: "ferrowick/" and the version.
inline constexpr std::string_view kDefaultUserAgent = "ferrowick/" FW_VERSION;

}  // namespace fw
