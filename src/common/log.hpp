// The process-wide structured logging facility: events with a level, a target, an optional
// message and typed fields. The level test happens at the call site, before any field is
// evaluated, so a disabled event costs one relaxed atomic load.
//
//   FW_INFO("ferrowick.daemon", "ready");
//   FW_WARN("ferrowick.plugin", "plugin failed", {"plugin", name}, {"exit_code", code});
//   FW_INFO("ferrowick.phase", nullptr, {"phase", "collect_start"}, {"run_id", id});  // no message
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"

namespace fw::log {

// Ordered from the most severe to the most verbose; the numeric value is compared against the
// installed maximum.
enum class Level : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// 0 until logging is set up: every event is discarded.
extern std::atomic<uint8_t> g_max_level;

inline bool enabled(Level l) noexcept {
  return static_cast<uint8_t>(l) <= g_max_level.load(std::memory_order_relaxed);
}

// A field value. Text values are borrowed: they only need to live until the emitting call
// returns (temporaries in the FW_* macro arguments do).
using Value = std::variant<int64_t, uint64_t, bool, double, std::string_view>;

struct Field {
  std::string_view name;
  Value value;

  Field(std::string_view n, bool v) : name(n), value(v) {}
  template <std::signed_integral T>
  Field(std::string_view n, T v) : name(n), value(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view n, T v) : name(n), value(static_cast<uint64_t>(v)) {}
  Field(std::string_view n, double v) : name(n), value(v) {}
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(std::string_view(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string_view(v)) {}
};

struct Site {
  const char* file;  // may be null when unknown
  uint32_t line;     // 0 when unknown
};

// The outputs of the facility.
enum class Format : uint8_t { Journal, Text, Json };

// Where the outputs go. The defaults are the production ones; tests point them elsewhere.
struct Options {
  // The path the program was invoked by; its last component becomes the journal's syslog
  // identifier. Unset: the name the C library recorded at start-up (argv[0]).
  std::optional<std::string> argv0;
  // The journal's native datagram socket.
  std::string journal_socket = "/run/systemd/journal/socket";
  // Text and JSON lines are written to this descriptor (standard error by default).
  int fd = 2;
};

// Installs, once per process, the facility that receives every event: the maximum level
// (events more verbose than `level` are dropped at the emitting site) and one output. Text
// lines use ANSI colours unless NO_COLOR holds a non-empty text. The journal output checks
// that the journal accepts datagrams and fails otherwise. A second call fails and leaves the
// first installation in place. Also forwards SQLite's error log into the facility (target
// "sqlite"), unless SQLite was initialised before the call: its log is then not forwarded.
fw::Status init_logging(Format format, Level level, const Options& options = {});

// Formats and writes one event to the installed output. `message` may be null (phase events
// carry only their fields). Callers normally go through the FW_* macros.
void emit(Level level, std::string_view target, const char* message, std::initializer_list<Field> fields,
          Site site) noexcept;
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields,
          Site site) noexcept;

// The entry point for dependencies' plain (unstructured) log records, e.g. curl's debug
// callback: an event with this level, target and message and the given source location
// (`file` may be null, `line` 0 when unknown). Dropped when the level is not enabled.
void emit_plain(Level level, std::string_view target, std::string_view message, const char* file,
                uint32_t line) noexcept;

namespace testing {
// TEST ONLY: removes the installed facility so that a test can install another. Not safe
// while other threads emit events.
void reset() noexcept;
}  // namespace testing

}  // namespace fw::log

#define FW_LOG(level, target, message, ...)                                                       \
  do {                                                                                            \
    if (::fw::log::enabled(level))                                                                \
      ::fw::log::emit(level, target, message, {__VA_ARGS__}, ::fw::log::Site{__FILE__, __LINE__}); \
  } while (0)

#define FW_ERROR(target, message, ...) FW_LOG(::fw::log::Level::Error, target, message __VA_OPT__(,) __VA_ARGS__)
#define FW_WARN(target, message, ...) FW_LOG(::fw::log::Level::Warn, target, message __VA_OPT__(,) __VA_ARGS__)
#define FW_INFO(target, message, ...) FW_LOG(::fw::log::Level::Info, target, message __VA_OPT__(,) __VA_ARGS__)
#define FW_DEBUG(target, message, ...) FW_LOG(::fw::log::Level::Debug, target, message __VA_OPT__(,) __VA_ARGS__)
#define FW_TRACE(target, message, ...) FW_LOG(::fw::log::Level::Trace, target, message __VA_OPT__(,) __VA_ARGS__)
