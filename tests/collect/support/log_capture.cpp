/*
 * Routes the process's logging into a file in a private temporary directory for the life of the
 * object. Each call to events rereads that whole file, one JSON event per line, so every query
 * sees everything written so far. with_message and one filter that list by the message field.
 */
#include "collect/support/log_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "common/log.hpp"

namespace fw::test {

LogCapture::LogCapture() {
  fd_ = ::open(dir_.file("log.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  EXPECT_GE(fd_, 0);
  log::Options opts;
  opts.fd = fd_;
  auto installed = log::init_logging(log::Format::Json, log::Level::Debug, opts);
  EXPECT_TRUE(installed.has_value()) << installed.error().to_string();
}

LogCapture::~LogCapture() {
  // Logging is reset before the descriptor is closed, so no later event is written through a
  // closed or reused descriptor.
  log::testing::reset();
  if (fd_ >= 0) ::close(fd_);
}

std::vector<nlohmann::json> LogCapture::events() const {
  std::ifstream f(dir_.file("log.jsonl"));
  std::vector<nlohmann::json> out;
  for (std::string line; std::getline(f, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::vector<nlohmann::json> LogCapture::with_message(const std::string& message) const {
  std::vector<nlohmann::json> out;
  for (auto& e : events()) {
    if (e["fields"].value("message", "") == message) out.push_back(e);
  }
  return out;
}

std::optional<nlohmann::json> LogCapture::one(const std::string& message) const {
  auto found = with_message(message);
  // A count other than one is a test failure but not an abort: the caller gets nullopt and can go
  // on.
  EXPECT_EQ(found.size(), 1u) << "events with the message \"" << message << "\"";
  if (found.size() != 1) return std::nullopt;
  return found.front();
}

}  // namespace fw::test
