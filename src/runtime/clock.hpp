// The clock seam: every piece of code whose waiting or time stamps a test must control takes a
// `runtime::Clock` instead of reading the system clocks or sleeping directly.
//
//   std::shared_ptr<runtime::Clock> clock = runtime::system_clock();   // production
//   auto manual = std::make_shared<runtime::ManualClock>();             // tests
//   co_await clock->sleep_for(std::chrono::seconds(3));
//
// With a ManualClock, a test waits until the code under test sleeps (`wait_for_sleepers`), then
// moves time on (`advance`); every sleeper whose deadline has passed wakes. Nothing sleeps for
// real, so such tests neither take wall time nor depend on the machine's speed.
//
// Time arithmetic here saturates: adding a huge duration to a time point gives the largest time
// point instead of wrapping round into the past.
#pragma once

#include "runtime/async.hpp"
#include "runtime/wait_list.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace runtime {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// `t + d`, clamped to the representable range of the time point.
template <class Clk, class Dur>
std::chrono::time_point<Clk, Dur> saturating_add(std::chrono::time_point<Clk, Dur> t, Dur d) {
  using Rep = typename Dur::rep;
  const Rep a = t.time_since_epoch().count();
  const Rep b = d.count();
  Rep sum;
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::chrono::time_point<Clk, Dur>::max() : std::chrono::time_point<Clk, Dur>::min();
  return std::chrono::time_point<Clk, Dur>(Dur(sum));
}

// `d` converted to the duration type `To`, clamped instead of overflowing (e.g. seconds given by a
// peer turned into nanoseconds). Fractions are truncated toward zero.
template <class To, class Rep, class Period>
To saturating_cast(std::chrono::duration<Rep, Period> d) {
  using Wide = std::chrono::duration<long double, typename To::period>;
  const long double v = std::chrono::duration_cast<Wide>(d).count();
  if (v >= static_cast<long double>(To::max().count())) return To::max();
  if (v <= static_cast<long double>(To::min().count())) return To::min();
  return std::chrono::duration_cast<To>(d);
}

class Clock {
public:
  virtual ~Clock() = default;

  // The wall-clock time (for time stamps and expiry instants that are stored or sent).
  virtual SystemTime now() const = 0;

  // The monotonic time (for intervals and deadlines inside the process).
  virtual SteadyTime steady_now() const = 0;

  // Suspends the caller for `d` of this clock's time. Zero or negative returns at once.
  // Cancellation of the awaiting coroutine ends the sleep early with
  // boost::system::system_error(operation_aborted).
  virtual Task<void> sleep_for(Duration d) = 0;

  // Suspends until steady_now() reaches `deadline`.
  Task<void> sleep_until(SteadyTime deadline);
};

// The real clocks of the machine. One process-wide instance.
std::shared_ptr<Clock> system_clock();

// A clock that only moves when a test says so. Thread-safe.
class ManualClock final : public Clock {
public:
  // Starts at the given wall-clock instant (default: the real one at construction) and at an
  // arbitrary steady instant.
  ManualClock();
  explicit ManualClock(SystemTime start);

  SystemTime now() const override;
  SteadyTime steady_now() const override;

  Task<void> sleep_for(Duration d) override;

  // Moves both clocks on by `d` (saturating) and wakes every sleeper whose deadline has passed.
  void advance(Duration d);

  // Sets the wall clock without moving steady time or waking anyone (a jump of the system time).
  void set_now(SystemTime t);

  // The number of coroutines currently sleeping on this clock.
  std::size_t sleepers() const;

  // Blocks the calling (non-worker) thread until at least `n` coroutines sleep on this clock, or
  // `real_timeout` of real time passes. Returns whether the count was reached.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;

private:
  struct Shared {
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    SystemTime wall;
    SteadyTime steady;
    detail::WaitList<SteadyTime> sleepers;
  };
  std::shared_ptr<Shared> s_;
};

}  // namespace runtime
