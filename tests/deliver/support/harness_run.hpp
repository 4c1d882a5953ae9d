// run_on, kept apart so that only tests that use it pay for its instantiation.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <exception>
#include <stdexcept>

namespace fw::deliver::testing {

template <class T>
T run_on(Runtime& rt, boost::asio::awaitable<T> a) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  boost::asio::co_spawn(boost::asio::make_strand(rt.io()), std::move(a), [p](std::exception_ptr e, T v) {
    if (e) p->set_exception(e);
    else p->set_value(std::move(v));
  });
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    throw std::runtime_error("the coroutine did not finish");
  return f.get();
}

}  // namespace fw::deliver::testing
