// Racing two awaitables, and time-outs.
//
//   auto r = co_await runtime::select(rx.recv(), stop_rx.changed());
//   if (r.index() == 0) { auto& item = std::get<0>(r); ... }
//
//   auto v = co_await runtime::with_timeout(*clock, 5s, fetch());   // std::optional<T>; none = timed out
//   bool done = co_await runtime::with_timeout(*clock, 5s, work());  // for Task<void>
//   auto w = co_await runtime::with_timeout(5s, fetch());            // on the real clock
//
// `select` runs both awaitables at once (each as a task of its own on the caller's executor) and
// returns with the first to finish: index 0 or 1 of the variant holds its value (std::monostate
// for void). The other is cancelled and awaited before `select` returns, so nothing of it
// outlives the call; a value it still produced meanwhile is discarded (RAII values such as
// permits are released). An exception of the winner is rethrown; the loser's is dropped.
// Cancelling the caller cancels both branches; `select` then waits for both and throws
// boost::system::system_error(operation_aborted).
//
// A branch that ignores cancellation (work on the blocking pool, say) holds `select` up until it
// ends by itself.
#pragma once

#include "runtime/async.hpp"
#include "runtime/clock.hpp"
#include "runtime/spawn.hpp"
#include "runtime/wait_list.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace runtime {

namespace detail {

struct Race {
  std::mutex mu;
  int first = -1;  // index of the branch that ended first
  WaitList<> waiters;

  void finish(int index) {
    std::lock_guard lock(mu);
    if (first >= 0) return;
    first = index;
    waiters.wake_all();
  }
};

template <class T>
Task<std::optional<ValueOf<T>>> race_branch(Task<T> task, std::shared_ptr<Race> race, int index) {
  // Marks the end however the branch ends (value or exception).
  struct Mark {
    Race& race;
    int index;
    ~Mark() { race.finish(index); }
  } mark{*race, index};
  co_return co_await as_optional(std::move(task));
}

// Waits until `h` has ended, whatever happens to the awaiting coroutine meanwhile; true when a
// cancellation of the caller arrived during the wait (the branch is then told to stop too).
template <class T>
Task<bool> settle(const JoinHandle<T>& h) {
  bool cancelled = false;
  for (;;) {
    try {
      co_await h.wait();
      break;
    } catch (const boost::system::system_error&) {
      cancelled = true;
    }
    h.abort();
  }
  co_return cancelled;
}

}  // namespace detail

template <class A, class B>
Task<std::variant<detail::ValueOf<A>, detail::ValueOf<B>>> select(Task<A> a, Task<B> b) {
  using Result = std::variant<detail::ValueOf<A>, detail::ValueOf<B>>;
  Executor ex = co_await boost::asio::this_coro::executor;
  auto race = std::make_shared<detail::Race>();
  auto ha = spawn(ex, detail::race_branch(std::move(a), race, 0));
  auto hb = spawn(ex, detail::race_branch(std::move(b), race, 1));

  // From here on every wait must run to its end so that no branch outlives the call, even once
  // the caller has been cancelled.
  const bool throw_before = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  bool cancelled = false;
  try {
    detail::Race* raw = race.get();
    co_await detail::park(race, race->mu, race->waiters, [raw] { return raw->first >= 0; });
  } catch (const boost::system::system_error&) {
    cancelled = true;
  }
  int first;
  {
    std::lock_guard lock(race->mu);
    first = race->first;
  }
  if (cancelled || first != 0) ha.abort();
  if (cancelled || first != 1) hb.abort();
  const bool cancelled_a = co_await detail::settle(ha);
  const bool cancelled_b = co_await detail::settle(hb);
  cancelled = cancelled || cancelled_a || cancelled_b;
  co_await boost::asio::this_coro::throw_if_cancelled(throw_before);
  if (cancelled) throw boost::system::system_error(boost::asio::error::operation_aborted, "select");

  // Both have ended: join() returns at once with the value or rethrows the winner's exception.
  if (first == 0) {
    auto v = co_await ha.join();
    co_return Result(std::in_place_index<0>, std::move(*v));
  }
  auto v = co_await hb.join();
  co_return Result(std::in_place_index<1>, std::move(*v));
}

// Runs `task` for at most `limit` of `clock`'s time. Task<T>: its value, or none when the time
// ran out (the task is then cancelled). Task<void>: whether it finished in time.
template <class T>
Task<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> with_timeout(Clock& clock, Duration limit,
                                                                                 Task<T> task) {
  auto r = co_await select(std::move(task), clock.sleep_for(limit));
  if constexpr (std::is_void_v<T>) {
    co_return r.index() == 0;
  } else {
    if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
    co_return std::optional<T>();
  }
}

// The same on the real clock.
template <class T>
Task<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> with_timeout(Duration limit, Task<T> task) {
  auto clock = system_clock();
  co_return co_await with_timeout(*clock, limit, std::move(task));
}

}  // namespace runtime
