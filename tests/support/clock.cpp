/*
 * A test clock whose wall and steady times move only through advance and set_wall, both kept with
 * the list of pending sleeps in one State behind a single mutex. A coroutine in sleep_until
 * registers its deadline together with a one-slot channel and waits on that channel. advance moves
 * both times, sends on the channel of every sleeper whose deadline it reaches, and removes those
 * entries. A test polls sleepers or await_sleepers before advancing, so that no wake is sent
 * before its sleeper has registered.
 */
#include "support/clock.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/poll.hpp"

namespace fw::test {

namespace asio = boost::asio;

namespace {
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Sleeper {
  SteadyTime deadline;
  WakeChannel* wake;
};
}  // namespace

// Every field is read and written only under mu; steady starts a year of hours past the clock's
// zero.
struct TestClock::State {
  mutable std::mutex mu;
  Timestamp wall;
  SteadyTime steady = SteadyTime{} + std::chrono::hours(24 * 365);
  std::vector<Sleeper> sleepers;
};

TestClock::TestClock(Timestamp wall) : s_(std::make_shared<State>()) { s_->wall = wall; }

TestClock::~TestClock() = default;

Timestamp TestClock::wall() const {
  std::lock_guard lock(s_->mu);
  return s_->wall;
}

SteadyTime TestClock::steady() const {
  std::lock_guard lock(s_->mu);
  return s_->steady;
}

asio::awaitable<void> TestClock::sleep_until(SteadyTime deadline) const {
  // This copy of the shared pointer keeps State alive for the waiting coroutine even if the
  // TestClock is destroyed first.
  std::shared_ptr<State> st = s_;
  // One slot: a wake that lands before the receive starts is kept for it.
  WakeChannel ch(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(st->mu);
    // A deadline already reached returns at once without registering, so advance never has to wake
    // it.
    if (st->steady >= deadline) co_return;
    st->sleepers.push_back({deadline, &ch});
  }
  // Runs when the coroutine ends or is destroyed mid-wait, so State never keeps a pointer to a
  // channel that is gone; after a wake by advance the entry is already erased and this removes
  // nothing.
  struct Deregister {
    State* st;
    WakeChannel* ch;
    ~Deregister() {
      std::lock_guard lock(st->mu);
      std::erase_if(st->sleepers, [this](const Sleeper& s) { return s.wake == ch; });
    }
  } dereg{st.get(), &ch};
  co_await ch.async_receive(asio::use_awaitable);
}

void TestClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(s_->mu);
  s_->steady = saturating_add(s_->steady, d);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  // Example: with nanos at 900'000'000 and d of 1.2 s, secs is 1 and nanos becomes 1'100'000'000,
  // so wall.secs grows by 2 and wall.nanos becomes 100'000'000.
  int64_t nanos = static_cast<int64_t>(s_->wall.nanos) + (d - secs).count();
  s_->wall.secs += secs.count() + nanos / 1'000'000'000;
  s_->wall.nanos = static_cast<uint32_t>(nanos % 1'000'000'000);
  // A deadline equal to the new steady time wakes as well.
  std::erase_if(s_->sleepers, [&](const Sleeper& s) {
    if (s.deadline > s_->steady) return false;
    s.wake->try_send(boost::system::error_code{});
    return true;
  });
}

void TestClock::set_wall(Timestamp t) {
  std::lock_guard lock(s_->mu);
  s_->wall = t;
}

size_t TestClock::sleepers() const {
  std::lock_guard lock(s_->mu);
  return s_->sleepers.size();
}

std::optional<SteadyTime> TestClock::next_deadline() const {
  std::lock_guard lock(s_->mu);
  if (s_->sleepers.empty()) return std::nullopt;
  return std::min_element(s_->sleepers.begin(), s_->sleepers.end(),
                          [](const Sleeper& a, const Sleeper& b) { return a.deadline < b.deadline; })
      ->deadline;
}

bool TestClock::await_sleepers(size_t n) const {
  return eventually([&] { return sleepers() >= n; });
}

}  // namespace fw::test
