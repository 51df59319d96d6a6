// Tasks whose end can be awaited.
//
//   runtime::JoinHandle<int> h = runtime::spawn(ex, compute());
//   int v = co_await h.join();      // the task's value, or its exception rethrown
//   h.abort();                      // asks the task to stop: its current wait is cancelled
//
// The task runs on a strand of `ex`, so its own steps never run at the same time and
// cancellation reaches it through its own executor. The task runs to its end whether or not the
// handle is kept; dropping the handle detaches it. `join` may be awaited by several coroutines;
// each gets the value (copied) or the exception. `wait_blocking` is for threads outside the pool
// (tests, shutdown). All operations are thread-safe.
#pragma once

#include "runtime/async.hpp"
#include "runtime/wait_list.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace runtime {

namespace detail {

template <class T>
struct JoinState {
  using Value = ValueOf<T>;
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  std::exception_ptr error;
  std::optional<Value> value;
  WaitList<> joiners;
  // Touched only on the task's strand.
  boost::asio::cancellation_signal cancel;
  bool finished_on_strand = false;

  void finish(std::exception_ptr e, std::optional<Value> v) {
    std::lock_guard lock(mu);
    done = true;
    error = e;
    value = std::move(v);
    joiners.wake_all();
    done_cv.notify_all();
  }
};

template <class T>
struct JoinCompletion {
  std::shared_ptr<JoinState<T>> st;
  void operator()(std::exception_ptr e, std::optional<ValueOf<T>> v) {
    st->finished_on_strand = true;
    st->finish(e, std::move(v));
  }
};

}  // namespace detail

template <class T>
class JoinHandle {
public:
  JoinHandle() = default;

  // Waits for the task's end; returns its value or rethrows its exception. Cancelling the
  // awaiting coroutine stops the wait, not the task. A value that cannot be copied is moved out:
  // only the first join gets it.
  Task<T> join() const {
    auto st = st_;
    auto* raw = st.get();
    co_await detail::park(st, st->mu, st->joiners, [raw] { return raw->done; });
    std::unique_lock lock(st->mu);
    if (st->error) std::rethrow_exception(st->error);
    if constexpr (std::is_void_v<T>) {
      co_return;
    } else if constexpr (std::is_copy_constructible_v<T>) {
      co_return *st->value;
    } else {
      co_return std::move(*st->value);
    }
  }

  // Waits for the task's end without taking its result. Cancelling the awaiting coroutine stops
  // the wait, not the task.
  Task<void> wait() const {
    auto st = st_;
    auto* raw = st.get();
    co_await detail::park(st, st->mu, st->joiners, [raw] { return raw->done; });
  }

  // Blocks the calling thread (never a worker of the task's pool) until the task ends; same
  // result as `join`.
  T wait_blocking() const {
    std::unique_lock lock(st_->mu);
    st_->done_cv.wait(lock, [&] { return st_->done; });
    if (st_->error) std::rethrow_exception(st_->error);
    if constexpr (std::is_void_v<T>) {
      return;
    } else if constexpr (std::is_copy_constructible_v<T>) {
      return *st_->value;
    } else {
      return std::move(*st_->value);
    }
  }

  bool finished() const {
    std::lock_guard lock(st_->mu);
    return st_->done;
  }

  // Cancels the operation the task is waiting in (terminal cancellation); a task that has ended
  // is not affected.
  void abort() const {
    boost::asio::post(*strand_, [st = st_] {
      if (!st->finished_on_strand) st->cancel.emit(boost::asio::cancellation_type::terminal);
    });
  }

  explicit operator bool() const noexcept { return static_cast<bool>(st_); }

private:
  template <class U>
  friend JoinHandle<U> spawn(Executor ex, Task<U> task);
  template <class U, class S>
  friend JoinHandle<U> spawn_on_strand(S strand, Task<U> task);
  JoinHandle(std::shared_ptr<detail::JoinState<T>> st, Executor strand)
      : st_(std::move(st)), strand_(std::move(strand)) {}

  std::shared_ptr<detail::JoinState<T>> st_;
  // The task's strand (only `abort` posts to it).
  std::optional<Executor> strand_;
};

// Starts `task` on a new strand of `ex` and returns its handle.
template <class T>
JoinHandle<T> spawn(Executor ex, Task<T> task) {
  auto st = std::make_shared<detail::JoinState<T>>();
  auto strand = boost::asio::make_strand(ex);
  boost::asio::co_spawn(strand, detail::as_optional(std::move(task)),
                        boost::asio::bind_cancellation_slot(st->cancel.slot(),
                                                            boost::asio::bind_executor(strand,
                                                                                       detail::JoinCompletion<T>{st})));
  return JoinHandle<T>(std::move(st), std::move(strand));
}

// Starts `task` on `strand` itself, without a strand of its own: for tasks that must share one
// strand (a connection's reader and writer), given as the concrete strand type so that nothing
// is wrapped twice.
template <class T, class S>
JoinHandle<T> spawn_on_strand(S strand, Task<T> task) {
  auto st = std::make_shared<detail::JoinState<T>>();
  boost::asio::co_spawn(strand, detail::as_optional(std::move(task)),
                        boost::asio::bind_cancellation_slot(st->cancel.slot(),
                                                            boost::asio::bind_executor(strand,
                                                                                       detail::JoinCompletion<T>{st})));
  return JoinHandle<T>(std::move(st), Executor(std::move(strand)));
}

}  // namespace runtime
