// What every part of the relay agent shares: the application handle, the outbound queue of one
// relay connection, the frontend events, the cancel registries and the connection context handed
// to every message handler.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "asr_stream/live_sessions.hpp"
#include "deviceauth/deviceauth.hpp"
#include "hardware/hardware.hpp"
#include "core/services.hpp"
#include "protocol/agent_message.hpp"
#include "protocol/server_message.hpp"
#include "runtime/async.hpp"
#include "runtime/cancel.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/http.hpp"
#include "runtime/queue.hpp"
#include "runtime/spawn.hpp"
#include "runtime/task_group.hpp"
#include "runtime/watch.hpp"
#include "runtime/websocket.hpp"
#include "config/work_gate.hpp"
#include "zivodov/engine.hpp"

namespace agent {

using Frame = runtime::websocket::Frame;

// The sending side of one connection's outbound queue. Every producer holds a copy; the queue
// closes when the last copy is gone. A send fails once the writer has ended.
using OutboundSender = runtime::UnboundedSender<Frame>;
using OutboundReceiver = runtime::QueueReceiver<Frame>;

// The four inventory records of the "auth" and "inventory_update" messages.
struct Inventory {
  protocol::AgentCapabilities capabilities;
  protocol::AgentSystemInfo system;
  protocol::AgentRuntimeInfo runtime;
  protocol::AgentCapacity capacity;
};

// The bound of one inventory collection.
inline constexpr std::chrono::milliseconds kInventoryLimit{15000};

// What the agent is given: the node's services handle (the frontend, the time source, the account
// service that renews the session and names its domain when the relay refuses it, ...) and the
// settings only the agent reads. Cheap to copy; copies share the shell and the clock.
struct AgentServices : core::Services {
  // PEM roots a "wss" relay is verified against instead of the built-in public roots (tests).
  std::optional<std::string> relay_trust_pem;
  // The HTTP client settings of job input downloads (tests pass their CA as trust anchors).
  runtime::http::ClientOptions downloads;
  // The relay service's host name, named when the relay rejects this node.
  std::string relay_host = VESK_RELAY_HOST;
  // Where the host description and telemetry read the machine (tests pass fixture trees).
  hardware::Machine machine;
  // How long the whole inventory may take (an engine that hangs must not hold up the hello).
  std::chrono::milliseconds inventory_limit = kInventoryLimit;
  // The inventory source; empty means `collect_inventory`.
  std::function<runtime::Task<Inventory>(std::vector<std::string>)> inventory;
  // Test seam: runs right after the hello is queued, before the second look at the gate.
  std::function<void()> after_hello_queued;
};

// Emits a frontend event; a failed delivery is ignored.
void emit(const AgentServices& app, std::string_view event, const nlohmann::json& payload);
void emit_log(const AgentServices& app, std::string_view level, std::string_view message);
// "node:status" with "connected", "running" and "message"; `auth_required` adds "authRequired".
void emit_status(const AgentServices& app, bool connected, bool running, std::string_view message,
                 bool auth_required = false);

// Waits until `task` has ended, whatever way it ended.
runtime::Task<void> join_quietly(runtime::JoinHandle<void> task);

// Encodes `message` and queues it as one text frame. Fails with the encoder's error, or with
// "channel closed" when the connection's writer has ended.
runtime::Result<void> queue_message(const OutboundSender& outbound, const protocol::AgentMessage& message);

// Cancel tokens of running jobs (graph jobs, model plans) of one connection, by id.
// Copies share the same map. The lock is held for one map operation at a time, never across a wait.
class CancelRegistry {
public:
  // `what` names the kind in the duplicate error: "graph job" or "model plan".
  explicit CancelRegistry(std::string what);
  // The same, with every job's token a child of `parent` (the connection's task group): cancelling
  // the parent cancels them all, those registered afterwards included.
  CancelRegistry(std::string what, runtime::CancelSource parent);

  // Enters `id` with a new cancel source and returns its token, for the job's transfers and
  // children; fails with "{what} {id} is already running" when the id is present (nothing changes).
  runtime::Result<runtime::CancelToken> register_job(const std::string& id) const;
  // Cancels the token of `id` when present; the entry stays. Whether it was present.
  bool cancel(const std::string& id) const;
  // Cancels every token; removes nothing.
  void cancel_all() const;
  // Removes the entry of `id` (the job's own task, when it ends).
  void remove(const std::string& id) const;
  bool contains(const std::string& id) const;

private:
  struct State {
    std::mutex mu;
    std::map<std::string, runtime::CancelSource> flags;
  };
  std::string what_;
  std::optional<runtime::CancelSource> parent_;
  std::shared_ptr<State> state_;
};

// What every message handler of one connection is given (each per-message task has its own copy).
struct ConnectionContext {
  std::vector<std::string> models;
  AgentServices app;
  OutboundSender outbound;
  CancelRegistry graph_jobs{"graph job"};
  CancelRegistry model_plans{"model plan"};
  work_gate::DeviceWorkGate gate;
  std::shared_ptr<asr_stream::LiveAsrSessions> live;
  // The connection's per-message tasks and the job tasks they start.
  runtime::TaskGroup::Handle tasks;
};

}  // namespace agent
