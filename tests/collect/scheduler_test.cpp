// Collection iterations end to end, with /bin/sh plugins, temporary directories and either the
// SQLite outbox or a scripted stand-in.
#include "collect/scheduler.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "collect/support/collect_support.hpp"
#include "collect/support/fakes.hpp"
#include "collect/support/log_capture.hpp"
#include "outbox/sqlite_repo.hpp"
#include "support/env.hpp"
#include "support/mount.hpp"
#include "support/sql.hpp"

namespace fw::collect {
namespace {

using test::file_exists;
using test::FakeRepo;
using test::list_dir;
using test::query;
using test::read_file;
using test::RecordingMetrics;
using test::run_async;
using test::run_command;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;
using Kind = TickOutcome::Kind;

// A plugin command leaving a.json with one string of random text, `bytes` long before base64.
std::string leaves_random_json(int bytes) {
  return "{ printf '{\"b\": \"'; head -c " + std::to_string(bytes) +
         " /dev/urandom | base64 -w0; printf '\"}'; } > \"$1/a.json\"";
}

class Iteration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = std::make_shared<config::Config>();
    c->builder.preliminary_dir = dir_.file("state/work/preliminary");
    c->builder.final_dir = dir_.file("state/work/final");
    c->outbox.spool_dir = dir_.file("state/spool/");
    c->plugins.scripts_dir = dir_.file("scripts");
    c->plugins.python_bin = "/bin/sh";
    c->scheduler.per_script_timeout = Duration::from_secs(120);
    cfg_ = c;
    std::filesystem::create_directories(c->plugins.scripts_dir);
    std::filesystem::create_directories(dir_.file("state"));
    host_.host_uuid = *Uuid::parse("9f0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b");
    paths_.legacy = LegacyDirs{dir_.file("legacy/p"), dir_.file("legacy/f")};
    paths_.exports_dir = dir_.file("state/exports");
  }

  config::Config& cfg() { return const_cast<config::Config&>(*cfg_); }
  std::string db_path() const { return dir_.file("state/state.db"); }

  void plugin(const std::string& file, const std::string& body) {
    write_file(cfg_->plugins.scripts_dir + "/" + file, "#!/bin/sh\n" + body + "\n", 0755);
  }

  std::shared_ptr<outbox::OutboxRepo> sqlite_repo() {
    auto r = outbox::SqliteOutboxRepo::open(db_path());
    EXPECT_TRUE(r) << r.error().to_string();
    return *r;
  }

  Scheduler make(std::shared_ptr<outbox::OutboxRepo> repo) {
    auto s = Scheduler::create(cfg_, host_, outbox::AsyncOutbox(std::move(repo)), metrics_, board_, paths_);
    EXPECT_TRUE(s);
    return std::move(s).value();
  }

  Result<TickOutcome> now_run(Scheduler& s, Timestamp now, bool dry = false, bool keep = false) {
    IterationOptions options;
    options.dry_run = dry;
    options.keep_tarball = keep;
    return run_async<Result<TickOutcome>>([&]() { return s.run_iteration_now(now, options); });
  }
  Result<TickOutcome> tick(Scheduler& s, Timestamp now) {
    return run_async<Result<TickOutcome>>([&]() { return s.tick(now); });
  }

  // Puts every directory of the collection on one file system of `capacity` bytes (changed by
  // a later call), mounted at the state directory, in which a file takes just its size.
  // Each reading notes the most the file system held (peak_).
  void on_small_disk(uint64_t capacity) {
    capacity_ = capacity;
    peak_ = 0;
    paths_.space = [this](const std::string&) -> Result<fs::FsSpace, int> {
      const uint64_t used = state_bytes();
      std::lock_guard lock(peak_mu_);
      peak_ = std::max(peak_, used);
      return fs::FsSpace{42, dir_.file("state"), used >= capacity_ ? 0 : capacity_ - used};
    };
  }
  // A skipped collection removed all it wrote, and its run says why.
  void expect_skipped_leaving_nothing(const FakeRepo& repo, const std::string& low_space) const {
    EXPECT_EQ(list_dir(cfg_->builder.final_dir), std::vector<std::string>{});
    EXPECT_EQ(list_dir(cfg_->builder.preliminary_dir), std::vector<std::string>{});
    EXPECT_EQ(list_dir(dir_.file("state/spool/.tmp")), std::vector<std::string>{});
    EXPECT_EQ(state_bytes(), 0u);
    ASSERT_EQ(repo.runs.size(), 1u);
    EXPECT_EQ(repo.runs[0].error, low_space);
  }
  uint64_t state_bytes() const {
    uint64_t used = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir_.file("state"), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code size_ec;
      if (it->is_regular_file(size_ec)) {
        const uint64_t size = it->file_size(size_ec);
        if (!size_ec) used += size;
      }
    }
    return used;
  }

  std::string manifest_of(const std::string& archive) {
    auto r = run_command({"tar", "-xzOf", archive, "./result.json"});
    EXPECT_EQ(r.status, 0);
    return r.out;
  }

  TempDir dir_;
  std::shared_ptr<const config::Config> cfg_;
  config::HostIdentity host_;
  SchedulerPaths paths_;
  std::shared_ptr<RecordingMetrics> metrics_ = std::make_shared<RecordingMetrics>();
  std::shared_ptr<StatusBoard> board_ = std::make_shared<StatusBoard>();
  uint64_t capacity_ = 0;
  std::mutex peak_mu_;
  uint64_t peak_ = 0;
};

const Timestamp kNow{1'750'000'000, 250'000'000};

TEST_F(Iteration, BuiltReportIsEnqueuedWithTheArchiveDigest) {
  plugin("a.py", "echo '{\"x\": 1}' > \"$1/a.json\"");
  plugin("b.py", "echo '[true]' > \"$1/b.json\"");
  write_file(cfg_->builder.preliminary_dir + "/stale.json", "{}");  // cleared before the run
  auto repo = sqlite_repo();
  Scheduler s = make(repo);

  auto r = now_run(s, kNow);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->kind, Kind::Built);
  const BuildOutput& out = *r->built;
  const std::string bytes = read_file(out.tarball_path);
  EXPECT_EQ(bytes.size(), out.size_bytes);
  const std::string sha = sha256_hex(bytes);
  EXPECT_EQ(to_hex(out.sha256), sha);
  EXPECT_EQ(std::filesystem::path(out.tarball_path).parent_path(), std::filesystem::path(dir_.file("state/spool")));
  EXPECT_TRUE(list_dir(dir_.file("state/spool/.tmp")).empty());

  auto runs = query(db_path(),
                    "SELECT id, status, script_count, tarball_path, tarball_sha256, tarball_size_bytes, period_start, "
                    "period_end, cluster_role, error FROM ferrowick_runs");
  ASSERT_EQ(runs.size(), 1u);
  const std::string run_id = runs[0][0];
  EXPECT_EQ(runs[0][1], "Enqueued");
  EXPECT_EQ(runs[0][2], "2");
  EXPECT_EQ(runs[0][3], out.tarball_path);
  EXPECT_EQ(runs[0][4], sha);
  EXPECT_EQ(runs[0][5], std::to_string(bytes.size()));
  EXPECT_EQ(runs[0][6], std::to_string(kNow.secs - 900));
  EXPECT_EQ(runs[0][7], std::to_string(kNow.secs));
  EXPECT_EQ(runs[0][8], "Master");
  EXPECT_EQ(runs[0][9], "NULL");
  auto msgs = query(db_path(), "SELECT run_id, status, payload_path, payload_sha256, payload_size, idempotency_key "
                               "FROM outbox_messages");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], (std::vector<std::string>{run_id, "Pending", out.tarball_path, sha,
                                               std::to_string(bytes.size()), run_id}));
  EXPECT_EQ(out.tarball_path, dir_.file("state/spool/") + run_id + ".tar.gz");

  auto doc = nlohmann::json::parse(manifest_of(out.tarball_path));
  EXPECT_EQ(doc["a"]["x"], 1);
  EXPECT_FALSE(doc.contains("stale"));
  EXPECT_EQ(doc["manifest"]["run_id"], run_id);
  EXPECT_EQ(doc["manifest"]["period_end"], "2025-06-15 15:06:40.25 +00:00:00");
  EXPECT_EQ(doc["manifest"]["plugins"].size(), 2u);

  EXPECT_EQ(metrics_->take(),
            (std::vector<std::string>{"plugin a ok", "plugin b ok", "enqueue ok", "runs Enqueued",
                                      "last_build_bytes " + std::to_string(bytes.size()), "tick fired"}));
  auto st = board_->scheduler.snapshot();
  EXPECT_EQ(st.last_outcome, "fired");
  EXPECT_EQ(st.last_run_at, kNow.secs);
  EXPECT_EQ(st.next_run_at, kNow.secs + 604800);
  EXPECT_EQ(st.cluster_role, "master");
  EXPECT_EQ(s.last_period_end(), kNow);
}

