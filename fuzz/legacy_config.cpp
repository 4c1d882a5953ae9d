// The legacy configuration reader of `config migrate`: JSON text, then the legacy record, then
// the TOML text built from it, which must always be well-formed TOML whatever the values hold,
// and read back with the configuration reader.
#include <string>

#include "config/legacy.hpp"
#include "config/load.hpp"
#include "config/toml_check.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto legacy = fw::config::read_legacy_config(fw::fuzz::text_of(data, size));
  if (!legacy) {
    FW_FUZZ_CHECK(!legacy.error().to_string().empty());
    return 0;
  }
  const fw::config::MigratedConfig migrated = fw::config::legacy_to_toml(*legacy);
  FW_FUZZ_CHECK(fw::config::detail::check_toml(migrated.toml).has_value());
  auto cfg = fw::config::parse_config_text(migrated.toml);
  if (!cfg) {
    // Only a value can be refused (a duration without a unit, an unknown mode, a bad URL).
    FW_FUZZ_CHECK(!cfg.error().key_path().empty());
    return 0;
  }
  if (legacy->interactive) FW_FUZZ_CHECK(cfg->daemon.interactive == *legacy->interactive);
  (void)fw::config::validate(*cfg);
  return 0;
}
