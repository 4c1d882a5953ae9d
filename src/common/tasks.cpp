#include "common/tasks.hpp"

#include <exception>
#include <list>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace fw {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Shared by the group and its children, so that a child ending after its group is gone finds
// its place still there.
struct TaskGroup::State {
  explicit State(const asio::any_io_executor& ex) : idle(ex, asio::steady_timer::time_point::max()) {}
  std::list<asio::cancellation_signal> children;
  asio::steady_timer idle;  // its waits end whenever the last child ends
};

TaskGroup::TaskGroup(asio::any_io_executor ex) : ex_(std::move(ex)), s_(std::make_shared<State>(ex_)) {}

TaskGroup::~TaskGroup() { cancel(); }

std::size_t TaskGroup::size() const { return s_->children.size(); }

void TaskGroup::spawn(asio::awaitable<void> task) {
  auto child = s_->children.emplace(s_->children.end());
  asio::co_spawn(ex_, std::move(task),
                 asio::bind_cancellation_slot(child->slot(), [s = s_, child](std::exception_ptr) {
                   s->children.erase(child);
                   if (s->children.empty()) s->idle.cancel();
                 }));
}

void TaskGroup::cancel() {
  // A child may end within emit() and take its signal out of the list.
  for (auto it = s_->children.begin(); it != s_->children.end();) {
    auto next = std::next(it);
    it->emit(asio::cancellation_type::terminal);
    it = next;
  }
}

asio::awaitable<void> TaskGroup::join() {
  const std::shared_ptr<State> s = s_;
  while (!s->children.empty()) {
    boost::system::error_code ec;
    co_await s->idle.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<bool> TaskGroup::join_for(std::chrono::milliseconds bound) {
  if (s_->children.empty()) co_return true;
  asio::steady_timer timer(ex_, bound);
  auto r = co_await (join() || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return true;
  cancel();
  co_await join();
  co_return false;
}

asio::awaitable<bool> cancelled() {
  co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
}

}  // namespace fw
