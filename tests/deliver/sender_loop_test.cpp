/*
 * Drives the outbox sender loop through a LoopRun against a real on-disk store. For each kind of
 * send outcome it checks the row's status, attempts, errors and next_attempt_at, the
 * ferrowick_runs row, the metrics and the captured log events. SenderLoopTest owns the store,
 * runtime, metrics, log capture and a test clock whose steady time moves only when a test advances
 * it, so lease windows and idle polls are stepped exactly with await_sleepers and advance. Senders
 * range from the loopback and scripted senders to HttpSender talking to a spawned Endpoint.
 * ProxyRepo wraps the store to inject slow or failing claims and updates, and tests needing a
 * fresh outbox per case keep one Store each in a std::list.
 */
#include "deliver/sender_loop.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "deliver/http_sender.hpp"
#include "deliver/loopback_sender.hpp"
#include "deliver/support/endpoint.hpp"
#include "deliver/support/harness.hpp"
#include "deliver/support/proxy_repo.hpp"
#include "support/clock.hpp"
#include "support/impostors.hpp"
#include "support/poll.hpp"
#include "support/sql.hpp"

namespace fw::deliver {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class SenderLoopTest : public ::testing::Test {
 protected:
  // Builds the hooks every loop here gets: the shared test clock, and an on_sent callback that
  // appends each send time to sent_at under mu, since the loop may call it while the test thread
  // is polling.
  SenderLoopHooks hooks() {
    SenderLoopHooks h;
    h.clock = &clock;
    h.on_sent = [this](int64_t t) {
      std::lock_guard lock(mu);
      sent_at.push_back(t);
    };
    return h;
  }

  // Starts a loop over store.repo unless another repo, such as a ProxyRepo, is passed; settings
  // default to test_settings(), and tests call stop() on the returned run.
  std::unique_ptr<LoopRun> start(std::shared_ptr<Sender> sender, SenderLoopSettings s = test_settings(),
                                 std::shared_ptr<outbox::OutboxRepo> repo = nullptr) {
    if (!repo) repo = store.repo;
    return std::make_unique<LoopRun>(rt, std::move(s), std::move(repo), std::move(sender), metrics, hooks());
  }

  // True once the row has left both Pending and InFlight, that is, it was acked or dead-lettered;
  // false if eventually gives up first. A retried row goes back to Pending, so retry tests poll
  // other columns instead.
  bool settled(const Stored& s) {
    return test::eventually([&] { return store.column(s.id, "status") != "Pending" &&
                                          store.column(s.id, "status") != "InFlight"; });
  }

  // Reads one column of the message's ferrowick_runs row, looked up by run_id in the store's
  // state.db, giving "(no row)" when there is none; the static form serves tests whose loop runs
  // on a Store of its own.
  std::string run_column(const Stored& s, const std::string& col) { return run_column(store, s, col); }
  static std::string run_column(const Store& in, const Stored& s, const std::string& col) {
    auto rows = test::query(in.dir.file("state.db"),
                            "SELECT " + col + " FROM ferrowick_runs WHERE id = '" + s.run_id.to_string() + "'");
    return rows.empty() ? "(no row)" : rows[0][0];
  }

