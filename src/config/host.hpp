// The host identity: host UUID, program version, cluster UUID and the product flag.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "common/error.hpp"
#include "common/uuid.hpp"
#include "common/version.hpp"
#include "config/config.hpp"

namespace fw::config {

struct HostIdentity {
  Uuid host_uuid;
  std::string version = std::string(kVersion);
  std::optional<Uuid> cluster_uuid;
  bool primary_brand = false;

  bool operator==(const HostIdentity&) const = default;
};

class HostError {
 public:
  // The machine identity file cannot be read as UTF-8 text; `source` is the I/O error's
  // display text (e.g. "No such file or directory (os error 2)").
  struct MachineIdNotFound {
    std::string source;
  };
  // The trimmed machine identity is not 32 hexadecimal digits.
  struct MachineIdMalformed {
    std::string value;
  };
  struct DispatcherXmlNotSupported {};
  struct StaticClusterUuidMissingValue {};
  using Variant = std::variant<MachineIdNotFound, MachineIdMalformed, DispatcherXmlNotSupported,
                               StaticClusterUuidMissingValue>;

  HostError(MachineIdNotFound v) : v_(std::move(v)) {}
  HostError(MachineIdMalformed v) : v_(std::move(v)) {}
  HostError(DispatcherXmlNotSupported v) : v_(v) {}
  HostError(StaticClusterUuidMissingValue v) : v_(v) {}

  const Variant& variant() const { return v_; }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }

  std::string to_string() const;
  // MachineIdNotFound carries its I/O error as the cause.
  Error into_error() const;
  std::string debug() const;

 private:
  Variant v_;
};

// Where the host files are read from; tests point these elsewhere.
struct HostPaths {
  std::string machine_id = "/etc/machine-id";
  std::string release = "/etc/redhat-release";
};

// Determines the host identity from QOZ_HOST_UUID or the machine identity file, the cluster
// section of `cfg`, and QOZ_PRODUCT or the release file. Writes and logs nothing.
Result<HostIdentity, HostError> host_identity(const Config& cfg, const HostPaths& paths = {});

}  // namespace fw::config
