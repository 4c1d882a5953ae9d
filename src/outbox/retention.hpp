// The retention loop: each retention step of the outbox (OutboxRepo::retention_batch) run batch
// after batch to its end, and the quota's steps behind its test. The vacuum task runs every pass
// through it; tests and benchmarks drive the same loop.
#pragma once

#include <array>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "common/shutdown.hpp"
#include "outbox/async_outbox.hpp"
#include "outbox/error.hpp"
#include "outbox/repo.hpp"

namespace fw::outbox {

// The quota's steps in their order, once the Pending and dead-letter bytes exceed it: the Pending
// bytes are counted anew; the dead letters past half their retention go, all of them; then the
// oldest Pending messages become dead letters until the Pending bytes fit (or none is left).
inline std::array<RetentionBatchArgs, 3> quota_steps(uint64_t quota, int64_t now) {
  return {{{.step = RetentionStep::QuotaRecount},
           {.step = RetentionStep::QuotaDeadLetters, .time = now},
           {.step = RetentionStep::QuotaEvict, .time = now, .quota = quota}}};
}

// Runs a retention step batch after batch until it is done or `stop` is cancelled, removing each
// batch's archives on a file worker before the next: other callers' store calls are served
// between the batches. The count of what the batches did, or the first failure (what the batches
// before it did stays). `outbox` and `stop` are the caller's until the call completes.
boost::asio::awaitable<StoreResult<uint64_t>> run_retention_step(const AsyncOutbox& outbox, RetentionBatchArgs args,
                                                                 const ShutdownToken& stop);

// The quota at `now`: when the Pending and dead-letter bytes exceed `quota` (OutboxRepo::over_quota),
// its steps (quota_steps), each through run_retention_step. The dead letters deleted plus the
// Pending messages evicted, or the first failure.
boost::asio::awaitable<StoreResult<uint64_t>> enforce_quota(const AsyncOutbox& outbox, uint64_t quota, int64_t now,
                                                            const ShutdownToken& stop);

}  // namespace fw::outbox