  // Wall time agrees with the store's clock; steady time moves only when a test moves it.
  test::TestClock clock{{kNow, 0}};
  // The outbox under test; start() uses its repo by default, and settled() and the column checks
  // read it.
  Store store;
  Runtime rt;
  // Counts claims, acks, retries and dead letters by label; tests that run several loops give each
  // its own RecordingMetrics so the counts do not mix.
  std::shared_ptr<RecordingMetrics> metrics = std::make_shared<RecordingMetrics>();
  // Collects the loop's log events as JSON, queried by message, target and phase.
  LogCapture log;
  std::mutex mu;
  // Wall times passed to on_sent, one per acknowledged send; stays empty when every ack write
  // fails.
  std::vector<int64_t> sent_at;
};

TEST_F(SenderLoopTest, TheLoopbackTransportAcknowledgesEveryReportOnItsFirstClaim) {
  // Each message is claimed once, which takes attempts from 0 to 1, and the loopback answer acks
  // it with no rid, so qoz_rid stays NULL and sent_at is the clock's wall time kNow.
  const Stored a = store.enqueue("first report"), b = store.enqueue("second report"), c = store.enqueue("third");
  auto settings = test_settings();
  auto loop = start(std::make_shared<LoopbackSender>(), settings);
  // Waits for each message to settle before checking it.
  for (const Stored* s : {&a, &b, &c}) {
    ASSERT_TRUE(settled(*s));
    EXPECT_EQ(store.column(s->id, "status"), "Acked");
    EXPECT_EQ(store.column(s->id, "attempts"), "1");
    EXPECT_EQ(run_column(*s, "sent_at"), std::to_string(kNow));
    EXPECT_EQ(run_column(*s, "qoz_rid"), "NULL");
  }
  // stop() reports success; the three claims and three acks are counted, and last_send is the wall
  // time of the sends.
  ASSERT_TRUE(loop->stop());
  EXPECT_EQ(metrics->claims, 3);
  EXPECT_EQ(metrics->acks, 3);
  EXPECT_EQ(metrics->last_send, kNow);
  EXPECT_EQ(sent_at, (std::vector<int64_t>{kNow, kNow, kNow}));

  // The loopback event, its fields in order.
  auto sends = log.with_message("loopback send (would deliver to real endpoint in sub-project E)");
  ASSERT_EQ(sends.size(), 3u);
  const json& f = sends[0]["fields"];
  std::vector<std::string> names;
  // Field names are collected in the order the fields object iterates them.
  for (auto it = f.begin(); it != f.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"message", "id", "run_id", "path", "size_bytes", "sha256", "attempts"}));
  EXPECT_EQ(sends[0]["target"], "ferrowick.sender.loopback");
  EXPECT_EQ(f["id"], a.id.to_string());
  EXPECT_EQ(f["run_id"], a.run_id.to_string());
  EXPECT_EQ(f["path"], a.path);
  EXPECT_EQ(f["size_bytes"], a.content.size());
  EXPECT_EQ(f["sha256"], store.column(a.id, "payload_sha256"));
  EXPECT_EQ(f["attempts"], 1);

  // Exactly one starting event, which names the lease owner from the settings, and one stopping
  // event from stop().
  auto starting = log.with_message("starting");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(starting[0]["target"], "ferrowick.sender.loop");
  EXPECT_EQ(starting[0]["fields"]["owner"], settings.owner);
  EXPECT_EQ(log.with_message("stopping").size(), 1u);
  // One ack_start/ack_end pair per message, three pairs in all, with nothing else between them.
  EXPECT_EQ(log.phases(), (std::vector<std::string>{"ack_start", "ack_end", "ack_start", "ack_end", "ack_start",
                                                    "ack_end"}));
  // The first phase event carries qoz_rid as None, matching the loopback's empty rid.
  EXPECT_EQ(log.with_target("ferrowick.phase")[0]["fields"]["qoz_rid"], "None");
}

TEST_F(SenderLoopTest, TheFiftiethClaimIsSentTheFiftyFirstDeadLettered) {
  const Stored fiftieth = store.enqueue("a"), fifty_first = store.enqueue("b");
  // Attempts 49 becomes 50 on its claim and is still within the limit, so it is sent. Attempts 50
  // becomes 51 on its claim and is dead-lettered as max_attempts without reaching the sender.
  store.exec("UPDATE outbox_messages SET attempts = 49 WHERE id = '" + fiftieth.id.to_string() + "'");
  store.exec("UPDATE outbox_messages SET attempts = 50 WHERE id = '" + fifty_first.id.to_string() + "'");
  // The single scripted outcome is a Sent whose rid, 3, must land in the run row's qoz_rid.
  auto sender = std::make_shared<ScriptedSender>(std::vector<std::optional<SendOutcome>>{Sent{"status=OK;3", 3}});
  auto loop = start(sender);
  ASSERT_TRUE(settled(fiftieth));
  ASSERT_TRUE(settled(fifty_first));
  loop->stop();
  EXPECT_EQ(store.column(fiftieth.id, "status"), "Acked");
  EXPECT_EQ(run_column(fiftieth, "qoz_rid"), "3");
  EXPECT_EQ(store.column(fifty_first.id, "status"), "DeadLetter");
  EXPECT_EQ(store.column(fifty_first.id, "dead_letter_reason"), "max_attempts");
  // One call proves the 51st claim never reached the sender; the row it did see carries attempts
  // 50, the count after the claim.
  ASSERT_EQ(sender->calls, 1);
  EXPECT_EQ(sender->rows()[0].id, fiftieth.id);
  EXPECT_EQ(sender->rows()[0].attempts, 50u);
  EXPECT_EQ(metrics->dead_lettered(), (std::map<std::string, int>{{"max_attempts", 1}}));
  // Both claims count, including the one that ends in a dead letter.
  EXPECT_EQ(metrics->claims, 2);
}

TEST_F(SenderLoopTest, AgeUpToTheMaximumIsSentOneSecondMoreIsDeadLettered) {
  auto settings = test_settings();
  const int64_t max_age = static_cast<int64_t>(settings.retry.max_age.secs);
  // Age is kNow minus the enqueue time: exactly max_age is still sent, while max_age plus one
  // second is dead-lettered as max_age.
  const Stored at_limit = store.enqueue("a", kNow - max_age);
  const Stored too_old = store.enqueue("b", kNow - max_age - 1);
  // Enqueued 500 s in the future and then made due now, so it is claimed with a negative age and
  // sent.
  const Stored future = store.enqueue("c", kNow + 500);
  store.exec("UPDATE outbox_messages SET next_attempt_at = " + std::to_string(kNow) + " WHERE id = '" +
             future.id.to_string() + "'");
  auto sender = std::make_shared<ScriptedSender>(std::vector<std::optional<SendOutcome>>{Sent{}});
  auto loop = start(sender, settings);
  for (const Stored* s : {&at_limit, &too_old, &future}) ASSERT_TRUE(settled(*s));
  loop->stop();
  EXPECT_EQ(store.column(at_limit.id, "status"), "Acked");
  EXPECT_EQ(store.column(future.id, "status"), "Acked");
  EXPECT_EQ(store.column(too_old.id, "status"), "DeadLetter");
  EXPECT_EQ(store.column(too_old.id, "dead_letter_reason"), "max_age");
  // Only the two messages within the age limit reach the sender.
  EXPECT_EQ(sender->calls, 2);
  EXPECT_EQ(metrics->dead_lettered(), (std::map<std::string, int>{{"max_age", 1}}));
}

