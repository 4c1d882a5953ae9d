// Reading the daemon's JSON log events in the proof tests.
#pragma once

#include <ctime>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

namespace fw::test {

// Wall-clock seconds of an event's timestamp ("2026-01-02T03:04:05.123456Z"); 0 when it has
// none that reads.
inline double event_time(const nlohmann::json& e) {
  const std::string ts = e.value("timestamp", "");
  std::tm tm{};
  if (::strptime(ts.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return 0;
  double t = static_cast<double>(::timegm(&tm));
  if (ts.size() > 19 && ts[19] == '.') t += std::strtod(ts.c_str() + 19, nullptr);
  return t;
}

}  // namespace fw::test
