// The parking core shared by the run time's primitives (semaphore, watched value, queues,
// one-shot, manual clock, join handles).
//
// A primitive keeps its state under its own std::mutex together with one or more WaitLists. A
// coroutine that must wait calls `park(...)`: under the mutex a readiness check runs; when it
// says "not yet", the coroutine's completion handler is queued in the list and the coroutine
// suspends. Whoever changes the state (under the same mutex) wakes the front waiter or all of
// them. A woken coroutine is always resumed on its own executor through post, never inline, so
// no user code runs under a primitive's mutex.
//
// Cancellation: a parked coroutine that is cancelled (terminal, partial or total) is taken out of
// its list and resumed with boost::asio::error::operation_aborted, which `park` throws as
// boost::system::system_error. A waiter that was already woken is not affected. Cancellation is
// expected to be delivered through the coroutine's own executor, as Asio requires of every
// cancellation slot.
#pragma once

#include "runtime/async.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace runtime::detail {

// A parked coroutine: its completion handler and the executor it runs on.
struct Waker {
  Executor ex;
  boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
};

// Resumes a parked coroutine on its own executor with `ec` (posted, never inline).
void fire(Waker waker, boost::system::error_code ec = {});

// A process-wide unique id for one wait.
std::uint64_t new_wait_id();

// Parked waiters in arrival order. Not thread-safe: guarded by the owning primitive's mutex.
// `Data` is per-waiter information the owner needs (a deadline, for example).
template <class Data = std::monostate>
class WaitList {
public:
  struct Entry {
    std::uint64_t id;
    Data data;
    Waker waker;
  };

  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  std::list<Entry>& entries() noexcept { return entries_; }

  void push(std::uint64_t id, Data data, Waker waker) {
    entries_.push_back(Entry{id, std::move(data), std::move(waker)});
  }

  // Removes the waiter `id`; none when it is no longer queued. (Boost 1.81's any_completion_handler
  // recurses endlessly in its move assignment, so wakers are only ever move-constructed.)
  std::optional<Waker> remove(std::uint64_t id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id == id) {
        std::optional<Waker> out(std::move(it->waker));
        entries_.erase(it);
        return out;
      }
    }
    return std::nullopt;
  }

  // Wakes the oldest waiter; false when there was none.
  bool wake_front(boost::system::error_code ec = {}) {
    if (entries_.empty()) return false;
    Waker w = std::move(entries_.front().waker);
    entries_.pop_front();
    fire(std::move(w), ec);
    return true;
  }

  void wake_all(boost::system::error_code ec = {}) {
    while (wake_front(ec)) {
    }
  }

  // Wakes every waiter whose data satisfies `pred`, keeping the others in order.
  template <class Pred>
  std::size_t wake_if(Pred pred) {
    std::size_t n = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (pred(it->data)) {
        Waker w = std::move(it->waker);
        it = entries_.erase(it);
        fire(std::move(w));
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }

private:
  std::list<Entry> entries_;
};

template <class Data>
struct CancelParked {
  std::weak_ptr<void> keep;
  std::mutex* mu;
  WaitList<Data>* list;
  std::function<void()> on_removed;  // runs under the mutex after a removal (may be empty)
  std::uint64_t id;

  void operator()(boost::asio::cancellation_type_t type) {
    if ((type & (boost::asio::cancellation_type::terminal | boost::asio::cancellation_type::partial |
                 boost::asio::cancellation_type::total)) == boost::asio::cancellation_type::none)
      return;
    auto alive = keep.lock();
    if (!alive) return;
    std::optional<Waker> w;
    {
      std::lock_guard lock(*mu);
      w = list->remove(id);
      if (!w) return;
      if (on_removed) on_removed();
    }
    fire(std::move(*w), boost::asio::error::operation_aborted);
  }
};

template <class Data>
struct ParkInit {
  std::shared_ptr<void> keep;
  std::mutex* mu;
  WaitList<Data>* list;
  std::function<bool()> ready;
  std::function<void()> on_removed;
  Data data;

  template <class Handler>
  void operator()(Handler&& handler) {
    const std::uint64_t id = new_wait_id();
    Executor ex = boost::asio::get_associated_executor(handler);
    Waker waker{std::move(ex), std::forward<Handler>(handler)};
    // The type-erased handler puts its own cancellation state on the coroutine's slot and offers
    // a slot of its own; that one is armed, before the waiter becomes visible to wakers (once
    // queued, another thread may resume the coroutine at any moment).
    auto slot = waker.handler.get_cancellation_slot();
    if (slot.is_connected())
      slot.template emplace<CancelParked<Data>>(CancelParked<Data>{keep, mu, list, on_removed, id});
    {
      std::lock_guard lock(*mu);
      if (!ready()) {
        list->push(id, std::move(data), std::move(waker));
        return;
      }
    }
    fire(std::move(waker));
  }
};

// Waits until `ready` (called under `mu`) returns true or a waker fires this waiter.
// `keep` keeps the primitive alive while a cancellation may still reach it. `on_removed`, when
// given, runs under `mu` when a cancellation removes this waiter (for bookkeeping such as
// counters). Throws boost::system::system_error(operation_aborted) when cancelled.
template <class Data = std::monostate>
auto park(std::shared_ptr<void> keep, std::mutex& mu, WaitList<Data>& list, std::function<bool()> ready, Data data = {},
          std::function<void()> on_removed = {}) {
  // A deferred operation: co_await starts it only once the coroutine has suspended, which is also
  // what keeps the cancellation slot armed until the operation completes.
  return boost::asio::async_initiate<const boost::asio::deferred_t, void(boost::system::error_code)>(
      ParkInit<Data>{std::move(keep), &mu, &list, std::move(ready), std::move(on_removed), std::move(data)},
      boost::asio::deferred);
}

// Keeps a count of live handles and runs `on_last` (once) when the last one goes away. Sender
// handles of the queues and the watched value hold one of these.
class HandleCount {
public:
  explicit HandleCount(std::function<void()> on_last) : on_last_(std::move(on_last)) {}
  ~HandleCount() {
    if (on_last_) on_last_();
  }
  HandleCount(const HandleCount&) = delete;
  HandleCount& operator=(const HandleCount&) = delete;

private:
  std::function<void()> on_last_;
};

}  // namespace runtime::detail
