// Placeholder facility: discards every event until the real outputs are installed.
#include "common/log.hpp"

namespace fw::log {

std::atomic<uint8_t> g_max_level{0};

void emit(Level, std::string_view, const char*, std::initializer_list<Field>, Site) noexcept {}
void emit(Level, std::string_view, std::string_view, std::initializer_list<Field>, Site) noexcept {}

}  // namespace fw::log
