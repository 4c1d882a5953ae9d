// Tasks owned by what spawned them. A TaskGroup starts child coroutines on one executor and
// keeps each until it has ended: its owner can ask them all to stop and await their end, so
// that nothing it started outlives it.
//
// A group is used from one thread at a time (the event loop's, or a strand): spawning,
// cancelling and joining all happen there.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace fw {

class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor ex);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Children still running (an owner that ends by an exception, say) are cancelled and left to
  // end by themselves.
  ~TaskGroup();

  // Starts `task` as a child. An exception escaping it is dropped: each task reports its own
  // failures.
  void spawn(boost::asio::awaitable<void> task);

  // Children still running.
  std::size_t size() const;

  // Asks every running child to stop: the operation each one waits for completes at once with
  // `operation_aborted` (a blocking job goes on by itself), and so does every later one.
  void cancel();

  // Completes once no child is running. Abandoning the wait (cancelling it) leaves the children
  // as they are.
  boost::asio::awaitable<void> join();

  // Waits for the children to end for at most `bound` (steady time); then cancels those still
  // running and waits for them. True when they all ended within the bound.
  boost::asio::awaitable<bool> join_for(std::chrono::milliseconds bound);

 private:
  struct State;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<State> s_;
};

// True when the calling coroutine has been asked to stop (its owner cancelled it): what it
// failed with then is the stop, not a failure to report.
boost::asio::awaitable<bool> cancelled();

}  // namespace fw
