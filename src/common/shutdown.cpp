#include "common/shutdown.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <vector>

namespace fw {

namespace asio = boost::asio;

namespace {
// One per pending wait, owned by the waiting coroutine's frame. The channel is thread-safe, so
// cancel() may signal it from any thread; its completion is posted to the waiter's executor.
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
}  // namespace

struct ShutdownToken::State {
  std::atomic<bool> cancelled{false};
  std::mutex mu;  // guards `waiters` and orders registration against cancel()
  std::vector<WakeChannel*> waiters;
};

ShutdownToken::ShutdownToken() : s_(std::make_shared<State>()) {}

void ShutdownToken::cancel() const {
  std::lock_guard lock(s_->mu);
  if (s_->cancelled.exchange(true)) return;
  for (WakeChannel* ch : s_->waiters) ch->try_send(boost::system::error_code{});
  s_->waiters.clear();
}

bool ShutdownToken::is_cancelled() const { return s_->cancelled.load(); }

asio::awaitable<void> ShutdownToken::wait() const {
  std::shared_ptr<State> st = s_;
  if (st->cancelled.load()) co_return;

  // A buffer of one slot: a cancel that lands before the receive starts is kept for it.
  WakeChannel ch(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(st->mu);
    if (st->cancelled.load()) co_return;
    st->waiters.push_back(&ch);
  }
  // Deregisters the channel before it is destroyed, whether the wait completes, is abandoned
  // or its frame is destroyed with the executor.
  struct Deregister {
    State* st;
    WakeChannel* ch;
    ~Deregister() {
      std::lock_guard lock(st->mu);
      auto it = std::find(st->waiters.begin(), st->waiters.end(), ch);
      if (it != st->waiters.end()) st->waiters.erase(it);
    }
  } dereg{st.get(), &ch};

  boost::system::error_code ec;
  co_await ch.async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace fw
