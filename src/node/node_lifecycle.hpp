// The node's lifecycle: whether it runs, its stop signal, the node task that runs the relay agent
// and the Zundra supervisor side by side, and the start, stop, drain and resume routines.
//
// The node keeps no handle to its task: the stop signal is the only way to end the two loops, and
// the task clears the running flag only after both have ended.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/node_config.hpp"
#include "core/services.hpp"
#include "deviceauth/deviceauth.hpp"
#include "runtime/async.hpp"
#include "runtime/cancel.hpp"
#include "runtime/error.hpp"
#include "runtime/watch.hpp"
#include "config/work_gate.hpp"
#include "zivodov/engine.hpp"
#include "zundra_supervisor/zundra_supervisor.hpp"

namespace node {

// The shell seam under the names the node's code has always used.
using core::CommandReply;
using core::emit_json;
using core::Resolver;
using core::Shell;

// The stop signal (true, or its sender gone, means stop). A new one per start.
using runtime::StopReceiver;
using runtime::StopSender;

// Whether the node runs and how to stop it. Each field has its own lock, held only for one read
// or write and never while waiting.
class NodeState {
public:
  bool running() const {
    std::lock_guard lock(running_mutex_);
    return running_;
  }
  void set_running(bool value) {
    std::lock_guard lock(running_mutex_);
    running_ = value;
  }

  // Stores the sender of the current node's stop signal; an earlier one is dropped.
  void store_stop_sender(StopSender sender) {
    std::lock_guard lock(stop_mutex_);
    stop_sender_ = std::move(sender);
  }
  // Takes the stored sender out, leaving none.
  std::optional<StopSender> take_stop_sender() {
    std::lock_guard lock(stop_mutex_);
    std::optional<StopSender> out = std::move(stop_sender_);
    stop_sender_.reset();
    return out;
  }
  bool has_stop_sender() const {
    std::lock_guard lock(stop_mutex_);
    return stop_sender_.has_value();
  }

  // Serializes the starts from their "already running" check to marking the node running, so
  // that two overlapping starts cannot both start a node. Held only by synchronous code.
  std::unique_lock<std::mutex> lock_start() { return std::unique_lock(start_mutex_); }

private:
  mutable std::mutex stop_mutex_;
  std::optional<StopSender> stop_sender_;
  mutable std::mutex running_mutex_;
  bool running_ = false;
  std::mutex start_mutex_;
};

struct App;

// The two loops the node task runs. Each is given the application, its own inputs, the gate and a
// receiver of the stop signal; each must end by itself once the signal is true (or its sender is
// gone) and must not fail. The composition root plugs in the relay agent (tests their own).
struct NodeServices {
  using AgentLoop = std::function<runtime::Task<void>(App, agent::NodeConfig, work_gate::DeviceWorkGate, StopReceiver)>;
  using SupervisorLoop = std::function<runtime::Task<void>(App, zundra_supervisor::ZundraSupervisorState,
                                                           work_gate::DeviceWorkGate, StopReceiver)>;

  AgentLoop agent;            // empty: no relay agent runs
  SupervisorLoop supervisor;  // empty: zundra_supervisor::run_supervisor
};

// The application handle: the services handle (shell, clock, account service, Zundra client
// settings, engine, configuration folder) and the managed state every command and task reaches.
// Cheap to copy; every copy shares the same objects, which live until the program ends. The
// composition root sets `shell`, `executor` and `config_dir` (config::find_config_dir()) before the
// first call, and plugs the relay agent into `services`. An App passes wherever a core::Services
// is taken.
struct App : core::Services {
  std::shared_ptr<NodeState> node = std::make_shared<NodeState>();
  work_gate::DeviceWorkGate gate;
  zundra_supervisor::ZundraSupervisorState supervisor;
  runtime::Executor executor;  // the async run time's workers: task commands and the node task
  // Where the companion supervisor's loops run (the run time's housekeeping thread); none: on
  // `executor`.
  std::optional<runtime::Executor> housekeeping;
  std::shared_ptr<const NodeServices> services = std::make_shared<NodeServices>();
};

// The text the user sees for a sign-in error: the reason after "auth_required:" or
// "auth_refresh_failed:", trimmed, when there is one; otherwise the whole text unchanged.
std::string user_auth_error(std::string_view text);
// The same for an error: only the two sign-in kinds lose their prefix.
std::string user_auth_error(const runtime::Error& error);

// Starts the node: checks the session, refuses while running, saves the preferences, refreshes the
// Zundra credential inventory, creates the stop signal, reopens the gate and spawns the node task.
// The error is the text the page shows.
runtime::Task<runtime::Result<void>> start_node(App app, std::string device_name, std::vector<std::string> models,
                                                std::optional<std::string> relay_url);

// Closes the gate, waits until the running job has released it, then signals stop. The gate stays
// closed until the next start or resume. Never fails.
runtime::Task<void> stop_node(App app);

// Close and reopen the gate; the node keeps running.
void drain_node(const App& app);
void resume_node(const App& app);

bool node_running(const App& app);

// The node task: both loops side by side until both have ended, then the running flag is cleared
// and "node:status" "stopped" emitted.
runtime::Task<void> run_node(App app, agent::NodeConfig config, work_gate::DeviceWorkGate gate, StopReceiver stop,
                             zundra_supervisor::ZundraSupervisorState supervisor);

}  // namespace node
