// A headless node for tests: a run time, a shell recorder, a private configuration folder and
// loops that record how they were started and end on the stop signal.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "node/node_commands.hpp"
#include "node/node_lifecycle.hpp"
#include "runtime/async.hpp"
#include "runtime/clock.hpp"
#include "support/shell_recorder.hpp"
#include "support/temp_folder.hpp"
#include "zivodov/discovery.hpp"
#include "zundra/zundra.hpp"

namespace node_test {

// Records every start of a loop and lets the test decide when the agent ends by itself.
struct LoopProbe {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<agent::NodeConfig> agent_configs;
  int agents_running = 0;
  int supervisors_started = 0;
  int supervisors_running = 0;
  std::thread::id supervisor_thread;  // where the last supervisor started
  bool agent_ends_at_once = false;    // an agent that ends by itself (a rejected session)

  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, pred);
  }
  void update(const std::function<void(LoopProbe&)>& fn) {
    {
      std::lock_guard lock(mutex);
      fn(*this);
    }
    changed.notify_all();
  }
};

inline runtime::Task<void> probe_agent(std::shared_ptr<LoopProbe> probe, agent::NodeConfig config,
                                       node::StopReceiver stop) {
  bool at_once = false;
  probe->update([&](LoopProbe& p) {
    p.agent_configs.push_back(config);
    ++p.agents_running;
    at_once = p.agent_ends_at_once;
  });
  if (!at_once) co_await stop.wait_for([](bool v) { return v; });
  probe->update([](LoopProbe& p) { --p.agents_running; });
}

inline runtime::Task<void> probe_supervisor(std::shared_ptr<LoopProbe> probe, node::StopReceiver stop) {
  probe->update([](LoopProbe& p) {
    ++p.supervisors_started;
    ++p.supervisors_running;
    p.supervisor_thread = std::this_thread::get_id();
  });
  co_await stop.wait_for([](bool v) { return v; });
  probe->update([](LoopProbe& p) { --p.supervisors_running; });
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct Call {
  bool handled = false;
  node::CommandReply reply;
};

class NodeFixture : public ::testing::Test {
protected:
  NodeFixture() : rt_(2) {
    app_.shell = shell_;
    app_.executor = rt_.executor();
    app_.config_dir = dir_ / "config";
    // Nothing listens there: a call that reaches the account service fails at once, on loopback.
    app_.account.base_url = "https://127.0.0.1:1";
    app_.account.clock = clock_;
    auto services = std::make_shared<node::NodeServices>();
    services->agent = [probe = probe_](node::App, agent::NodeConfig config, work_gate::DeviceWorkGate,
                                       node::StopReceiver stop) {
      return probe_agent(probe, std::move(config), std::move(stop));
    };
    services->supervisor = [probe = probe_](node::App, zundra_supervisor::ZundraSupervisorState,
                                            work_gate::DeviceWorkGate, node::StopReceiver stop) {
      return probe_supervisor(probe, std::move(stop));
    };
    app_.services = services;
  }

  ~NodeFixture() override {
    // Ends a node a test left running, so that no loop outlives the fixture.
    if (app_.node->running()) {
      call("stop_node");
      shell_->wait_for([](const auto& events) {
        for (const auto& e : events)
          if (e.name == "node:status" && e.json.value("message", "") == "stopped") return true;
        return false;
      });
    }
    rt_.stop();
  }

  std::filesystem::path config_dir() const { return *app_.config_dir; }
  std::filesystem::path auth_file() const { return config_dir() / "auth.json"; }
  std::filesystem::path prefs_file() const { return config_dir() / "node-config.json"; }

  void sign_in() { write_file(auth_file(), R"({"access_token": "token-1"})"); }

  // Dispatches one call and waits for its reply (a call that is not handled has none).
  Call call(std::string_view name, std::string_view args = "{}") {
    auto promise = std::make_shared<std::promise<node::CommandReply>>();
    auto future = promise->get_future();
    Call out;
    out.handled = node::dispatch_command(app_, name, args,
                                         [promise](node::CommandReply r) { promise->set_value(std::move(r)); });
    if (!out.handled) return out;
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
    out.reply = future.get();
    return out;
  }

  // Dispatches without waiting; the reply arrives in the returned future.
  std::future<node::CommandReply> call_async(std::string_view name, std::string_view args = "{}") {
    auto promise = std::make_shared<std::promise<node::CommandReply>>();
    auto future = promise->get_future();
    EXPECT_TRUE(node::dispatch_command(app_, name, args,
                                       [promise](node::CommandReply r) { promise->set_value(std::move(r)); }));
    return future;
  }

  // The events so far as (name, payload) pairs, for comparing a whole sequence at once.
  std::vector<std::pair<std::string, nlohmann::json>> event_list() const {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (const auto& e : shell_->events()) out.emplace_back(e.name, e.json);
    return out;
  }

  bool wait_stopped() {
    return shell_->wait_for_event("node:status", {{"connected", false}, {"message", "stopped"}, {"running", false}});
  }

  runtime::Runtime rt_;
  test_support::TempFolder tmp_{"node-test"};
  std::filesystem::path dir_ = tmp_.path();
  std::shared_ptr<test_support::ShellRecorder> shell_ = std::make_shared<test_support::ShellRecorder>();
  std::shared_ptr<LoopProbe> probe_ = std::make_shared<LoopProbe>();
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  node::App app_;
};

inline node::CommandReply ok(std::string json) { return node::CommandReply::value(std::move(json)); }
inline node::CommandReply err(std::string_view text) { return node::CommandReply::error(text); }

}  // namespace node_test