// What a plugin leaves behind cannot cost the report: a FIFO and a link among the outputs, a
// link in the place of the document.
TEST_F(Iteration, HostileLeftoversStillGiveAFullReport) {
  write_file(dir_.file("outside.json"), R"({"v": 1})");
  write_file(dir_.file("victim"), "keep me");
  plugin("a.py", "echo '{}' > \"$1/a.json\"; mkfifo \"$1/latest.json\"; ln -s '" + dir_.file("outside.json") +
                     "' \"$1/linked.json\"; ln -s '" + dir_.file("victim") + "' '" + cfg_->builder.final_dir +
                     "/result.json'");
  auto repo = std::make_shared<FakeRepo>();
  Scheduler s = make(repo);
  auto r = now_run(s, kNow);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->kind, Kind::Built);
  auto doc = nlohmann::json::parse(manifest_of(r->built->tarball_path));
  EXPECT_EQ(doc["linked"]["v"], 1);
  EXPECT_FALSE(doc.contains("latest"));
  EXPECT_EQ(doc["manifest"]["plugins"][0]["status"], "Ok");
  EXPECT_EQ(read_file(dir_.file("victim")), "keep me");
  EXPECT_EQ(repo->runs.size(), 1u);
}

// While the database was removed and cannot be put back, no plugin runs and no report is stored
// only where a crash would lose it: for want of room the collection is a low-disk skip, named for
// the database's file system; for another reason the tick fails with it.
TEST_F(Iteration, NoCollectionWhileTheDatabaseCannotBePutBack) {
  plugin("a.py", "echo ran > \"$0.ran\"; echo '{}' > \"$1/a.json\"");
  on_small_disk(uint64_t{64} << 20);
  auto repo = std::make_shared<FakeRepo>();
  Scheduler s = make(repo);
  repo->trouble = outbox::FileTrouble{"the database at " + db_path() + " was removed and cannot be put back: "
                                      "database or disk is full",
                                      true};
  auto skipped = now_run(s, kNow);
  ASSERT_TRUE(skipped) << skipped.error().to_string();
  EXPECT_EQ(skipped->kind, Kind::SkippedLowDisk);
  EXPECT_NE(skipped->low_space.find("low disk space on " + dir_.file("state")), std::string::npos)
      << skipped->low_space;
  EXPECT_EQ(board_->scheduler.snapshot().last_outcome, "skipped_low_disk");
  EXPECT_FALSE(test::file_exists(cfg_->plugins.scripts_dir + "/a.py.ran"));

  repo->trouble = outbox::FileTrouble{"the database at " + db_path() + " was removed and cannot be put back: "
                                      "Permission denied (os error 13)",
                                      false};
  auto failed = now_run(s, Timestamp{kNow.secs + 10, 0});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("cannot be put back: Permission denied"), std::string::npos)
      << failed.error().to_string();
  EXPECT_EQ(board_->scheduler.snapshot().last_outcome, "error");
  EXPECT_FALSE(test::file_exists(cfg_->plugins.scripts_dir + "/a.py.ran"));
  EXPECT_EQ(repo->messages.size(), 0u);

  repo->trouble.reset();
  auto built = now_run(s, Timestamp{kNow.secs + 20, 0});
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ(built->kind, Kind::Built);
}

TEST_F(Iteration, QuotaGateSkipsCollectionAboveTheQuota) {
  cfg().outbox.disk_quota_bytes = 1000;
  plugin("a.py", "echo '{}' > \"$1/a.json\"");
  auto repo = std::make_shared<FakeRepo>();
  Scheduler s = make(repo);

  repo->usage_value.pending_bytes = 600;
  repo->usage_value.dead_letter_bytes = 400;  // equal to the quota: collects
  auto at_quota = now_run(s, kNow);
  ASSERT_TRUE(at_quota);
  EXPECT_EQ(at_quota->kind, Kind::Built);
  metrics_->take();

  write_file(cfg_->builder.preliminary_dir + "/marker", "untouched");
  repo->usage_value.dead_letter_bytes = 401;
  repo->runs.clear();
  auto over = now_run(s, Timestamp{kNow.secs + 10, 0});
  ASSERT_TRUE(over);
  EXPECT_EQ(over->kind, Kind::SkippedQuota);
  ASSERT_EQ(repo->runs.size(), 1u);
  const auto& run = repo->runs[0];
  EXPECT_EQ(run.status, outbox::RunStatus::SkippedByQuota);
  EXPECT_EQ(run.error, "outbox quota exhausted");
  EXPECT_EQ(run.script_count, 0u);
  EXPECT_FALSE(run.tarball_path);
  EXPECT_EQ(run.period_start, kNow.secs);  // the previous report's end
  EXPECT_EQ(run.period_end, kNow.secs + 10);
  EXPECT_EQ(run.completed_at, run.created_at);
  EXPECT_TRUE(file_exists(cfg_->builder.preliminary_dir + "/marker"));
  EXPECT_EQ(metrics_->take(),
            (std::vector<std::string>{"enqueue rejected_by_quota", "runs SkippedByQuota", "tick skipped_quota"}));
  auto st = board_->scheduler.snapshot();
  EXPECT_EQ(st.last_outcome, "skipped_quota");
  EXPECT_EQ(st.next_run_at, std::nullopt);
}

// Each file system of the collection must keep the reserve free: before the plugins run, with
// what the last collection left expected there (nothing yet); before the report is built, with
// the document expected in the final directory and the archive in the spool. A skip for want of
// space is a tick of its own, told apart from the quota's.
TEST_F(Iteration, LowSpaceOnAnyOfItsFileSystemsSkipsTheCollection) {
  plugin("a.py", "echo '{}' > \"$1/a.json\"; echo x >> '" + dir_.file("ran") + "'");
  enum class Then { Built, SkippedBeforeThePlugins, SkippedBeforeTheBuild };
  struct Case {
    std::string small;  // the directory on a file system of its own
    uint64_t free_bytes;
    Then then;
  };
  const uint64_t R = kStoreReserveBytes;
  const std::string prelim = cfg_->builder.preliminary_dir, final_dir = cfg_->builder.final_dir,
                    spool = dir_.file("state/spool/"), db = dir_.file("state");
  const Case cases[] = {
      {prelim, R - 1, Then::SkippedBeforeThePlugins},   {prelim, R, Then::Built},
      {final_dir, R - 1, Then::SkippedBeforeThePlugins}, {final_dir, R, Then::SkippedBeforeTheBuild},
      {spool, R - 1, Then::SkippedBeforeThePlugins},     {spool, R, Then::SkippedBeforeTheBuild},
      {db, R - 1, Then::SkippedBeforeThePlugins},        {db, R, Then::Built},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.small + " " + std::to_string(c.free_bytes));
    paths_.space = [&](const std::string& path) -> Result<fs::FsSpace, int> {
      if (path == c.small) return fs::FsSpace{2, "/small", c.free_bytes};
      return fs::FsSpace{1, "/", uint64_t{1} << 40};
    };
    auto repo = std::make_shared<FakeRepo>();
    Scheduler s = make(repo);
    ::unlink(dir_.file("ran").c_str());
    std::filesystem::remove_all(spool);
    metrics_->take();
    auto r = now_run(s, kNow);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(repo->runs.size(), 1u);
    if (c.then == Then::Built) {
      EXPECT_EQ(r->kind, Kind::Built);
      EXPECT_EQ(repo->runs[0].status, outbox::RunStatus::Enqueued);
      continue;
    }
    EXPECT_EQ(r->kind, Kind::SkippedLowDisk);
    const bool ran = c.then == Then::SkippedBeforeTheBuild;
    EXPECT_EQ(file_exists(dir_.file("ran")), ran);
    const std::string why = r->low_space;
    const std::string head = "low disk space on /small: " + std::to_string(c.free_bytes) + " bytes free, 8388608 kept in reserve, ";
    EXPECT_EQ(why.rfind(head, 0), 0u) << why;
    if (ran) {
      EXPECT_GT(std::stoull(why.substr(head.size())), 0u) << why;
    } else {
      EXPECT_EQ(why, head + "0 expected");
    }
    const auto& run = repo->runs[0];
    EXPECT_EQ(run.status, outbox::RunStatus::SkippedByQuota);
    EXPECT_EQ(run.error, why);
    EXPECT_EQ(run.script_count, 0u);
    EXPECT_FALSE(run.tarball_path);
    std::vector<std::string> counted{"enqueue rejected_by_quota", "runs SkippedByQuota", "tick skipped_low_disk"};
    if (ran) counted.insert(counted.begin(), "plugin a ok");
    EXPECT_EQ(metrics_->take(), counted);
    EXPECT_EQ(board_->scheduler.snapshot().last_outcome, "skipped_low_disk");
    EXPECT_EQ(s.last_period_end(), std::nullopt);
    // Nothing of the report is left: no document, no archive, no outputs.
    EXPECT_EQ(list_dir(prelim), std::vector<std::string>{});
    EXPECT_EQ(list_dir(final_dir), std::vector<std::string>{});
    for (const std::string& name : list_dir(spool)) EXPECT_EQ(name, ".tmp");
    EXPECT_EQ(list_dir(spool + ".tmp"), std::vector<std::string>{});
  }
}

