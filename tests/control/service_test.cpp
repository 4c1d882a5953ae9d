// The operator verbs over a real outbox (and over a scripted one where the store must fail or
// be watched).
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_write.hpp"
#include "control/service_impl.hpp"
#include "control/support/archives.hpp"
#include "control/support/scripted_repo.hpp"
#include "outbox/support/outbox_fixture.hpp"
#include "support/files.hpp"

namespace fw::control {
namespace {

namespace asio = boost::asio;
using outbox::testing::OutboxTest;

// Every service built by make gets this host id, and status reports it back as host_uuid.
const std::string kHost = "0f8b5a2c-3d4e-4f60-8a9b-0c1d2e3f4a5b";

// The completion handler passed to co_spawn receives only an exception pointer, so the verb's
// result is stored through out instead.
asio::awaitable<void> store_into(std::optional<OpResult>* out, asio::awaitable<OpResult> verb) {
  out->emplace(co_await std::move(verb));
}

// Runs one verb to its end on a private event loop.
OpResult run(asio::awaitable<OpResult> verb) {
  // Each call gets its own io_context, so run can be called from several threads at once, as the
  // concurrent-export test does.
  asio::io_context io;
  std::optional<OpResult> out;
  std::exception_ptr failure;
  asio::co_spawn(io, store_into(&out, std::move(verb)), [&failure](std::exception_ptr e) { failure = e; });
  // io.run returns when the coroutine finishes. A thrown exception is rethrown here; otherwise out
  // holds the result.
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// "error: <display text>" or the record written as compact JSON.
std::string shown(const OpResult& r) {
  // kind_name gives the CamelCase label, so a failure reads, for example, "error NotFound: not
  // found".
  if (!r) return "error " + std::string(kind_name(r.error().kind())) + ": " + r.error().to_string();
  return json::dump(to_json(*r));
}

class Service : public OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    // The service is built after the base SetUp, which the shown tests rely on to provide repo.
    service = make(repo);
  }

  std::shared_ptr<OperatorServiceImpl> make(std::shared_ptr<outbox::OutboxRepo> r) {
    // make takes the repo as a parameter so tests can use a ScriptedRepo. Its started_at and
    // service_clock, not the outbox's clock, drive uptime.
    return std::make_shared<OperatorServiceImpl>(exports, outbox::AsyncOutbox(std::move(r)), health, board,
                                                 Uuid::parse(kHost).value(), started_at, "9.8.7",
                                                 service_clock);
  }

  // A dead letter whose archive is `payload` (a file that need not exist).
  Uuid dead_with_payload(const std::string& payload, int64_t at, uint64_t size = 10) {
    // The run record is dated 100 seconds before the dead-letter time.
    auto run_rec = outbox::testing::make_run(at - 100, payload);
    auto msg = outbox::testing::make_message(run_rec, payload, size);
    auto id = repo->insert_run_and_message(run_rec, msg);
    EXPECT_TRUE(id) << id.error().to_string();
    make_dead(*id, at);
    return *id;
  }

  StatusResult status() {
    auto r = run(service->status());
    EXPECT_TRUE(r) << shown(r);
    return std::get<StatusResult>(*r);
  }