TEST_F(SenderLoopTest, AnAlteredOrMissingArchiveIsDeadLetteredWithoutASend) {
  const Stored changed = store.enqueue("0123456789"), truncated = store.enqueue("abcdefghij"),
               deleted = store.enqueue("zzzz"), intact = store.enqueue("fine");
  // Same length with one byte changed, so the check must compare content and not only size.
  test::write_file(changed.path, "0123456780");
  // One byte short of the stored size.
  test::write_file(truncated.path, "abcdefghi");
  // The archive is removed entirely.
  ASSERT_EQ(::unlink(deleted.path.c_str()), 0);
  auto sender = std::make_shared<ScriptedSender>(std::vector<std::optional<SendOutcome>>{Sent{}});
  auto loop = start(sender);
  for (const Stored* s : {&changed, &truncated, &deleted, &intact}) ASSERT_TRUE(settled(*s));
  loop->stop();
  for (const Stored* s : {&changed, &truncated, &deleted}) {
    EXPECT_EQ(store.column(s->id, "status"), "DeadLetter");
    EXPECT_EQ(store.column(s->id, "dead_letter_reason"), "missing_payload");
    EXPECT_EQ(store.column(s->id, "last_error"), "missing_payload");
  }
  EXPECT_EQ(store.column(intact.id, "status"), "Acked");
  // None of the three bad archives reaches the sender; only intact is sent.
  ASSERT_EQ(sender->calls, 1);
  EXPECT_EQ(sender->rows()[0].id, intact.id);
  EXPECT_EQ(metrics->dead_lettered(), (std::map<std::string, int>{{"missing_payload", 3}}));
}

TEST_F(SenderLoopTest, AnythingButTheStoredFileAtTheArchivesNameIsAMissingPayload) {
  std::vector<std::pair<test::Impostor, Stored>> replaced;
  std::string fifo;
  // One message per impostor kind, its archive path replaced by that kind; the FIFO's path is kept
  // for the release below.
  for (const test::Impostor what : test::kImpostors) {
    replaced.emplace_back(what, store.enqueue(std::string("archive of ") + test::impostor_name(what)));
    test::replace_with_impostor(replaced.back().second.path, what);
    if (what == test::Impostor::Fifo) fifo = replaced.back().second.path;
  }
  // Enqueued after the impostors, it shows the loop gets past all of them.
  const Stored after = store.enqueue("the next report");
  auto sender = std::make_shared<ScriptedSender>(std::vector<std::optional<SendOutcome>>{Sent{}});
  auto loop = start(sender);
  // FifoRelease is given the FIFO's path once the loop is running and is held to the end of the
  // test; fifo stays empty if no impostor kind is a FIFO.
  const test::FifoRelease release(fifo);
  for (const auto& [what, s] : replaced) {
    ASSERT_TRUE(settled(s)) << test::impostor_name(what);
    EXPECT_EQ(store.column(s.id, "dead_letter_reason"), "missing_payload") << test::impostor_name(what);
  }
  // Delivery goes on, and nothing holds up the shutdown.
  ASSERT_TRUE(settled(after));
  EXPECT_EQ(store.column(after.id, "status"), "Acked");
  // Only the ordinary report is sent.
  ASSERT_EQ(sender->calls, 1);
  EXPECT_EQ(sender->rows()[0].id, after.id);
  EXPECT_TRUE(loop->stop());
}

