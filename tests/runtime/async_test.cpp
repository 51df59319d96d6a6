#include "runtime/async.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

runtime::Task<int> add_on_blocking_pool(int a, int b) {
  int r = co_await runtime::blocking([a, b] { return a + b; });
  co_return r;
}

runtime::Task<int> throws_on_blocking_pool() {
  co_return co_await runtime::blocking([]() -> int { throw std::runtime_error("boom"); });
}

TEST(Async, BlockingWorkReturnsItsValueAndRethrows) {
  runtime::Runtime rt(2);
  EXPECT_EQ(rt.block_on(add_on_blocking_pool(2, 3)), 5);
  EXPECT_THROW(rt.block_on(throws_on_blocking_pool()), std::runtime_error);
}

runtime::Task<long> sleep_and_measure() {
  auto start = std::chrono::steady_clock::now();
  co_await runtime::sleep(std::chrono::milliseconds(20));
  co_return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

TEST(Async, SleepWaitsAtLeastItsDuration) {
  runtime::Runtime rt(2);
  EXPECT_GE(rt.block_on(sleep_and_measure()), 20);
}

// Jobs posted one after the other to an idle pool all run on the thread that went idle last, and
// no thread is started for them beyond the first.
TEST(BlockingPool, AQuietPoolKeepsUsingTheThreadThatIdledLast) {
  runtime::BlockingPool pool(8);
  std::set<std::thread::id> threads;
  for (int i = 0; i < 20; ++i) {
    std::promise<std::thread::id> ran;
    auto id = ran.get_future();
    pool.post([&ran] { ran.set_value(std::this_thread::get_id()); });
    threads.insert(id.get());
    // The thread goes back to its wait before the next job comes.
    for (int spin = 0; spin < 5000 && pool.idle_threads() == 0; ++spin)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(threads.size(), 1u);
}

// Blocked jobs get threads of their own up to the limit; the jobs beyond it wait in order and run
// once a thread is free. Nothing is lost.
TEST(BlockingPool, GrowsToItsLimitAndQueuesBeyondIt) {
  constexpr int kLimit = 3;
  runtime::BlockingPool pool(kLimit);
  std::latch all_blocked(kLimit);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::vector<int> later;
  std::atomic<int> done{0};
  for (int i = 0; i < kLimit; ++i) {
    pool.post([&, released] {
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      all_blocked.count_down();
      released.wait();
      ++done;
    });
  }
  all_blocked.wait();  // every one of them runs at once
  for (int i = 0; i < 5; ++i) {
    pool.post([&, i] {
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
        later.push_back(i);
      }
      ++done;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(later.empty()) << "a job ran beyond the limit";
  }
  release.set_value();
  for (int spin = 0; spin < 2000 && done.load() < kLimit + 5; ++spin)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::lock_guard lock(mu);
  EXPECT_EQ(done.load(), kLimit + 5);
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(kLimit));
  std::sort(later.begin(), later.end());
  EXPECT_EQ(later, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Ending the pool waits for the running job and drops the queued ones without running them.
TEST(BlockingPool, EndingWaitsForTheRunningJobAndDropsTheQueued) {
  std::atomic<bool> finished{false};
  std::atomic<bool> queued_ran{false};
  auto dropped = std::make_shared<int>(0);
  std::weak_ptr<int> watch = dropped;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread releaser;  // lets the running job end while the pool is being ended
  {
    runtime::BlockingPool pool(1);
    std::promise<void> started;
    auto running = started.get_future();
    pool.post([&, released] {
      started.set_value();
      released.wait();
      finished = true;
    });
    running.wait();
    pool.post([&queued_ran, keep = std::move(dropped)] { queued_ran = true; });
    releaser = std::thread([&release] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      release.set_value();
    });
  }
  releaser.join();
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(queued_ran.load());
  EXPECT_TRUE(watch.expired()) << "the dropped job's state was kept";
}

}  // namespace
