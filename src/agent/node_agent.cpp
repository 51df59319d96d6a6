#include "agent/node_agent.hpp"

#include "agent/agent.hpp"

namespace agent {

runtime::Task<void> run_node_agent(node::App app, NodeConfig config, work_gate::DeviceWorkGate gate,
                                   node::StopReceiver stop) {
  AppHandle handle;
  handle.shell = app.shell;
  handle.account = app.account;
  handle.clock = app.account.clock;
  handle.engine = app.engine;
  co_await run_agent(std::move(handle), std::move(config), std::move(stop), std::move(gate));
}

}  // namespace agent