TEST_F(SenderLoopTest, EachOutcomeIsRecorded) {
  // The loop never looks at `fallback`; the class alone picks the retry label.
  auto retry = [](const char* error, std::optional<Duration> after, RetryClass cls) {
    return Retry{error, after, cls, false};
  };
  constexpr auto kHttp = RetryClass::HttpRetry;
  // The largest delay a server could ask for; its case expects the delay to be held to 14 days.
  const auto max = Duration::from_secs(UINT64_MAX);
  // The table's expected delays: with no server delay, attempt 1 waits 60 s, attempt 5 waits 960 s
  // and attempt 12 waits 21600 s. A server's 600 s is kept, its 10 s becomes 30 s, and UINT64_MAX
  // seconds becomes 14·86400 = 1209600 s. next_attempt_at is checked as kNow plus that offset.
  struct Case {
    SendOutcome outcome;
    uint32_t attempts_before;  // the claim adds one
    std::string status;
    int64_t next_attempt_offset;  // Pending only
    std::string last_error;
    std::map<std::string, int> retries;
    std::map<std::string, int> dead;
  } cases[] = {
      {retry("http_503", std::nullopt, kHttp), 0, "Pending", 60, "http_503", {{"http_retry", 1}}, {}},
      {retry("http_503", std::nullopt, kHttp), 4, "Pending", 960, "http_503", {{"http_retry", 1}}, {}},
      {retry("timeout", std::nullopt, RetryClass::Timeout), 11, "Pending", 21600, "timeout", {{"timeout", 1}}, {}},
      {retry("http_503", Duration::from_secs(600), kHttp), 0, "Pending", 600, "http_503", {{"http_retry", 1}}, {}},
      {retry("http_429", Duration::from_secs(10), kHttp), 0, "Pending", 30, "http_429", {{"http_retry", 1}}, {}},
      {retry("http_429", max, kHttp), 0, "Pending", 14 * 86400, "http_429", {{"http_retry", 1}}, {}},
      {retry("connect: refused", std::nullopt, RetryClass::NetworkError), 0, "Pending", 60, "connect: refused",
       {{"network_error", 1}}, {}},
      // The class, not the words of the text.
      {retry("lease timeout, tls, network", std::nullopt, kHttp), 0, "Pending", 60, "lease timeout, tls, network",
       {{"http_retry", 1}}, {}},
      {DeadLetter{"rejected_by_server"}, 0, "DeadLetter", 0, "rejected_by_server", {}, {{"rejected_by_server", 1}}},
  };
  // Each case has an outbox of its own: a loop stopped while it claims leaves that claim running
  // in the store, where it would take the next case's message under the stopped loop's lease.
  std::list<Store> stores;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.outcome));
    // std::list never moves its elements, so own stays valid as stores grows, and every store is
    // kept until the test ends.
    Store& own = stores.emplace_back();
    auto local_metrics = std::make_shared<RecordingMetrics>();
    const Stored s = own.enqueue("report");
    own.exec("UPDATE outbox_messages SET attempts = " + std::to_string(c.attempts_before) + " WHERE id = '" +
             s.id.to_string() + "'");
    auto sender = std::make_shared<ScriptedSender>(std::vector<std::optional<SendOutcome>>{c.outcome});
    SenderLoopHooks h = hooks();
    // A loop on the stack built from this case's store and metrics; it is stopped before the next
    // case starts.
    LoopRun loop(rt, test_settings(), own.repo, sender, local_metrics, std::move(h));
    // Waits for the single send and for the row to leave InFlight, which happens whether the
    // outcome is a retry or a dead letter.
    ASSERT_TRUE(test::eventually([&] { return sender->calls == 1 && own.column(s.id, "status") != "InFlight"; }));
    loop.stop();
    EXPECT_EQ(own.column(s.id, "status"), c.status);
    EXPECT_EQ(own.column(s.id, "last_error"), c.last_error);
    // next_attempt_at is compared only for rows put back to Pending.
    if (c.status == "Pending") {
      EXPECT_EQ(own.column(s.id, "next_attempt_at"), std::to_string(kNow + c.next_attempt_offset));
    }
    EXPECT_EQ(local_metrics->retries(), c.retries);
    EXPECT_EQ(local_metrics->dead_lettered(), c.dead);
    // No case is an ack.
    EXPECT_EQ(local_metrics->acks, 0);
  }
}

TEST_F(SenderLoopTest, AFailedClaimIsLoggedAndTriedAgain) {
  const Stored s = store.enqueue("report");
  auto proxy = std::make_shared<ProxyRepo>(store.repo);
  // Captured by value: a claim the stopped loop gave up may still run after the test.
  auto failures = std::make_shared<std::atomic<int>>(2);
  proxy->on_claim = [failures]() -> std::optional<outbox::StoreResult<std::optional<outbox::OutboxRow>>> {
    // fetch_sub returns the value before the decrement, so values 2 and 1 fail the first two
    // claims with a pool error. From 0 on it returns nullopt, and the claim then reaches the real
    // store, as the Acked result shows.
    if (failures->fetch_sub(1) > 0) return outbox::StoreResult<std::optional<outbox::OutboxRow>>(
        ProxyRepo::db_error("pool timed out while waiting for an open connection"));
    return std::nullopt;
  };
  const auto settings = test_settings();
  auto loop = start(std::make_shared<LoopbackSender>(), settings, proxy);
  // Each failed claim is followed by one idle poll.
  for (int failed = 1; failed <= 2; ++failed) {
    // After a failed claim the loop sleeps on the test clock; advancing by one idle_poll wakes it
    // for the next claim.
    ASSERT_TRUE(clock.await_sleepers());
    EXPECT_EQ(proxy->claims, failed);
    clock.advance(settings.idle_poll.to_chrono());
  }
  ASSERT_TRUE(settled(s));
  loop->stop();
  EXPECT_EQ(store.column(s.id, "status"), "Acked");
  auto warned = log.with_message("claim failed");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(warned[0]["target"], "ferrowick.sender.loop");
  EXPECT_EQ(warned[0]["fields"]["error"], "database error: pool timed out while waiting for an open connection");
  EXPECT_EQ(metrics->claims, 1);  // counted for claims that returned a message
  EXPECT_EQ(log.with_message("stopping").size(), 1u);
}

