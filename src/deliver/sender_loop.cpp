#include "deliver/sender_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <exception>
#include <optional>

#include "common/blocking.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "deliver/answer.hpp"
#include "deliver/payload_check.hpp"
#include "deliver/policy.hpp"
#include "deliver/random.hpp"

namespace fw::deliver {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kTarget = "ferrowick.sender.loop";

using ClaimResult = outbox::StoreResult<std::optional<outbox::OutboxRow>>;

// The outcome in a box of its own: the awaitable operators would flatten a bare variant into
// the variant of the race.
struct Attempt {
  SendOutcome outcome;
};

// The transport's send, with anything it throws turned into a Retry.
asio::awaitable<Attempt> guarded_send(std::shared_ptr<Sender> sender, outbox::OutboxRow row) {
  std::exception_ptr failure;
  try {
    auto op = sender->send(std::move(row));
    SendOutcome got = co_await std::move(op);  // not inside the aggregate: g++ 12 miscompiles that
    co_return Attempt{std::move(got)};
  } catch (...) {
    failure = std::current_exception();
  }
  co_return Attempt{failure_outcome(FailureKind::Other, "unexpected failure: " + exception_text(failure))};
}

// The outcome of a send given up because the lease's headroom was reached.
Retry lease_short() { return Retry{kErrorLeaseAboutToExpire, std::nullopt, RetryClass::LeaseExpiring, false}; }

// `a` - `b`, or zero when `b` is not shorter.
Duration minus(Duration a, Duration b) {
  if (!(b < a)) return {};
  uint64_t secs = a.secs - b.secs;
  int64_t nanos = static_cast<int64_t>(a.nanos) - static_cast<int64_t>(b.nanos);
  if (nanos < 0) {
    --secs;
    nanos += 1'000'000'000;
  }
  return {secs, static_cast<uint32_t>(nanos)};
}

bool too_old(int64_t now, int64_t created_at, Duration max_age) {
  if (now <= created_at) return false;  // a clock that reads earlier than the creation expires nothing
  const uint64_t age = static_cast<uint64_t>(now) - static_cast<uint64_t>(created_at);
  return age > max_age.secs;
}

class Loop {
 public:
  Loop(SenderLoopSettings s, outbox::AsyncOutbox store, std::shared_ptr<Sender> sender,
       std::shared_ptr<metrics::MetricsSink> metrics, ShutdownToken shutdown, SenderLoopHooks hooks)
      : s_(std::move(s)),
        store_(std::move(store)),
        sender_(std::move(sender)),
        metrics_(std::move(metrics)),
        shutdown_(std::move(shutdown)),
        hooks_(std::move(hooks)) {
    if (!hooks_.clock) hooks_.clock = &system_clock();
    if (!hooks_.random) hooks_.random = [] { return random_u64(); };
  }

  asio::awaitable<void> run() {
    FW_INFO(kTarget, "starting", {"owner", s_.owner});
    while (!shutdown_.is_cancelled()) {
      bool go_on = true;
      bool failed = false;
      std::string failure;
      try {
        go_on = co_await step();
      } catch (...) {
        failed = true;
        failure = exception_text(std::current_exception());
      }
      if (failed) {
        FW_WARN(kTarget, "delivery step failed", {"error", failure});
        go_on = co_await idle();
      }
      if (!go_on) break;
    }
    FW_INFO(kTarget, "stopping");
  }

 private:
  // Waits idle_poll (see idle_wait); false when shutdown came first.
  asio::awaitable<bool> idle() {
    auto r = co_await (hooks_.clock->sleep_for(idle_wait(s_.idle_poll).to_chrono()) || shutdown_.wait());
    co_return r.index() == 0;
  }

  // One claim and what follows it; false when the loop is to stop.
  asio::awaitable<bool> step() {
    // The lease runs from the moment the claim is asked for: the headroom timer counts from
    // here, so neither a wait for the store nor the digest check eats into the lease unseen.
    const SteadyTime asked_at = hooks_.clock->steady();
    // A claim in progress at shutdown is not waited for: it goes on by itself, and a message it
    // takes stays InFlight until its lease runs out.
    auto claim = store_.call(&outbox::OutboxRepo::claim, s_.owner, s_.lease_duration);
    auto claimed = co_await (std::move(claim) || shutdown_.wait());
    if (claimed.index() == 1) co_return false;

    ClaimResult& result = std::get<0>(claimed);
    if (!result) {
      FW_WARN(kTarget, "claim failed", {"error", result.error().to_string()});
      co_return co_await idle();
    }
    if (!result.value()) co_return co_await idle();
    outbox::OutboxRow row = std::move(*result.value());

    metrics_->inc_claim();
    const int64_t now = hooks_.clock->unix_secs();
    if (row.attempts > s_.max_attempts) {
      co_await give_up(row, kReasonMaxAttempts);
      co_return true;
    }
    if (too_old(now, row.created_at, s_.retry.max_age)) {
      co_await give_up(row, kReasonMaxAge);
      co_return true;
    }
    auto check = [path = row.payload_path, size = row.payload_size, digest = row.payload_sha256] {
      return verify_payload(path, size, digest);
    };
    const bool intact = co_await run_blocking(BlockingPool::Files, std::move(check));
    if (!intact) {
      co_await give_up(row, kReasonMissingPayload);
      co_return true;
    }

    const Duration window = minus(s_.lease_duration, s_.lease_headroom);
    const auto window_ns = window.to_chrono();
    const SteadyTime window_end = saturating_add(asked_at, window_ns);
    std::optional<SendOutcome> outcome;
    if (hooks_.clock->steady() >= window_end) {
      outcome = lease_short();
    } else {
      auto send_op = guarded_send(sender_, row);
      auto raced = co_await (std::move(send_op) || hooks_.clock->sleep_until(window_end) || shutdown_.wait());
      static_assert(std::variant_size_v<decltype(raced)> == 3);
      if (raced.index() == 2) co_return false;  // the row stays InFlight until its lease runs out
      if (raced.index() == 1) outcome = lease_short();
      else outcome = std::move(std::get<0>(raced).outcome);
    }
    const SendOutcome& decided = *outcome;
    auto rec = record(row, decided);
    co_await std::move(rec);
    co_return true;
  }