  std::string exports = dir.file("var/exports");
  HealthState health;
  std::shared_ptr<StatusBoard> board = std::make_shared<StatusBoard>();
  int64_t started_at = 1'000'000;
  // The service clock starts 42 seconds after started_at, which gives the uptime of 42 checked
  // below.
  test::TestClock service_clock{{1'000'042, 0}};
  std::shared_ptr<OperatorServiceImpl> service;
};

TEST_F(Service, StatusReportsTheOutboxAndTheBoard) {
  clock.set_wall({2'000'000, 0});
  enqueue(1'999'000, 10);
  enqueue(1'999'900, 20);
  Uuid dead = enqueue(1'999'950, 300);
  make_dead(dead, 1'999'990);

  StatusResult s = status();
  EXPECT_EQ(s.daemon.version, "9.8.7");
  EXPECT_EQ(s.daemon.host_uuid.to_string(), kHost);
  EXPECT_EQ(s.daemon.cluster_role, "unknown");
  EXPECT_EQ(s.daemon.uptime_seconds, 42u);
  EXPECT_EQ(s.daemon.health_state, "starting");
  // 2 and 30 match the two live messages and their 10 + 20 bytes; 1 and 300 match the dead letter.
  // 1000 equals 2,000,000 − 1,999,000, the age of the oldest live message.
  EXPECT_EQ(s.outbox, (OutboxStatus{2, 30, 0, 0, 1, 300, 1000}));
  EXPECT_EQ(s.sender.last_successful_send_seconds, 0);
  EXPECT_EQ(s.scheduler, SchedulerStatusOut{});

  // The board's scheduler record fills both the scheduler status and the cluster role, "Master".
  board->scheduler.record(1'999'000, 2'003'600, "fired", "Master");
  board->last_send.set(1'999'500);
  health.store(Health::Ok);
  s = status();
  EXPECT_EQ(s.daemon.cluster_role, "Master");
  EXPECT_EQ(s.daemon.health_state, "ok");
  EXPECT_EQ(s.sender.last_successful_send_seconds, 1'999'500);
  EXPECT_EQ(s.scheduler, (SchedulerStatusOut{1'999'000, 2'003'600, "fired"}));

  health.store(Health::ShuttingDown);
  // With the clock set before started_at, uptime is clamped to 0 rather than going negative.
  service_clock.set_wall({started_at - 5, 0});  // a clock set back: no negative uptime
  s = status();
  EXPECT_EQ(s.daemon.health_state, "shutting_down");
  EXPECT_EQ(s.daemon.uptime_seconds, 0u);
}

TEST_F(Service, StoreFailuresMapToOperatorErrors) {
  auto scripted = std::make_shared<testing::ScriptedRepo>();
  auto svc = make(scripted);
  const Uuid id = Uuid::new_v4();

  scripted->fail = outbox::OutboxStoreError(outbox::DbError{"database is locked", 5});
  const std::string outbox_error = "error OutboxError: outbox error: database error: database is locked";
  EXPECT_EQ(shown(run(svc->status())), outbox_error);
  EXPECT_EQ(shown(run(svc->dl_list(DlListArgs{}))), outbox_error);
  EXPECT_EQ(shown(run(svc->dl_inspect(id))), outbox_error);
  EXPECT_EQ(shown(run(svc->dl_replay(id))), outbox_error);
  EXPECT_EQ(shown(run(svc->dl_discard(id))), outbox_error);
  EXPECT_EQ(shown(run(svc->dl_export(id, "x.tar.gz"))), outbox_error);

  // NotFound from the store is passed through for replay and export, while discard treats a
  // missing row as done.
  scripted->fail = outbox::OutboxStoreError(outbox::OutboxStoreError::NotFound{id});
  EXPECT_EQ(shown(run(svc->dl_replay(id))), "error NotFound: not found");
  EXPECT_EQ(shown(run(svc->dl_export(id, "y.tar.gz"))), "error NotFound: not found");
  EXPECT_EQ(shown(run(svc->dl_discard(id))), R"({"ok":true})");  // already gone is fine

  scripted->fail = outbox::OutboxStoreError(outbox::OutboxStoreError::ExportIo{"No space left on device (os error 28)"});
  EXPECT_EQ(shown(run(svc->dl_export(id, "z.tar.gz"))),
            "error OutboxError: outbox error: dead-letter export I/O failed: No space left on device (os error 28)");
  // The copy found the name taken after the service's own check: the same answer as that check.
  scripted->fail = outbox::OutboxStoreError(outbox::OutboxStoreError::ExportIo{"File exists (os error 17)", true});
  EXPECT_EQ(shown(run(svc->dl_export(id, "z.tar.gz"))),
            "error InvalidArgs: invalid args: destination already exists: " + exports + "/z.tar.gz");
}

TEST_F(Service, DlListPagesTheNewestFirst) {
  std::vector<Uuid> ids;
  // Dead-letter times run 1000 to 5000, so the newest-first order is ids[4] down to ids[0].
  for (int i = 1; i <= 5; ++i) {
    ids.push_back(enqueue(100 * i));
    make_dead(ids.back(), 1000 * i);
  }
  // The second field is a cursor: the last id of the previous page, after which the next page
  // starts.
  auto page = run(service->dl_list(DlListArgs{2, std::nullopt}));
  ASSERT_TRUE(page) << shown(page);
  auto& first = std::get<DlListResult>(*page);
  ASSERT_EQ(first.rows.size(), 2u);
  EXPECT_EQ(first.rows[0].id, ids[4]);
  EXPECT_EQ(first.rows[0].dead_lettered_at, 5000);
  EXPECT_EQ(first.rows[0].reason, "max_attempts");
  EXPECT_EQ(first.rows[1].id, ids[3]);
  // has_more is true whenever a page comes back full.
  EXPECT_TRUE(first.has_more);

  auto next = run(service->dl_list(DlListArgs{2, ids[3]}));
  auto& second = std::get<DlListResult>(*next);
  ASSERT_EQ(second.rows.size(), 2u);
  EXPECT_EQ(second.rows[0].id, ids[2]);
  EXPECT_EQ(second.rows[1].id, ids[1]);

  auto last = run(service->dl_list(DlListArgs{2, ids[1]}));
  auto& third = std::get<DlListResult>(*last);
  ASSERT_EQ(third.rows.size(), 1u);
  EXPECT_EQ(third.rows[0].id, ids[0]);
  // The last page holds 1 row, fewer than the limit of 2, so has_more is false.
  EXPECT_FALSE(third.has_more);
}

TEST_F(Service, DlListLimitsThePageAndAFullPageHasMore) {
  auto scripted = std::make_shared<testing::ScriptedRepo>();
  auto svc = make(scripted);
  // Each pair is an asked limit and the limit the store receives: 0 becomes the default 50, and
  // anything over 1000 is capped at 1000, including 4294967295.
  const std::vector<std::pair<uint32_t, uint32_t>> limits = {{0, 50}, {1, 1}, {999, 999}, {1000, 1000}, {5000, 1000},
                                                             {4294967295u, 1000}};
  for (const auto& [asked, used] : limits) {
    ASSERT_TRUE(run(svc->dl_list(DlListArgs{asked, std::nullopt})));
    EXPECT_EQ(scripted->last_filter()->limit, used) << asked;
    EXPECT_EQ(scripted->last_filter()->min_dead_lettered_at, std::nullopt);
    EXPECT_EQ(scripted->last_filter()->reason_contains, std::nullopt);
  }

  // Exactly 50 dead letters and the default page: has_more, then an empty last page.
  for (int i = 0; i < 50; ++i) make_dead(enqueue(10), 100 + i);
  auto full = run(service->dl_list(DlListArgs{0, std::nullopt}));
  auto& rows = std::get<DlListResult>(*full);
  ASSERT_EQ(rows.rows.size(), 50u);
  EXPECT_TRUE(rows.has_more);
  auto after = run(service->dl_list(DlListArgs{0, rows.rows.back().id}));
  EXPECT_EQ(shown(after), R"({"rows":[],"has_more":false})");
}

TEST_F(Service, ListedErrorsAreCutAt200Bytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(200, 'e'), std::string(200, 'e')},
      {std::string(201, 'e'), std::string(200, 'e') + "..."},
      // A character across the cut is left out whole.
      {std::string(199, 'e') + "\xc3\xa9" + "tail", std::string(199, 'e') + "..."},
      {std::string(198, 'e') + "\xe2\x82\xac" + "x", std::string(198, 'e') + "..."},
      {"", ""},
  };
  for (const auto& [full, cut] : cases) EXPECT_EQ(shorten_last_error(full), cut);

  Uuid long_error = enqueue(10);
  make_dead(long_error, 500);
  // The text is set by direct SQL, replacing the last_error left by make_dead.
  outbox::testing::exec_sql(*repo, "UPDATE outbox_messages SET last_error = '" + std::string(201, 'e') +
                                       "' WHERE id = '" + long_error.to_string() + "'");
  Uuid no_error = enqueue(10);
  make_dead(no_error, 400);
  outbox::testing::exec_sql(*repo, "UPDATE outbox_messages SET last_error = NULL WHERE id = '" +
                                       no_error.to_string() + "'");
  auto page = run(service->dl_list(DlListArgs{}));
  auto& rows = std::get<DlListResult>(*page).rows;
  ASSERT_EQ(rows.size(), 2u);
  // Newest first: long_error (dead at 500) comes before no_error (dead at 400). A NULL error is
  // listed as nullopt, not as an empty string.
  EXPECT_EQ(rows[0].last_error, std::string(200, 'e') + "...");
  EXPECT_EQ(rows[1].last_error, std::nullopt);
  // dl_inspect shows the whole text.
  auto inspected = run(service->dl_inspect(long_error));
  EXPECT_EQ(std::get<DlInspectResult>(*inspected).last_error, std::string(201, 'e'));
}

