/*
 * Drives retention through the asynchronous outbox. run_retention_step checks `stop` before each
 * batch (so a token cancelled at the start yields 0), passes each batch's `next` cursor into the
 * following call and sums the counts. enforce_quota runs the three quota steps in order only when
 * over_quota says true, and returns at the first failure.
 */
#include "outbox/retention.hpp"

namespace fw::outbox {

namespace asio = boost::asio;

asio::awaitable<StoreResult<uint64_t>> run_retention_step(const AsyncOutbox& outbox, RetentionBatchArgs args,
                                                          const ShutdownToken& stop) {
  uint64_t count = 0;
  while (!stop.is_cancelled()) {
    auto batch = co_await outbox.call(&OutboxRepo::retention_batch, args);
    if (!batch) co_return std::move(batch).error();
    count += batch->count;
    // The files go only after their rows are deleted, and before the next batch begins.
    co_await remove_archives_on_files(batch->archives);
    if (batch->done) break;
    args.after = batch->next;
  }
  co_return count;
}

asio::awaitable<StoreResult<uint64_t>> enforce_quota(const AsyncOutbox& outbox, uint64_t quota, int64_t now,
                                                     const ShutdownToken& stop) {
  auto over = co_await outbox.call(&OutboxRepo::over_quota, quota);
  if (!over) co_return std::move(over).error();
  uint64_t count = 0;
  if (!*over) co_return count;
  for (const RetentionBatchArgs& step : quota_steps(quota, now)) {
    auto done = co_await run_retention_step(outbox, step, stop);
    if (!done) co_return std::move(done).error();
    count += *done;
  }
  co_return count;
}

}  // namespace fw::outbox