// A report is judged by its plugins' outputs before it is built: one that would eat into the
// reserve is not built, its outputs are removed, and the next collection expects room for the
// outputs before it runs the plugins again.
TEST_F(Iteration, AReportThatWouldEatIntoTheReserveIsNotBuiltAndItsOutputsExpectedNextTime) {
  plugin("a.py", leaves_random_json(60000) + "; echo x >> '" + dir_.file("ran") + "'");
  auto repo = std::make_shared<FakeRepo>();
  on_small_disk(kStoreReserveBytes + 100000);
  Scheduler s = make(repo);

  auto dropped = now_run(s, kNow);
  ASSERT_TRUE(dropped) << dropped.error().to_string();
  EXPECT_EQ(dropped->kind, Kind::SkippedLowDisk);
  EXPECT_EQ(read_file(dir_.file("ran")), "x\n");
  EXPECT_EQ(list_dir(dir_.file("state/spool")), std::vector<std::string>{});
  EXPECT_EQ(list_dir(cfg_->builder.preliminary_dir), std::vector<std::string>{});
  EXPECT_EQ(list_dir(cfg_->builder.final_dir), std::vector<std::string>{});
  EXPECT_EQ(state_bytes(), 0u);
  // Nothing was written beyond the plugin's own output.
  EXPECT_LT(peak_, 100000u);
  ASSERT_EQ(repo->runs.size(), 1u);
  EXPECT_EQ(repo->runs[0].status, outbox::RunStatus::SkippedByQuota);
  EXPECT_EQ(repo->runs[0].error.value_or("").rfind("low disk space on " + dir_.file("state") + ": ", 0), 0u)
      << repo->runs[0].error.value_or("");
  EXPECT_EQ(metrics_->take(), (std::vector<std::string>{"plugin a ok", "enqueue rejected_by_quota",
                                                        "runs SkippedByQuota", "tick skipped_low_disk"}));

  // The next collection expects room for what the plugins wrote, and without it does not run
  // them.
  on_small_disk(kStoreReserveBytes + 50000);
  auto skipped = now_run(s, Timestamp{kNow.secs + 10, 0});
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->kind, Kind::SkippedLowDisk);
  EXPECT_EQ(read_file(dir_.file("ran")), "x\n");
  const std::string why = skipped->low_space;
  const size_t at = why.find(" kept in reserve, ");
  ASSERT_NE(at, std::string::npos) << why;
  EXPECT_GE(std::stoull(why.substr(at + 18)), 80000u) << why;  // the outputs

  // With room for it, the report is built and kept.
  on_small_disk(kStoreReserveBytes + (1u << 20));
  auto built = now_run(s, Timestamp{kNow.secs + 20, 0});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->kind, Kind::Built);
  EXPECT_EQ(read_file(dir_.file("ran")), "x\nx\n");
  EXPECT_TRUE(file_exists(built->built->tarball_path));
  EXPECT_EQ(repo->runs.back().status, outbox::RunStatus::Enqueued);
}

