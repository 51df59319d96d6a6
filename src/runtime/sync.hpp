// Synchronisation between tasks: a fair counting semaphore and a one-shot.
//
// Semaphore:
//   runtime::Semaphore sem(1);
//   runtime::Semaphore::Permit p = co_await sem.acquire();   // waits, first come first served
//   auto q = sem.try_acquire();                               // never waits; empty when none free
//   // a permit goes back when its Permit is destroyed or release()d
//
// - Waiters are served strictly in the order they started waiting; a permit that comes back goes
//   to the longest waiter, and `try_acquire` never overtakes a waiter.
// - A waiter whose coroutine is cancelled leaves the queue without a trace: no permit is taken
//   and the waiters behind it move up.
// - Copies of a Semaphore share the same permits. The semaphore cannot be closed.
// - Semaphore(1) is the asynchronous lock: hold the permit while touching the guarded data, across
//   co_await if need be (a std::mutex must never be held across co_await).
//
// One-shot:
//   auto [tx, rx] = runtime::oneshot<Reply>();
//   tx.send(reply);                                    // at most once
//   std::optional<Reply> r = co_await rx.recv();       // none when the sender is gone unsent
//
// All operations are thread-safe.
#pragma once

#include "runtime/async.hpp"
#include "runtime/wait_list.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace runtime {

class Semaphore {
  struct State {
    std::mutex mu;
    std::size_t permits = 0;
    detail::WaitList<> waiters;
  };

public:
  // One permit, owned. Moving transfers it; destruction or release() gives it back.
  class Permit {
  public:
    Permit() = default;
    Permit(Permit&& other) noexcept : st_(std::move(other.st_)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        st_ = std::move(other.st_);
      }
      return *this;
    }
    ~Permit() { release(); }

    // Gives the permit back now (no-op on an empty permit).
    void release() noexcept {
      if (auto st = std::move(st_)) Semaphore::give_back(*st);
    }

    explicit operator bool() const noexcept { return static_cast<bool>(st_); }

  private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  explicit Semaphore(std::size_t permits);

  // Waits for a permit (first come, first served). Throws
  // boost::system::system_error(operation_aborted) when cancelled while waiting.
  Task<Permit> acquire() const;

  // A permit if one is free now and nobody is waiting; otherwise none.
  std::optional<Permit> try_acquire() const;

  // Free permits now.
  std::size_t available() const;

  // Coroutines waiting now.
  std::size_t waiting() const;

private:
  static void give_back(State& st) noexcept;
  std::shared_ptr<State> st_;
};

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitList<> waiters;
};
}  // namespace detail

template <class T>
class OneShotSender {
public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      drop();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }

  // Delivers `value`; false when the receiver is gone or a value was already sent.
  bool send(T value) {
    if (!st_) return false;
    auto st = std::move(st_);
    std::lock_guard lock(st->mu);
    st->sender_gone = true;
    if (st->receiver_gone) {
      st->waiters.wake_all();
      return false;
    }
    st->value = std::move(value);
    st->waiters.wake_all();
    return true;
  }

  // Whether the receiver is gone (a send would be lost).
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mu);
    return st_->receiver_gone;
  }

private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
  void drop() {
    if (auto st = std::move(st_)) {
      std::lock_guard lock(st->mu);
      st->sender_gone = true;
      st->waiters.wake_all();
    }
  }
  std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T>
class OneShotReceiver {
public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~OneShotReceiver() { drop(); }

  // Waits for the value; none when the sender went away without sending (or it was taken).
  Task<std::optional<T>> recv() {
    auto st = st_;
    auto* raw = st.get();
    co_await detail::park(st, st->mu, st->waiters, [raw] { return raw->value.has_value() || raw->sender_gone; });
    std::lock_guard lock(st->mu);
    std::optional<T> out = std::move(st->value);
    st->value.reset();
    co_return out;
  }

  // The value if it has arrived.
  std::optional<T> try_recv() {
    std::lock_guard lock(st_->mu);
    std::optional<T> out = std::move(st_->value);
    st_->value.reset();
    return out;
  }

private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
  void drop() {
    if (auto st = std::move(st_)) {
      std::lock_guard lock(st->mu);
      st->receiver_gone = true;
    }
  }
  std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(st), OneShotReceiver<T>(st)};
}

}  // namespace runtime
