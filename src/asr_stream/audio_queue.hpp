// The audio queue of one live session: PCM payloads from the connection's read loop to the engine
// writer. Bounded by count; the sending side never waits. The one receiver waits for a payload,
// the end of the queue or a nudge, all in a single wait, so that the writer can also be woken
// for a change of the session's control value without racing two waits per frame.
//
//   auto [tx, rx] = asr_stream::audio_queue(50);
//   tx.try_send(std::move(bytes));          // sent / full / closed; moved from only when sent
//   auto nudge = rx.nudger();               // callable from any thread
//   for (;;) { auto p = rx.try_recv(); if (!p) { if (rx.ended()) break; co_await rx.wait(); continue; } ... }
//
// Closing: the last sender gone or a sender's close() ends the queue for the receiver once the
// queued payloads are taken; the receiver's close() (or its destruction) refuses further sends.
// Payloads are kept in a ring allocated once, so the queue itself allocates nothing per payload.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/async.hpp"
#include "runtime/queue.hpp"
#include "runtime/wait_list.hpp"

namespace asr_stream {

class AudioSender;
class AudioReceiver;
// `capacity` 0 is taken as 1.
std::pair<AudioSender, AudioReceiver> audio_queue(std::size_t capacity);

namespace detail {
struct AudioQueueState {
  explicit AudioQueueState(std::size_t capacity) : ring(capacity == 0 ? 1 : capacity) {}
  std::mutex mu;
  std::vector<std::string> ring;
  std::size_t head = 0;  // index of the oldest payload
  std::size_t count = 0;
  bool senders_closed = false;
  bool receiver_closed = false;
  bool nudged = false;
  runtime::detail::WaitList<> receiver;

  void close_senders() {
    std::lock_guard lock(mu);
    senders_closed = true;
    receiver.wake_all();
  }
  void nudge() {
    std::lock_guard lock(mu);
    nudged = true;
    receiver.wake_all();
  }
};
}  // namespace detail

class AudioSender {
public:
  // Queues `payload` if there is room now; moves from it only when the result is `sent`.
  runtime::TrySend try_send(std::string&& payload) const {
    std::lock_guard lock(st_->mu);
    if (st_->senders_closed || st_->receiver_closed) return runtime::TrySend::closed;
    if (st_->count == st_->ring.size()) return runtime::TrySend::full;
    st_->ring[(st_->head + st_->count) % st_->ring.size()] = std::move(payload);
    ++st_->count;
    st_->receiver.wake_front();
    return runtime::TrySend::sent;
  }

  // Ends the queue for every sender copy; what is queued can still be taken.
  void close() const { st_->close_senders(); }

  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->senders_closed || st_->receiver_closed;
  }

private:
  friend std::pair<AudioSender, AudioReceiver> audio_queue(std::size_t);
  explicit AudioSender(std::shared_ptr<detail::AudioQueueState> st)
      : st_(std::move(st)),
        handles_(std::make_shared<runtime::detail::HandleCount>([st = st_] { st->close_senders(); })) {}

  std::shared_ptr<detail::AudioQueueState> st_;
  std::shared_ptr<runtime::detail::HandleCount> handles_;  // the last copy ends the queue
};

class AudioReceiver {
public:
  AudioReceiver(AudioReceiver&&) noexcept = default;
  AudioReceiver& operator=(AudioReceiver&& other) noexcept {
    if (this != &other) {
      close();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~AudioReceiver() { close(); }

  // The oldest payload if one is queued now.
  std::optional<std::string> try_recv() {
    std::lock_guard lock(st_->mu);
    if (st_->count == 0) return std::nullopt;
    std::optional<std::string> out(std::move(st_->ring[st_->head]));
    st_->ring[st_->head] = std::string();  // the payload's buffer leaves with it
    st_->head = (st_->head + 1) % st_->ring.size();
    --st_->count;
    return out;
  }

  // Returns once a payload is queued, the queue has ended or a nudge came since the last wait
  // (at once when one of them holds already). Cancellable.
  runtime::Task<void> wait() {
    auto st = st_;
    auto* raw = st.get();
    co_await runtime::detail::park(st, st->mu, st->receiver,
                                   [raw] { return raw->count != 0 || raw->senders_closed || raw->nudged; });
    std::lock_guard lock(st->mu);
    st->nudged = false;
  }

  // The next payload, waiting for one; none once the queue has ended and is empty.
  runtime::Task<std::optional<std::string>> recv() {
    for (;;) {
      auto payload = try_recv();
      if (payload) co_return payload;
      if (ended()) co_return std::nullopt;
      co_await wait();
    }
  }

  // Wakes a current or the next `wait` once. Holding it keeps neither side open.
  std::function<void()> nudger() const {
    return [weak = std::weak_ptr<detail::AudioQueueState>(st_)] {
      if (auto st = weak.lock()) st->nudge();
    };
  }

  // The senders are gone (or closed the queue) and nothing is left in it.
  bool ended() const {
    std::lock_guard lock(st_->mu);
    return st_->senders_closed && st_->count == 0;
  }

  // Refuses further sends; what is queued can still be taken.
  void close() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    st_->receiver_closed = true;
  }

  // Empties the queue (payloads dropped); returns how many there were.
  std::size_t discard() {
    std::lock_guard lock(st_->mu);
    const std::size_t n = st_->count;
    for (std::size_t i = 0; i < n; ++i) st_->ring[(st_->head + i) % st_->ring.size()] = std::string();
    st_->head = 0;
    st_->count = 0;
    return n;
  }

  std::size_t size() const {
    std::lock_guard lock(st_->mu);
    return st_->count;
  }

private:
  friend std::pair<AudioSender, AudioReceiver> audio_queue(std::size_t);
  explicit AudioReceiver(std::shared_ptr<detail::AudioQueueState> st) : st_(std::move(st)) {}

  std::shared_ptr<detail::AudioQueueState> st_;
};

inline std::pair<AudioSender, AudioReceiver> audio_queue(std::size_t capacity) {
  auto st = std::make_shared<detail::AudioQueueState>(capacity);
  return {AudioSender(st), AudioReceiver(st)};
}

}  // namespace asr_stream