// A report is judged by what it will write: its document, measured, in the final directory and
// its archive, at the size its compressed content is estimated at, in the spool. Output that
// compresses well takes little room in the archive, and files the plugins leave beside their
// outputs, which never reach the report, take no more room than they already do. The disk here
// holds the outputs and the report above the reserve, far less than twice the outputs or the
// leftovers; one that does not hold the report skips it before anything is written.
TEST_F(Iteration, AReportIsJudgedByWhatItWillWrite) {
  const uint64_t R = kStoreReserveBytes, MB = 1'000'000;
  // About 3 MB of text that compresses some 300-fold, and 3 MB of random text that compresses
  // by a quarter, each as the one string of a.json.
  const std::string compressible =
      "{ printf '{\"b\": \"'; yes 'host=alpha status=ok load=0.25' | head -c 3000000 | tr '\\n' ' '; printf '\"}'; } "
      "> \"$1/a.json\"";
  const std::string random = leaves_random_json(2'250'000);
  struct Case {
    const char* what;
    std::string body;
    uint64_t room;  // above the reserve
    Kind then;
  };
  const Case cases[] = {
      {"compressible output: its document and a small archive", compressible, 6 * MB + 500'000, Kind::Built},
      {"a 20 MB scratch file beside a small output", "echo '{\"n\": 1}' > \"$1/a.json\"; head -c 20000000 /dev/zero > \"$1/scratch.log\"",
       21 * MB, Kind::Built},
      {"2400 small files beside a small output",
       "echo '{\"n\": 1}' > \"$1/a.json\"; i=0; while [ $i -lt 2400 ]; do echo 123456789 > \"$1/f$i.txt\"; i=$((i+1)); done",
       11 * MB, Kind::Built},  // a block each, as the next collection expects: 9.8 MB
      {"random output: its document and an archive nearly as large", random, 6 * MB + 500'000, Kind::SkippedLowDisk},
      {"random output with room for it all", random, 9 * MB, Kind::Built},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plugin("a.py", c.body);
    auto repo = std::make_shared<FakeRepo>();
    on_small_disk(R + c.room);
    Scheduler s = make(repo);
    // Twice: the next collection expects room for what the plugins left, which it has too.
    for (int64_t i = 0; i < 2; ++i) {
      std::filesystem::remove_all(dir_.file("state/spool"));
      auto r = now_run(s, Timestamp{kNow.secs + 10 * i, 0});
      ASSERT_TRUE(r) << r.error().to_string();
      ASSERT_EQ(r->kind, c.then) << r->low_space;
      if (c.then == Kind::Built) {
        EXPECT_EQ(repo->runs.back().status, outbox::RunStatus::Enqueued);
        continue;
      }
      // Skipped before anything of the report was written, with the report as expected: the
      // document of 3 MB and the archive of 2.25 MB.
      EXPECT_LT(peak_, 3 * MB + 100'000);
      const size_t at = r->low_space.find(" kept in reserve, ");
      ASSERT_NE(at, std::string::npos) << r->low_space;
      const uint64_t expected = std::stoull(r->low_space.substr(at + 18));
      EXPECT_GT(expected, 5'250'000u) << r->low_space;
      EXPECT_LT(expected, 5'600'000u) << r->low_space;
      EXPECT_EQ(state_bytes(), 0u);
      break;
    }
  }
}

// The estimate is of the final directory as it was before the build: a file there that grows
// after it (a process the plugin left behind, here the first reading of free space once the
// document is being written) makes an archive larger than expected, which the budget stops at
// the reserve; nothing of the collection is left.
TEST_F(Iteration, AnArchiveThatGrowsPastItsEstimateStopsAtTheReserve) {
  const std::string late = cfg_->builder.final_dir + "/late.bin";
  plugin("a.py", "echo '{\"n\": 1}' > \"$1/a.json\"; echo x > '" + late + "'");
  const uint64_t room = 8'000'000;  // above the reserve
  const std::string random = run_command({"sh", "-c", "head -c 5000000 /dev/urandom"}).out;
  bool grown = false;
  paths_.space = [&](const std::string&) -> Result<fs::FsSpace, int> {
    std::lock_guard lock(peak_mu_);
    if (!grown && file_exists(cfg_->builder.final_dir + "/result.json")) {
      grown = true;
      write_file(late, random);
    }
    const uint64_t used = state_bytes();
    peak_ = std::max(peak_, used);
    return fs::FsSpace{42, dir_.file("state"), used >= kStoreReserveBytes + room ? 0 : kStoreReserveBytes + room - used};
  };
  auto repo = std::make_shared<FakeRepo>();
  Scheduler s = make(repo);
  auto r = now_run(s, kNow);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(grown);
  ASSERT_EQ(r->kind, Kind::SkippedLowDisk);
  EXPECT_EQ(r->low_space.rfind("low disk space on " + dir_.file("state") + ": ", 0), 0u) << r->low_space;
  EXPECT_LE(peak_, room);  // the collection's own writes kept the reserve
  EXPECT_GT(peak_, 5'000'000u);
  expect_skipped_leaving_nothing(*repo, r->low_space);
}

// A document far larger than its outputs (deep nesting, written out with indentation) is judged
// by its own size, measured before any of it is written: the report is not built, and nothing
// is written beyond the plugin's output.
TEST_F(Iteration, ADocumentFarLargerThanItsOutputsIsJudgedByItsOwnSize) {
  plugin("a.py", "/usr/bin/python3 -c 'print(\"[\" + \",\".join([\"[\" * 100 + \"1\" + \"]\" * 100] * 400) + \"]\")' "
                 "> \"$1/a.json\"");
  auto repo = std::make_shared<FakeRepo>();
  on_small_disk(kStoreReserveBytes + (2u << 20));
  Scheduler s = make(repo);

  auto r = now_run(s, kNow);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->kind, Kind::SkippedLowDisk);
  const std::string head = "low disk space on " + dir_.file("state") + ": ";
  EXPECT_EQ(r->low_space.rfind(head, 0), 0u) << r->low_space;
  const size_t at = r->low_space.find(" kept in reserve, ");
  ASSERT_NE(at, std::string::npos) << r->low_space;
  EXPECT_GT(std::stoull(r->low_space.substr(at + 18)), uint64_t{8} << 20) << r->low_space;  // the document alone
  EXPECT_LT(peak_, 100000u);  // the output of 80 KB
  expect_skipped_leaving_nothing(*repo, r->low_space);
  EXPECT_EQ(board_->scheduler.snapshot().last_outcome, "skipped_low_disk");

  // The same outputs on a larger disk make a report.
  on_small_disk(kStoreReserveBytes + (64u << 20));
  auto built = now_run(s, Timestamp{kNow.secs + 10, 0});
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ(built->kind, Kind::Built);
}

// Room that another program takes while the report is built is found before the report is
// stored: the archive goes, and so do the work files.
TEST_F(Iteration, AReportWhoseRoomWasTakenMeanwhileIsDropped) {
  plugin("a.py", "echo '{}' > \"$1/a.json\"");
  const std::string spool = dir_.file("state/spool/");
  paths_.space = [&](const std::string& path) -> Result<fs::FsSpace, int> {
    bool archived = false;
    for (const std::string& name : list_dir(spool)) archived = archived || name.ends_with(".tar.gz");
    if (path == spool && archived) return fs::FsSpace{1, "/", kStoreReserveBytes - 1};
    return fs::FsSpace{1, "/", uint64_t{1} << 40};
  };
  auto repo = std::make_shared<FakeRepo>();
  Scheduler s = make(repo);
  auto r = now_run(s, kNow);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->kind, Kind::SkippedLowDisk);
  EXPECT_EQ(r->low_space, "low disk space on /: 8388607 bytes free, 8388608 kept in reserve, 0 expected");
  EXPECT_EQ(list_dir(spool), std::vector<std::string>{".tmp"});
  EXPECT_EQ(list_dir(cfg_->builder.final_dir), std::vector<std::string>{});
  ASSERT_EQ(repo->runs.size(), 1u);
  EXPECT_EQ(repo->runs[0].status, outbox::RunStatus::SkippedByQuota);
  EXPECT_EQ(metrics_->take(), (std::vector<std::string>{"plugin a ok", "enqueue rejected_by_quota",
                                                        "runs SkippedByQuota", "tick skipped_low_disk"}));
}

// A report too large for the disk once is no reason never to run the plugins again: the disk
// has room for what they left, and the next collection, whose plugins leave little, is built.
TEST_F(Iteration, OneReportTooLargeForTheDiskDoesNotStopTheCollectionsAfterIt) {
  const std::string once = dir_.file("once");
  plugin("a.py", "if [ -e '" + once + "' ]; then echo '{\"b\": 1}' > \"$1/a.json\"; else touch '" + once +
                     "'; " + leaves_random_json(225000) + "; fi");
  auto repo = std::make_shared<FakeRepo>();
  // Room above the reserve for the first outputs (300 KB) twice, not for them, their document
  // and their archive.
  on_small_disk(kStoreReserveBytes + 700000);
  Scheduler s = make(repo);

  auto dropped = now_run(s, kNow);
  ASSERT_TRUE(dropped) << dropped.error().to_string();
  ASSERT_EQ(dropped->kind, Kind::SkippedLowDisk);

  auto next = now_run(s, Timestamp{kNow.secs + 10, 0});
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(next->kind, Kind::Built) << next->low_space;
  EXPECT_EQ(board_->scheduler.snapshot().last_outcome, "fired");
}

// The legacy scoop copies the older tool's files into the work directories: those writes are
// the collection's own and keep the reserve like the report's, and a copy that stopped for want
// of room leaves no truncated file behind to be archived.
TEST_F(Iteration, TheLegacyScoopKeepsTheReserve) {
  const std::string report = "cluster_clust7_report.tgz";
  const std::string big(2'000'000, 'c');
  write_file(fs::join(paths_.legacy.final_dir, report), big);
  plugin("backend_info.py", "echo '{}' > \"$1/backend_info.json\"");
  auto repo = std::make_shared<FakeRepo>();
  on_small_disk(kStoreReserveBytes + 500000);
  Scheduler s = make(repo);

  auto r = now_run(s, kNow);
  ASSERT_TRUE(r) << r.error().to_string();
  // The disk never held more than the room above the reserve.
  EXPECT_LE(peak_, 500000u);
  const std::string copy = fs::join(cfg_->builder.final_dir, report);
  if (file_exists(copy)) {
    EXPECT_EQ(read_file(copy).size(), big.size());
  }
  if (r->kind == Kind::Built) {
    auto listed = run_command({"tar", "-tvzf", r->built->tarball_path});
    ASSERT_EQ(listed.status, 0);
    if (listed.out.find(report) != std::string::npos) {
      EXPECT_NE(listed.out.find(" 2000000 "), std::string::npos) << listed.out;
    }
  }
}

// Room that another program takes after the last reading of free space: the write that finds
// the disk full ends the collection as a write the budget refused would, a low-disk skip named
// in the status and stored with the run, and nothing the collection wrote is left.
TEST_F(Iteration, AWriteThatFindsTheDiskFullEndsAsALowDiskSkipAndLeavesNothing) {
  if (const std::string why = test::own_mount_namespace(); !why.empty()) GTEST_SKIP() << why;
  test::Mount spool(dir_.file("state/spool"), "tmpfs", "tmpfs", 0, "size=256k,mode=0755");
  ASSERT_EQ(spool.error(), "");
  plugin("a.py", leaves_random_json(750000));
  // Every reading found room: the spool filled up after it.
  paths_.space = [](const std::string&) -> Result<fs::FsSpace, int> {
    return fs::FsSpace{1, "/", uint64_t{1} << 40};
  };
  auto repo = std::make_shared<FakeRepo>();
  Scheduler s = make(repo);

  auto r = now_run(s, kNow);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->kind, Kind::SkippedLowDisk);
  EXPECT_EQ(r->low_space.rfind("low disk space on ", 0), 0u) << r->low_space;
  EXPECT_EQ(board_->scheduler.snapshot().last_outcome, "skipped_low_disk");
  ASSERT_EQ(repo->runs.size(), 1u);
  EXPECT_EQ(repo->runs[0].status, outbox::RunStatus::SkippedByQuota);
  EXPECT_EQ(repo->runs[0].error, r->low_space);
  EXPECT_EQ(list_dir(cfg_->builder.preliminary_dir), std::vector<std::string>{});
  EXPECT_EQ(list_dir(cfg_->builder.final_dir), std::vector<std::string>{});
  EXPECT_EQ(list_dir(dir_.file("state/spool/.tmp")), std::vector<std::string>{});
}

