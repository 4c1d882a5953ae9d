/*
 * Writes a daemon's configuration into a temporary directory and builds the options to run it and
 * client commands against its control socket. It also reads results back: single SQL values,
 * hashes of the database files, a last line and a metric sample. config() fixes the socket that
 * client() later uses.
 */
#include "daemon/support/service_setup.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sqlite3.h>

#include "common/sha.hpp"

namespace fw::test {

ServiceSetup::ServiceSetup() {
  // The plugin is a shell script despite its suffix, and config() sets python_bin to /bin/sh. It
  // writes {"a": 1} to a.json in the directory given as its first argument.
  write_file(dir_ + "/scripts/a.py", "#!/bin/sh\necho '{\"a\": 1}' > \"$1/a.json\"\n", 0755);
}

std::string ServiceSetup::config(const std::string& sender, uint16_t metrics_port, const std::string& socket_path,
                                 const std::string& outbox) {
  // A given path replaces socket_ for good, so client() targets it too.
  if (!socket_path.empty()) socket_ = socket_path;
  std::ofstream f(dir_ + "/config.toml");
  // sender and outbox are pasted verbatim, so their lines must end in a newline before the next
  // section header.
  f << "[builder]\npreliminary_dir = \"" << dir_ << "/work/prelim\"\nfinal_dir = \"" << dir_ << "/work/final\"\n"
    << "[outbox]\nspool_dir = \"" << dir_ << "/spool/\"\n" << outbox
    << "[plugins]\nscripts_dir = \"" << dir_ << "/scripts\"\npython_bin = \"/bin/sh\"\n"
    << "[sender]\n" << sender
    << "[operator]\nsocket_path = \"" << socket_ << "\"\n"
    << "[logging]\nformat = \"json\"\nlevel = \"debug\"\n";
  if (metrics_port != 0) f << "[metrics]\nlisten_addr = \"127.0.0.1:" << metrics_port << "\"\n";
  else f << "[metrics]\nenabled = false\n";
  return dir_ + "/config.toml";
}

DaemonProcess::Options ServiceSetup::run(const std::string& config_path, int tick_secs) const {
  DaemonProcess::Options o;
  o.args = {"--config", config_path, "run"};
  o.env = {"QOZ_TICK_INTERVAL_SECS=" + std::to_string(tick_secs)};
  return o;
}

ProcessResult ServiceSetup::client(std::vector<std::string> args) const {
  args.push_back("--socket");
  args.push_back(socket_);
  return ferrowick(args);
}

std::string ServiceSetup::value(const std::string& sql) const { return db_value(db(), sql); }

std::string db_value(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out = "(no row)";
  // On failure sqlite may still hand back a handle that carries the message; sqlite3_close below
  // accepts it or null.
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    out = "(cannot open: " + std::string(sqlite3_errmsg(db)) + ")";
  } else {
    // Waits up to 10 s for the daemon's write locks instead of failing at once.
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      out = "(cannot prepare: " + std::string(sqlite3_errmsg(db)) + ")";
    } else if (const int rc = sqlite3_step(st); rc == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out = t ? reinterpret_cast<const char*>(t) : "NULL";
    } else if (rc != SQLITE_DONE) {
      out = "(cannot step: " + std::string(sqlite3_errmsg(db)) + ")";
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

std::map<std::string, std::string> database_files(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    // A prefix match takes state.db together with its -wal and -shm companions.
    if (name.rfind("state.db", 0) == 0) out[name] = sha256_hex(read_file(e.path()));
  }
  return out;
}

std::string last_line(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  // For example, a, newline, err and two newlines loses its trailing newlines first, leaving err
  // after the last newline.
  const auto nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

std::optional<std::string> metric_value(const std::string& exposition, const std::string& name) {
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + " ", 0) == 0) return line.substr(name.size() + 1);
  return std::nullopt;
}

}  // namespace fw::test
