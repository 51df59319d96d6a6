// The relay flow of a model plan: the gate, the plan's "node:job" event, the per-model work, its
// progress events and the final result.
#pragma once

#include <cstdint>
#include <string>

#include "agent/session.hpp"
#include "model_plan/model_plan.hpp"

namespace agent {

// Turns each progress item into a "model_plan_event" on the outbound queue; ends when the channel
// is closed and empty, or at the first item that cannot be encoded or queued (its receiver is then
// dropped, so later items of the plan are discarded).
runtime::Task<void> forward_model_plan_progress(std::string plan_id, std::uint32_t attempt,
                                                model_plan::ProgressReceiver progress, OutboundSender outbound);

}  // namespace agent
