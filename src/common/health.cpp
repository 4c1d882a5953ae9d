/*
 * Maps a raw health byte to text; unknown values read as shutting down.
 */
#include "common/health.hpp"

namespace fw {

std::string_view HealthState::text_of(uint8_t raw) {
  switch (raw) {
    case 0:
      return "starting";
    case 1:
      return "ok";
    default:
      return "shutting_down";
  }
}

}  // namespace fw
