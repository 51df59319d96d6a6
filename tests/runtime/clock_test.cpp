/*
 * Checks the clocks that tasks sleep on, and the saturating time arithmetic. The ManualClock tests
 * spawn sleeping tasks on a runtime, wait until they are registered with the clock, then move time
 * by hand and look at who woke and what time they read. The last test uses the system clock and
 * really waits.
 */
#include "runtime/clock.hpp"
#include "runtime/spawn.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

// The clock is taken by value as a shared_ptr, so the suspended coroutine keeps it alive.
runtime::Task<runtime::SteadyTime> sleep_then_read(std::shared_ptr<runtime::ManualClock> clock, runtime::Duration d) {
  co_await clock->sleep_for(d);
  co_return clock->steady_now();
}

TEST(ManualClock, SleepersWakeOnlyWhenTheirDeadlinePasses) {
  runtime::Runtime rt(2);
  auto clock = std::make_shared<runtime::ManualClock>();
  const auto start = clock->steady_now();
  const auto wall = clock->now();
  auto short_sleep = runtime::spawn(rt.executor(), sleep_then_read(clock, 3s));
  auto long_sleep = runtime::spawn(rt.executor(), sleep_then_read(clock, 10s));
  // Time may move only once both sleepers are registered; a task starting after an advance would
  // count its deadline from the later time.
  ASSERT_TRUE(clock->wait_for_sleepers(2));

  clock->advance(2999ms);
  EXPECT_EQ(clock->sleepers(), 2u);
  clock->advance(1ms);
  // The task reads the clock after waking, so its result has to be collected before the next
  // advance, or it could read a later time.
  EXPECT_EQ(short_sleep.wait_blocking(), start + 3s);
  EXPECT_EQ(clock->sleepers(), 1u);
  EXPECT_FALSE(long_sleep.finished());

  clock->advance(1h);
  // One advance jumps far past the 10s deadline, and the sleeper reads the time after the whole
  // step, not its deadline.
  EXPECT_EQ(long_sleep.wait_blocking(), start + 3s + 1h);
  EXPECT_EQ(clock->now(), wall + 3s + 1h);
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST(ManualClock, ZeroAndNegativeSleepsReturnAtOnce) {
  runtime::Runtime rt(1);
  auto clock = std::make_shared<runtime::ManualClock>();
  const auto start = clock->steady_now();
  // Nothing advances this clock, so a sleep that suspended here would leave block_on waiting
  // forever.
  EXPECT_EQ(rt.block_on(sleep_then_read(clock, 0s)), start);
  EXPECT_EQ(rt.block_on(sleep_then_read(clock, -5s)), start);
}

TEST(ManualClock, HugeDurationsSaturateInsteadOfWrapping) {
  runtime::Runtime rt(2);
  auto clock = std::make_shared<runtime::ManualClock>();
  auto sleeper = runtime::spawn(rt.executor(), sleep_then_read(clock, runtime::Duration::max()));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // A wrapped deadline would lie in the past and wake the sleeper now.
  clock->advance(24h);
  EXPECT_EQ(clock->sleepers(), 1u);
  // The clock's own time saturates as well, and reaching a deadline exactly is enough to wake its
  // sleeper.
  clock->advance(runtime::Duration::max());
  EXPECT_EQ(clock->steady_now(), runtime::SteadyTime::max());
  EXPECT_EQ(sleeper.wait_blocking(), runtime::SteadyTime::max());
}

TEST(ManualClock, AbortedSleeperLeavesTheClock) {
  runtime::Runtime rt(2);
  auto clock = std::make_shared<runtime::ManualClock>();
  auto sleeper = runtime::spawn(rt.executor(), sleep_then_read(clock, 1s));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  sleeper.abort();
  // Waiting for the aborted task to end comes first, so that the sleeper count is read after its
  // cancellation.
  EXPECT_THROW(sleeper.wait_blocking(), boost::system::system_error);
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST(Clock, SaturatingArithmetic) {
  using runtime::saturating_add;
  const auto t = runtime::SteadyTime(100ns);
  EXPECT_EQ(saturating_add(t, runtime::Duration(5)), runtime::SteadyTime(105ns));
  EXPECT_EQ(saturating_add(t, runtime::Duration::max()), runtime::SteadyTime::max());
  EXPECT_EQ(saturating_add(runtime::SteadyTime::min(), runtime::Duration(-1)), runtime::SteadyTime::min());
  // INT64_MAX seconds would need a billion times more nanoseconds than 64 bits can hold, so the
  // cast clamps to the maximum.
  EXPECT_EQ(runtime::saturating_cast<std::chrono::nanoseconds>(std::chrono::seconds(INT64_MAX)),
            std::chrono::nanoseconds::max());
  EXPECT_EQ(runtime::saturating_cast<std::chrono::nanoseconds>(std::chrono::seconds(INT64_MIN)),
            std::chrono::nanoseconds::min());
  EXPECT_EQ(runtime::saturating_cast<std::chrono::nanoseconds>(std::chrono::seconds(3)), 3s);
}

runtime::Task<long> real_sleep(runtime::Duration d) {
  auto clock = runtime::system_clock();
  const auto start = clock->steady_now();
  co_await clock->sleep_for(d);
  co_return std::chrono::duration_cast<std::chrono::milliseconds>(clock->steady_now() - start).count();
}

TEST(SystemClock, SleepsAtLeastItsDuration) {
  runtime::Runtime rt(1);
  EXPECT_GE(rt.block_on(real_sleep(15ms)), 15);
  // The two clock reads may happen in either order, so the difference can have either sign.
  const auto diff = runtime::system_clock()->now() - std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(diff), 1s);
}

}  // namespace
