/*
 * Checks that the semaphore serves waiters in order, forgets cancelled ones and never exceeds its
 * permits, and that a one-shot channel delivers once or reports the lost end. The ordering tests
 * hold the only permit on the test thread, spawn tasks that queue behind it, and poll waiting()
 * through eventually until each is really queued. Only then do they release the permit, wait for
 * the tasks and read the recorded names.
 */
#include "runtime/select.hpp"
#include "runtime/spawn.hpp"
#include "runtime/sync.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

using test_support::eventually;

struct Order {
  std::mutex mu;
  std::vector<std::string> served;
};

runtime::Task<void> take_and_record(runtime::Semaphore sem, Order& order, std::string name) {
  // Declared before the lock, so it is destroyed after it: the name is recorded before the permit
  // can pass on, which makes served match the order of admission.
  auto permit = co_await sem.acquire();
  std::lock_guard lock(order.mu);
  order.served.push_back(name);
}

TEST(Semaphore, WaitersAreServedInArrivalOrder) {
  runtime::Runtime rt(4);
  runtime::Semaphore sem(1);
  Order order;
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  std::vector<runtime::JoinHandle<void>> tasks;
  for (std::string name : {"first", "second", "third"}) {
    const auto before = sem.waiting();
    tasks.push_back(runtime::spawn(rt.executor(), take_and_record(sem, order, name)));
    // Without this wait the pool's four threads could queue the tasks in any order, and the
    // expected sequence would mean nothing.
    ASSERT_TRUE(eventually([&] { return sem.waiting() == before + 1; }));
  }
  held.reset();
  for (auto& t : tasks) t.wait_blocking();
  EXPECT_EQ(order.served, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, CancelledWaiterLeavesTheQueueWithoutTrace) {
  runtime::Runtime rt(3);
  runtime::Semaphore sem(1);
  Order order;
  auto held = sem.try_acquire();
  auto cancelled = runtime::spawn(rt.executor(), take_and_record(sem, order, "cancelled"));
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
  auto next = runtime::spawn(rt.executor(), take_and_record(sem, order, "next"));
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 2; }));
  cancelled.abort();
  EXPECT_THROW(cancelled.wait_blocking(), boost::system::system_error);
  EXPECT_EQ(sem.waiting(), 1u);
  // The test still holds the permit, so cancelling a waiter must not add one.
  EXPECT_EQ(sem.available(), 0u);
  held.reset();
  next.wait_blocking();
  EXPECT_EQ(order.served, std::vector<std::string>{"next"});
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, TryAcquireNeverOvertakesAWaiter) {
  runtime::Runtime rt(2);
  runtime::Semaphore sem(1);
  Order order;
  auto held = sem.try_acquire();
  EXPECT_FALSE(sem.try_acquire());
  auto waiter = runtime::spawn(rt.executor(), take_and_record(sem, order, "waiter"));
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
  held->release();
  EXPECT_FALSE(*held);
  // The permit went straight to the waiter: nothing is free in between.
  EXPECT_FALSE(sem.try_acquire() && order.served.empty());
  // The try_acquire above may succeed only once the waiter has recorded its name and given the
  // permit back.
  waiter.wait_blocking();
  EXPECT_EQ(sem.available(), 1u);
}

runtime::Task<void> hammer(runtime::Semaphore sem, std::atomic<int>& inside, std::atomic<int>& most, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto permit = co_await sem.acquire();
    const int now = ++inside;
    int seen = most.load();
    // Raises most to now. A failed exchange reloads seen, so with now = 2 the loop stops as soon
    // as another task has stored 2 or more.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    co_await runtime::sleep(std::chrono::microseconds(10));
    // Must come before the permit is released at the end of the iteration; otherwise the next
    // holder could be counted alongside this one and most could reach 3 with two permits.
    --inside;
  }
}

TEST(Semaphore, NeverHandsOutMoreThanItsPermitsUnderContention) {
  runtime::Runtime rt(4);
  runtime::Semaphore sem(2);
  std::atomic<int> inside{0}, most{0};
  std::vector<runtime::JoinHandle<void>> tasks;
  for (int t = 0; t < 8; ++t) tasks.push_back(runtime::spawn(rt.executor(), hammer(sem, inside, most, 50)));
  for (auto& t : tasks) t.wait_blocking();
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(sem.available(), 2u);
  EXPECT_EQ(sem.waiting(), 0u);
}

TEST(OneShot, DeliversOnceOrReportsTheMissingSender) {
  runtime::Runtime rt(2);
  {
    auto [tx, rx] = runtime::oneshot<std::string>();
    auto waiting =
        runtime::spawn(rt.executor(),
                       [](runtime::OneShotReceiver<std::string> r) -> runtime::Task<std::optional<std::string>> {
                         co_return co_await r.recv();
                       }(std::move(rx)));
    EXPECT_TRUE(tx.send("reply"));
    EXPECT_FALSE(tx.send("again"));
    // The reply arrives whether the receiver was already waiting or started after the send.
    EXPECT_EQ(waiting.wait_blocking(), "reply");
  }
  {
    auto [tx, rx] = runtime::oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rt.block_on(rx.recv()), std::nullopt);
  }
  {
    auto [tx, rx] = runtime::oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

}  // namespace
