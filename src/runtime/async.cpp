#include "runtime/async.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace runtime {

namespace {
unsigned worker_count(unsigned requested) {
  if (requested != 0) return requested;
  return std::max(2u, std::thread::hardware_concurrency());
}
}  // namespace

Runtime::Runtime(unsigned workers) : pool_(worker_count(workers)) {}

Runtime::~Runtime() {
  stop();
  // A blocking pool thread may still be inside its post to this pool (its task resumed and ended
  // before the post returned); the window is a few instructions long.
  while (detail::blocking_handoffs().load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

Executor Runtime::executor() { return pool_.get_executor(); }

void Runtime::stop() {
  pool_.stop();
  pool_.join();
}

std::atomic<int>& detail::blocking_handoffs() {
  static std::atomic<int> count{0};
  return count;
}

boost::asio::thread_pool& blocking_pool() {
  // Blocking work waits on the network or the disk, not the CPU, so the pool is generous.
  static boost::asio::thread_pool pool(16);
  return pool;
}

Task<void> sleep(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

void report_background_failure(std::exception_ptr e) noexcept {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "background task failed: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "background task failed\n");
  }
}

void spawn_detached(Executor ex, Task<void> task) {
  boost::asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) { report_background_failure(e); });
}

}  // namespace runtime

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer does not model std::atomic_thread_fence, and Boost.Asio releases the shared
// target of a type-erased executor (a strand inside any_io_executor) with a release decrement
// followed by an acquire fence. The deletion on the last release is then reported as a race with
// the other threads' decrements although it is ordered. Every program that runs coroutines links
// this file, so the suppression lives here.
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::asio::execution::detail::shared_target_executor\n"
         "race:boost::asio::detail::ref_count_down\n";
}
#endif
