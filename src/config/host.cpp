// The host identity, determined once per process before logging exists.
#include "config/host.hpp"

#include "common/fs.hpp"
#include "common/text.hpp"

namespace fw::config {

namespace {

// Used as the failure text when the file's bytes are not valid UTF-8; it then reaches
// MachineIdNotFound as its source, where an I/O error's text would otherwise be.
constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// ASCII hexadecimal digits in either case; used to require exactly 32 of them before the UUID
// parser sees the identity.
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

struct ReadFailure {
  std::string text;  // the I/O error's display text
};

// The content of `path` as UTF-8 text.
Result<std::string, ReadFailure> read_text_file(const std::string& path) {
  // A failed read keeps only the OS error's display text, and content that is read but is not
  // valid UTF-8 is refused with the fixed message above, so both reach callers as a ReadFailure.
  auto r = fs::read_file(path);
  if (!r) return ReadFailure{os_error_text(r.error())};
  if (!text::is_valid_utf8(*r)) return ReadFailure{std::string(kInvalidUtf8)};
  return std::move(r).value();
}

// QOZ_PRODUCT, when set, decides alone: it is trimmed, ASCII-lowercased and compared exactly, so
// any casing with surrounding whitespace matches. Only when it is unset is the release file
// searched, case-sensitively, for the name; an unreadable release file counts as false.
bool is_primary_brand(const HostPaths& paths) {
  if (auto product = text::getenv_utf8("QOZ_PRODUCT")) {
    std::string v(text::trim_unicode_ws(*product));
    for (char& c : v)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return v == "vellumor";
  }
  auto release = read_text_file(paths.release);
  return release && release->find("Vellumor") != std::string::npos;
}

}  // namespace

std::string HostError::to_string() const {
  struct V {
    std::string operator()(const MachineIdNotFound& e) const {
      return "/etc/machine-id not found: " + e.source;
    }
    std::string operator()(const MachineIdMalformed& e) const {
      return "/etc/machine-id is malformed: " + e.value;
    }
    std::string operator()(const DispatcherXmlNotSupported&) const {
      return "cluster_uuid_source = \"dispatcher_xml\" is not supported in sub-project C (lands "
             "in J once a working source is identified)";
    }
    std::string operator()(const StaticClusterUuidMissingValue&) const {
      return "cluster_uuid_source = \"static\" requires cluster_uuid_value to be set";
    }
  };
  return std::visit(V{}, v_);
}

Error HostError::into_error() const {
  // Only MachineIdNotFound chains a cause, its I/O text; every other case is a single message.
  if (const auto* e = get_if<MachineIdNotFound>()) return Error(to_string(), Error(e->source));
  return Error(to_string());
}

std::string HostError::debug() const {
  struct V {
    std::string operator()(const MachineIdNotFound& e) const {
      return "MachineIdNotFound { source: " + text::debug_quote(e.source) + " }";
    }
    std::string operator()(const MachineIdMalformed& e) const {
      return "MachineIdMalformed { value: " + text::debug_quote(e.value) + " }";
    }
    std::string operator()(const DispatcherXmlNotSupported&) const {
      return "DispatcherXmlNotSupported";
    }
    std::string operator()(const StaticClusterUuidMissingValue&) const {
      return "StaticClusterUuidMissingValue";
    }
  };
  return std::visit(V{}, v_);
}

Result<HostIdentity, HostError> host_identity(const Config& cfg, const HostPaths& paths) {
  std::string raw;
  // QOZ_HOST_UUID takes the place of the machine identity file and goes through the same checks
  // below.
  if (auto env = text::getenv_utf8("QOZ_HOST_UUID")) {
    raw = std::move(*env);
  } else {
    auto content = read_text_file(paths.machine_id);
    if (!content) return HostError(HostError::MachineIdNotFound{content.error().text});
    raw = std::move(content).value();
  }
  const std::string_view id = text::trim_unicode_ws(raw);
  // The trimmed text must be exactly 32 hex digits, so a hyphenated 36-character form is refused
  // here before Uuid::parse ever sees it.
  bool ok = id.size() == 32;
  for (char c : id) ok = ok && is_hex(c);
  if (!ok) return HostError(HostError::MachineIdMalformed{std::string(id)});
  auto parsed = Uuid::parse(id);
  if (!parsed) return HostError(HostError::MachineIdMalformed{std::string(id)});

  HostIdentity out;
  out.host_uuid = *parsed;
  // DispatcherXml always fails; Static needs cluster_uuid_value set and copies it; None leaves
  // cluster_uuid empty.
  switch (cfg.cluster.cluster_uuid_source) {
    case ClusterUuidSource::DispatcherXml:
      return HostError(HostError::DispatcherXmlNotSupported{});
    case ClusterUuidSource::Static:
      if (!cfg.cluster.cluster_uuid_value) return HostError(HostError::StaticClusterUuidMissingValue{});
      out.cluster_uuid = cfg.cluster.cluster_uuid_value;
      break;
    case ClusterUuidSource::None:
      break;
  }
  // Decided last, so any error above returns before the product variable or release file is read.
  out.primary_brand = is_primary_brand(paths);
  return out;
}

}  // namespace fw::config
