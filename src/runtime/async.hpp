// The program's async run time: Boost.Asio coroutines on a pool of worker threads, and a second
// pool for blocking work (curl transfers, file system, child waits).
//
// Coroutines are `runtime::Task<T>` (= boost::asio::awaitable<T>). Never write a capturing lambda
// coroutine inside co_await/co_spawn: g++ 12 miscompiles it. Use named coroutine functions or
// capture-less lambdas that take their state as parameters.
//
// Nor write co_await inside the condition of an `if` (`if (co_await f())`,
// `if (!co_await rx.changed())`): g++ 12 sometimes emits code that crashes there (bad free,
// SIGILL, SIGSEGV; seen at -O0 and -O2, depending on the temporaries of the awaited call). Await
// into a local first: `const bool ok = co_await f(); if (!ok) ...`. The same holds for `while`,
// `for` and `switch`; the test rules_co_await_conditions (tests/layout/) fails on any of them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace runtime {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

namespace detail {

template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Runs `task` and gives its value wrapped in an optional: co_spawn needs a default-constructible
// result, which a value such as a permit is not. The optional is empty only when the task failed.
template <class T>
Task<std::optional<ValueOf<T>>> as_optional(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(task);
  }
}

}  // namespace detail

// A pool of worker threads that runs coroutines, plus the blocking pool.
class Runtime {
public:
  // `workers` 0 means one per hardware thread (at least 2).
  explicit Runtime(unsigned workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor();

  // One thread of its own for the low-rate housekeeping loops (a pass every few seconds). On the
  // workers, each pass handed its steps from thread to thread and woke most of the idle pool; on
  // one thread they run in turn without waking anyone else.
  Executor housekeeping_executor();

  // Runs `task` to its end from a thread outside the pool and returns its value; an exception
  // thrown by the task is rethrown here. For main(), tests and the shell's bridge.
  template <class T>
  T block_on(Task<T> task) {
    // On a strand of the pool, like every task that runtime::spawn starts: the branches of a
    // parallel wait (`&&`, `||`) inside the task must not finish on two threads at once.
    auto future = boost::asio::co_spawn(boost::asio::make_strand(pool_), detail::as_optional(std::move(task)),
                                        boost::asio::use_future);
    if constexpr (std::is_void_v<T>) {
      future.get();
    } else {
      return std::move(*future.get());
    }
  }

  // Stops the pool and joins its threads; pending work is dropped.
  void stop();

private:
  boost::asio::thread_pool pool_;
  boost::asio::thread_pool housekeeping_{1};
};

// One job of the blocking pool: a callable that may own move-only state. libc++ 16 (the fuzzing
// build) has no std::move_only_function, so it gets a small equivalent.
#if defined(__cpp_lib_move_only_function)
using BlockingJob = std::move_only_function<void()>;
#else
class BlockingJob {
public:
  BlockingJob() = default;
  BlockingJob(std::nullptr_t) noexcept {}
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, BlockingJob> && std::is_invocable_v<std::decay_t<F>&>) BlockingJob(F&& f)
      : impl_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(f))) {}
  BlockingJob& operator=(std::nullptr_t) noexcept {
    impl_.reset();
    return *this;
  }
  void operator()() { impl_->call(); }
  explicit operator bool() const noexcept { return impl_ != nullptr; }

private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Model final : Base {
    template <class G>
    explicit Model(G&& g) : f(std::forward<G>(g)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};
#endif

// Threads for blocking work. A thread is started only when a job finds none idle, up to the
// limit; beyond it jobs wait in order. An idle thread waits on a condition of its own, and the one
// that went idle last takes the next job: the occasional blocking step of a quiet program lands
// on a thread whose caches and allocator are warm, and the other threads stay asleep (a shared
// condition woke them in turn, each time on cold caches).
class BlockingPool {
public:
  explicit BlockingPool(std::size_t max_threads);
  // Drops the jobs still queued, waits for those running and joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(BlockingJob job);

  // Threads waiting for a job now.
  std::size_t idle_threads();

private:
  struct Idle {
    std::condition_variable wake;
    bool woken = false;
  };
  void work();

  std::mutex mu_;
  std::deque<BlockingJob> jobs_;
  std::vector<Idle*> idle_;  // the last to go idle at the back
  std::vector<std::thread> threads_;
  const std::size_t max_threads_;
  bool stopping_ = false;
};

// The process-wide blocking pool.
BlockingPool& blocking_pool();

namespace detail {
// Hand-backs from the blocking pool that are still inside a post to a caller's executor. A Runtime
// waits for them before it frees its pool, since its last task may resume before the post returns.
std::atomic<int>& blocking_handoffs();
}  // namespace detail

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result.
// Exceptions thrown by `fn` are rethrown in the caller.
// The pool thread hands the result back with one post and keeps no copy of the caller's executor
// afterwards (co_spawn's completion did, and could outlive a Runtime that ended in between; as a
// coroutine lambda inside the await, g++ 12 also lost its result under load).
template <class F>
Task<std::invoke_result_t<F>> blocking(F fn) {
  using R = std::invoke_result_t<F>;
  using V = detail::ValueOf<R>;
  auto initiate = [](auto handler, F f) {
    blocking_pool().post([h = std::move(handler), work = std::optional<F>(std::move(f))]() mutable {
      std::exception_ptr error;
      std::optional<V> value;
      try {
        if constexpr (std::is_void_v<R>) {
          (*work)();
          value.emplace();
        } else {
          value.emplace((*work)());
        }
      } catch (...) {
        error = std::current_exception();
      }
      work.reset();
      detail::blocking_handoffs().fetch_add(1, std::memory_order_acq_rel);
      {
        auto ex = boost::asio::get_associated_executor(h);
        boost::asio::post(ex, [h = std::move(h), error, value = std::move(value)]() mutable {
          std::move(h)(error, std::move(value));
        });
      }
      detail::blocking_handoffs().fetch_sub(1, std::memory_order_acq_rel);
    });
  };
  std::optional<V> value = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                                void(std::exception_ptr, std::optional<V>)>(
      initiate, boost::asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

// Sleeps on the caller's executor. Cancellation of the awaiting coroutine ends the sleep early
// (the operation then throws boost::system::system_error with operation_aborted).
Task<void> sleep(std::chrono::steady_clock::duration d);

// Starts a task that nobody awaits. An exception escaping it is logged to stderr, never fatal.
void spawn_detached(Executor ex, Task<void> task);

// Logs the exception that escaped a task nobody awaits (none: nothing). Never throws.
void report_background_failure(std::exception_ptr e) noexcept;

}  // namespace runtime
