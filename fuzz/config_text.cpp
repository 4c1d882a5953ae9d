// The configuration text reader: text, then Config, then the whole-configuration checks. A
// refused text must come back as a reading error with a report, whatever the text holds.
#include <string>

#include "config/load.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = fw::config::parse_config_text(fw::fuzz::text_of(data, size));
  if (cfg) {
    auto valid = fw::config::validate(*cfg);
    if (!valid) FW_FUZZ_CHECK(!valid.error().to_string().empty());
    return 0;
  }
  const auto& e = cfg.error();
  FW_FUZZ_CHECK(e.line() >= 1 && e.column() >= 1);
  const std::string report = e.report();
  FW_FUZZ_CHECK(report.rfind("TOML parse error at line ", 0) == 0);
  if (auto span = e.span()) FW_FUZZ_CHECK(span->first <= span->second && span->second <= size);
  (void)e.debug();
  // The syntax check leaves the library only texts it reads without a fault of its own.
  FW_FUZZ_CHECK(e.message().rfind("the TOML reader failed", 0) != 0);
  return 0;
}
