// Errors of configuration reading and loading, and of the scheduler's balancer mode.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace fw::config {

// An error met while reading a TOML configuration text: a syntax error of the TOML parser, or
// a value, key or shape that the configuration reader refuses.
class TomlReadError {
 public:
  // A position in the text: 1-based line and column, the column counted in code points.
  struct Position {
    size_t line = 0;
    size_t column = 0;
  };

  TomlReadError() = default;
  // `begin`/`end` locate the offending text (`end` is exclusive; equal to `begin`, or absent,
  // when only a point is known). `source` is the whole text that was read.
  TomlReadError(std::string message, std::vector<std::string> key_path, Position begin,
                std::optional<Position> end, std::shared_ptr<const std::string> source);

  const std::string& message() const { return message_; }
  // Keys from the root table down to the offending entry; array elements appear as their
  // decimal index. Empty for syntax errors.
  const std::vector<std::string>& key_path() const { return key_path_; }
  size_t line() const { return begin_.line; }
  size_t column() const { return begin_.column; }
  // Byte range [first, second) of the offending text inside source(); none when the position
  // lies outside the text.
  std::optional<std::pair<size_t, size_t>> span() const { return span_; }
  const std::string& source() const;

  // The display form: line and column, the offending line quoted with a marker under the
  // offending text, then the message. Credentials inside URLs on the quoted line are shown as
  // "user:***@".
  std::string report() const;
  std::string to_string() const { return report(); }
  Error into_error() const { return Error(report()); }
  std::string debug() const;

  bool operator==(const TomlReadError& o) const {
    return message_ == o.message_ && key_path_ == o.key_path_ && begin_.line == o.begin_.line &&
           begin_.column == o.begin_.column && span_ == o.span_;
  }

 private:
  std::string message_;
  std::vector<std::string> key_path_;
  Position begin_;
  std::optional<std::pair<size_t, size_t>> span_;
  std::shared_ptr<const std::string> source_;
};

// The configuration error.
class ConfigError {
 public:
  // The configuration file cannot be read as UTF-8 text.
  struct NotFound {
    std::string path;
  };
  // The text is not a valid configuration document.
  struct Parse {
    std::string path;
    TomlReadError source;
  };
  // A whole-configuration check failed.
  struct Validation {
    std::string field;
    std::string reason;
  };
  // The file holds more than `limit` bytes; refused before it is read into memory.
  struct TooLarge {
    std::string path;
    size_t limit = 0;
  };
  using Variant = std::variant<NotFound, Parse, Validation, TooLarge>;

  ConfigError(NotFound v) : v_(std::move(v)) {}
  ConfigError(Parse v) : v_(std::move(v)) {}
  ConfigError(Validation v) : v_(std::move(v)) {}
  ConfigError(TooLarge v) : v_(std::move(v)) {}

  const Variant& variant() const { return v_; }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }

  // "config file not found: {path}", "failed to parse {path}: {report}",
  // "validation failed at {field}: {reason}", "config file too large: {path} (more than
  // {limit} bytes)"; paths shown with invalid UTF-8 replaced.
  std::string to_string() const;
  // Parse carries its reading error as the cause, so the report appears twice in the chain.
  Error into_error() const;
  // Variant name followed by its fields by name.
  std::string debug() const;

 private:
  Variant v_;
};

// Building the scheduler with any balancer mode but the default one.
struct BalancerModeNotImplemented {
  std::string mode;  // the debug name: "LastDay", "Off"

  std::string to_string() const {
    return "balancer_mode = " + mode + " is not yet implemented in sub-project C (lands in J)";
  }
  Error into_error() const { return Error(to_string()); }
  std::string debug() const;
};

}  // namespace fw::config
