#include "common/log.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>
#include <type_traits>

#include <sqlite3.h>
#include <unistd.h>

#include "common/fs.hpp"
#include "common/journal.hpp"
#include "common/json_write.hpp"
#include "common/text.hpp"
#include "common/time.hpp"

namespace fw::log {

std::atomic<uint8_t> g_max_level{0};

namespace {

struct Event {
  Level level;
  std::string_view target;
  const std::string_view* message;  // null: the event has no message
  std::initializer_list<Field> fields;
  Site site;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& ev) noexcept = 0;
};

std::atomic<Sink*> g_sink{nullptr};
std::mutex g_install_mu;
bool g_plain_installed = false;  // guarded by g_install_mu
bool g_sqlite_hooked = false;    // guarded by g_install_mu; SQLite's hook is set at most once

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

void append_time(std::string& out) {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) {
    out += "<unknown time>";
    return;
  }
  out += format_rfc3339_micros(Timestamp{ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec)});
}

template <class T>
void append_int(std::string& out, T v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Text of outside origin (messages, field values) goes through here so that it cannot break
// the line or send terminal control sequences: text holding a control character is escaped.
void append_safe(std::string& out, std::string_view s) {
  if (text::has_control_char(s)) out += text::escape_debug(s);
  else out += s;
}

void append_plain_value(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) out += x ? "true" : "false";
        else if constexpr (std::is_same_v<T, double>) json::append_f64(out, x);
        else if constexpr (std::is_same_v<T, std::string_view>) out += x;
        else append_int(out, x);
      },
      v);
}

void append_json_value(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isfinite(x)) json::append_f64(out, x);
          else out += "null";
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          json::append_quoted(out, x);
        } else {
          append_int(out, x);
        }
      },
      v);
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_colour(Level l) {
  switch (l) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

std::string text_line(const Event& ev, bool colours) {
  std::string out;
  out.reserve(128);
  if (colours) out += kDim;
  append_time(out);
  if (colours) out += kReset;
  out.push_back(' ');
  if (colours) out += level_colour(ev.level);
  const std::string_view name = level_name(ev.level);
  out.append(5 - name.size(), ' ');
  out += name;
  if (colours) out += kReset;
  out.push_back(' ');
  if (colours) out += kDim;
  out += ev.target;
  out.push_back(':');
  if (colours) out += kReset;
  if (ev.message) {
    out.push_back(' ');
    append_safe(out, *ev.message);
  }
  for (const Field& f : ev.fields) {
    out.push_back(' ');
    if (colours) {
      out += kItalic;
      append_safe(out, f.name);
      out += kReset;
      out += kDim;
      out.push_back('=');
      out += kReset;
    } else {
      append_safe(out, f.name);
      out.push_back('=');
    }
    if (const auto* s = std::get_if<std::string_view>(&f.value)) append_safe(out, *s);
    else append_plain_value(out, f.value);
  }
  out.push_back('\n');
  return out;
}

std::string json_line(const Event& ev) {
  std::string out;
  out.reserve(160);
  out += "{\"timestamp\":\"";
  append_time(out);
  out += "\",\"level\":\"";
  out += level_name(ev.level);
  out += "\",\"fields\":{";
  bool first = true;
  if (ev.message) {
    out += "\"message\":";
    json::append_quoted(out, *ev.message);
    first = false;
  }
  for (const Field& f : ev.fields) {
    if (!first) out.push_back(',');
    first = false;
    json::append_quoted(out, f.name);
    out.push_back(':');
    append_json_value(out, f.value);
  }
  out += "},\"target\":";
  json::append_quoted(out, ev.target);
  out += "}\n";
  return out;
}

// Text or JSON lines on a file descriptor. Each line is formatted completely and then written
// while the lock is held, so lines of different threads never interleave.
class StreamSink final : public Sink {
 public:
  StreamSink(int fd, bool json, bool colours) : fd_(fd), json_(json), colours_(colours) {}

  void write(const Event& ev) noexcept override {
    try {
      const std::string line = json_ ? json_line(ev) : text_line(ev, colours_);
      int err;
      {
        std::lock_guard lk(mu_);
        err = fs::write_all(fd_, line);
      }
      if (err) report_failure(err);
    } catch (...) {
      // Out of memory while formatting: the event is lost.
    }
  }

 private:
  // The first failed write is reported on standard error; later ones are not, so that a
  // broken output does not double every event's cost.
  void report_failure(int err) {
    if (reported_.exchange(true)) return;
    const std::string msg = "ferrowick: writing a log line failed: " + os_error_text(err) + "\n";
    (void)fs::write_all(2, msg);
  }

  int fd_;
  bool json_;
  bool colours_;
  std::mutex mu_;
  std::atomic<bool> reported_{false};
};

std::string_view journal_priority(Level l) {
  switch (l) {
    case Level::Error: return "3";
    case Level::Warn: return "4";
    case Level::Info: return "5";
    case Level::Debug: return "6";
    case Level::Trace: return "7";
  }
  return "7";
}

class JournalSink final : public Sink {
 public:
  JournalSink(journal::Socket sock, std::string identifier)
      : sock_(std::move(sock)), identifier_(std::move(identifier)) {}

  void write(const Event& ev) noexcept override {
    try {
      std::string entry;
      entry.reserve(256);
      journal::append_field(entry, "PRIORITY", journal_priority(ev.level));
      if (ev.message) journal::append_field(entry, "MESSAGE", *ev.message);
      std::string key, value;
      for (const Field& f : ev.fields) {
        key = "F_";
        key += journal::field_key(f.name);
        value.clear();
        append_plain_value(value, f.value);
        journal::append_field(entry, key, value);
      }
      journal::append_field(entry, "TARGET", ev.target);
      if (ev.site.file) journal::append_field(entry, "CODE_FILE", ev.site.file);
      if (ev.site.line) {
        value.clear();
        append_int(value, ev.site.line);
        journal::append_field(entry, "CODE_LINE", value);
      }
      journal::append_field(entry, "SYSLOG_IDENTIFIER", identifier_);
      // An entry that cannot be sent is lost; the emitting code carries on.
      (void)sock_.send(entry);
    } catch (...) {
    }
  }

 private:
  journal::Socket sock_;
  std::string identifier_;
};

bool colours_wanted() {
  // Unset, not UTF-8 or empty: colours; any other text turns them off.
  const auto v = text::getenv_utf8("NO_COLOR");
  return !v || v->empty();
}

void emit_event(const Event& ev) noexcept {
  if (!enabled(ev.level)) return;
  Sink* s = g_sink.load(std::memory_order_acquire);
  if (s) s->write(ev);
}

// SQLite's error log, forwarded as events of target "sqlite".
void sqlite_log(void*, int code, const char* msg) noexcept {
  const int primary = code & 0xFF;
  const std::string_view message = msg ? std::string_view(msg) : std::string_view();
  // Two records tell of nothing amiss: a statement prepared before a schema change is prepared
  // again and run (SQLite logs the abort it retries), and a database file with a second name
  // (the outbox keeps one on purpose, hidden, and never opens the file by it).
  constexpr std::string_view kSecondName = "multiple links to file";
  const bool routine = primary == SQLITE_SCHEMA || message.substr(0, kSecondName.size()) == kSecondName;
  const Level level = routine ? Level::Debug
                      : primary == SQLITE_WARNING || primary == SQLITE_NOTICE ? Level::Warn
                                                                               : Level::Error;
  if (!enabled(level)) return;
  emit_event(Event{level, "sqlite", &message, {Field("code", code)}, Site{nullptr, 0}});
}

}  // namespace