  // Dead-letters a message the loop refuses to send. The store's answer is not looked at: a
  // message it could not change stays InFlight and comes back once the lease runs out.
  asio::awaitable<void> give_up(const outbox::OutboxRow& row, const char* reason) {
    auto op = store_.call(&outbox::OutboxRepo::dead_letter, row.id, s_.owner, reason);
    auto r = co_await std::move(op);
    (void)r;
    metrics_->inc_dead_lettered(reason);
  }

  // `row` and `outcome` live in the caller's frame. (g++ 12 mishandles coroutine parameters of
  // class type passed by value here: their destruction may run on garbage.)
  asio::awaitable<void> record(const outbox::OutboxRow& row, const SendOutcome& outcome) {
    const std::string run_id = row.run_id.to_string();
    switch (outcome.index()) {
      case 0: {
        const Sent& sent = std::get<Sent>(outcome);
        const std::string rid = text::debug_option_u64(sent.qoz_rid);
        FW_INFO("ferrowick.phase", nullptr, {"phase", "ack_start"}, {"run_id", run_id}, {"qoz_rid", rid});
        auto op = store_.call(&outbox::OutboxRepo::ack, row.id, s_.owner, sent.qoz_rid);
        auto r = co_await std::move(op);
        if (!r) {
          FW_WARN(kTarget, "ack failed; outbox row remains claimable and may be re-sent", {"run_id", run_id},
                  {"error", r.error().to_string()});
          co_return;
        }
        FW_INFO("ferrowick.phase", nullptr, {"phase", "ack_end"}, {"run_id", run_id}, {"qoz_rid", rid});
        metrics_->inc_ack();
        const int64_t t = hooks_.clock->unix_secs();
        metrics_->set_last_successful_send_seconds(t);
        if (hooks_.on_sent) hooks_.on_sent(t);
        co_return;
      }
      case 1: {
        const Retry& retry = std::get<Retry>(outcome);
        const Duration d = retry_delay(s_.retry, row.attempts, retry.retry_after, hooks_.random());
        const int64_t at = next_attempt_at(hooks_.clock->unix_secs(), d);
        auto op = store_.call(&outbox::OutboxRepo::retry, row.id, s_.owner, retry.error, at);
        auto r = co_await std::move(op);
        if (!r) FW_WARN(kTarget, "retry failed", {"error", r.error().to_string()});
        metrics_->inc_retry(to_metric(retry.cls));
        co_return;
      }
      default: {
        const DeadLetter& dead = std::get<DeadLetter>(outcome);
        auto op = store_.call(&outbox::OutboxRepo::dead_letter, row.id, s_.owner, dead.reason);
        auto r = co_await std::move(op);
        if (!r) FW_WARN(kTarget, "dead_letter failed", {"error", r.error().to_string()});
        metrics_->inc_dead_lettered(dead.reason);
        co_return;
      }
    }
  }

  SenderLoopSettings s_;
  outbox::AsyncOutbox store_;
  std::shared_ptr<Sender> sender_;
  std::shared_ptr<metrics::MetricsSink> metrics_;
  ShutdownToken shutdown_;
  SenderLoopHooks hooks_;
};

}  // namespace

SenderLoopSettings make_loop_settings(const config::Config& cfg, std::string owner) {
  SenderLoopSettings s;
  s.owner = std::move(owner);
  s.lease_duration = cfg.outbox.lease_duration;
  s.lease_headroom = cfg.outbox.lease_headroom;
  s.idle_poll = cfg.sender.idle_poll;
  s.retry.max_age = cfg.outbox.max_age;
  s.retry.retry_base = cfg.outbox.retry_base;
  s.retry.retry_max_backoff = cfg.outbox.retry_max_backoff;
  s.retry.retry_jitter_fraction = cfg.outbox.retry_jitter_fraction;
  s.max_attempts = cfg.sender.max_attempts;
  return s;
}

asio::awaitable<void> sender_loop(SenderLoopSettings settings, outbox::AsyncOutbox store,
                                  std::shared_ptr<Sender> sender, std::shared_ptr<metrics::MetricsSink> metrics,
                                  ShutdownToken shutdown, SenderLoopHooks hooks) {
  Loop loop(std::move(settings), std::move(store), std::move(sender), std::move(metrics), std::move(shutdown),
            std::move(hooks));
  co_await loop.run();
}

}  // namespace fw::deliver
