/*
 * Test fixture for the outbox store. SetUp opens a SQLite store on a file in the temporary
 * directory, with the fixture's clock as its time source. enqueue writes a real payload file and
 * inserts a run together with its message. The column helpers read message rows by direct SQL on a
 * connection from the store's pool. The vacuum and quota helpers drive one retention coroutine to
 * completion on a private io_context. make_dead puts a row into a claimed-looking state, then
 * dead-letters it with the clock moved to the wanted time and put back afterwards.
 */
#include "outbox/support/outbox_fixture.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/shutdown.hpp"
#include "outbox/async_outbox.hpp"
#include "outbox/retention.hpp"

namespace fw::outbox::testing {

namespace {

namespace asio = boost::asio;

// Runs a part of the retention loop over `repo` to its end on an I/O context of its own (and the
// store's lane that comes with it).
template <class Run>
StoreResult<uint64_t> run_retention(const std::shared_ptr<OutboxRepo>& repo, Run run) {
  const AsyncOutbox outbox(repo);
  const ShutdownToken stop;
  std::optional<StoreResult<uint64_t>> result;
  // The body captures result by reference and fills it only when the awaited retention call
  // returns.
  auto body = [&]() -> asio::awaitable<void> { result.emplace(co_await run(outbox, stop)); };
  asio::io_context io;
  // Rethrowing in the completion handler makes an exception from the coroutine leave io.run() and
  // reach the test, rather than being dropped.
  asio::co_spawn(io, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*result);
}

StoreResult<uint64_t> run_step(const std::shared_ptr<OutboxRepo>& repo, RetentionBatchArgs args) {
  // args is captured by value, so the retention step gets its own copy of the batch arguments.
  return run_retention(repo, [args](const AsyncOutbox& outbox, const ShutdownToken& stop) {
    return run_retention_step(outbox, args, stop);
  });
}

// The first column of the first row of `sql`, run on the store's own connection; nullopt when
// there is no row or the value is NULL.
template <class T, class Read>
std::optional<T> first_value(SqliteOutboxRepo& repo, const std::string& sql, Read read) {
  auto lease = repo.pool().acquire();
  EXPECT_TRUE(lease);
  auto st = lease->conn().prepare(sql);
  EXPECT_TRUE(st) << sql << ": " << st.error().message;
  auto row = st->step();
  EXPECT_TRUE(row) << sql;
  // Both an empty result and a NULL column become nullopt; status_of turns either into "(none)".
  if (!*row || st->column_type(0) == ColumnType::Null) return std::nullopt;
  return read(*st);
}

std::string message_column_sql(const Uuid& id, const std::string& column) {
  // The column name is spliced in unquoted, so callers must pass an actual column name; the id is
  // quoted as a string literal.
  return "SELECT " + column + " FROM outbox_messages WHERE id = '" + id.to_string() + "'";
}

}  // namespace

Sha256Digest digest_of(uint8_t b) {
  Sha256Digest d;
  d.fill(b);
  return d;
}

NewRun make_run(int64_t t, std::optional<std::string> tarball) {
  NewRun r;
  r.id = Uuid::new_v7();
  r.host_uuid = Uuid::new_v4();
  r.cluster_role = ClusterRole::Master;
  // The period is the 900 seconds ending at t; for example, t = 1'000'000 gives 999'100 to
  // 1'000'000.
  r.period_start = t - 900;
  r.period_end = t;
  r.status = RunStatus::Enqueued;
  r.script_count = 3;
  r.tarball_path = std::move(tarball);
  // The digest and size are set only when there is an archive, and the size is always 10 whatever
  // the file holds.
  if (r.tarball_path) {
    r.tarball_sha256 = digest_of(0xab);
    r.tarball_size_bytes = 10;
  }
  r.created_at = t;
  r.completed_at = t;
  return r;
}

NewMessage make_message(const NewRun& run, const std::string& payload_path, uint64_t size) {
  NewMessage m;
  m.run_id = run.id;
  m.payload_path = payload_path;
  m.payload_sha256 = digest_of(0xab);
  m.payload_size = size;
  // Each make_run call draws a fresh v7 id, so messages built from different runs get distinct
  // idempotency keys.
  m.idempotency_key = run.id.to_string();
  return m;
}

void exec_sql(SqliteOutboxRepo& repo, const std::string& sql) {
  auto lease = repo.pool().acquire();
  // ASSERT_TRUE returns from exec_sql only; the calling test keeps running with the failure
  // recorded.
  ASSERT_TRUE(lease) << lease.error().message;
  auto r = lease->conn().exec(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().message;
}

std::optional<int64_t> query_int(SqliteOutboxRepo& repo, const std::string& sql) {
  return first_value<int64_t>(repo, sql, [](const auto& st) { return st.column_int64(0); });
}

std::optional<std::string> query_text(SqliteOutboxRepo& repo, const std::string& sql) {
  return first_value<std::string>(repo, sql, [](const auto& st) { return std::string(st.column_text(0)); });
}

void OutboxTest::SetUp() {
  SqliteRepoOptions opts;
  opts.clock = &clock;
  // The store holds a pointer to clock. repo is declared after clock, so it is destroyed first and
  // never outlives it.
  auto r = SqliteOutboxRepo::open(dir.file("state.db"), opts);
  ASSERT_TRUE(r) << r.error().to_string();
  repo = *r;
}

Uuid OutboxTest::enqueue(int64_t t, uint64_t size, std::string* payload_out) {
  // ++seq gives each payload a distinct name (payload-1.tar.gz, payload-2.tar.gz, and so on), and
  // the file holds exactly `size` bytes.
  const std::string payload = dir.write("payload-" + std::to_string(++seq) + ".tar.gz", std::string(size, 'x'));
  if (payload_out) *payload_out = payload;
  NewRun run = make_run(t, payload);
  auto id = repo->insert_run_and_message(run, make_message(run, payload, size));
  EXPECT_TRUE(id) << id.error().to_string();
  return *id;
}

std::string OutboxTest::status_of(const Uuid& id) {
  return query_text(*repo, message_column_sql(id, "status")).value_or("(none)");
}

std::optional<int64_t> OutboxTest::column_int(const Uuid& id, const std::string& column) {
  return query_int(*repo, message_column_sql(id, column));
}

std::optional<std::string> OutboxTest::column_text(const Uuid& id, const std::string& column) {
  return query_text(*repo, message_column_sql(id, column));
}

void OutboxTest::make_dead(const Uuid& id, int64_t at, const std::string& reason) {
  // Expiring the lease at at + 1000 keeps the "maker" lease live at `at`, when dead_letter checks
  // its owner.
  exec_sql(*repo, "UPDATE outbox_messages SET status = 'InFlight', lease_owner = 'maker', lease_expires_at = " +
                      std::to_string(at + 1000) + " WHERE id = '" + id.to_string() + "'");
  const int64_t saved = clock.unix_secs();
  // dead_letter stamps its time from the clock, so the clock is set to `at` for the call and then
  // restored to its saved seconds.
  clock.set_wall({at, 0});
  auto r = repo->dead_letter(id, "maker", reason);
  clock.set_wall({saved, 0});
  ASSERT_TRUE(r) << r.error().to_string();
}

StoreResult<uint64_t> OutboxTest::vacuum_acked() { return run_step(repo, {.step = RetentionStep::Acked}); }

StoreResult<uint64_t> OutboxTest::vacuum_dead(int64_t now) {
  return run_step(repo, {.step = RetentionStep::ExpiredDead, .time = now});
}

StoreResult<uint64_t> OutboxTest::vacuum_runs(int64_t cutoff) {
  return run_step(repo, {.step = RetentionStep::Runs, .time = cutoff});
}

StoreResult<uint64_t> OutboxTest::enforce_quota(uint64_t quota_bytes) {
  // The quota pass uses the clock's time at the moment of the call.
  const int64_t now = clock.unix_secs();
  return run_retention(repo, [quota_bytes, now](const AsyncOutbox& outbox, const ShutdownToken& stop) {
    return outbox::enforce_quota(outbox, quota_bytes, now, stop);
  });
}

}  // namespace fw::outbox::testing
