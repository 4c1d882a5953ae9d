#include "common/blocking.hpp"

namespace fw {

boost::asio::thread_pool& blocking_pool(BlockingPool which) {
  // Never destroyed: work still running when the process exits must not find its pool gone.
  if (which == BlockingPool::Store) {
    static auto* store = new boost::asio::thread_pool(kStorePoolThreads);
    return *store;
  }
  static auto* files = new boost::asio::thread_pool(kFilePoolThreads);
  return *files;
}

}  // namespace fw
