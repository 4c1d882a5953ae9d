// Runs a stream of outbox operations until it is killed: one thread enqueues reports, another
// claims them and acks, retries, dead-letters or abandons each one. Every operation that has
// returned success is reported on standard output as one line, "<op> <message id>", written
// with a single write() after the operation committed.
//
//   outbox_crash_worker <database path> <spool directory>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "common/time.hpp"
#include "outbox/sqlite_repo.hpp"

using namespace fw;
using namespace fw::outbox;

namespace {

void report(char op, const Uuid& id) {
  const std::string line = std::string(1, op) + " " + id.to_string() + "\n";
  if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
}

[[noreturn]] void die(const char* what, const OutboxStoreError& e) {
  std::fprintf(stderr, "crash worker: %s: %s\n", what, e.to_string().c_str());
  _exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  const std::string spool = argv[2];
  auto opened = SqliteOutboxRepo::open(argv[1]);
  if (!opened) die("open", opened.error());
  std::shared_ptr<SqliteOutboxRepo> repo = *opened;
  if (auto r = repo->startup_recovery(); !r) die("recovery", r.error());

  std::thread enqueuer([repo, spool] {
    for (;;) {
      const int64_t now = now_unix_secs();
      NewRun run;
      run.id = Uuid::new_v7();
      run.host_uuid = Uuid::new_v4();
      run.period_start = now - 60;
      run.period_end = now;
      run.status = RunStatus::Enqueued;
      run.tarball_path = spool + "/" + run.id.to_string() + ".tar.gz";
      std::ofstream(*run.tarball_path, std::ios::binary) << "archive " << run.id.to_string();
      run.tarball_sha256 = Sha256Digest{};
      run.tarball_size_bytes = 45;
      run.created_at = now;
      run.completed_at = now;
      NewMessage msg{run.id, *run.tarball_path, Sha256Digest{}, 45, run.id.to_string()};
      auto id = repo->insert_run_and_message(run, msg);
      if (!id) die("enqueue", id.error());
      report('E', *id);
    }
  });

  const std::string owner = Uuid::new_v4().to_string();
  for (uint64_t n = 0;; ++n) {
    auto c = repo->claim(owner, Duration::from_secs(60));
    if (!c) die("claim", c.error());
    if (!*c) {
      std::this_thread::yield();
      continue;
    }
    const Uuid id = (*c)->id;
    switch (n % 8) {
      case 3: {
        if (auto r = repo->retry(id, owner, "http_503", now_unix_secs()); !r) die("retry", r.error());
        report('R', id);
        break;
      }
      case 5:
        report('C', id);  // claimed and abandoned: stays InFlight until its lease runs out
        break;
      case 7: {
        if (auto r = repo->dead_letter(id, owner, "max_attempts"); !r) die("dead_letter", r.error());
        report('D', id);
        break;
      }
      default: {
        if (auto r = repo->ack(id, owner, n); !r) die("ack", r.error());
        report('A', id);
        break;
      }
    }
  }
}
