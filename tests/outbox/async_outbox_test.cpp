/*
 * Tests AsyncOutbox, which wraps a shared OutboxRepo and turns a repository member call into an
 * awaitable StoreResult. The run() helper drives one awaitable to completion on its own
 * io_context, so each call can be checked as if it were synchronous. The tests cover a claim and
 * ack round trip, including an ack refused for the wrong owner. They also check that a pending
 * call keeps the repository alive after both the facade and the fixture's pointer are dropped, and
 * that an exception thrown by the repository comes back as a Database error instead of escaping.
 */
#include "outbox/async_outbox.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "outbox/support/outbox_fixture.hpp"

namespace fw::outbox {
namespace {

namespace asio = boost::asio;
using testing::OutboxTest;

// Runs one coroutine to its end on a fresh single-threaded runtime.
template <class T>
T run(asio::awaitable<T> a) {
  // With a fresh io_context per call, run() returns once the coroutine and any work it posted are
  // done, since io_context::run stops when it has no work left.
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }, asio::detached);
  io.run();
  return std::move(*out);
}

class AsyncOutboxTest : public OutboxTest {};

TEST_F(AsyncOutboxTest, DeliveryRoundTripThroughTheFacade) {
  // The 1'000'000 passed here is what last_sent_at is expected to return after the ack, and 42 is
  // the claimed payload_size.
  const Uuid id = enqueue(1'000'000, 42);
  AsyncOutbox store(repo);

  // call takes a member pointer and its arguments. claim yields a StoreResult holding an optional
  // row, hence two checks: the call succeeded, and a row was available.
  auto claimed = run(store.call(&OutboxRepo::claim, "owner-a", Duration::from_secs(60)));
  ASSERT_TRUE(claimed);
  ASSERT_TRUE(claimed->has_value());
  EXPECT_EQ((*claimed)->id, id);
  EXPECT_EQ((*claimed)->payload_size, 42u);
  EXPECT_EQ(status_of(id), "InFlight");

  // A stale owner is refused with the store's own error.
  auto stolen = run(store.call(&OutboxRepo::ack, id, "owner-b", std::nullopt));
  // The error is the repository's own LeaseStolen kind, passed through the facade.
  ASSERT_FALSE(stolen);
  EXPECT_TRUE(stolen.error().is<OutboxStoreError::LeaseStolen>());

  // The real owner's ack succeeds; 7u fills the optional<uint64_t> parameter.
  ASSERT_TRUE(run(store.call(&OutboxRepo::ack, id, "owner-a", 7u)));
  EXPECT_EQ(status_of(id), "Acked");
  auto sent = run(store.call(&OutboxRepo::last_sent_at));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, std::optional<int64_t>(1'000'000));
}

TEST_F(AsyncOutboxTest, TheRepositoryOutlivesTheHandleAnOperationWasCalledOn) {
  enqueue(1'000'000);
  auto store = std::make_unique<AsyncOutbox>(repo);
  asio::io_context io;
  std::optional<StoreResult<OutboxUsage>> usage;
  // The awaitable is created while store is alive but does not start until io.run().
  auto call = store->call(&OutboxRepo::usage);
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { usage.emplace(co_await std::move(call)); }, asio::detached);
  store.reset();  // the call has not started running yet
  // With both the facade and the fixture's repo pointer gone, the call can succeed only if it
  // holds its own reference to the repository.
  repo.reset();
  io.run();
  ASSERT_TRUE(usage && *usage);
  EXPECT_EQ((*usage)->pending_count, 1u);
}

// A repository whose every operation throws.
class ThrowingRepo final : public OutboxRepo {
 public:
  // [[noreturn]] lets each override below end in boom() without a return statement for its
  // StoreResult.
  [[noreturn]] static void boom() { throw std::runtime_error("disk on fire"); }
  StoreResult<Uuid> insert_run_and_message(const NewRun&, const NewMessage&) override { boom(); }
  StoreResult<void> insert_run(const NewRun&) override { boom(); }
  StoreResult<OutboxUsage> usage() override { boom(); }
  StoreResult<std::optional<OutboxRow>> claim(std::string_view, Duration) override { boom(); }
  StoreResult<void> ack(const Uuid&, std::string_view, std::optional<uint64_t>) override { boom(); }
  StoreResult<void> retry(const Uuid&, std::string_view, std::string_view, int64_t) override { boom(); }
  StoreResult<void> dead_letter(const Uuid&, std::string_view, std::string_view) override { boom(); }
  StoreResult<std::vector<DeadLetterRow>> dl_list(const DlListFilter&) override { boom(); }
  StoreResult<std::optional<DeadLetterRow>> dl_inspect(const Uuid&) override { boom(); }
  StoreResult<void> dl_replay(const Uuid&) override { boom(); }
  StoreResult<void> dl_discard(const Uuid&) override { boom(); }
  StoreResult<void> dl_export(const Uuid&, const std::string&, const std::string&) override { boom(); }
  StoreResult<void> startup_recovery() override { boom(); }
  StoreResult<std::optional<int64_t>> last_period_end() override { boom(); }
  StoreResult<std::optional<int64_t>> last_sent_at() override { boom(); }
  StoreResult<std::string> dl_delete(const Uuid&) override { boom(); }
  StoreResult<ExportSource> dl_export_source(const Uuid&) override { boom(); }
  StoreResult<RetentionBatch> retention_batch(const RetentionBatchArgs&) override { boom(); }
  StoreResult<bool> over_quota(uint64_t) override { boom(); }
  StoreResult<std::vector<std::string>> referenced_among(const std::vector<std::string>&) override { boom(); }
};

TEST(AsyncOutboxErrors, AnExceptionInTheRepositoryBecomesADatabaseError) {
  AsyncOutbox store(std::make_shared<ThrowingRepo>());
  auto claimed = run(store.call(&OutboxRepo::claim, "owner", Duration::from_secs(1)));
  ASSERT_FALSE(claimed);
  // The thrown message is carried into the error text after a fixed prefix.
  EXPECT_EQ(claimed.error().to_string(), "database error: unexpected failure: disk on fire");
  auto recovered = run(store.call(&OutboxRepo::startup_recovery));
  ASSERT_FALSE(recovered);
  EXPECT_TRUE(recovered.error().is<OutboxStoreError::Database>());
}

}  // namespace
}  // namespace fw::outbox
