/*
 * Supplies the process-wide real clock and a manual clock whose time moves only through its
 * setters. Manual sleepers park in a wait list under the same mutex that guards both times;
 * advance() moves the times and wakes the sleepers that are due.
 */
#include "runtime/clock.hpp"

namespace runtime {

Task<void> Clock::sleep_until(SteadyTime deadline) {
  const SteadyTime now = steady_now();
  if (deadline <= now) co_return;
  co_await sleep_for(deadline - now);
}

namespace {

class RealClock final : public Clock {
public:
  SystemTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  Task<void> sleep_for(Duration d) override {
    if (d <= Duration::zero()) co_return;
    // Asio's timer clamps the expiry instead of overflowing.
    co_await runtime::sleep(d);
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

ManualClock::ManualClock() : ManualClock(std::chrono::system_clock::now()) {}

ManualClock::ManualClock(SystemTime start) : s_(std::make_shared<Shared>()) {
  s_->wall = start;
  s_->steady = std::chrono::steady_clock::now();
}

SystemTime ManualClock::now() const {
  std::lock_guard lock(s_->mu);
  return s_->wall;
}

SteadyTime ManualClock::steady_now() const {
  std::lock_guard lock(s_->mu);
  return s_->steady;
}

Task<void> ManualClock::sleep_for(Duration d) {
  if (d <= Duration::zero()) co_return;
  // From here the coroutine uses only this copy, which keeps the mutex and wait list alive while
  // it is parked.
  auto s = s_;
  SteadyTime deadline;
  {
    std::lock_guard lock(s->mu);
    deadline = saturating_add(s->steady, d);
  }
  Shared* raw = s.get();
  co_await detail::park<SteadyTime>(
      s, s->mu, s->sleepers,
      [raw, deadline] {
        // Checked again under the lock: an advance() since the deadline was computed may already
        // have reached it, and parking then would miss that wake-up.
        if (raw->steady >= deadline) return true;
        // The waiter is queued right after this check, before the lock is released, so a
        // thread woken here sees it counted.
        raw->changed.notify_all();
        return false;
      },
      deadline, [raw] { raw->changed.notify_all(); });
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(s_->mu);
  // saturating_add takes one duration type for both arguments, hence the cast to the wall clock's
  // own.
  s_->wall = saturating_add(s_->wall, std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
  s_->steady = saturating_add(s_->steady, d);
  const SteadyTime now = s_->steady;
  // A deadline met exactly counts as passed: with steady time at 10 s and sleepers due at 12 s and
  // 15 s, advance(2 s) wakes only the first.
  if (s_->sleepers.wake_if([now](const SteadyTime& deadline) { return deadline <= now; }) > 0) s_->changed.notify_all();
}

void ManualClock::set_now(SystemTime t) {
  std::lock_guard lock(s_->mu);
  s_->wall = t;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(s_->mu);
  return s_->sleepers.size();
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(s_->mu);
  // The result is the condition's last value, so a count reached just as the timeout expires still
  // gives true.
  return s_->changed.wait_for(lock, real_timeout, [&] { return s_->sleepers.size() >= n; });
}

}  // namespace runtime
