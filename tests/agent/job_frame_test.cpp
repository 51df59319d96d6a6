// The job frame every relay job runs in: the gate, "started", the work, its one message and the
// order of the end (the end hook, the message, the report, the cleanup, the permit), and a job
// dropped while it still waits for the gate.
#include "agent/job_frame.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/spawn.hpp"
#include "support/eventually.hpp"
#include "support/shell_recorder.hpp"

namespace {

using nlohmann::json;
using protocol::AgentMessage;

// What happened, in order, seen from the outside of the frame.
struct Trail {
  std::mutex mu;
  std::vector<std::string> steps;
  void add(std::string step) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(step));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return steps;
  }
};

std::string busy_or_free(const work_gate::DeviceWorkGate& gate) { return gate.current().busy ? "busy" : "free"; }

runtime::Task<agent::JobOutcome> work(std::shared_ptr<Trail> trail, work_gate::DeviceWorkGate gate, bool success) {
  trail->add("work, gate " + busy_or_free(gate));
  std::shared_ptr<void> cleanup(nullptr, [trail, gate](void*) { trail->add("cleanup, gate " + busy_or_free(gate)); });
  co_return agent::JobOutcome{AgentMessage{AgentMessage::ChatError{"c1", "no"}}, success, std::move(cleanup)};
}

runtime::Task<work_gate::WorkPermit> take_gate(work_gate::DeviceWorkGate gate) {
  co_return co_await gate.acquire("relay", "other-job");
}

TEST(JobFrame, RunsTheWorkInsideTheGateAndEndsInOrder) {
  struct Case {
    const char* name;
    bool report_end;
    bool success;
    bool queue_closed;
    bool abandoned;  // cancelled while another job holds the gate
    std::vector<std::string> steps;
    std::vector<std::string> job_states;
  };
  const std::vector<std::string> ran{"work, gate busy", "end hook", "message queued, gate busy", "cleanup, gate busy"};
  const std::vector<std::string> ran_unqueued{"work, gate busy", "end hook", "cleanup, gate busy"};
  const Case cases[] = {
      {"reported success", true, true, false, false, ran, {"started", "done"}},
      {"reported failure", true, false, false, false, ran, {"started", "failed"}},
      {"closed queue, still reported", true, true, true, false, ran_unqueued, {"started", "done"}},
      {"unreported", false, true, false, false, ran, {"started"}},
      {"dropped while waiting for the gate", false, true, false, true, {"end hook"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Runtime rt(2);
    auto shell = std::make_shared<test_support::ShellRecorder>();
    agent::AgentServices app;
    app.shell = shell;
    work_gate::DeviceWorkGate gate;
    auto trail = std::make_shared<Trail>();
    auto [outbound, queue] = runtime::unbounded_queue<agent::Frame>();
    queue.on_push([trail, gate](const agent::Frame&) { trail->add("message queued, gate " + busy_or_free(gate)); });
    if (c.queue_closed) queue.close();

    std::optional<work_gate::WorkPermit> other;
    runtime::CancelSource abandon;
    agent::JobStart start;
    start.label = "c1";
    start.started = json{{"job_id", "c1"}, {"kind", "text"}, {"state", "started"}};
    start.report_end = c.report_end;
    start.on_end = [trail] { trail->add("end hook"); };
    if (c.abandoned) {
      other.emplace(rt.block_on(take_gate(gate)));
      start.abandon = abandon.token();
    }
    auto job = runtime::spawn(rt.executor(), agent::run_in_job_frame(app, gate, outbound, std::move(start),
                                                                     work(trail, gate, c.success)));
    if (c.abandoned) {
      ASSERT_TRUE(test_support::eventually([&] { return gate.waiting() == 1; }));
      abandon.cancel();
    }
    auto queued = job.wait_blocking();
    EXPECT_EQ(static_cast<bool>(queued), !c.queue_closed);
    if (!queued) {
      EXPECT_EQ(queued.error().message(), "channel closed");
    }

    EXPECT_EQ(trail->all(), c.steps);
    EXPECT_EQ(gate.current().busy, c.abandoned);  // the frame's permit is back
    std::vector<std::string> states;
    for (const auto& e : shell->events("node:job")) {
      EXPECT_EQ(e.json["job_id"], "c1");
      EXPECT_EQ(e.json["kind"], "text");
      states.push_back(e.json["state"]);
    }
    EXPECT_EQ(states, c.job_states);
  }
}

}  // namespace
