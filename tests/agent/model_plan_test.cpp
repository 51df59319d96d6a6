// The model plan flow of the agent: the gate, its one "node:job" event, the events and the result
// on the outbound queue, cancels, a closing queue and a stop during a pull.
#include "agent/flows/model_plan.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "agent/agent.hpp"
#include "runtime/spawn.hpp"
#include "support/relay_fake.hpp"
#include "support/shell_recorder.hpp"
#include "support/processes.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

bool gone(int pid) { return test_support::process_gone(pid); }

runtime::Task<work_gate::WorkPermit> take_gate(work_gate::DeviceWorkGate gate) {
  co_return co_await gate.acquire("relay", "other-job");
}

struct PlanFlowTest : ::testing::Test {
  runtime::Runtime rt{4};
  fs::path dir;
  zivodov::Engine engine;
  std::shared_ptr<test_support::ShellRecorder> shell = std::make_shared<test_support::ShellRecorder>();
  work_gate::DeviceWorkGate gate;
  agent::CancelRegistry registry{"model plan"};

  PlanFlowTest() {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("vesk-plan-flow-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir);
    engine.set_program(VESK_SOURCE_DIR "/tests/fakes/vesk.run");
    env("FAKE_ENGINE_ARGS_FILE", (dir / "args").string());
    env("FAKE_ENGINE_PULL_PIDS", (dir / "pids").string());
    env("FAKE_ENGINE_STATUS", R"({"installedModels":[{"id":"m-old"}]})");
  }
  ~PlanFlowTest() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  // The fake engine's script goes to it through its own environment.
  void env(const std::string& name, const std::string& value) { engine.set_env(name, value); }
  agent::AgentServices app() {
    agent::AgentServices a;
    a.shell = shell;
    a.engine = std::make_shared<const zivodov::Engine>(engine);  // as it stands now
    return a;
  }
  std::vector<int> pull_pids() const {
    std::ifstream in(dir / "pids");
    std::vector<int> out;
    for (int p; in >> p;) out.push_back(p);
    return out;
  }
  std::size_t engine_runs_with(const std::string& needle) const {
    std::ifstream in(dir / "args");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
    return n;
  }
  runtime::JoinHandle<void> start(protocol::ServerMessage::ModelPlanRequest request, agent::OutboundSender outbound) {
    auto flag = registry.register_job(request.plan_id);
    EXPECT_TRUE(flag);
    return runtime::spawn(rt.executor(), agent::run_model_plan_job(app(), std::move(request), std::move(outbound), gate,
                                                                   std::move(*flag), registry, runtime::CancelToken()));
  }
  static std::vector<json> drain(agent::OutboundReceiver& rx) {
    std::vector<json> out;
    while (auto f = rx.try_recv()) out.push_back(json::parse(f->data));
    return out;
  }
};

TEST_F(PlanFlowTest, EventsThenTheResultAndTheOneJobEvent) {
  auto [tx, rx] = runtime::unbounded_queue<agent::Frame>();
  protocol::ServerMessage::ModelPlanRequest request{"p1", 3, {"m-new", "Bad"}, false};
  auto job = start(request, tx);
  { auto drop = std::move(tx); }
  job.wait_blocking();
  const auto frames = drain(rx);
  ASSERT_EQ(frames.size(), 4u);
  const json base{{"type", "model_plan_event"}, {"plan_id", "p1"}, {"attempt", 3}, {"model_id", "m-new"}};
  for (std::size_t i = 0; i < 3; ++i) {
    json expected = base;
    expected["phase"] = std::vector<std::string>{"preflighting", "pulling", "installed"}[i];
    EXPECT_EQ(frames[i], expected);
  }
  EXPECT_EQ(frames[3], (json{{"type", "model_plan_result"},
                             {"plan_id", "p1"},
                             {"attempt", 3},
                             {"results",
                              {{{"model_id", "m-new"}, {"state", "installed"}},
                               {{"model_id", "Bad"}, {"state", "failed"}, {"error", "Invalid model id"}}}},
                             {"installed_model_ids", {"m-old"}}}));
  const auto jobs = shell->events("node:job");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].json, (json{{"job_id", "p1"}, {"kind", "model-plan"}, {"state", "started"}, {"model_count", 2}}));
  EXPECT_FALSE(registry.contains("p1"));
  EXPECT_FALSE(gate.current().busy);
}