fw::Status init_logging(Format format, Level level, const Options& options) {
  std::lock_guard lk(g_install_mu);

  std::unique_ptr<Sink> sink;
  switch (format) {
    case Format::Journal: {
      auto sock = journal::Socket::open(options.journal_socket);
      if (!sock) return std::move(sock).error();
      std::optional<std::string_view> argv0;
      if (options.argv0) argv0 = *options.argv0;
      else if (program_invocation_name) argv0 = program_invocation_name;
      sink = std::make_unique<JournalSink>(std::move(sock).value(), journal::syslog_identifier(argv0));
      break;
    }
    case Format::Text:
      sink = std::make_unique<StreamSink>(options.fd, false, colours_wanted());
      break;
    case Format::Json:
      sink = std::make_unique<StreamSink>(options.fd, true, false);
      break;
  }

  if (g_sink.load(std::memory_order_acquire))
    return Error("a process-wide default logger has already been installed");
  g_sink.store(sink.release(), std::memory_order_release);
  g_max_level.store(static_cast<uint8_t>(level), std::memory_order_relaxed);

  // Plain log records of the dependencies, filtered by the same maximum level. SQLite takes
  // its log hook only before it is initialised; if something initialised it first, its
  // records are not forwarded, and the facility is installed all the same.
  if (g_plain_installed) return Error("a plain logger has already been installed");
  if (!g_sqlite_hooked) g_sqlite_hooked = sqlite3_config(SQLITE_CONFIG_LOG, &sqlite_log, nullptr) == SQLITE_OK;
  g_plain_installed = true;
  return {};
}

void emit(Level level, std::string_view target, const char* message, std::initializer_list<Field> fields,
          Site site) noexcept {
  if (message) {
    const std::string_view m(message);
    emit_event(Event{level, target, &m, fields, site});
  } else {
    emit_event(Event{level, target, nullptr, fields, site});
  }
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields,
          Site site) noexcept {
  emit_event(Event{level, target, &message, fields, site});
}

void emit_plain(Level level, std::string_view target, std::string_view message, const char* file,
                uint32_t line) noexcept {
  emit_event(Event{level, target, &message, {}, Site{file, line}});
}

namespace testing {

void reset() noexcept {
  std::lock_guard lk(g_install_mu);
  g_max_level.store(0, std::memory_order_relaxed);
  delete g_sink.exchange(nullptr, std::memory_order_acq_rel);
  g_plain_installed = false;
}

}  // namespace testing

}  // namespace fw::log
