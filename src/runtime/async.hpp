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
// into a local first: `const bool ok = co_await f(); if (!ok) ...`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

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

  // Runs `task` to its end from a thread outside the pool and returns its value; an exception
  // thrown by the task is rethrown here. For main(), tests and the shell's bridge.
  template <class T>
  T block_on(Task<T> task) {
    auto future = boost::asio::co_spawn(pool_, detail::as_optional(std::move(task)), boost::asio::use_future);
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
};

// The process-wide blocking pool (started on first use).
boost::asio::thread_pool& blocking_pool();

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result.
// Exceptions thrown by `fn` are rethrown in the caller.
template <class F>
Task<std::invoke_result_t<F>> blocking(F fn) {
  using R = std::invoke_result_t<F>;
  // use_awaitable resumes the caller on its own executor once the pool's task ends.
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::co_spawn(
        blocking_pool().get_executor(), [](F f) -> Task<void> { f(); co_return; }(std::move(fn)),
        boost::asio::use_awaitable);
  } else {
    co_return co_await boost::asio::co_spawn(
        blocking_pool().get_executor(), [](F f) -> Task<R> { co_return f(); }(std::move(fn)),
        boost::asio::use_awaitable);
  }
}

// Sleeps on the caller's executor. Cancellation of the awaiting coroutine ends the sleep early
// (the operation then throws boost::system::system_error with operation_aborted).
Task<void> sleep(std::chrono::steady_clock::duration d);

// Starts a task that nobody awaits. An exception escaping it is logged to stderr, never fatal.
void spawn_detached(Executor ex, Task<void> task);

}  // namespace runtime
