// The relay flow of a model plan: the per-model work inside the job frame, its progress events and
// the final result.
#pragma once

#include "agent/job_frame.hpp"
#include "agent/session.hpp"

namespace agent {

// The task of one model plan (in the connection's task group). `cancel` is the plan's token from
// the registry; the plan removes its registry entry before it queues its final message. `ended`
// is the connection's own token: the end of the connection also ends the plan's preflight and its
// closing look at the installed models, and a plan still waiting for the gate (dropped then:
// nobody is left to tell).
runtime::Task<void> run_model_plan_job(AgentServices app, protocol::ServerMessage::ModelPlanRequest request,
                                       OutboundSender outbound, work_gate::DeviceWorkGate gate,
                                       runtime::CancelToken cancel, CancelRegistry registry,
                                       runtime::CancelToken ended);

}  // namespace agent
