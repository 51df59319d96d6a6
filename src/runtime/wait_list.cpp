/*
 * Posts a woken coroutine's handler to its executor, and numbers waits from 1.
 */
#include "runtime/wait_list.hpp"

#include <boost/asio/post.hpp>

#include <atomic>

namespace runtime::detail {

void fire(Waker waker, boost::system::error_code ec) {
  Executor ex = std::move(waker.ex);
  boost::asio::post(ex, [h = std::move(waker.handler), ec]() mutable { std::move(h)(ec); });
}

std::uint64_t new_wait_id() {
  static std::atomic<std::uint64_t> next{1};
  // Relaxed order suffices: ids must only differ, they publish no other data.
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace runtime::detail