TEST_F(Service, DlInspectReadsTheSortedManifestFromTheArchive) {
  const std::string payload = dir.file("run.tar.gz");
  testing::write_archive(payload, {{"plugins/a.json", "{}"},
                                   {"result.json", R"({"manifest":{"zeta":[1,2.0],"alpha":{"y":true,"x":null}},"a":1})"}});
  const uint64_t size = test::read_file(payload).size();
  const Uuid id = dead_with_payload(payload, 777, size);

  auto r = run(service->dl_inspect(id));
  ASSERT_TRUE(r) << shown(r);
  const auto& rec = std::get<DlInspectResult>(*r);
  EXPECT_EQ(rec.id, id);
  EXPECT_EQ(rec.payload_path, payload);
  std::string digest_hex;
  for (int i = 0; i < 32; ++i) digest_hex += "ab";  // the fixture's digest: 32 bytes of 0xab
  EXPECT_EQ(rec.payload_sha256, digest_hex);
  EXPECT_EQ(rec.payload_size, size);
  EXPECT_EQ(rec.dead_lettered_at, 777);
  EXPECT_EQ(rec.reason, "max_attempts");
  ASSERT_TRUE(rec.manifest);
  // Keys come out sorted at every level, and 2.0 keeps its decimal form.
  EXPECT_EQ(json::dump(*rec.manifest), R"({"alpha":{"x":null,"y":true},"zeta":[1,2.0]})");

  // Nor is anything read but the archive that was stored: a file of another size than the
  // recorded one, or a FIFO at the archive's name, gives no manifest (and no wait).
  const Uuid resized = dead_with_payload(payload, 778, size - 1);
  r = run(service->dl_inspect(resized));
  ASSERT_TRUE(r) << shown(r);
  ASSERT_EQ(std::get<DlInspectResult>(*r).manifest, std::nullopt);
  const std::string fifo = dir.file("fifo.tar.gz");
  // Opening a FIFO for reading would block waiting for a writer; the call still returns, without a
  // manifest.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  r = run(service->dl_inspect(dead_with_payload(fifo, 779, size)));
  ASSERT_TRUE(r) << shown(r);
  EXPECT_EQ(std::get<DlInspectResult>(*r).manifest, std::nullopt);

  // Without its archive the dead letter is still shown, with no manifest.
  ASSERT_EQ(::unlink(payload.c_str()), 0);
  r = run(service->dl_inspect(id));
  ASSERT_TRUE(r) << shown(r);
  EXPECT_EQ(std::get<DlInspectResult>(*r).manifest, std::nullopt);

  EXPECT_EQ(shown(run(service->dl_inspect(Uuid::new_v4()))), "error NotFound: not found");
  Uuid pending = enqueue(10);
  // A message that is not a dead letter is reported as not found, just like an unknown id.
  EXPECT_EQ(shown(run(service->dl_inspect(pending))), "error NotFound: not found");
}

