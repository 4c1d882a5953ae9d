/*
 * Reads the predecessor's JSON configuration, given either as an object keyed by field name or as
 * an array of the eight values by position, into LegacyConfig, then writes it out as TOML text.
 * read_field handles one value by its index in kFields: index kInteractive is read as a bool, and
 * every other index as a string through string_field. legacy_to_toml writes the daemon, scheduler
 * and sender tables only when one of their fields is set, and returns a warning for each dropped
 * field that was given.
 */
#include "config/legacy.hpp"

#include <array>

#include "common/json_write.hpp"

namespace fw::config {
namespace {

// Type names used in the messages for a wrong top-level type and for an array of the wrong length.
constexpr std::string_view kRecordName = "struct LegacyConfig";
constexpr std::string_view kArrayExpectation = "struct LegacyConfig with 8 elements";

// Declaration order: the keys of the object form and the positions of the array form.
constexpr std::array<std::string_view, 8> kFields = {
    "master_server", "master_server_fallback", "protocol",      "logfile",
    "interactive",   "report_period",          "report_period_startup", "balancer_mode",
};
// Position of interactive in kFields, the only field read as a bool.
constexpr size_t kInteractive = 4;

constexpr std::string_view kProtocolWarning = "legacy `protocol` field dropped (ferrowick only does HTTPS)";
constexpr std::string_view kLogfileWarning = "legacy `logfile` field dropped (ferrowick uses systemd journal)";

// Null for kInteractive and for any index past the last field; read_field handles index 4 before
// it gets here.
std::optional<std::string>* string_field(LegacyConfig& c, size_t i) {
  switch (i) {
    case 0: return &c.master_server;
    case 1: return &c.master_server_fallback;
    case 2: return &c.protocol;
    case 3: return &c.logfile;
    case 5: return &c.report_period;
    case 6: return &c.report_period_startup;
    case 7: return &c.balancer_mode;
    default: return nullptr;
  }
}

// Field i from `v`; null leaves it absent.
json::Result<void> read_field(const json::Document& doc, const json::Node& v, size_t i, LegacyConfig& out) {
  if (v.is_null()) return {};
  if (i == kInteractive) {
    auto b = doc.to_bool(v);
    if (!b) return std::move(b).error();
    out.interactive = *b;
    return {};
  }
  auto s = doc.to_string(v);
  if (!s) return std::move(s).error();
  *string_field(out, i) = std::move(*s);
  return {};
}

}  // namespace

json::Result<LegacyConfig> read_legacy_config(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::move(parsed).error();
  const json::Document& doc = *parsed;
  const json::Node& root = doc.root();
  LegacyConfig out;

  if (root.is_object()) {
    auto r = doc.visit_fields(root, kFields, [&](size_t i, const json::Member& m) {
      return read_field(doc, m.value, i, out);
    });
    if (!r) return std::move(r).error();
    return out;
  }
  if (root.is_array()) {
    // Elements are read in order, so a bad element is reported before a wrong length.
    const auto& items = root.items();
    // For example, a five-element array reads all five values and then fails with
    // invalid_length(5); a nine-element one reads eight and then fails at the ninth element.
    for (size_t i = 0; i < items.size() && i < kFields.size(); ++i) {
      auto r = read_field(doc, items[i], i, out);
      if (!r) return std::move(r).error();
    }
    if (items.size() < kFields.size()) return doc.invalid_length(root, items.size(), kArrayExpectation);
    if (items.size() > kFields.size()) return doc.trailing_element(items[kFields.size()]);
    return out;
  }
  return doc.invalid_type(root, kRecordName);
}

std::string toml_basic_string(std::string_view s) {
  std::string out;
  // Two extra bytes for the surrounding quotes; escapes can still make the string grow.
  out.reserve(s.size() + 2);
  json::append_quoted(out, s, json::kTomlQuote);
  return out;
}

MigratedConfig legacy_to_toml(const LegacyConfig& c) {
  MigratedConfig m;
  std::string& t = m.toml;
  t += "# Migrated from nimbrel.json\n\n";

  // Set means written, so an explicit false still produces the daemon table.
  if (c.interactive) {
    t += "[daemon]\n";
    t += *c.interactive ? "interactive = true\n" : "interactive = false\n";
    t += "\n";
  }

  // Tables come out in the fixed order daemon, scheduler, sender, each followed by an empty line,
  // whatever the input order.
  if (c.report_period || c.report_period_startup || c.balancer_mode) {
    t += "[scheduler]\n";
    if (c.report_period) t += "report_period = " + toml_basic_string(*c.report_period) + "\n";
    if (c.report_period_startup)
      t += "report_period_startup = " + toml_basic_string(*c.report_period_startup) + "\n";
    if (c.balancer_mode) t += "balancer_mode = " + toml_basic_string(*c.balancer_mode) + "\n";
    t += "\n";
  }

  if (c.master_server || c.master_server_fallback) {
    t += "[sender]\n";
    if (c.master_server) t += "endpoint_primary = " + toml_basic_string(*c.master_server) + "\n";
    if (c.master_server_fallback)
      t += "endpoint_fallback = " + toml_basic_string(*c.master_server_fallback) + "\n";
    t += "\n";
  }

  // Warnings are ordered protocol before logfile, and a field given as any string, even an empty
  // one, warns.
  if (c.protocol) m.warnings.emplace_back(kProtocolWarning);
  if (c.logfile) m.warnings.emplace_back(kLogfileWarning);
  return m;
}

}  // namespace fw::config
