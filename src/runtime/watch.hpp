// A watched value: one shared value, published by senders, observed by any number of receivers.
//
//   runtime::WatchSender<bool> stop(false);
//   auto rx = stop.subscribe();          // counts the current value as seen
//   stop.send(true);                      // wakes every receiver
//   for (;;) { bool more = co_await rx.changed(); if (!more) break; auto v = rx.borrow(); ... }
//
// Rules:
// - Every publication (`send`, `modify`) stores the value and wakes every receiver, whether or
//   not the value differs from the previous one. Publishing never fails, with or without
//   receivers.
// - A receiver that has not looked since its last wake-up sees only the latest value: unseen
//   publications merge into one.
// - A new receiver (from `subscribe`, or a copy of a receiver) counts the current value as seen
//   (a copy: whatever its original had seen).
// - The sender side is closed by `close()` or when its last copy goes away; receivers observe that
//   (`changed` returns false once they have seen every publication, `is_closed`). The value stays
//   readable.
// - `modify` and `modify_if` are one read-modify-write under the value's lock: concurrent
//   publications are never lost. The function runs under that lock and must not block or publish.
//
// Sender copies share one value. Each receiver is meant for one coroutine at a time; use copies for
// several. All operations are thread-safe.
#pragma once

#include "runtime/async.hpp"
#include "runtime/wait_list.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace runtime {

template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  mutable std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  WaitList<> waiters;

  void close() {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    waiters.wake_all();
  }
};
}  // namespace detail

template <class T>
class WatchSender {
public:
  explicit WatchSender(T initial = T{})
      : st_(std::make_shared<detail::WatchState<T>>(std::move(initial))),
        handles_(std::make_shared<detail::HandleCount>([st = st_] { st->close(); })) {}

  // Publishes `value` and wakes every receiver.
  void send(T value) const {
    std::lock_guard lock(st_->mu);
    st_->value = std::move(value);
    publish_locked();
  }

  // Publishes `fn(value)` applied in place, in one step under the lock; wakes every receiver.
  // Returns whatever `fn` returns.
  template <class F>
  decltype(auto) modify(F&& fn) const {
    std::lock_guard lock(st_->mu);
    struct Publish {
      const WatchSender* self;
      ~Publish() { self->publish_locked(); }
    } publish{this};
    return std::forward<F>(fn)(st_->value);
  }

  // Like modify, but publishes only when `fn(value)` returns true (then nothing wakes when it
  // returns false, so it must leave the value as it was). Returns what `fn` returned.
  template <class F>
  bool modify_if(F&& fn) const {
    std::lock_guard lock(st_->mu);
    const bool changed = std::forward<F>(fn)(st_->value);
    if (changed) publish_locked();
    return changed;
  }

  // A copy of the current value.
  T current() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }

  // A new receiver that counts the current value as seen.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(st_); }

  // Closes the sender side for every copy; receivers observe it. Idempotent.
  void close() const { st_->close(); }

private:
  void publish_locked() const {
    ++st_->version;
    st_->waiters.wake_all();
  }

  std::shared_ptr<detail::WatchState<T>> st_;
  std::shared_ptr<detail::HandleCount> handles_;
};

template <class T>
class WatchReceiver {
public:
  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }

  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(st_->mu);
    seen_ = st_->version;
    return st_->value;
  }

  // Whether a publication came since this receiver last marked a value seen.
  bool has_changed() const {
    std::lock_guard lock(st_->mu);
    return st_->version != seen_;
  }

  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->closed;
  }

  // Waits for a publication not yet seen and marks it seen: true. False when the sender side is
  // closed and every publication has been seen. Several unseen publications count as one.
  Task<bool> changed() {
    auto st = st_;
    const std::uint64_t seen = seen_;
    auto* raw = st.get();
    co_await detail::park(st, st->mu, st->waiters, [raw, seen] { return raw->version != seen || raw->closed; });
    std::lock_guard lock(st->mu);
    if (st->version == seen_) co_return false;
    seen_ = st->version;
    co_return true;
  }

  // Waits until the current value satisfies `pred` (checked now and after every publication) and
  // returns that value, marked seen; none when the sender side closes first.
  template <class Pred>
  Task<std::optional<T>> wait_for(Pred pred) {
    for (;;) {
      {
        std::lock_guard lock(st_->mu);
        seen_ = st_->version;
        if (pred(static_cast<const T&>(st_->value))) co_return st_->value;
        if (st_->closed) co_return std::nullopt;
      }
      const bool more = co_await changed();
      if (!more) {
        std::optional<T> last;
        {
          std::lock_guard lock(st_->mu);
          if (pred(static_cast<const T&>(st_->value))) last = st_->value;
        }
        co_return last;
      }
    }
  }

private:
  friend class WatchSender<T>;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {
    std::lock_guard lock(st_->mu);
    seen_ = st_->version;
  }

  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
};

}  // namespace runtime
