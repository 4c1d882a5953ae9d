// The log events a test provokes: JSON logging at debug level into a file of a private
// directory, installed for the life of the object (one at a time per process), read back as
// parsed events.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/files.hpp"

namespace fw::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every event written so far, in order: {"level", "target", "fields": {"message", ...}}.
  std::vector<nlohmann::json> events() const;
  // The events whose message is `message`.
  std::vector<nlohmann::json> with_message(const std::string& message) const;
  // The single event whose message is `message`; a test failure when there is none or more.
  std::optional<nlohmann::json> one(const std::string& message) const;

 private:
  TempDir dir_;
  int fd_ = -1;
};

}  // namespace fw::test
