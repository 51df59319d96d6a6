// A manual clock that a thread of its own moves on quickly: waits of seconds pass in
// milliseconds, and a test never depends on how fast the machine is.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/clock.hpp"

namespace zundra_test {

class TickingClock final : public runtime::Clock {
public:
  TickingClock()
      : ticker_([this] {
          while (!done_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (!paused_) manual_.advance(std::chrono::milliseconds(250));
          }
        }) {}
  ~TickingClock() override {
    done_ = true;
    ticker_.join();
  }
  runtime::SystemTime now() const override { return manual_.now(); }
  runtime::SteadyTime steady_now() const override { return manual_.steady_now(); }
  runtime::Task<void> sleep_for(runtime::Duration d) override { return manual_.sleep_for(d); }
  void pause(bool p) { paused_ = p; }
  void advance(runtime::Duration d) { manual_.advance(d); }
  std::size_t sleepers() const { return manual_.sleepers(); }

private:
  runtime::ManualClock manual_;
  std::atomic<bool> done_{false}, paused_{false};
  std::thread ticker_;
};

}  // namespace zundra_test
