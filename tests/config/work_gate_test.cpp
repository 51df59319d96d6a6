#include "config/work_gate.hpp"

#include "runtime/spawn.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using work_gate::DeviceWorkGate;
using work_gate::WorkGateState;
using work_gate::WorkPermit;

WorkGateState state(std::string source, std::string label, bool busy, bool accepting) {
  return WorkGateState{std::move(source), std::move(label), busy, accepting};
}
const WorkGateState idle = WorkGateState::idle();
const WorkGateState drained = state("node-control", "draining", true, false);

// A watcher that checks, after each step, whether that step published and what.
class Watcher {
public:
  explicit Watcher(const DeviceWorkGate& gate) : rx_(gate.subscribe()) {}
  // The step published (at least once since the last look) and the state is `expected`.
  ::testing::AssertionResult published(const WorkGateState& expected) {
    if (!rx_.has_changed()) return ::testing::AssertionFailure() << "nothing was published";
    const WorkGateState seen = rx_.borrow_and_update();
    if (!(seen == expected))
      return ::testing::AssertionFailure() << "published {" << seen.source << ", " << seen.label << ", " << seen.busy
                                           << ", " << seen.accepting << "}";
    return ::testing::AssertionSuccess();
  }
  bool silent() const { return !rx_.has_changed(); }

private:
  work_gate::GateReceiver rx_;
};

runtime::Task<WorkPermit> take(DeviceWorkGate gate, std::string source, std::string label) {
  co_return co_await gate.acquire(std::move(source), std::move(label));
}

TEST(WorkGate, FreshGateIsIdle) {
  DeviceWorkGate gate;
  EXPECT_EQ(gate.current(), idle);
  EXPECT_EQ(idle, state("", "", false, true));
  EXPECT_EQ(WorkGateState::drained_idle(), drained);
}

TEST(WorkGate, TryAcquireTakesAFreeOpenGateOnly) {
  DeviceWorkGate gate;
  Watcher w(gate);
  auto first = gate.try_acquire("relay", "session-1");
  ASSERT_TRUE(first);
  EXPECT_TRUE(w.published(state("relay", "session-1", true, true)));
  EXPECT_FALSE(gate.try_acquire("relay", "session-2"));
  EXPECT_TRUE(w.silent());
  first.reset();
  EXPECT_TRUE(w.published(idle));
  EXPECT_EQ(gate.current(), idle);
}

TEST(WorkGate, AcquireOnADrainedGateSucceedsAtOnceAndKeepsItClosed) {
  runtime::Runtime rt(2);
  DeviceWorkGate gate;
  Watcher w(gate);
  gate.begin_drain();
  EXPECT_TRUE(w.published(drained));
  {
    WorkPermit p = rt.block_on(take(gate, "relay", "job-1"));
    EXPECT_TRUE(w.published(state("relay", "job-1", true, false)));
    EXPECT_FALSE(gate.try_acquire("relay", "x"));
  }
  EXPECT_TRUE(w.published(drained));
}

TEST(WorkGate, DrainAndResumeWhileAJobHoldsTheGate) {
  runtime::Runtime rt(2);
  DeviceWorkGate gate;
  Watcher w(gate);
  std::optional<WorkPermit> job(rt.block_on(take(gate, "relay", "job-7")));
  EXPECT_TRUE(w.published(state("relay", "job-7", true, true)));
  gate.begin_drain();
  EXPECT_TRUE(w.published(state("relay", "job-7", true, false)));
  gate.resume();
  EXPECT_TRUE(w.published(state("relay", "job-7", true, true)));
  gate.resume();  // publishes the same values again
  EXPECT_TRUE(w.published(state("relay", "job-7", true, true)));
  gate.begin_drain();
  EXPECT_TRUE(w.published(state("relay", "job-7", true, false)));
  job.reset();
  EXPECT_TRUE(w.published(drained));
  gate.resume();
  EXPECT_TRUE(w.published(idle));
}

TEST(WorkGate, StopSequenceEndsDrainedUntilResume) {
  runtime::Runtime rt(2);
  DeviceWorkGate gate;
  Watcher w(gate);
  gate.begin_drain();
  EXPECT_TRUE(w.published(drained));
  std::optional<WorkPermit> stop(rt.block_on(take(gate, "node-control", "stop-after-current")));
  EXPECT_TRUE(w.published(state("node-control", "stop-after-current", true, false)));
  stop.reset();
  EXPECT_TRUE(w.published(drained));
  EXPECT_FALSE(gate.try_acquire("relay", "live"));  // the permit is free, the gate closed
  EXPECT_TRUE(w.silent());
  gate.begin_drain();  // twice in a row: two publications of the same value
  EXPECT_TRUE(w.published(drained));
  gate.begin_drain();
  EXPECT_TRUE(w.published(drained));
  gate.resume();
  EXPECT_TRUE(w.published(idle));
}

TEST(WorkGate, ResumeOverAHeldStopPermitPublishesIdleTwice) {
  runtime::Runtime rt(2);
  DeviceWorkGate gate;
  Watcher w(gate);
  gate.begin_drain();
  std::optional<WorkPermit> stop(rt.block_on(take(gate, "node-control", "stop-after-current")));
  EXPECT_TRUE(w.published(state("node-control", "stop-after-current", true, false)));
  gate.resume();
  EXPECT_TRUE(w.published(idle));  // although the permit is still taken
  EXPECT_FALSE(gate.try_acquire("relay", "live"));
  EXPECT_TRUE(w.silent());
  stop.reset();
  EXPECT_TRUE(w.published(idle));
}

