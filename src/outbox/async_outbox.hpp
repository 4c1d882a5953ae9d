// The outbox as the runtime's tasks see it: any repository operation run as a coroutine on the
// store's blocking lane (common/blocking.hpp), so that waiting for the single database
// connection never stalls the event loop. This is the only place that hands work to that lane;
// code outside the runtime (tests, tools) may use the synchronous repository through repo().
//
//   auto claimed = co_await store.call(&OutboxRepo::claim, owner, lease);
//
// An AsyncOutbox is a cheap handle: copies share one repository. A call copies its arguments (a
// string_view as a std::string) and keeps the repository alive until it completes, so it owns
// everything it reads, also when its caller is abandoned meanwhile (the call then goes on by
// itself and its result is dropped). An exception escaping the repository becomes a Database
// error whose text starts with "unexpected failure: ".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/blocking.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/tasks.hpp"
#include "config/config.hpp"
#include "outbox/error.hpp"
#include "outbox/file_state.hpp"
#include "outbox/repo.hpp"

namespace fw::outbox {

namespace detail {

// What a call keeps of an argument: a copy, and a string for a view.
template <class A>
using Held = std::conditional_t<std::is_same_v<std::decay_t<A>, std::string_view>, std::string, std::decay_t<A>>;

template <class R, class Job>
boost::asio::awaitable<StoreResult<R>> on_store(Job job) {
  std::exception_ptr failure;
  try {
    co_return co_await run_blocking(BlockingPool::Store, job);
  } catch (...) {
    failure = std::current_exception();
  }
  // A caller that was cancelled meanwhile gets its cancellation, not an error to act on.
  const bool stopped = co_await cancelled();
  if (stopped) std::rethrow_exception(failure);
  co_return OutboxStoreError(DbError{"unexpected failure: " + exception_text(failure), 0});
}

}  // namespace detail

// Removes the archives at `paths` (remove_archives) on a file worker, as the store's lane runs
// database calls only, and leaves `paths` empty. (Taken by reference: no temporary with a
// destructor in the awaiting statement, see common/blocking.hpp.)
boost::asio::awaitable<void> remove_archives_on_files(std::vector<std::string>& paths);

class AsyncOutbox {
 public:
  explicit AsyncOutbox(std::shared_ptr<OutboxRepo> repo) : repo_(std::move(repo)) {}

  // Opens the outbox of this configuration on the store's lane (see open_outbox), reading
  // `clock`, and gives the lane the connection pool's clean-up as its idle task.
  static boost::asio::awaitable<Result<AsyncOutbox>> open(std::shared_ptr<const config::Config> cfg,
                                                          const Clock& clock = system_clock(),
                                                          FileOwnership ownership = FileOwnership::IfFree);

  OutboxRepo& repo() const { return *repo_; }
  const std::shared_ptr<OutboxRepo>& shared_repo() const { return repo_; }

  // Runs the repository operation `op` with `args` on the store's lane.
  template <class R, class... P, class... A>
  boost::asio::awaitable<StoreResult<R>> call(StoreResult<R> (OutboxRepo::*op)(P...), A&&... args) const {
    static_assert(sizeof...(P) == sizeof...(A), "one argument for each parameter");
    auto job = [repo = repo_, op, held = std::tuple<detail::Held<A>...>(std::forward<A>(args)...)]() mutable {
      return std::apply([&](auto&... a) { return ((*repo).*op)(a...); }, held);
    };
    return detail::on_store<R>(std::move(job));
  }

 private:
  std::shared_ptr<OutboxRepo> repo_;
};

}  // namespace fw::outbox