TEST_F(SenderLoopTest, FailedUpdatesAreLoggedAndStillCounted) {
  auto proxy = std::make_shared<ProxyRepo>(store.repo);
  // One failing result shared by ack, retry and dead_letter, so every outcome write fails with the
  // same database error.
  auto fail = []() -> std::optional<outbox::StoreResult<void>> {
    return outbox::StoreResult<void>(ProxyRepo::db_error("disk I/O error"));
  };
  proxy->on_ack = fail;
  proxy->on_retry = fail;
  proxy->on_dead_letter = fail;
  const Stored sent = store.enqueue("a"), retried = store.enqueue("b"), dead = store.enqueue("c"),
               missing = store.enqueue("d");
  // Without an archive, missing is dead-lettered as missing_payload without a send; the other
  // three are sent.
  ASSERT_EQ(::unlink(missing.path.c_str()), 0);
  // One outcome for each message that is sent, whichever order they are claimed in.
  auto sender = std::make_shared<ScriptedSender>(std::vector<std::optional<SendOutcome>>{
      Sent{"status=OK;1", 1}, Retry{"http_500", std::nullopt, RetryClass::HttpRetry, true},
      DeadLetter{"rejected_by_server"}});
  auto settings = test_settings();
  // A 600 s lease keeps the claimed rows InFlight for the whole test.
  settings.lease_duration = Duration::from_secs(600);
  auto loop = start(sender, settings, proxy);
  // Waits for all four claims, three sends, both dead-letter labels counted, and one warning for
  // each failing kind of write.
  ASSERT_TRUE(test::eventually([&] {
    return metrics->claims == 4 && sender->calls == 3 && metrics->dead_lettered().size() == 2 &&
           log.with_message("dead_letter failed").size() == 1 && log.with_message("retry failed").size() == 1 &&
           log.with_message("ack failed; outbox row remains claimable and may be re-sent").size() == 1;
  }));
  loop->stop();
  // Every message stays InFlight under the lease; the loop went on after each failure.
  for (const Stored* s : {&sent, &retried, &dead, &missing}) EXPECT_EQ(store.column(s->id, "status"), "InFlight");

  auto ack = log.with_message("ack failed; outbox row remains claimable and may be re-sent");
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0]["level"], "WARN");
  EXPECT_EQ(ack[0]["fields"]["error"], "database error: disk I/O error");
  EXPECT_EQ(ack[0]["fields"].contains("run_id"), true);
  EXPECT_EQ(log.with_message("retry failed").size(), 1u);
  EXPECT_EQ(log.with_message("retry failed")[0]["fields"]["error"], "database error: disk I/O error");
  EXPECT_EQ(log.with_message("dead_letter failed").size(), 1u);
  // Nothing that a successful ack would move has moved: no acks, no last send time, no on_sent
  // call.
  EXPECT_EQ(metrics->acks, 0);
  EXPECT_EQ(metrics->last_send, 0);
  EXPECT_TRUE(sent_at.empty());
  // Retries and dead letters are counted even though their writes failed.
  EXPECT_EQ(metrics->retries(), (std::map<std::string, int>{{"http_retry", 1}}));
  EXPECT_EQ(metrics->dead_lettered(), (std::map<std::string, int>{{"rejected_by_server", 1}, {"missing_payload", 1}}));
  // The failed ack never logs ack_end; its ack_start is the only phase.
  EXPECT_EQ(log.with_message("ack_end").size(), 0u);
  EXPECT_EQ(log.phases(), (std::vector<std::string>{"ack_start"}));
}

TEST_F(SenderLoopTest, ASendPastTheLeaseHeadroomIsCutAndRetried) {
  const Stored s = store.enqueue("report");
  // The only scripted entry is nullopt: the send never finishes, and abandoned later shows the
  // loop gave up on it.
  auto sender = std::make_shared<ScriptedSender>(std::vector<std::optional<SendOutcome>>{std::nullopt});
  auto settings = test_settings();
  // A 2 s lease less 1.8 s of headroom leaves a 200 ms window for the send.
  settings.lease_duration = Duration::from_secs(2);
  settings.lease_headroom = Duration::from_millis(1800);
  auto loop = start(sender, settings);
  // The send hangs; the window of 200 ms runs out only when the clock gets there.
  ASSERT_TRUE(test::eventually([&] { return sender->calls == 1; }));
  ASSERT_TRUE(clock.await_sleepers());
  // At 199 ms the window is still open and the row is still InFlight.
  clock.advance(std::chrono::milliseconds(199));
  ASSERT_TRUE(clock.await_sleepers());
  EXPECT_EQ(store.column(s.id, "status"), "InFlight");
  // The last millisecond closes the window, and the row is retried with lease_about_to_expire.
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(test::eventually([&] { return store.column(s.id, "last_error") != "NULL"; }));
  loop->stop();
  EXPECT_EQ(store.column(s.id, "status"), "Pending");
  EXPECT_EQ(store.column(s.id, "last_error"), "lease_about_to_expire");
  // The wall clock has not moved, so the retry is due at kNow plus the 60 s first-attempt delay.
  EXPECT_EQ(store.column(s.id, "next_attempt_at"), std::to_string(kNow + 60));
  EXPECT_EQ(sender->calls, 1);
  EXPECT_EQ(sender->abandoned, 1);
  EXPECT_EQ(metrics->retries(), (std::map<std::string, int>{{"lease_expiring", 1}}));
}