struct Served {
  std::mutex mu;
  std::vector<std::string> labels;
};

runtime::Task<void> wait_turn(DeviceWorkGate gate, Served& served, std::string label) {
  WorkPermit p = co_await gate.acquire("relay", label);
  std::lock_guard lock(served.mu);
  served.labels.push_back(label);
}

TEST(WorkGate, WaitersAreServedInArrivalOrder) {
  runtime::Runtime rt(4);
  DeviceWorkGate gate;
  Served served;
  auto holder = gate.try_acquire("zundra", "zundra-cycle-1");
  ASSERT_TRUE(holder);
  std::vector<runtime::JoinHandle<void>> tasks;
  for (std::string label : {"a", "b", "c"}) {
    const auto before = gate.waiting();
    tasks.push_back(runtime::spawn(rt.executor(), wait_turn(gate, served, label)));
    ASSERT_TRUE(test_support::eventually([&] { return gate.waiting() == before + 1; }));
  }
  holder.reset();
  for (auto& t : tasks) t.wait_blocking();
  EXPECT_EQ(served.labels, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(gate.current(), idle);
}

runtime::Task<void> hold_until(DeviceWorkGate gate, std::atomic<bool>& acquired, runtime::OneShotReceiver<int> done) {
  WorkPermit p = co_await gate.acquire("relay", "job-2");
  acquired = true;
  co_await done.recv();
}

TEST(WorkGate, NeverShowsIdleWhileTheNextHolderHoldsThePermit) {
  // Were the permit returned before the release is published, the next holder could publish
  // first and the release would then cover it with "idle".
  runtime::Runtime rt(4);
  DeviceWorkGate gate;
  for (int round = 0; round < 200; ++round) {
    auto holder = gate.try_acquire("relay", "job-1");
    ASSERT_TRUE(holder);
    std::atomic<bool> acquired{false};
    auto [tx, rx] = runtime::oneshot<int>();
    auto next = runtime::spawn(rt.executor(), hold_until(gate, acquired, std::move(rx)));
    ASSERT_TRUE(test_support::eventually([&] { return gate.waiting() == 1; }));
    holder.reset();
    ASSERT_TRUE(test_support::eventually([&] { return acquired.load(); }));
    ASSERT_EQ(gate.current(), state("relay", "job-2", true, true)) << "round " << round;
    tx.send(1);
    next.wait_blocking();
    ASSERT_EQ(gate.current(), idle);
  }
}

TEST(WorkGate, CancelledWaiterPublishesNothing) {
  runtime::Runtime rt(2);
  DeviceWorkGate gate;
  auto holder = gate.try_acquire("relay", "job-1");
  Watcher w(gate);
  auto waiter = runtime::spawn(rt.executor(), take(gate, "relay", "job-2"));
  ASSERT_TRUE(test_support::eventually([&] { return gate.waiting() == 1; }));
  waiter.abort();
  EXPECT_THROW(waiter.wait_blocking(), boost::system::system_error);
  EXPECT_EQ(gate.waiting(), 0u);
  EXPECT_TRUE(w.silent());
  holder.reset();
  EXPECT_TRUE(w.published(idle));
  EXPECT_TRUE(gate.try_acquire("relay", "job-3"));  // the permit came back whole
}

TEST(WorkGate, PermitMovesBetweenOwners) {
  DeviceWorkGate gate;
  Watcher w(gate);
  auto p = gate.try_acquire("relay", "job");
  ASSERT_TRUE(p);
  EXPECT_TRUE(w.published(state("relay", "job", true, true)));
  WorkPermit moved = std::move(*p);
  p.reset();  // the moved-from permit gives nothing back
  EXPECT_TRUE(w.silent());
  EXPECT_FALSE(gate.try_acquire("relay", "other"));
  { WorkPermit gone = std::move(moved); }
  EXPECT_TRUE(w.published(idle));
}

TEST(WorkGate, TryAcquireRacingBeginDrainNeverLosesTheDrain) {
  DeviceWorkGate gate;
  for (int round = 0; round < 50; ++round) {
    gate.resume();
    std::atomic<bool> drained_flag{false}, stop{false}, violated{false};
    std::vector<std::thread> racers;
    for (int t = 0; t < 4; ++t) {
      racers.emplace_back([&] {
        while (!stop.load()) {
          const bool after_drain = drained_flag.load();
          auto p = gate.try_acquire("relay", "live");
          if (p && after_drain) violated = true;
          if (p && !gate.current().busy) violated = true;
        }
      });
    }
    gate.begin_drain();
    drained_flag = true;
    EXPECT_FALSE(gate.current().accepting);
    // Let the racers try a while against the closed gate.
    for (int i = 0; i < 200; ++i) std::this_thread::yield();
    stop = true;
    for (auto& r : racers) r.join();
    ASSERT_FALSE(violated) << "round " << round;
    EXPECT_EQ(gate.current(), drained) << "round " << round;
  }
}

}  // namespace
