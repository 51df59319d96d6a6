/*
 * Checks select and with_timeout: which branch wins, what becomes of the loser, and what aborting
 * the caller does to both. A ManualClock moves only when a test advances it, so a branch sleeping
 * on it cannot end by chance; wait_for_sleepers tells the test that such a branch is parked.
 * Afterwards the counts of sleepers and semaphore waiters must be zero, which shows that cancelled
 * branches removed themselves. The last test instead uses short real sleeps and random delays to
 * make aborts land at varied moments.
 */
#include "runtime/clock.hpp"
#include "runtime/queue.hpp"
#include "runtime/select.hpp"
#include "runtime/spawn.hpp"
#include "runtime/sync.hpp"
#include "runtime/watch.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The outer optional is empty on a timeout, the inner one when the queue has ended. An item 8
// therefore arrives wrapped twice, and a plain nullopt means that time ran out.
runtime::Task<std::optional<std::optional<int>>> recv_within(runtime::QueueReceiver<int>& rx,
                                                             std::shared_ptr<runtime::ManualClock> clock) {
  co_return co_await runtime::with_timeout(*clock, 5s, rx.recv());
}

TEST(Select, TimeoutCancelsTheLoserWhichLeavesNoTrace) {
  runtime::Runtime rt(3);
  auto clock = std::make_shared<runtime::ManualClock>();
  auto [tx, rx] = runtime::unbounded_queue<int>();
  auto waiting = runtime::spawn(rt.executor(), recv_within(rx, clock));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // The wait above must come first: time advanced before the timeout is parked on the clock would
  // not count towards its five seconds.
  clock->advance(5s);
  EXPECT_EQ(waiting.wait_blocking(), std::nullopt);
  // The cancelled receive did not swallow the next item.
  tx.send(7);
  EXPECT_EQ(rx.try_recv(), 7);

  tx.send(8);
  EXPECT_EQ(rt.block_on(recv_within(rx, clock)), std::optional<std::optional<int>>(8));
  EXPECT_EQ(clock->sleepers(), 0u);  // the clock's branch lost and was removed
}

runtime::Task<int> fails() {
  co_await runtime::sleep(1ms);
  throw std::runtime_error("branch failed");
}

// No test here advances the clock by 24 hours, so this branch ends only by being cancelled.
runtime::Task<void> forever(std::shared_ptr<runtime::ManualClock> clock) { co_await clock->sleep_for(24h); }

runtime::Task<int> race_failure(std::shared_ptr<runtime::ManualClock> clock) {
  auto r = co_await runtime::select(fails(), forever(clock));
  co_return static_cast<int>(r.index());
}

TEST(Select, WinnersExceptionIsRethrown) {
  runtime::Runtime rt(2);
  auto clock = std::make_shared<runtime::ManualClock>();
  EXPECT_THROW(rt.block_on(race_failure(clock)), std::runtime_error);
  // Read straight after block_on throws, so the losing sleeper must be off the clock before the
  // winner's exception reaches the caller.
  EXPECT_EQ(clock->sleepers(), 0u);
}

runtime::Task<std::size_t> two_acquires(runtime::Semaphore sem) {
  // With one permit, the winner keeps it inside r, so available is 0, and a removed loser makes
  // waiting 0. Their sum is 0 only if both hold; a loser left in the queue would make it 1. The
  // permit returns when r dies with the coroutine.
  auto r = co_await runtime::select(sem.acquire(), sem.acquire());
  // The loser was cancelled while waiting; the winner's permit is held here.
  const std::size_t free_while_held = sem.available() + sem.waiting();
  co_return free_while_held;
}

TEST(Select, LosersValueIsReleasedAndWinnersPermitEndsWithTheVariant) {
  runtime::Runtime rt(2);
  runtime::Semaphore sem(1);
  EXPECT_EQ(rt.block_on(two_acquires(sem)), 0u);
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_EQ(sem.waiting(), 0u);
}

runtime::Task<bool> short_work_within(std::shared_ptr<runtime::ManualClock> clock) {
  // A void task has no value to wrap, so the result is a bool, true when the task finished. The
  // limit runs on the manual clock, which stands still, while the 1 ms sleep is real.
  co_return co_await runtime::with_timeout(*clock, 1s, runtime::sleep(1ms));
}

runtime::Task<std::optional<int>> answer_on_the_real_clock() {
  co_return co_await runtime::with_timeout(1h, []() -> runtime::Task<int> { co_return 42; }());
}

TEST(Select, VoidTaskTimeoutTellsWhetherItFinished) {
  runtime::Runtime rt(2);
  auto clock = std::make_shared<runtime::ManualClock>();
  EXPECT_TRUE(rt.block_on(short_work_within(clock)));
  EXPECT_EQ(rt.block_on(answer_on_the_real_clock()), 42);
}

