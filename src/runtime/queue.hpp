// Queues between tasks: many senders, one receiver, items in the order they were sent.
//
//   auto [tx, rx] = runtime::unbounded_queue<std::string>();
//   tx.send("hello");                                  // never waits
//   for (;;) { auto item = co_await rx.recv(); if (!item) break; ... }   // none once closed
//
//   auto [btx, brx] = runtime::bounded_queue<Frame>(16);
//   if (btx.try_send(std::move(frame)) == runtime::TrySend::full) { ... }   // never waits
//   co_await btx.send(std::move(frame));                // waits for room
//
// Closing:
// - The queue closes for the receiver when the last copy of its sender is destroyed or any copy
//   calls `close()`. Items already queued are still received; then `recv` gives none.
// - When the receiver is destroyed or calls `close()`, sends fail (false / TrySend::closed) and
//   senders waiting for room wake with that failure.
// - A failed try_send leaves its argument untouched (it is moved from only when sent).
//
// Sender copies share the queue. All operations are thread-safe; `recv` is meant for one
// coroutine at a time. A cancelled `recv` or bounded `send` leaves the queue as it was.
#pragma once

#include "runtime/async.hpp"
#include "runtime/wait_list.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace runtime {

enum class TrySend { sent, full, closed };

template <class T>
class UnboundedSender;
template <class T>
class BoundedSender;
template <class T>
class QueueReceiver;
template <class T>
std::pair<UnboundedSender<T>, QueueReceiver<T>> unbounded_queue();
template <class T>
std::pair<BoundedSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity);

namespace detail {
template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::deque<T> items;
  std::size_t capacity;  // 0: unbounded
  bool senders_closed = false;
  bool receiver_closed = false;
  WaitList<> receivers;
  WaitList<> senders;                     // bounded senders waiting for room
  std::function<void(const T&)> on_push;  // see QueueReceiver::on_push

  void close_senders() {
    std::lock_guard lock(mu);
    senders_closed = true;
    receivers.wake_all();
  }
  void close_receiver() {
    std::lock_guard lock(mu);
    receiver_closed = true;
    senders.wake_all();
  }
  bool full() const { return capacity != 0 && items.size() >= capacity; }

  // Under mu.
  TrySend try_push(T& value) {
    if (receiver_closed || senders_closed) return TrySend::closed;
    if (full()) return TrySend::full;
    items.push_back(std::move(value));
    if (on_push) on_push(items.back());
    receivers.wake_front();
    return TrySend::sent;
  }
};

template <class T>
class QueueSenderBase {
public:
  // Closes the queue for the receiver (for every sender copy).
  void close() const { st_->close_senders(); }

  // A function that closes the queue like `close()` without being a sender itself: holding it
  // does not keep the queue open.
  std::function<void()> closer() const {
    return [st = st_] { st->close_senders(); };
  }

  // Whether the receiver side is gone or the queue was closed.
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->receiver_closed || st_->senders_closed;
  }

protected:
  explicit QueueSenderBase(std::shared_ptr<QueueState<T>> st)
      : st_(std::move(st)), handles_(std::make_shared<HandleCount>([st = st_] { st->close_senders(); })) {}
  std::shared_ptr<QueueState<T>> st_;
  std::shared_ptr<HandleCount> handles_;
};
}  // namespace detail

template <class T>
class QueueReceiver {
public:
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      close();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~QueueReceiver() { close(); }

  // The next item; none when the queue is closed and empty.
  Task<std::optional<T>> recv() {
    auto st = st_;
    auto* raw = st.get();
    for (;;) {
      {
        std::lock_guard lock(st->mu);
        if (auto item = pop_locked()) co_return item;
        if (st->senders_closed) co_return std::nullopt;
      }
      co_await detail::park(st, st->mu, st->receivers, [raw] { return !raw->items.empty() || raw->senders_closed; });
    }
  }

  // The next item if one is queued now.
  std::optional<T> try_recv() {
    std::lock_guard lock(st_->mu);
    return pop_locked();
  }

