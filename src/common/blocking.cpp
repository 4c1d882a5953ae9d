#include "common/blocking.hpp"

namespace fw {

boost::asio::thread_pool& blocking_pool() {
  // Never destroyed: work still running when the process exits must not find the pool gone.
  static auto* pool = new boost::asio::thread_pool(4);
  return *pool;
}

}  // namespace fw
