/*
 * Turns work-gate states into the availability the relay is told: once for the hello, then one
 * update per wake of the watcher, whose memory carries the last job from a busy state into the
 * idle one after it.
 */
#include "agent/availability.hpp"

namespace agent {

std::string availability_job_id(const work_gate::WorkGateState& state) {
  // A relay job keeps its bare label; source "cli" with label "x" gives "local:cli:x".
  if (state.source == "relay") return state.label;
  return "local:" + state.source + ":" + state.label;
}

protocol::AgentAvailability hello_availability(const work_gate::WorkGateState& state) {
  if (state.busy) return {"busy", availability_job_id(state), state.source};
  return {"online", std::nullopt, "node"};
}

protocol::AgentMessage::AvailabilityUpdate watcher_update(const work_gate::WorkGateState& state,
                                                          WatcherMemory& memory) {
  if (state.busy) {
    memory.last_source = state.source;
    memory.last_job_id = availability_job_id(state);
  }
  protocol::AgentMessage::AvailabilityUpdate update;
  update.status = state.busy ? "busy" : "online";
  // An idle update still names the job that last held the gate; before the first busy state the id
  // stays unset.
  if (!memory.last_job_id.empty()) update.current_job_id = memory.last_job_id;
  update.source = state.busy ? state.source : memory.last_source;
  return update;
}

runtime::Task<void> watch_work_gate(work_gate::GateReceiver updates, OutboundSender outbound) {
  WatcherMemory memory;
  // The state at subscription time counts as seen: nothing is sent before the next publication.
  for (;;) {
    const bool published = co_await updates.changed();
    if (!published) co_return;
    const work_gate::WorkGateState state = updates.borrow_and_update();
    protocol::AgentMessage message{watcher_update(state, memory)};
    // A message that can't be queued ends the watcher without a retry or an error.
    if (!queue_message(outbound, message)) co_return;
  }
}

}  // namespace agent
