// A broadcast cancellation token. Copies are handles to one shared state: cancelling through
// any of them cancels all. `wait()` can be raced against other operations with Asio's
// awaitable operators, on any executor or strand, by any number of waiters at once:
//
//   auto r = co_await (acceptor.async_accept(asio::use_awaitable) || token.wait());
//   if (r.index() == 1) { /* cancelled */ }
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace fw {

class ShutdownToken {
 public:
  // A fresh token, independent of every other, not cancelled.
  ShutdownToken();

  // Cancels the token; callable from any thread, any number of times.
  void cancel() const;
  bool is_cancelled() const;

  // Completes once the token is cancelled (at once when it already is). Abandoning the wait
  // (cancelling the awaiting operation) is safe; the waiter is then forgotten.
  boost::asio::awaitable<void> wait() const;

  // True when both handles refer to the same token.
  bool same_as(const ShutdownToken& o) const { return s_ == o.s_; }

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace fw
