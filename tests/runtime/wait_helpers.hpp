// Waiting in tests for state that other threads change, without sleeping for a guessed time.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// Spins (yielding) until `pred()` holds or `limit` passes; returns the last `pred()`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::yield();
  }
  return true;
}

}  // namespace test_support