// A file system with room for the reserve but no inode left, where the collection makes its lock, its work directories,
// the spool's temporary directory, the archive or the document: the call that finds no room
// ends the collection as a low-disk skip naming its path, stored and counted as one, and what
// the collection made is removed.
TEST_F(Iteration, NoRoomToMakeAFileOrDirectoryEndsAsALowDiskSkip) {
  if (const std::string why = test::own_mount_namespace(); !why.empty()) GTEST_SKIP() << why;
  plugin("a.py", "echo '{}' > \"$1/a.json\"");
  const std::string work = dir_.file("state/work"), spool = dir_.file("state/spool");
  const std::string prelim = cfg_->builder.preliminary_dir, final_dir = cfg_->builder.final_dir;
  struct Case {
    std::string mount;  // a tmpfs with room for `inodes` - 1 entries besides its root
    int inodes;
    std::string named;  // the path the skip names, up to the run identifier
    bool ran;           // the plugins ran before the call failed
  };
  const Case cases[] = {
      {work, 1, work + "/collect.lock", false},
      {work, 2, prelim, false},
      {work, 3, final_dir, false},  // the preliminary directory, made, is removed
      {final_dir, 1, final_dir + "/result.json", true},
      {spool, 1, spool + "/.tmp", true},
      {spool, 2, spool + "/.tmp/", true},  // the archive's partial file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mount + " with " + std::to_string(c.inodes) + " inodes");
    std::filesystem::remove_all(work);
    std::filesystem::remove_all(spool);
    std::filesystem::create_directories(work);
    test::Mount tmpfs(c.mount, "tmpfs", "tmpfs", 0, "size=16m,mode=0755,nr_inodes=" + std::to_string(c.inodes));
    ASSERT_EQ(tmpfs.error(), "");
    ::unlink(dir_.file("ran").c_str());
    plugin("a.py", "echo '{}' > \"$1/a.json\"; touch '" + dir_.file("ran") + "'");
    auto repo = std::make_shared<FakeRepo>();
    Scheduler s = make(repo);
    metrics_->take();

    auto r = now_run(s, kNow);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->kind, Kind::SkippedLowDisk);
    EXPECT_EQ(r->low_space.rfind("low disk space on " + c.named, 0), 0u) << r->low_space;
    EXPECT_NE(r->low_space.find(" bytes free, 8388608 kept in reserve, 0 expected"), std::string::npos) << r->low_space;
    EXPECT_EQ(file_exists(dir_.file("ran")), c.ran);
    ASSERT_EQ(repo->runs.size(), 1u);
    EXPECT_EQ(repo->runs[0].status, outbox::RunStatus::SkippedByQuota);
    EXPECT_EQ(repo->runs[0].error, r->low_space);
    std::vector<std::string> counted{"enqueue rejected_by_quota", "runs SkippedByQuota", "tick skipped_low_disk"};
    if (c.ran) counted.insert(counted.begin(), "plugin a ok");
    EXPECT_EQ(metrics_->take(), counted);
    EXPECT_EQ(board_->scheduler.snapshot().last_outcome, "skipped_low_disk");
    // Nothing of the collection is left: no outputs, no document, no archive.
    EXPECT_EQ(list_dir(prelim), std::vector<std::string>{});
    EXPECT_EQ(list_dir(final_dir), std::vector<std::string>{});
    EXPECT_EQ(list_dir(spool + "/.tmp"), std::vector<std::string>{});
    for (const std::string& name : list_dir(spool)) EXPECT_EQ(name, ".tmp");
    if (c.mount == work) {
      // What it made on the full file system is gone: the lock is all that may stay.
      for (const std::string& name : list_dir(work)) EXPECT_EQ(name, "collect.lock");
    }
  }
}

// On a disk so full that not even the skipped run can be stored, the tick is still a low-disk
// skip in the status and the tick counter: the operator learns why nothing is collected without
// reading the log.
TEST_F(Iteration, ALowDiskSkipThatCannotBeStoredIsStillNamedAsOne) {
  plugin("a.py", "echo '{}' > \"$1/a.json\"");
  paths_.space = [](const std::string&) -> Result<fs::FsSpace, int> { return fs::FsSpace{1, "/", 0}; };
  auto repo = std::make_shared<FakeRepo>();
  repo->fail_insert = true;  // the database finds no room either
  Scheduler s = make(repo);
  (void)now_run(s, kNow);
  EXPECT_EQ(board_->scheduler.snapshot().last_outcome, "skipped_low_disk");
  const std::vector<std::string> counted = metrics_->take();
  EXPECT_NE(std::find(counted.begin(), counted.end(), "tick skipped_low_disk"), counted.end())
      << ::testing::PrintToString(counted);
}

// Reading free space and walking the work directories are file work: none of it runs on the
// event loop's thread, where a deep tree or a slow disk would hold up everything else.
TEST_F(Iteration, TheSpaceChecksRunOnTheFileWorkers) {
  plugin("a.py", "echo '{}' > \"$1/a.json\"");
  std::mutex mu;
  std::vector<std::thread::id> readers;
  paths_.space = [&](const std::string&) -> Result<fs::FsSpace, int> {
    std::lock_guard lock(mu);
    readers.push_back(std::this_thread::get_id());
    return fs::FsSpace{1, "/", uint64_t{1} << 40};
  };
  Scheduler s = make(std::make_shared<FakeRepo>());
  boost::asio::io_context io(1);  // the event loop runs on this thread alone
  const IterationOptions options;
  auto done = boost::asio::co_spawn(
      io, test::optional_of<Result<TickOutcome>>([&] { return s.run_iteration_now(kNow, options); }),
      boost::asio::use_future);
  io.run();
  Result<TickOutcome> r = std::move(*done.get());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->kind, Kind::Built);
  std::lock_guard lock(mu);
  EXPECT_GE(readers.size(), 4u);  // before the plugins, before the build, while writing, before storing
  for (const std::thread::id& id : readers) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(Iteration, RepositoryFailuresAreTickErrors) {
  plugin("a.py", "echo '{}' > \"$1/a.json\"");
  auto repo = std::make_shared<FakeRepo>();
  Scheduler s = make(repo);

  repo->fail_usage = true;
  auto usage = now_run(s, kNow);
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error().to_string(), "database error: disk I/O error: disk I/O error");
  EXPECT_EQ(metrics_->take(), (std::vector<std::string>{"tick error"}));

  repo->fail_usage = false;
  repo->fail_insert = true;
  auto insert = now_run(s, kNow);
  ASSERT_FALSE(insert);
  EXPECT_EQ(board_->scheduler.snapshot().last_outcome, "error");
  EXPECT_EQ(board_->scheduler.snapshot().next_run_at, std::nullopt);
  EXPECT_EQ(s.last_period_end(), std::nullopt);
  // The archive stays in the spool for the orphan sweep; nothing refers to it.
  EXPECT_EQ(list_dir(dir_.file("state/spool")).size(), 2u);  // ".tmp" and the archive
}

TEST_F(Iteration, ExceptionEndsTheIterationThroughTheFailurePath) {
  // An exception in the store becomes the store's error; one anywhere else ends the iteration
  // as well. Either way the failure is counted and recorded and the work directories are let go.
  struct Case {
    const char* where;
    bool in_store;
    std::string error;
  };
  const Case cases[] = {
      {"store", true, "database error: unexpected failure: std::bad_alloc: unexpected failure: std::bad_alloc"},
      {"iteration", false, "collection iteration failed: std::bad_alloc"},
  };
  plugin("a.py", "echo '{}' > \"$1/a.json\"");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    auto repo = std::make_shared<FakeRepo>();
    repo->throw_on_enqueue = c.in_store;
    metrics_->throw_on_plugin_run = !c.in_store;
    Scheduler s = make(repo);
    auto r = tick(s, kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    auto calls = metrics_->take();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "tick error");
    auto st = board_->scheduler.snapshot();
    EXPECT_EQ(st.last_outcome, "error");
    EXPECT_EQ(st.last_run_at, kNow.secs);
    EXPECT_EQ(st.next_run_at, std::nullopt);
    EXPECT_EQ(s.last_period_end(), std::nullopt);

    // The work directories were let go: the next tick collects.
    repo->throw_on_enqueue = false;
    metrics_->throw_on_plugin_run = false;
    auto next = tick(s, Timestamp{kNow.secs + 1, 0});
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_EQ(next->kind, Kind::Built);
  }
}