TEST_F(Service, ReplayAndDiscard) {
  std::string payload;
  Uuid id = enqueue(10, 10, &payload);
  make_dead(id, 100);
  EXPECT_EQ(shown(run(service->dl_replay(id))), R"({"ok":true})");
  // Replay returns the message to Pending, so replaying it a second time fails with not found.
  EXPECT_EQ(status_of(id), "Pending");
  EXPECT_EQ(shown(run(service->dl_replay(id))), "error NotFound: not found");  // no longer a dead letter
  EXPECT_EQ(shown(run(service->dl_replay(Uuid::new_v4()))), "error NotFound: not found");

  make_dead(id, 200);
  EXPECT_EQ(shown(run(service->dl_discard(id))), R"({"ok":true})");
  // Discard removes both the row and the archive file; a second discard still succeeds.
  EXPECT_EQ(status_of(id), "(none)");
  EXPECT_FALSE(test::file_exists(payload));
  EXPECT_EQ(shown(run(service->dl_discard(id))), R"({"ok":true})");
}

TEST_F(Service, ExportRefusals) {
  std::string payload;
  const Uuid id = enqueue(10, 10, &payload);
  make_dead(id, 100);
  const std::string outside = dir.file("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  const std::string directory = "error InvalidArgs: invalid args: dst must name a file, not a directory";
  const std::string in_progress =
      "error InvalidArgs: invalid args: dst must not lie in .partial, the directory of exports in progress";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/tmp/x.tar.gz", "error InvalidArgs: invalid args: dst must be relative"},
      {"../x.tar.gz", "error InvalidArgs: invalid args: dst must not contain '..'"},
      {"a/../x.tar.gz", "error InvalidArgs: invalid args: dst must not contain '..'"},
      {"a/..", "error InvalidArgs: invalid args: dst must not contain '..'"},
      {"", "error InvalidArgs: invalid args: dst escapes exports dir"},
      {".", directory},
      {"taken.tar.gz/", directory},
      {"sub/.", directory},
      {"./sub//", directory},
      {".partial/x.tar.gz", in_progress},
      {"./.partial", in_progress},
      {"link/x.tar.gz", "error InvalidArgs: invalid args: dst escapes exports dir after canonicalization"},
      {"taken.tar.gz", "error InvalidArgs: invalid args: destination already exists: " + exports + "/taken.tar.gz"},
      {"dangling", "error InvalidArgs: invalid args: destination already exists: " + exports + "/dangling"},
  };
  // A name that can only mean a directory is refused before anything is made.
  EXPECT_EQ(shown(run(service->dl_export(id, "a/"))), directory);
  // "a/" is refused before the exports directory exists, and nothing is created by the refusal.
  EXPECT_FALSE(test::file_exists(exports));
  // The exports directory does not exist yet: the first export creates it, mode 0700, even one
  // that is then refused.
  EXPECT_EQ(shown(run(service->dl_export(id, ""))), cases[4].second);
  struct stat st {};
  ASSERT_EQ(::stat(exports.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The link escapes the exports dir, and the dangling link points at nothing, yet its name still
  // counts as taken.
  ASSERT_EQ(::symlink(outside.c_str(), (exports + "/link").c_str()), 0);
  test::write_file(exports + "/taken.tar.gz", "mine");
  ASSERT_EQ(::symlink((outside + "/nothing").c_str(), (exports + "/dangling").c_str()), 0);
  // After every refusal, outside stays empty, taken.tar.gz is unchanged, and nothing is created at
  // "a".
  for (const auto& [dst, error] : cases) EXPECT_EQ(shown(run(service->dl_export(id, dst))), error) << dst;
  EXPECT_TRUE(test::list_dir(outside).empty());
  EXPECT_EQ(test::read_file(exports + "/taken.tar.gz"), "mine");
  EXPECT_FALSE(test::file_exists(exports + "/a"));
}

TEST_F(Service, ExportCopiesTheArchiveIntoANewSubdirectory) {
  std::string payload;
  const Uuid id = enqueue(10, 12345, &payload);
  make_dead(id, 100);
  // Missing subdirectories are created, and the whole 12345-byte archive is copied; .partial is
  // empty again afterwards.
  auto r = run(service->dl_export(id, "sub/dir/report.tar.gz"));
  EXPECT_EQ(shown(r), R"({"bytes_copied":12345})");
  EXPECT_EQ(test::read_file(exports + "/sub/dir/report.tar.gz"), test::read_file(payload));
  EXPECT_EQ(test::list_dir(exports + "/sub/dir"), std::vector<std::string>{"report.tar.gz"});
  EXPECT_EQ(test::list_dir(exports + "/.partial"), std::vector<std::string>{});
  EXPECT_EQ(status_of(id), "DeadLetter");  // an export changes nothing in the outbox

  // An unknown id is refused after the destination checks.
  EXPECT_EQ(shown(run(service->dl_export(Uuid::new_v4(), "other/x.tar.gz"))), "error NotFound: not found");
  EXPECT_EQ(shown(run(service->dl_export(Uuid::new_v4(), "sub/dir/report.tar.gz"))),
            "error InvalidArgs: invalid args: destination already exists: " + exports + "/sub/dir/report.tar.gz");
}

TEST_F(Service, OfConcurrentExportsToOneDestinationExactlyOneWins) {
  std::string first, second;
  // Two 1 MiB dead letters; the second archive is rewritten as 'y' bytes so the copy that wins can
  // be identified.
  const Uuid a = enqueue(10, 1 << 20, &first);
  const Uuid b = enqueue(10, 1 << 20, &second);
  test::write_file(second, std::string(1 << 20, 'y'));
  make_dead(a, 100);
  make_dead(b, 100);
  for (int round = 0; round < 20; ++round) {
    // Each round uses a new destination, so every round starts from a free name.
    const std::string dst = "same/" + std::to_string(round) + ".tar.gz";
    std::string ra, rb;
    std::thread ta([&] { ra = shown(run(service->dl_export(a, dst))); });
    std::thread tb([&] { rb = shown(run(service->dl_export(b, dst))); });
    ta.join();
    tb.join();
    const std::string won = R"({"bytes_copied":1048576})";
    const std::string lost = "error InvalidArgs: invalid args: destination already exists: " + exports + "/" + dst;
    // Exactly one export wins; the other gets the same "already exists" reply as a sequential
    // clash.
    ASSERT_TRUE((ra == won && rb == lost) || (ra == lost && rb == won)) << ra << "\n" << rb;
    EXPECT_TRUE(test::read_file(exports + "/" + dst) == test::read_file(ra == won ? first : second)) << round;
  }
}

TEST_F(Service, ExportsDirectoryThatCannotBeCreated) {
  // A regular file at "var" makes creating the exports directory fail with ENOTDIR. This is
  // reported as Internal, before the unknown id is ever looked up.
  test::write_file(dir.file("var"), "a file where a directory should be");
  EXPECT_EQ(shown(run(service->dl_export(Uuid::new_v4(), "x.tar.gz"))),
            "error Internal: internal: create exports dir: Not a directory (os error 20)");
}

}  // namespace
}  // namespace fw::control
