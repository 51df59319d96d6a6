#include "runtime/async.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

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

}  // namespace
