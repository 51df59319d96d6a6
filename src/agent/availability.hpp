// The node's availability as the relay sees it, made from the device work gate's state: the
// snapshot in the hello, the update that may follow it, and the watcher that reports every
// publication of the gate.
#pragma once

#include <string>

#include "agent/session.hpp"
#include "protocol/records.hpp"
#include "config/work_gate.hpp"

namespace agent {

// The id of the job that holds the gate: the label itself for a relay job, otherwise
// "local:{source}:{label}".
std::string availability_job_id(const work_gate::WorkGateState& state);

// The availability of the hello: busy with the holder's id and source, or "online" from "node".
protocol::AgentAvailability hello_availability(const work_gate::WorkGateState& state);

// What the watcher remembers of the latest busy state of its connection.
struct WatcherMemory {
  std::string last_source;
  std::string last_job_id;
};

// The watcher's update for one observed state; updates the memory when the state is busy.
protocol::AgentMessage::AvailabilityUpdate watcher_update(const work_gate::WorkGateState& state, WatcherMemory& memory);

// The work-gate watcher of one connection: one "availability_update" per wake-up of `updates`
// (a subscription made by the caller). Ends when the queue is closed, an update cannot be encoded
// or the gate is gone.
runtime::Task<void> watch_work_gate(work_gate::GateReceiver updates, OutboundSender outbound);

}  // namespace agent