TEST_F(SenderLoopTest, TheLeaseWindowCountsFromTheClaimRequest) {
  // A store that takes as long to hand out the message as the whole window: nothing is sent.
  const Stored s = store.enqueue("report");
  auto proxy = std::make_shared<ProxyRepo>(store.repo);
  auto gate = std::make_shared<test::Gate>();
  // Every claim waits on the gate before reaching the real store; the test advances the clock
  // while the first claim waits.
  proxy->on_claim = [gate]() -> std::optional<outbox::StoreResult<std::optional<outbox::OutboxRow>>> {
    gate->wait();  // a slow pool wait
    return std::nullopt;
  };
  auto sender = std::make_shared<ScriptedSender>(std::vector<std::optional<SendOutcome>>{Sent{}});
  auto settings = test_settings();
  // A 2 s lease less 1 s of headroom gives a 1 s window, all of it used by the one-second advance
  // during the claim.
  settings.lease_duration = Duration::from_secs(2);
  settings.lease_headroom = Duration::from_secs(1);
  auto loop = start(sender, settings, proxy);
  ASSERT_TRUE(test::eventually([&] { return proxy->claims == 1; }));
  clock.advance(std::chrono::seconds(1));
  gate->open();
  ASSERT_TRUE(test::eventually([&] { return store.column(s.id, "status") == "Pending" &&
                                            store.column(s.id, "last_error") != "NULL"; }));
  loop->stop();
  EXPECT_EQ(store.column(s.id, "last_error"), "lease_about_to_expire");
  // The message comes back Pending without any send.
  EXPECT_EQ(sender->calls, 0);
}

TEST_F(SenderLoopTest, AHangingEndpointIsCutAtTheLeaseHeadroom) {
  Endpoint ep;
  // One planned answer: the endpoint takes the request and never replies.
  ep.plan(nlohmann::json::array({{{"hang", true}}}));
  config::SenderConfig cfg;
  cfg.endpoint_primary = Url::parse(ep.url()).value();
  // A real HTTP sender that shares the fixture's metrics.
  auto sender = HttpSender::create(cfg, Uuid::parse(kHostUuid).value(), false, metrics).value();
  const Stored s = store.enqueue("report");
  auto settings = test_settings();
  settings.lease_duration = Duration::from_secs(5);
  settings.lease_headroom = Duration::from_secs(2);  // a window of 3 s
  auto loop = start(sender, settings);
  // heads() reaching 1 means the endpoint has the first request's head, so the send is under way.
  ASSERT_TRUE(test::eventually([&] { return ep.heads() == 1; }));
  ASSERT_TRUE(clock.await_sleepers());
  // Three seconds, the full window.
  clock.advance(std::chrono::seconds(3));
  ASSERT_TRUE(test::eventually([&] { return store.column(s.id, "last_error") != "NULL"; }));
  EXPECT_EQ(store.column(s.id, "status"), "Pending");
  // closed(1) shows the endpoint saw the first connection closed.
  EXPECT_TRUE(test::eventually([&] { return ep.closed(1); }));
  loop->stop();
  EXPECT_EQ(store.column(s.id, "last_error"), "lease_about_to_expire");
  EXPECT_EQ(metrics->retries(), (std::map<std::string, int>{{"lease_expiring", 1}}));
  // The archive's file descriptor is released once the send is cut.
  EXPECT_FALSE(fd_open_on(s.path));
}

