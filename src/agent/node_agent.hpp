// The relay agent as the node task's agent loop (`node::NodeServices::agent`):
//
//   services->agent = agent::run_node_agent;
#pragma once

#include "agent/node_config.hpp"
#include "config/work_gate.hpp"
#include "core/services.hpp"
#include "runtime/async.hpp"
#include "runtime/cancel.hpp"

namespace agent {

// Runs `agent::run_agent` with the node's services (shell, account service, clock, ...) and the
// agent's own settings at their defaults.
runtime::Task<void> run_node_agent(core::Services services, NodeConfig config, work_gate::DeviceWorkGate gate,
                                   runtime::StopReceiver stop);

}  // namespace agent