TEST_F(PlanFlowTest, CancelWhileWaitingForTheGate) {
  std::optional<work_gate::WorkPermit> held(rt.block_on(take_gate(gate)));
  auto [tx, rx] = runtime::unbounded_queue<agent::Frame>();
  auto job = start({"p2", 1, {"m-a", "m-b"}, false}, tx);
  ASSERT_TRUE(eventually([&] { return gate.current().label == "other-job" && shell->events("node:job").empty(); }));
  ASSERT_TRUE(registry.cancel("p2"));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(shell->events("node:job").empty());  // nothing before the permit
  held.reset();
  job.wait_blocking();
  const auto frames = drain(rx);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["type"], "model_plan_result");
  EXPECT_EQ(frames[0]["results"],
            (json{{{"model_id", "m-a"}, {"state", "cancelled"}, {"error", "Model plan cancelled"}},
                  {{"model_id", "m-b"}, {"state", "cancelled"}, {"error", "Model plan cancelled"}}}));
  EXPECT_EQ(shell->events("node:job").size(), 1u);
  EXPECT_EQ(engine_runs_with("\"pull\""), 0u);
}

TEST_F(PlanFlowTest, TheQueueClosingMidPlanLeavesTheRestOfThePlanRunning) {
  env("FAKE_ENGINE_PULLS", R"({"m-a": {"pull": {"sleep": 0.5}}})");
  auto [tx, rx] = runtime::unbounded_queue<agent::Frame>();
  auto job = start({"p3", 1, {"m-a", "m-b"}, false}, tx);
  { auto drop = std::move(tx); }
  ASSERT_TRUE(eventually([&] { return pull_pids().size() == 2; }));
  rx.close();  // the connection's writer is gone
  job.wait_blocking();
  EXPECT_EQ(engine_runs_with(R"("m-b", "--quiet")"), 1u);  // the second model was still pulled
  EXPECT_FALSE(gate.current().busy);
  EXPECT_FALSE(registry.contains("p3"));
}

TEST_F(PlanFlowTest, StopDuringAPullCancelsItAndTheResultStillLeaves) {
  env("FAKE_ENGINE_PULLS", R"({"m-slow": {"pull": {"sleep": 60}}})");
  test_support::RelayFake relay;
  const fs::path token = dir / "auth.json";
  deviceauth::TokenSet set;
  set.access_token = "tok";
  ASSERT_TRUE(deviceauth::save(token, set));
  agent::AgentServices a = app();
  auto clock = std::make_shared<runtime::ManualClock>();
  a.clock = clock;
  a.account.clock = clock;
  runtime::WatchSender<bool> stop(false);
  agent::NodeConfig config{relay.url(), token, "Box", "dev-1", {}};
  auto task = runtime::spawn(rt.executor(), agent::run_agent(a, config, stop.subscribe(), gate));
  ASSERT_TRUE(relay.wait_for_frames(0, 1));
  relay.send_text(0, R"({"type":"model_plan_request","plan_id":"p4","attempt":1,"model_ids":["m-slow","m-next"]})");
  ASSERT_TRUE(eventually([&] { return pull_pids().size() == 2; }));
  EXPECT_EQ(gate.current().label, "model-plan:p4");
  stop.send(true);
  task.wait_blocking();
  for (int pid : pull_pids()) EXPECT_TRUE(eventually([pid] { return gone(pid); })) << pid;
  // The writer sends what the plan queued before the connection goes; the relay may read it a
  // little later.
  ASSERT_TRUE(relay.wait_for_texts(0, [](const auto& texts) {
    for (const auto& t : texts)
      if (t.find("model_plan_result") != std::string::npos) return true;
    return false;
  }));
  std::optional<json> result;
  for (const auto& t : relay.texts(0)) {
    auto j = json::parse(t);
    if (j["type"] == "model_plan_result") result = j;
  }
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["results"],
            (json{{{"model_id", "m-slow"}, {"state", "cancelled"}, {"error", "model plan cancelled"}},
                  {{"model_id", "m-next"}, {"state", "cancelled"}, {"error", "Model plan cancelled"}}}));
  EXPECT_FALSE(gate.current().busy);
}

}  // namespace