TEST_F(Iteration, FailedPluginsDeferUpToTheLimitThenBuild) {
  plugin("bad.py", "exit 2");
  plugin("good.py", "echo '{}' > \"$1/good.json\"");
  auto repo = std::make_shared<FakeRepo>();
  Scheduler s = make(repo);
  for (uint32_t i = 1; i <= 3; ++i) {
    auto r = tick(s, Timestamp{kNow.secs + i, 0});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, Kind::Deferred) << i;
    EXPECT_EQ(s.deferral_count(), i);
    EXPECT_TRUE(repo->runs.empty());
    EXPECT_EQ(board_->scheduler.snapshot().last_outcome, "deferred");
  }
  auto fourth = tick(s, Timestamp{kNow.secs + 4, 0});
  ASSERT_TRUE(fourth);
  ASSERT_EQ(fourth->kind, Kind::Built);
  EXPECT_EQ(s.deferral_count(), 0u);
  ASSERT_EQ(repo->runs.size(), 1u);
  EXPECT_EQ(repo->runs[0].period_start, kNow.secs + 4 - 900);  // deferrals do not move the period
  auto doc = nlohmann::json::parse(manifest_of(fourth->built->tarball_path));
  EXPECT_EQ(doc["manifest"]["plugins"][0]["status"], "FailedRun");
  EXPECT_EQ(doc["manifest"]["plugins"][0]["exit_code"], 2);
}

TEST_F(Iteration, ForcedRunsAndALimitOfZeroNeverDefer) {
  plugin("bad.py", "exit 2");
  auto repo = std::make_shared<FakeRepo>();
  Scheduler s = make(repo);
  auto forced = now_run(s, kNow);
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->kind, Kind::Built);
  EXPECT_EQ(s.deferral_count(), 0u);

  cfg().scheduler.failed_plugins_defer_ticks = 0;
  Scheduler daemon = make(repo);
  auto ticked = tick(daemon, kNow);
  ASSERT_TRUE(ticked);
  EXPECT_EQ(ticked->kind, Kind::Built);
}

TEST_F(Iteration, FirstPeriodStartsAtTheStartupPeriodOrAWholePeriodWhenOff) {
  plugin("a.py", "echo '{}' > \"$1/a.json\"");
  const std::vector<std::pair<std::optional<Duration>, int64_t>> cases = {
      {Duration::from_secs(900), 900},
      {Duration::from_secs(60), 60},
      {std::nullopt, 604800},  // "off": one report period
  };
  for (const auto& [startup, back] : cases) {
    cfg().scheduler.report_period_startup = startup;
    auto repo = std::make_shared<FakeRepo>();
    Scheduler s = make(repo);
    auto r = tick(s, kNow);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(repo->runs.size(), 1u);
    EXPECT_EQ(repo->runs[0].period_start, kNow.secs - back) << back;
    EXPECT_EQ(repo->runs[0].period_end, kNow.secs);
  }
}

TEST_F(Iteration, DryRunLeavesTheDeferralCounterAlone) {
  plugin("bad.py", "exit 2");
  std::filesystem::create_directories(dir_.file("tmp"));
  ScopedEnv tmpdir("TMPDIR", dir_.file("tmp"));
  auto repo = std::make_shared<FakeRepo>();
  Scheduler s = make(repo);
  auto deferred = tick(s, kNow);
  ASSERT_TRUE(deferred);
  ASSERT_EQ(deferred->kind, Kind::Deferred);
  ASSERT_EQ(s.deferral_count(), 1u);

  auto dry = now_run(s, Timestamp{kNow.secs + 1, 0}, true, false);
  ASSERT_TRUE(dry) << dry.error().to_string();
  EXPECT_EQ(dry->kind, Kind::Built);
  EXPECT_EQ(s.deferral_count(), 1u);
  EXPECT_TRUE(repo->runs.empty());

  auto enqueued = now_run(s, Timestamp{kNow.secs + 2, 0});
  ASSERT_TRUE(enqueued);
  EXPECT_EQ(enqueued->kind, Kind::Built);
  EXPECT_EQ(s.deferral_count(), 0u);
}

TEST(FailedList, NamesAreQuotedAndEscaped) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "[]"},
      {{"a"}, R"(["a"])"},
      {{"a", "b"}, R"(["a", "b"])"},
      {{"a\"b", "c\\d", "e\nf"}, R"(["a\"b", "c\\d", "e\nf"])"},
  };
  for (const auto& [names, text] : cases) EXPECT_EQ(failed_list_text(names), text);
}

// The log events an iteration writes.
class IterationEvents : public Iteration {
 protected:
  // The events of `target`, in order.
  std::vector<nlohmann::json> of_target(const std::string& target) const {
    std::vector<nlohmann::json> out;
    for (auto& e : log_.events()) {
      if (e["target"] == target) out.push_back(e);
    }
    return out;
  }
  test::LogCapture log_;
};

TEST_F(IterationEvents, BuiltReportLogsItsPhasesPluginsAndArchive) {
  plugin("a.py", "echo '{}' > \"$1/a.json\"");
  plugin("bad.py", "exit 2");
  auto repo = std::make_shared<FakeRepo>();
  Scheduler s = make(repo);
  auto r = now_run(s, kNow);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->kind, Kind::Built);
  ASSERT_EQ(repo->runs.size(), 1u);
  const std::string run_id = repo->runs[0].id.to_string();

  auto phases = of_target("ferrowick.phase");
  ASSERT_EQ(phases.size(), 4u);
  const char* names[] = {"collect_start", "collect_end", "build_start", "build_end"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(phases[i]["level"], "INFO");
    EXPECT_EQ(phases[i]["fields"], (nlohmann::json{{"phase", names[i]}, {"run_id", run_id}})) << "no message";
  }

  // One completion event per plugin.
  for (const auto& [name, status, code] : {std::tuple{"a", "Ok", "Some(0)"}, {"bad", "FailedRun", "Some(2)"}}) {
    std::vector<nlohmann::json> done;
    const std::string prefix = std::string("plugin ") + name + " complete: ";
    for (auto& e : of_target("ferrowick.plugin")) {
      if (e["fields"].value("message", "").rfind(prefix, 0) == 0) done.push_back(e);
    }
    ASSERT_EQ(done.size(), 1u) << name;
    const auto& f = done[0]["fields"];
    EXPECT_EQ(done[0]["level"], "INFO");
    EXPECT_EQ(f["plugin"], name);
    EXPECT_EQ(f["run_id"], run_id);
    EXPECT_EQ(f["status"], status);
    EXPECT_EQ(f["exit_code"], code);
    ASSERT_TRUE(f["duration_ms"].is_number_unsigned());
    EXPECT_EQ(f["message"], prefix + status + " exit=" + code + " in " +
                                std::to_string(f["duration_ms"].get<uint64_t>()) + "ms");
  }

  auto built = log_.one("built tarball");
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)["level"], "INFO");
  EXPECT_EQ((*built)["target"], "ferrowick.run.built");
  EXPECT_EQ((*built)["fields"],
            (nlohmann::json{{"message", "built tarball"},
                            {"run_id", run_id},
                            {"path", r->built->tarball_path},
                            {"sha256", to_hex(r->built->sha256)},
                            {"size_bytes", r->built->size_bytes}}));
}

