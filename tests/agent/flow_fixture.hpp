// What the relay-flow tests share: an agent with a saved session, run against the fake relay with
// the engine as a value, a manual clock, a recording shell and a loopback HTTPS server trusted
// through the test CA. The agent is stopped before anything it may still use goes away.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "agent/agent.hpp"
#include "runtime/spawn.hpp"
#include "support/https_fake.hpp"
#include "support/relay_fake.hpp"
#include "support/shell_recorder.hpp"
#include "support/temp_folder.hpp"
#include "zivodov/engine.hpp"

namespace test_support {

struct AgentFlowFixture : ::testing::Test {
  runtime::Runtime rt{4};
  std::shared_ptr<ShellRecorder> shell = std::make_shared<ShellRecorder>();
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  TempFolder folder{"vesk-agent-flow"};
  const std::filesystem::path dir = folder.path();
  // Set before the agent starts; its work folder is dir/tmp.
  std::shared_ptr<zivodov::Engine> engine = std::make_shared<zivodov::Engine>();
  work_gate::DeviceWorkGate gate;
  std::optional<runtime::WatchSender<bool>> stop{std::in_place, false};
  runtime::JoinHandle<void> agent_task;
  TestPki pki;
  HttpsFake https{pki.loopback};
  RelayFake relay;

  AgentFlowFixture() {
    std::filesystem::create_directories(dir / "tmp");
    deviceauth::TokenSet set;
    set.access_token = "tok";
    EXPECT_TRUE(deviceauth::save(dir / "auth.json", set));
    engine->set_work_root(dir / "tmp");
  }
  ~AgentFlowFixture() override { stop_agent(); }

  // Starts the agent and waits for its hello and first availability report.
  void start() {
    agent::AgentServices a;
    a.shell = shell;
    a.clock = clock;
    a.account.clock = clock;
    a.downloads.trust_anchors_pem = pki.ca.cert_pem();
    a.engine = engine;
    agent::NodeConfig config{relay.url(), dir / "auth.json", "Box", "dev-1", {}};
    agent_task = runtime::spawn(rt.executor(), agent::run_agent(a, config, stop->subscribe(), gate));
    ASSERT_TRUE(relay.wait_for_frames(0, 2));
  }

  // Stops the agent and waits for it; a fixture that undoes more calls it first.
  void stop_agent() {
    if (!agent_task) return;
    stop->send(true);
    agent_task.wait_blocking();
    agent_task = {};
  }
};

}  // namespace test_support
