#include "agent/node_agent.hpp"

#include "agent/agent.hpp"

namespace agent {

runtime::Task<void> run_node_agent(core::Services services, NodeConfig config, work_gate::DeviceWorkGate gate,
                                   runtime::StopReceiver stop) {
  AgentServices handle;
  static_cast<core::Services&>(handle) = std::move(services);
  co_await run_agent(std::move(handle), std::move(config), std::move(stop), std::move(gate));
}

}  // namespace agent