runtime::Task<void> select_twice(runtime::Semaphore sem, std::shared_ptr<runtime::ManualClock> clock) {
  co_await runtime::select(sem.acquire(), forever(clock));
}

TEST(Select, CancellingTheCallerCancelsBothBranches) {
  runtime::Runtime rt(2);
  runtime::Semaphore sem(0);
  auto clock = std::make_shared<runtime::ManualClock>();
  auto h = runtime::spawn(rt.executor(), select_twice(sem, clock));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // Neither branch can finish by itself: the semaphore has no permits and the clock is not
  // advanced. Only the abort ends the task.
  h.abort();
  EXPECT_THROW(h.wait_blocking(), boost::system::system_error);
  EXPECT_EQ(clock->sleepers(), 0u);
  EXPECT_EQ(sem.waiting(), 0u);
}

}  // namespace

// Aborts that land at every point of a select's life: before its branches start, while it is
// parked, while a branch finishes, while it settles the loser. Run under the sanitizers.
runtime::Task<int> park_in_select(runtime::Semaphore sem, runtime::Duration nap) {
  auto r = co_await runtime::select(sem.acquire(), runtime::sleep(nap));
  co_return static_cast<int>(r.index());
}

runtime::Task<int> nested_select(runtime::Semaphore sem, runtime::Duration nap) {
  // Index 0 means the inner select ended, whichever of its own branches won; 1 means the outer nap
  // did.
  auto r = co_await runtime::select(park_in_select(sem, nap), runtime::sleep(nap));
  co_return static_cast<int>(r.index());
}

runtime::Task<int> timed_select(runtime::Semaphore sem, runtime::Duration nap) {
  auto r = co_await runtime::with_timeout(nap, park_in_select(sem, nap));
  // 2 stands for a timeout, so it stays distinct from the inner indexes 0 and 1.
  co_return r ? *r : 2;
}

runtime::Task<void> next_change(runtime::WatchReceiver<bool>* rx) { (void)co_await rx->changed(); }

// A branch that borrows the caller's receiver, as the node's loops do.
runtime::Task<int> watch_select(runtime::WatchSender<bool> tx, runtime::Duration nap) {
  auto rx = tx.subscribe();
  // next_change holds a pointer to rx in this frame, so select must have ended that branch before
  // the frame is destroyed, also on an abort.
  auto r = co_await runtime::select(runtime::sleep(nap), next_change(&rx));
  co_return static_cast<int>(r.index());
}

// Aborts the task from a worker of the pool, as a task's owner inside the node does.
runtime::Task<void> abort_after(runtime::JoinHandle<int> h, runtime::Duration nap) {
  co_await runtime::sleep(nap);
  h.abort();
}

TEST(Select, AbortAtAnyMomentLeavesNoBranchBehind) {
  runtime::Runtime rt(4);
  runtime::Semaphore sem(1);  // won and given back at once, or waited for behind a neighbour
  runtime::WatchSender<bool> flag(false);
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> micros(0, 300);
  for (int i = 0; i < 3000; ++i) {
    const auto nap = std::chrono::microseconds(micros(random));
    auto h = i % 4 == 0   ? runtime::spawn(rt.executor(), park_in_select(sem, nap))
             : i % 4 == 1 ? runtime::spawn(rt.executor(), nested_select(sem, nap))
             : i % 4 == 2 ? runtime::spawn(rt.executor(), timed_select(sem, nap))
                          : runtime::spawn(rt.executor(), watch_select(flag, nap));
    // Only watch_select rounds get here, and the value alternates so that each send is a real
    // change: true at i = 3, false at 11, true at 19.
    if (i % 8 == 3) flag.send(i % 16 == 3);
    const auto delay = std::chrono::microseconds(micros(random));
    if (i % 5 == 0) {
      // The pool's abort can land after the task has ended, since the loop also aborts these
      // rounds itself without waiting for the delay.
      runtime::spawn(rt.executor(), abort_after(h, delay));
    } else {
      std::this_thread::sleep_for(delay);
      h.abort();
    }
    if (i % 5 == 0) h.abort();  // a second abort while the first is being settled
    // Either outcome is valid: an index if the task finished before the abort, or the cancellation
    // error. Another exception type would escape and fail the test.
    try {
      const int index = h.wait_blocking();
      EXPECT_TRUE(index >= 0 && index <= 2);
    } catch (const boost::system::system_error&) {
    }
  }
  EXPECT_EQ(sem.waiting(), 0u);
  EXPECT_EQ(sem.available(), 1u);
}
