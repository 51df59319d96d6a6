// The relay agent as the node task's agent loop (`node::NodeServices::agent`):
//
//   services->agent = agent::run_node_agent;
#pragma once

#include "agent/node_config.hpp"
#include "node/node_lifecycle.hpp"

namespace agent {

// Runs `agent::run_agent` with the node's shell, account service and clock.
runtime::Task<void> run_node_agent(node::App app, NodeConfig config, work_gate::DeviceWorkGate gate,
                                   node::StopReceiver stop);

}  // namespace agent