TEST_F(IterationEvents, DeferralWarningNamesTheFailedPlugins) {
  plugin("a\"b.py", "exit 2");
  plugin("ok.py", "exit 0");
  plugin("z.py", "sh -c 'kill -KILL $PPID'");
  auto repo = std::make_shared<FakeRepo>();
  Scheduler s = make(repo);
  for (uint32_t deferral = 1; deferral <= 2; ++deferral) {
    auto r = tick(s, Timestamp{kNow.secs + deferral, 0});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->kind, Kind::Deferred);
  }
  auto warnings = log_.with_message("plugins failed; deferring the report to the next tick");
  ASSERT_EQ(warnings.size(), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    const auto& e = warnings[i];
    EXPECT_EQ(e["level"], "WARN");
    EXPECT_EQ(e["target"], "ferrowick.run");
    EXPECT_EQ(e["fields"]["failed_plugins"], R"(["a\"b", "z"])");
    EXPECT_EQ(e["fields"]["deferral"], i + 1);
    EXPECT_EQ(e["fields"]["cap"], 3);
    ASSERT_TRUE(e["fields"]["run_id"].is_string());
    EXPECT_EQ(e["fields"]["run_id"].get<std::string>().size(), 36u);
  }
  EXPECT_NE(warnings[0]["fields"]["run_id"], warnings[1]["fields"]["run_id"]);
}

// Each skip warns once, with the figures it went by, and collects nothing.
TEST_F(IterationEvents, SkipWarningsCarryTheFiguresTheyWentBy) {
  const nlohmann::json quota_fields = {{"message", "skipping collection — outbox quota exhausted"},
                                       {"pending_bytes", 600},
                                       {"dead_letter_bytes", 401},
                                       {"quota_bytes", 1000}};
  const nlohmann::json space_fields = {{"message", "skipping collection — low disk space"},
                                       {"path", "/var/lib"},
                                       {"free_bytes", 1234},
                                       {"reserve_bytes", kStoreReserveBytes},
                                       {"expected_bytes", 0}};
  plugin("a.py", "exit 0");
  for (const bool over_quota : {true, false}) {
    auto repo = std::make_shared<FakeRepo>();
    if (over_quota) {
      cfg().outbox.disk_quota_bytes = 1000;
      repo->usage_value.pending_bytes = 600;
      repo->usage_value.dead_letter_bytes = 401;
    } else {
      cfg().outbox.disk_quota_bytes = 1u << 30;
      paths_.space = [](const std::string&) -> Result<fs::FsSpace, int> { return fs::FsSpace{3, "/var/lib", 1234}; };
    }
    const size_t before = of_target("ferrowick.outbox.quota").size();
    Scheduler s = make(repo);
    auto r = tick(s, kNow);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->kind, over_quota ? Kind::SkippedQuota : Kind::SkippedLowDisk);
    const auto warnings = of_target("ferrowick.outbox.quota");
    ASSERT_EQ(warnings.size(), before + 1) << over_quota;
    EXPECT_EQ(warnings.back()["level"], "WARN");
    EXPECT_EQ(warnings.back()["fields"], over_quota ? quota_fields : space_fields);
    EXPECT_TRUE(of_target("ferrowick.phase").empty());
  }
}

TEST_F(Iteration, ReportPeriodGate) {
  plugin("a.py", "echo '{}' > \"$1/a.json\"; touch \"$1/../../ran\"");
  auto repo = std::make_shared<FakeRepo>();
  Scheduler s = make(repo);
  ASSERT_TRUE(s.recover_last_success(kNow.secs));
  const int64_t period = 604800;

  auto early = tick(s, Timestamp{kNow.secs + period - 1, 999'999'999});
  ASSERT_TRUE(early);
  EXPECT_EQ(early->kind, Kind::SkippedPeriod);
  EXPECT_FALSE(file_exists(dir_.file("state/ran")));
  EXPECT_EQ(repo->calls, 0);
  auto st = board_->scheduler.snapshot();
  EXPECT_EQ(st.last_outcome, "skipped_period");
  EXPECT_EQ(st.last_run_at, kNow.secs + period - 1);
  EXPECT_EQ(st.next_run_at, kNow.secs + period - 1 + period);
  EXPECT_EQ(metrics_->take(), (std::vector<std::string>{"tick skipped_period"}));

  auto back = tick(s, Timestamp{kNow.secs - 5000, 0});  // the clock was set back
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, Kind::SkippedPeriod);

  auto due = tick(s, Timestamp{kNow.secs + period, 0});
  ASSERT_TRUE(due);
  EXPECT_EQ(due->kind, Kind::Built);
  EXPECT_TRUE(file_exists(dir_.file("state/ran")));
  ASSERT_EQ(repo->runs.size(), 1u);
  EXPECT_EQ(repo->runs[0].period_start, kNow.secs);
}

TEST_F(Iteration, NoPluginsWritesNoRun) {
  auto repo = std::make_shared<FakeRepo>();
  Scheduler s = make(repo);
  auto r = tick(s, kNow);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, Kind::NoPlugins);
  std::filesystem::remove_all(cfg_->plugins.scripts_dir);
  auto missing = tick(s, kNow);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, Kind::NoPlugins);
  EXPECT_TRUE(repo->runs.empty());
  EXPECT_EQ(board_->scheduler.snapshot().last_outcome, "no_plugins");
}

class DryRun : public Iteration {
 protected:
  void SetUp() override {
    Iteration::SetUp();
    std::filesystem::create_directories(dir_.file("tmp"));
    tmpdir_.emplace("TMPDIR", dir_.file("tmp"));
    plugin("a.py", "echo '{}' > \"$1/a.json\"");
  }
  void TearDown() override { tmpdir_.reset(); }
  test::LogCapture log_;  // made before TMPDIR points into the test's directory
  std::optional<ScopedEnv> tmpdir_;
};

TEST_F(DryRun, WritesNothingToTheOutboxAndRemovesItsDirectory) {
  cfg().outbox.disk_quota_bytes = 1;
  auto repo = std::make_shared<FakeRepo>();
  repo->usage_value.pending_bytes = 100;  // never consulted
  // Nor is the room on the collection's file systems, which the dry run does not write to.
  const std::string tmp = dir_.file("tmp");
  paths_.space = [tmp](const std::string& path) -> Result<fs::FsSpace, int> {
    return fs::FsSpace{path.rfind(tmp, 0) == 0 ? 2u : 1u, "/full", 0};
  };
  Scheduler s = make(repo);
  auto r = now_run(s, kNow, true, false);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->kind, Kind::Built);
  EXPECT_EQ(repo->calls, 0);
  EXPECT_EQ(r->built->tarball_path.rfind(dir_.file("tmp/ferrowick-dryrun-"), 0), 0u);
  EXPECT_FALSE(file_exists(r->built->tarball_path));
  EXPECT_TRUE(list_dir(dir_.file("tmp")).empty());
  EXPECT_FALSE(file_exists(cfg_->builder.preliminary_dir));
  EXPECT_EQ(s.last_period_end(), kNow);
  EXPECT_EQ(board_->scheduler.snapshot().last_outcome, "fired");
}

// A dry run whose directory lies on a file system of the collection keeps its reserve too: a
// write that would cross it ends the run as a low-disk skip, stored nowhere, and the directory
// goes.
TEST_F(DryRun, OnTheCollectionsFileSystemItStopsAtTheReserve) {
  plugin("a.py", "head -c 300000 /dev/urandom | base64 -w0 | sed 's/.*/\"&\"/' > \"$1/a.json\"");
  auto repo = std::make_shared<FakeRepo>();
  // One file system for everything, with 200 KB above the reserve before the dry run.
  const std::string tmp = dir_.file("tmp");
  paths_.space = [tmp](const std::string&) -> Result<fs::FsSpace, int> {
    const uint64_t used = tree_bytes(tmp);
    return fs::FsSpace{1, "/state", kStoreReserveBytes + 200000 - std::min<uint64_t>(used, 200000)};
  };
  Scheduler s = make(repo);
  auto r = now_run(s, kNow, true, true);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->kind, Kind::SkippedLowDisk);
  EXPECT_EQ(r->low_space.rfind("low disk space on /state: ", 0), 0u) << r->low_space;
  EXPECT_EQ(repo->calls, 0);
  EXPECT_TRUE(list_dir(dir_.file("tmp")).empty());
  EXPECT_EQ(board_->scheduler.snapshot().last_outcome, "skipped_low_disk");
  EXPECT_EQ(metrics_->take(), (std::vector<std::string>{"plugin a ok", "tick skipped_low_disk"}));
  EXPECT_EQ(s.last_period_end(), std::nullopt);
}

