// Waiting in tests for state that other threads or processes change, without sleeping for a
// guessed time: poll a condition until it holds or a deadline passes.
//
//   ASSERT_TRUE(test_support::eventually([&] { return gate.waiting() == 1; }));
//   EXPECT_TRUE(test_support::eventually([&] { return fs::exists(pid_file); }, 3s, 10ms));
//
// On a time-out the result says so: "the condition did not hold within 3000 ms (301 checks)".
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace test_support {

// Checks `condition` until it holds or `limit` has passed, waiting `every` between checks (a zero
// interval yields the processor instead). The condition is checked once more at the deadline.
template <class Condition>
::testing::AssertionResult eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10),
                                      std::chrono::milliseconds every = std::chrono::milliseconds(0)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  long checks = 1;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) {
      if (condition()) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure()
             << "the condition did not hold within " << limit.count() << " ms (" << checks + 1 << " checks)";
    }
    if (every.count() > 0) std::this_thread::sleep_for(every);
    else std::this_thread::yield();
    ++checks;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace test_support
