// A clock that moves only when the test moves it. Sleepers wake as soon as an advance takes
// steady time to their deadline; a test can wait until a task has gone to sleep before moving
// time, so that nothing depends on how fast the machine is.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "common/clock.hpp"

namespace fw::test {

class TestClock final : public Clock {
 public:
  // Wall time starts at `wall`; steady time at an arbitrary instant far from the clock's ends.
  explicit TestClock(Timestamp wall = {1'700'000'000, 0});
  ~TestClock() override;

  Timestamp wall() const override;
  SteadyTime steady() const override;
  boost::asio::awaitable<void> sleep_until(SteadyTime deadline) const override;

  // Moves wall and steady time forward by `d` and wakes every sleeper whose deadline it reaches.
  void advance(std::chrono::nanoseconds d);
  // Sets the wall time alone (steady time never goes back).
  void set_wall(Timestamp t);

  // How many sleeps are pending, and the earliest of their deadlines.
  size_t sleepers() const;
  std::optional<SteadyTime> next_deadline() const;
  // Waits (polling, with the generous deadline of `eventually`) until at least `n` sleeps are
  // pending; false when that never happened.
  bool await_sleepers(size_t n = 1) const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace fw::test