// The retry label follows what went wrong, as the transport saw it; words in the stored error
// text (an endpoint's body, the client's description) play no part.
TEST_F(SenderLoopTest, TheRetryLabelFollowsTheCauseNotTheErrorText) {
  Endpoint ep;
  // A loopback port with no listener, so connecting to it is refused.
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/post";
  // last_error is compared only as a prefix, since transport errors carry more text after it.
  struct Case {
    nlohmann::json answer;  // null: nothing listens
    std::string last_error;  // a prefix of it
    std::string label;
  } cases[] = {
      {{{"body", "lease timeout: network busy"}}, "qoz_body_unrecognized: lease timeout: network busy", "http_retry"},
      {{{"status", 503}, {"reason", "Busy"}}, "http_503", "http_retry"},
      {{{"close", true}}, "request: ", "network_error"},
      {nullptr, "connect: ", "network_error"},
      {{{"hang", true}}, "timeout", "timeout"},
  };
  std::list<Store> stores;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    config::SenderConfig cfg;
    cfg.endpoint_primary = Url::parse(c.answer.is_null() ? refused : ep.url()).value();
    // A 300 ms request timeout turns the hanging case into a timeout.
    cfg.request_timeout = Duration::from_millis(300);
    // With nothing listening there is no plan to set.
    if (!c.answer.is_null()) ep.plan(nlohmann::json::array({c.answer}));
    auto local_metrics = std::make_shared<RecordingMetrics>();
    auto sender = HttpSender::create(cfg, Uuid::parse(kHostUuid).value(), false, local_metrics).value();
    Store& own = stores.emplace_back();
    const Stored s = own.enqueue("report");
    LoopRun loop(rt, test_settings(), own.repo, sender, local_metrics, hooks());
    // Any retry label being counted marks the single attempt as done.
    ASSERT_TRUE(test::eventually([&] { return !local_metrics->retries().empty(); }));
    loop.stop();
    EXPECT_EQ(own.column(s.id, "status"), "Pending");
    // rfind at position 0 checks that last_error starts with the expected prefix.
    EXPECT_EQ(own.column(s.id, "last_error").rfind(c.last_error, 0), 0u) << own.column(s.id, "last_error");
    EXPECT_EQ(local_metrics->retries(), (std::map<std::string, int>{{c.label, 1}}));
  }
}

// An endpoint (or a proxy in front of it) that follows each answer with a second one nobody
// asked for, "200 status=OK;77", on the same connection: in the same write, in a write of its
// own at once, or half a second later. A report is acknowledged only by the answer to its own
// upload.
TEST_F(SenderLoopTest, AnAnswerNobodyAskedForAcknowledgesNothing) {
  constexpr int kReports = 6;
  struct Case {
    bool tls;
    std::optional<double> stray_after;  // seconds; none: in the answer's own write
  } cases[] = {{false, std::nullopt}, {false, 0.0}, {false, 0.5}, {true, std::nullopt}, {true, 0.0}, {true, 0.5}};
  // One plain and one TLS endpoint serve all six cases; each case takes their request counts from
  // where the previous case left them.
  Endpoint plain, secure(Endpoint::Options{.tls = true});
  std::list<Store> stores;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tls ? "https" : "http") + ", stray answer " +
                 (c.stray_after ? "after " + std::to_string(*c.stray_after) + " s" : "in the same write"));
    Endpoint& ep = c.tls ? secure : plain;
    // The head count before this case.
    const int before = ep.heads();
    // Adds the stray 200 with rid 77 to a planned answer; it is sent after stray_after seconds
    // when that is set, and otherwise in the answer's own write.
    auto followed_by_stray = [&](nlohmann::json answer) {
      answer["unsolicited"] = {{"status", 200}, {"body", "status=OK;77"}};
      if (c.stray_after) answer["unsolicited_after"] = *c.stray_after;
      return answer;
    };
    ep.plan(nlohmann::json::array({followed_by_stray({{"status", 503}, {"reason", "Busy"}})}));
    config::SenderConfig cfg;
    cfg.endpoint_primary = Url::parse(ep.url()).value();
    // TLS cases trust the test CA from pki().
    if (c.tls) cfg.cacert = pki().ca;
    auto local_metrics = std::make_shared<RecordingMetrics>();
    auto sender = HttpSender::create(cfg, Uuid::parse(kHostUuid).value(), false, local_metrics).value();
    Store& own = stores.emplace_back();
    std::vector<Stored> reports;
    for (int i = 0; i < kReports; ++i) reports.push_back(own.enqueue("report " + std::to_string(i)));
    LoopRun loop(rt, test_settings(), own.repo, sender, local_metrics, hooks());

    // Every real answer is 503: each report is uploaded once and waits for its retry.
    auto tried = [&](const Stored& s) {
      const std::string status = own.column(s.id, "status");
      return status == "Acked" || (status == "Pending" && own.column(s.id, "last_error") != "NULL");
    };
    ASSERT_TRUE(test::eventually([&] { return std::all_of(reports.begin(), reports.end(), tried); }));
    for (const Stored& s : reports) {
      EXPECT_EQ(own.column(s.id, "status"), "Pending");
      EXPECT_EQ(own.column(s.id, "last_error"), "http_503");
      EXPECT_EQ(run_column(own, s, "qoz_rid"), "NULL");
    }
    EXPECT_EQ(local_metrics->acks, 0);
    // Exactly one upload per report in this case.
    EXPECT_EQ(ep.requests() - before, kReports);

    // Now the endpoint accepts each upload with an identifier of its own, still followed by the
    // stray answer. Once the retries are due, every report is acknowledged by its own answer.
    nlohmann::json accepting = nlohmann::json::array();
    // Answers carrying rids 101 to 106, in the order the uploads arrive.
    for (int i = 0; i < kReports; ++i)
      accepting.push_back(followed_by_stray({{"body", "status=OK;" + std::to_string(101 + i)}}));
    // The head count before the second phase, so request base + i gets rid 100 + i.
    const int base = ep.heads();
    ep.plan(accepting);
    // Moves the store's wall clock an hour ahead, past each report's retry time.
    own.clock.advance(std::chrono::hours(1));
    // Each probe, every 10 ms, also advances the fixture clock by one idle poll to wake the loop,
    // until all six reports are acked.
    ASSERT_TRUE(test::eventually([&] {
      clock.advance(test_settings().idle_poll.to_chrono());
      return local_metrics->acks == kReports;
    }, 10ms));
    loop.stop();
    EXPECT_EQ(ep.requests(), base + kReports);
    std::map<std::string, std::string> rid_by_key;
    // Maps each upload's Idempotency-Key to the rid its answer carried: request base + 1 got 101,
    // and request base + 6 got 106.
    for (int n = base + 1; n <= ep.requests(); ++n)
      rid_by_key[ep.header(n, "Idempotency-Key").value_or("")] = std::to_string(100 + n - base);
    // The key is looked up by run id, so each report must hold the rid from the answer to its own
    // upload, never 77.
    for (const Stored& s : reports) {
      EXPECT_EQ(own.column(s.id, "status"), "Acked");
      EXPECT_EQ(run_column(own, s, "qoz_rid"), rid_by_key[s.run_id.to_string()]);
    }
  }
}

