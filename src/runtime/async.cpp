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

Executor Runtime::housekeeping_executor() { return housekeeping_.get_executor(); }

void Runtime::stop() {
  housekeeping_.stop();
  pool_.stop();
  housekeeping_.join();
  pool_.join();
}

std::atomic<int>& detail::blocking_handoffs() {
  static std::atomic<int> count{0};
  return count;
}

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(1, max_threads)) {}

BlockingPool::~BlockingPool() {
  std::deque<BlockingJob> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(jobs_);
    for (Idle* idle : idle_) {
      idle->woken = true;
      idle->wake.notify_one();
    }
    idle_.clear();
  }
  for (auto& thread : threads_) thread.join();
}

void BlockingPool::post(BlockingJob job) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  if (!idle_.empty()) {
    Idle* idle = idle_.back();
    idle_.pop_back();
    idle->woken = true;
    idle->wake.notify_one();
  } else if (threads_.size() < max_threads_) {
    threads_.emplace_back([this] { work(); });
  }
}

std::size_t BlockingPool::idle_threads() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void BlockingPool::work() {
  Idle self;
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return;
    if (!jobs_.empty()) {
      BlockingJob job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job holds goes before the lock is taken again
      lock.lock();
      continue;
    }
    self.woken = false;
    idle_.push_back(&self);
    self.wake.wait(lock, [&self] { return self.woken; });
  }
}

BlockingPool& blocking_pool() {
  // Blocking work waits on the network or the disk, not the CPU, so the pool is generous.
  static BlockingPool pool(16);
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
