/*
 * Translates the configuration's logging format and level into the log library's enums and
 * installs process-wide logging with them.
 */
#include "cli/logging_setup.hpp"

#include "common/log.hpp"

namespace fw::cli {
namespace {

log::Format to_log_format(config::LogFormat f) {
  switch (f) {
    case config::LogFormat::Journal: return log::Format::Journal;
    case config::LogFormat::Text: return log::Format::Text;
    case config::LogFormat::Json: return log::Format::Json;
  }
  // Reached only for a value outside the listed enumerators; such a format falls back to Journal.
  return log::Format::Journal;
}

log::Level to_log_level(config::LogLevel l) {
  switch (l) {
    case config::LogLevel::Error: return log::Level::Error;
    case config::LogLevel::Warn: return log::Level::Warn;
    case config::LogLevel::Info: return log::Level::Info;
    case config::LogLevel::Debug: return log::Level::Debug;
    case config::LogLevel::Trace: return log::Level::Trace;
  }
  // The same fallback applies to levels, here Info.
  return log::Level::Info;
}

}  // namespace

Status init_logging_from(const config::LoggingConfig& logging) {
  return log::init_logging(to_log_format(logging.format), to_log_level(logging.level));
}

}  // namespace fw::cli