TEST_F(SenderLoopTest, ShutdownDuringAnUploadLeavesTheMessageInFlight) {
  Endpoint ep;
  // The endpoint stops after the head, so the upload stalls in the body.
  ep.plan(nlohmann::json::array({{{"hang_before_body", true}}}));
  config::SenderConfig cfg;
  cfg.endpoint_primary = Url::parse(ep.url()).value();
  auto sender = HttpSender::create(cfg, Uuid::parse(kHostUuid).value(), false, metrics).value();
  // 64 << 20 = 67108864 bytes of 'r'; with the body unread, the upload is still under way when
  // stop() is called.
  const Stored s = store.enqueue(std::string(64 << 20, 'r'));
  auto loop = start(sender);
  ASSERT_TRUE(test::eventually([&] { return ep.heads() == 1; }));
  // stop() succeeds with the upload still in progress.
  ASSERT_TRUE(loop->stop());
  EXPECT_FALSE(fd_open_on(s.path));
  EXPECT_TRUE(test::eventually([&] { return ep.closed(1); }));
  // Stopping records no outcome: the row stays InFlight with attempts 1, no error and no retry.
  EXPECT_EQ(store.column(s.id, "status"), "InFlight");
  EXPECT_EQ(store.column(s.id, "attempts"), "1");
  EXPECT_EQ(store.column(s.id, "last_error"), "NULL");
  EXPECT_TRUE(metrics->retries().empty());
  EXPECT_EQ(metrics->acks, 0);
  EXPECT_EQ(log.with_message("stopping").size(), 1u);
  EXPECT_EQ(log.phases(), (std::vector<std::string>{"send_start"}));
}

TEST_F(SenderLoopTest, ShutdownDoesNotWaitForAClaimInProgress) {
  auto proxy = std::make_shared<ProxyRepo>(store.repo);
  auto gate = std::make_shared<test::Gate>();
  // The claim blocks on the gate until after the loop has stopped.
  proxy->on_claim = [gate]() -> std::optional<outbox::StoreResult<std::optional<outbox::OutboxRow>>> {
    gate->wait();
    return std::nullopt;
  };
  const Stored s = store.enqueue("report");
  auto loop = start(std::make_shared<LoopbackSender>(), test_settings(), proxy);
  ASSERT_TRUE(test::eventually([&] { return proxy->claims == 1; }));
  // stop() returns while the claim is still blocked.
  EXPECT_TRUE(loop->stop());
  EXPECT_EQ(log.with_message("stopping").size(), 1u);
  gate->open();
  // The claim finishes on its own; the message it took stays InFlight until its lease runs out.
  EXPECT_TRUE(test::eventually([&] { return store.column(s.id, "status") == "InFlight"; }));
  // The claim that finished after the stop was not counted.
  EXPECT_EQ(metrics->claims, 0);
}

TEST_F(SenderLoopTest, AnEmptyQueueIsAskedOncePerIdlePoll) {
  auto proxy = std::make_shared<ProxyRepo>(store.repo);
  auto settings = test_settings();
  // An hour between polls of an empty queue.
  settings.idle_poll = Duration::from_secs(3600);
  auto loop = start(std::make_shared<LoopbackSender>(), settings, proxy);
  ASSERT_TRUE(clock.await_sleepers());
  // One claim at start, after which the loop sleeps.
  EXPECT_EQ(proxy->claims, 1);
  // One second short of the poll, there is still only one claim.
  clock.advance(std::chrono::seconds(3599));
  ASSERT_TRUE(clock.await_sleepers());
  EXPECT_EQ(proxy->claims, 1);
  // The last second brings exactly one more claim, and then the loop sleeps again.
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(test::eventually([&] { return proxy->claims == 2; }));
  ASSERT_TRUE(clock.await_sleepers());
  EXPECT_EQ(proxy->claims, 2);
  ASSERT_TRUE(loop->stop());
}

}  // namespace
}  // namespace fw::deliver
