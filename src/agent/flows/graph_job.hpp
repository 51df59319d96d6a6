// The graph job: the run on the graph worker inside the job frame, its events and its one final
// message.
#pragma once

#include "agent/job_frame.hpp"
#include "agent/session.hpp"

namespace agent {

// The task of one graph job (in the connection's task group). `cancel` is the job's token from
// the registry; the job removes its registry entry before it queues its final message.
runtime::Task<void> run_graph_job(AgentServices app, protocol::ServerMessage::GraphRequest request,
                                  OutboundSender outbound, work_gate::DeviceWorkGate gate, runtime::CancelToken cancel,
                                  CancelRegistry registry);

}  // namespace agent