// A dry run whose directory cannot be made for want of inodes is a low-disk skip naming the
// directory, stored nowhere, and what it made goes.
TEST_F(DryRun, NoRoomToMakeItsDirectoryEndsAsALowDiskSkip) {
  if (const std::string why = test::own_mount_namespace(); !why.empty()) GTEST_SKIP() << why;
  const std::string tmp = dir_.file("tmp");
  for (const auto& [inodes, named] : {std::pair{1, tmp + "/ferrowick-dryrun-"}, std::pair{3, tmp + "/ferrowick-dryrun-"}}) {
    SCOPED_TRACE(inodes);
    test::Mount tmpfs(tmp, "tmpfs", "tmpfs", 0, "size=1m,mode=0755,nr_inodes=" + std::to_string(inodes));
    ASSERT_EQ(tmpfs.error(), "");
    auto repo = std::make_shared<FakeRepo>();
    Scheduler s = make(repo);
    metrics_->take();
    auto r = now_run(s, kNow, true, true);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->kind, Kind::SkippedLowDisk);
    EXPECT_EQ(r->low_space.rfind("low disk space on " + named, 0), 0u) << r->low_space;
    // With room for the directory and one more, the preliminary directory is the one not made.
    if (inodes == 3) {
      EXPECT_NE(r->low_space.find("/work/preliminary: "), std::string::npos) << r->low_space;
    }
    EXPECT_EQ(repo->calls, 0);
    EXPECT_EQ(list_dir(tmp), std::vector<std::string>{});
    EXPECT_EQ(metrics_->take(), std::vector<std::string>{"tick skipped_low_disk"});
    EXPECT_EQ(board_->scheduler.snapshot().last_outcome, "skipped_low_disk");
  }
}

// A dry run whose directory lies on a small file system of its own (not one of the
// collection's) fails when its document finds no room; its directory, with the plugins' outputs
// and the part of the document written, goes all the same.
TEST_F(DryRun, ABuildThatFailsForWantOfRoomRemovesItsDirectory) {
  if (const std::string why = test::own_mount_namespace(); !why.empty()) GTEST_SKIP() << why;
  test::Mount tmp(dir_.file("tmp"), "tmpfs", "tmpfs", 0, "size=1536k,mode=0755");
  ASSERT_EQ(tmp.error(), "");
  plugin("a.py", leaves_random_json(750000));
  const std::string dry_base = dir_.file("tmp");
  paths_.space = [dry_base](const std::string& path) -> Result<fs::FsSpace, int> {
    if (path.rfind(dry_base, 0) == 0) return fs::FsSpace{2, dry_base, 1536 * 1024};
    return fs::FsSpace{1, "/", uint64_t{1} << 40};
  };
  Scheduler s = make(std::make_shared<FakeRepo>());
  auto r = now_run(s, kNow, true, false);
  EXPECT_FALSE(r && r->kind == Kind::Built);
  EXPECT_EQ(list_dir(dir_.file("tmp")), std::vector<std::string>{});
}

// The dry-run directory holds what plugins leave: removing it takes a few descriptors at any
// depth.
TEST_F(DryRun, RemovesADirectoryChainDeeperThanTheDescriptorLimit) {
  plugin("chain.py", "exec /usr/bin/python3 -c 'import os, sys\nos.chdir(sys.argv[1])\nfor _ in range(150): "
                     "os.mkdir(\"d\"); os.chdir(\"d\")' \"$1\"");
  Scheduler s = make(std::make_shared<FakeRepo>());
  Result<TickOutcome> r = Error("not run");
  {
    test::ScopedDescriptorLimit limit(64);
    r = now_run(s, kNow, true, false);
  }
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->kind, Kind::Built);
  EXPECT_TRUE(list_dir(dir_.file("tmp")).empty());
}

TEST_F(DryRun, KeepTarballLeavesThePrivateDirectoryAndNamesTheArchive) {
  auto repo = std::make_shared<FakeRepo>();
  Scheduler s = make(repo);
  testing::internal::CaptureStderr();
  auto r = now_run(s, kNow, true, true);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->kind, Kind::Built);
  const std::string path = r->built->tarball_path;
  EXPECT_TRUE(file_exists(path));
  auto preserved = log_.one("dry-run tarball preserved (use --keep-tarball)");
  ASSERT_TRUE(preserved);
  EXPECT_EQ((*preserved)["target"], "ferrowick.run.built.dry_run");
  EXPECT_EQ((*preserved)["fields"]["path"], path);
  EXPECT_EQ((*preserved)["fields"]["size_bytes"], r->built->size_bytes);
  EXPECT_EQ(err, "") << "the command line names the archive, not the iteration";
  auto entries = list_dir(dir_.file("tmp"));
  ASSERT_EQ(entries.size(), 1u);
  struct stat st {};
  ASSERT_EQ(stat(dir_.file("tmp/" + entries[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(path, dir_.file("tmp/" + entries[0] + "/spool/" + entries[0].substr(17) + ".tar.gz"));
  EXPECT_EQ(repo->calls, 0);
}

TEST_F(Iteration, UnsafeWorkDirectoryFailsWithoutRemovingAnything) {
  write_file(dir_.file("state/spool/keep.tar.gz"), "archive");
  cfg().builder.final_dir = dir_.file("state/spool");
  plugin("a.py", "exit 0");
  auto repo = std::make_shared<FakeRepo>();
  Scheduler s = make(repo);
  auto r = now_run(s, kNow);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find(dir_.file("state/spool")), std::string::npos) << r.error().to_string();
  EXPECT_TRUE(file_exists(dir_.file("state/spool/keep.tar.gz")));
  EXPECT_EQ(board_->scheduler.snapshot().last_outcome, "error");
}

TEST_F(Iteration, HeldWorkDirectoryLockFailsAtOnce) {
  plugin("a.py", "echo '{}' > \"$1/a.json\"");
  write_file(cfg_->builder.preliminary_dir + "/marker", "another collection's output");
  auto repo = std::make_shared<FakeRepo>();
  Scheduler s = make(repo);
  {
    auto held = CollectLock::acquire(collect_lock_path(cfg_->builder.preliminary_dir));
    ASSERT_TRUE(held);
    auto r = now_run(s, kNow);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("another collection is using the work directories"), std::string::npos);
    EXPECT_TRUE(file_exists(cfg_->builder.preliminary_dir + "/marker"));
    EXPECT_TRUE(repo->runs.empty());
  }
  auto again = now_run(s, kNow);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, Kind::Built);
}

TEST_F(Iteration, FailedBuildLeavesNoPartialAndNoRow) {
  // A plugin writes into the final directory a name the archive refuses.
  plugin("a.py", "touch \"" + cfg_->builder.final_dir + "/" + std::string(98, 'n') + "\"");
  auto repo = sqlite_repo();
  Scheduler s = make(repo);
  auto r = now_run(s, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("tar failed: write tar entry ", 0), 0u) << r.error().to_string();
  EXPECT_TRUE(query(db_path(), "SELECT id FROM ferrowick_runs").empty());
  EXPECT_EQ(list_dir(dir_.file("state/spool/.tmp")), std::vector<std::string>{});
  EXPECT_EQ(board_->scheduler.snapshot().last_outcome, "error");
}

TEST_F(Iteration, OnlyTheDefaultBalancerModeRuns) {
  for (auto [mode, name] : {std::pair{config::BalancerMode::LastDay, "LastDay"}, {config::BalancerMode::Off, "Off"}}) {
    cfg().scheduler.balancer_mode = mode;
    auto s = Scheduler::create(cfg_, host_, outbox::AsyncOutbox(std::make_shared<FakeRepo>()), metrics_, board_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(),
              std::string("balancer_mode = ") + name + " is not yet implemented in sub-project C (lands in J)");
  }
}

TEST_F(Iteration, RecoveredPeriodEndMustBeRepresentable) {
  Scheduler s = make(std::make_shared<FakeRepo>());
  EXPECT_TRUE(s.recover_last_success(std::nullopt));
  EXPECT_EQ(s.last_period_end(), std::nullopt);
  EXPECT_FALSE(s.recover_last_success(INT64_MAX));
  EXPECT_TRUE(s.recover_last_success(1'700'000'000));
  EXPECT_EQ(s.last_period_end(), (Timestamp{1'700'000'000, 0}));
}

}  // namespace
}  // namespace fw::collect
