#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/time.hpp"
#include "outbox/support/outbox_fixture.hpp"
#include "support/clock.hpp"

extern char** environ;

namespace fw::outbox {
namespace {

// What the worker reported, per message id: the last operation that completed.
struct Reports {
  std::set<std::string> enqueued;
  std::map<std::string, char> last;
  int acks = 0;
};

// Starts the worker, lets it run until it has reported `acks_before_kill` acks, kills it with
// SIGKILL and collects everything it reported before it died.
void run_and_kill(const std::string& db, const std::string& spool, int acks_before_kill, Reports& out) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::string exe = OUTBOX_CRASH_WORKER;
  char* argv[] = {exe.data(), const_cast<char*>(db.c_str()), const_cast<char*>(spool.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);

  std::string buf;
  int acks_this_run = 0;
  bool killed = false;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the worker is gone and its output drained
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      const std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      ASSERT_EQ(line.size(), 38u) << line;
      const char op = line[0];
      const std::string id = line.substr(2);
      if (op == 'E') out.enqueued.insert(id);
      else out.last[id] = op;
      if (op == 'A') {
        ++out.acks;
        ++acks_this_run;
      }
    }
    if (!killed && acks_this_run >= acks_before_kill) {
      ASSERT_EQ(::kill(pid, SIGKILL), 0);  // in the middle of its stream of operations
      killed = true;
    }
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(killed) << "the worker ended by itself, status " << status;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(Crash, KilledWorkerLosesNothingThatWasReported) {
  test::TempDir dir;
  const std::string db = dir.file("state.db");
  const std::string spool = dir.file("spool");
  ASSERT_EQ(::mkdir(spool.c_str(), 0777), 0);

  Reports reports;
  for (int round = 0; round < 4; ++round) run_and_kill(db, spool, 15 + 11 * round, reports);
  ASSERT_GE(reports.acks, 15 + 26 + 37 + 48);

  // The database opens (migrations check out) and is intact.
  test::TestClock later({now_unix_secs() + 3600, 0});
  SqliteRepoOptions opts;
  opts.clock = &later;
  auto opened = SqliteOutboxRepo::open(db, opts);
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto& repo = **opened;
  EXPECT_EQ(testing::query_text(repo, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(testing::query_int(repo, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);

  std::map<std::string, std::string> status;
  std::map<std::string, bool> leased;
  {
    auto lease = repo.pool().acquire();
    ASSERT_TRUE(lease);
    auto st = lease->conn().prepare(
        "SELECT id, status, lease_owner IS NOT NULL AND lease_expires_at IS NOT NULL, payload_path "
        "FROM outbox_messages");
    ASSERT_TRUE(st);
    while (*st->step()) {
      const std::string id(st->column_text(0));
      status[id] = std::string(st->column_text(1));
      leased[id] = st->column_int64(2) == 1;
      EXPECT_TRUE(test::file_exists(std::string(st->column_text(3)))) << id;
    }
  }

  // Every reported enqueue is there; what the worker reported last is what the row shows.
  for (const auto& id : reports.enqueued) {
    ASSERT_TRUE(status.count(id)) << "lost message " << id;
    auto it = reports.last.find(id);
    const char op = it == reports.last.end() ? 'E' : it->second;
    const std::string& s = status[id];
    switch (op) {
      case 'A': EXPECT_EQ(s, "Acked") << id; break;
      case 'D': EXPECT_EQ(s, "DeadLetter") << id; break;
      default:  // enqueued, retried or abandoned: any of these, depending on what came after
        EXPECT_TRUE(s == "Pending" || s == "InFlight" || s == "Acked" || s == "DeadLetter") << id << " " << s;
    }
    if (s == "InFlight") {
      EXPECT_TRUE(leased[id]) << id;
    }
  }
  // Rows the worker committed but could not report before it died are whole rows as well.
  EXPECT_LE(status.size(), reports.enqueued.size() + 4);

  // Leases run out: with the clock an hour later everything Pending or InFlight is claimable.
  int64_t open_items = 0;
  for (const auto& [id, s] : status) open_items += (s == "Pending" || s == "InFlight");
  int64_t claimed = 0;
  for (;;) {
    auto c = repo.claim("checker", Duration::from_secs(60));
    ASSERT_TRUE(c) << c.error().to_string();
    if (!*c) break;
    ++claimed;
  }
  EXPECT_EQ(claimed, open_items);
}

}  // namespace
}  // namespace fw::outbox
