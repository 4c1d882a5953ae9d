// A daemon's whole setting in a temporary directory, for tests that run the binary with a
// sender and a control socket: one plugin that writes a small output, the state, the work
// directories and the control socket inside the directory, JSON logs at debug level.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/support/daemon_support.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace fw::test {

class ServiceSetup {
 public:
  ServiceSetup();

  const std::string& dir() const { return dir_; }
  std::string db() const { return dir_ + "/state.db"; }
  std::string socket() const { return socket_; }

  // Writes config.toml and returns its path. `sender` is the body of the [sender] section;
  // metrics listen on 127.0.0.1:`metrics_port` (0: metrics disabled); an empty `socket_path`
  // keeps {dir}/control.sock; `outbox` holds further lines of the [outbox] section.
  std::string config(const std::string& sender, uint16_t metrics_port = 0, const std::string& socket_path = "",
                     const std::string& outbox = "");

  // `ferrowick run` with this configuration and the tick interval `tick_secs`.
  DaemonProcess::Options run(const std::string& config_path, int tick_secs = 2) const;

  // One client command against the control socket ("--socket" is appended).
  ProcessResult client(std::vector<std::string> args) const;

  // The first column of the first row of `sql` on the outbox database: "NULL" for NULL,
  // "(no row)" when there is none, and "(cannot ...: reason)" when the database cannot be read
  // (it does not exist yet, say), so that it can be polled.
  std::string value(const std::string& sql) const;

 private:
  TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::string socket_ = dir_ + "/control.sock";
};

// ServiceSetup::value on the database at `db_path`.
std::string db_value(const std::string& db_path, const std::string& sql);

// Name and SHA-256 of every file of the outbox database in `dir` (state.db, state.db-wal,
// state.db-shm, ...).
std::map<std::string, std::string> database_files(const std::string& dir);

// The last line of `s`, without its line end (the line the entry prints an error on).
std::string last_line(std::string s);

// The sample value of an unlabelled metric in an exposition text; nullopt when absent.
std::optional<std::string> metric_value(const std::string& exposition, const std::string& name);

}  // namespace fw::test