  // Moves every queued item to the end of `out` under one lock; false when nothing was queued.
  bool take_all(std::deque<T>& out) {
    std::lock_guard lock(st_->mu);
    if (st_->items.empty()) return false;
    if (out.empty()) {
      out.swap(st_->items);
    } else {
      for (auto& item : st_->items) out.push_back(std::move(item));
      st_->items.clear();
    }
    st_->senders.wake_all();
    return true;
  }

  // Whether the senders are gone (or closed the queue); queued items may still be there.
  bool senders_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->senders_closed;
  }

  // Calls `fn` with each item as it is queued, on the sender's thread and under the queue's lock
  // (it must neither block nor touch the queue): for a receiver that accounts for items before
  // it gets to them. It is called at once for the items queued already.
  void on_push(std::function<void(const T&)> fn) {
    std::lock_guard lock(st_->mu);
    if (fn)
      for (const auto& item : st_->items) fn(item);
    st_->on_push = std::move(fn);
  }

  // Refuses further sends; queued items can still be received.
  void close() {
    if (st_) st_->close_receiver();
  }

  std::size_t size() const {
    std::lock_guard lock(st_->mu);
    return st_->items.size();
  }

private:
  template <class U>
  friend std::pair<UnboundedSender<U>, QueueReceiver<U>> unbounded_queue();
  template <class U>
  friend std::pair<BoundedSender<U>, QueueReceiver<U>> bounded_queue(std::size_t);
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}

  std::optional<T> pop_locked() {
    if (st_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(st_->items.front()));
    st_->items.pop_front();
    // Every waiting sender re-checks: a woken sender that is cancelled must not swallow the room.
    st_->senders.wake_all();
    return item;
  }

  std::shared_ptr<detail::QueueState<T>> st_;
};

template <class T>
class UnboundedSender : public detail::QueueSenderBase<T> {
public:
  // Queues `value`; false (value dropped) when the queue is closed.
  bool send(T value) const {
    std::lock_guard lock(this->st_->mu);
    return this->st_->try_push(value) == TrySend::sent;
  }

private:
  template <class U>
  friend std::pair<UnboundedSender<U>, QueueReceiver<U>> unbounded_queue();
  using detail::QueueSenderBase<T>::QueueSenderBase;
};

template <class T>
class BoundedSender : public detail::QueueSenderBase<T> {
public:
  // Queues `value` if there is room now. Moves from `value` only when the result is `sent`.
  TrySend try_send(T&& value) const {
    std::lock_guard lock(this->st_->mu);
    return this->st_->try_push(value);
  }

  // Queues `value`, waiting for room; false when the queue is closed (value dropped).
  Task<bool> send(T value) const {
    auto st = this->st_;
    auto* raw = st.get();
    for (;;) {
      {
        std::lock_guard lock(st->mu);
        const TrySend r = st->try_push(value);
        if (r == TrySend::sent) co_return true;
        if (r == TrySend::closed) co_return false;
      }
      co_await detail::park(st, st->mu, st->senders,
                            [raw] { return raw->receiver_closed || raw->senders_closed || !raw->full(); });
    }
  }

  std::size_t capacity() const { return this->st_->capacity; }

private:
  template <class U>
  friend std::pair<BoundedSender<U>, QueueReceiver<U>> bounded_queue(std::size_t);
  using detail::QueueSenderBase<T>::QueueSenderBase;
};

template <class T>
std::pair<UnboundedSender<T>, QueueReceiver<T>> unbounded_queue() {
  auto st = std::make_shared<detail::QueueState<T>>(0);
  return {UnboundedSender<T>(st), QueueReceiver<T>(st)};
}

// `capacity` 0 is taken as 1.
template <class T>
std::pair<BoundedSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity) {
  auto st = std::make_shared<detail::QueueState<T>>(capacity == 0 ? 1 : capacity);
  return {BoundedSender<T>(st), QueueReceiver<T>(st)};
}

}  // namespace runtime
