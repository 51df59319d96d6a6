// The relay agent plugged into the node task: a started node holds a session with the relay
// until it is stopped.
#include "agent/node_agent.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "node/node_lifecycle.hpp"
#include "runtime/spawn.hpp"
#include "support/relay_fake.hpp"
#include "support/shell_recorder.hpp"

namespace {

runtime::Task<void> idle_supervisor(node::App, zundra_supervisor::ZundraSupervisorState, work_gate::DeviceWorkGate,
                                    node::StopReceiver stop) {
  co_await stop.wait_for([](bool v) { return v; });
}

TEST(NodeAgent, NodeTaskRunsTheAgentUntilStopped) {
  runtime::Runtime rt(3);
  std::random_device rd;
  const auto dir = std::filesystem::temp_directory_path() / ("vesk-node-agent-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  deviceauth::TokenSet session;
  session.access_token = "node-token";
  ASSERT_TRUE(deviceauth::save(dir / "auth.json", session));

  test_support::RelayFake relay;
  auto shell = std::make_shared<test_support::ShellRecorder>();
  node::App app;
  app.shell = shell;
  app.executor = rt.executor();
  app.clock = std::make_shared<runtime::ManualClock>();
  app.account.clock = app.clock;
  // No engine: looking for one through a login shell would hold up the inventory.
  app.engine = std::make_shared<const zivodov::Engine>(zivodov::Engine().set_program((dir / "no-engine").string()));
  auto services = std::make_shared<node::NodeServices>();
  services->agent = agent::run_node_agent;
  services->supervisor = idle_supervisor;
  app.services = services;

  runtime::WatchSender<bool> stop(false);
  agent::NodeConfig config{relay.url(), dir / "auth.json", "box", "dev-9", {}};
  auto task = runtime::spawn(rt.executor(), node::run_node(app, config, app.gate, stop.subscribe(), app.supervisor));
  ASSERT_TRUE(relay.wait_for_frames(0, 1));
  EXPECT_EQ(relay.upgrade_header(0, "Authorization"), "Bearer node-token");
  EXPECT_NE(relay.texts(0)[0].find(R"("type":"auth","device_id":"dev-9")"), std::string::npos);

  stop.send(true);
  task.wait_blocking();
  EXPECT_TRUE(relay.wait_ended(0));
  std::size_t stopped = 0;
  for (const auto& e : shell->events("node:status"))
    if (e.json.value("message", "") == "stopped") ++stopped;
  EXPECT_EQ(stopped, 2u);  // the agent's own, then the node task's
  std::filesystem::remove_all(dir);
}

}  // namespace
