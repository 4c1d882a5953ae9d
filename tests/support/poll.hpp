// Waiting for a condition another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>

namespace fw::test {

// Polls `cond` every `every` until it holds or a generous deadline (60 s) has passed; the
// last check is made after the deadline. True when it held.
bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds every = std::chrono::milliseconds(2));

}  // namespace fw::test
