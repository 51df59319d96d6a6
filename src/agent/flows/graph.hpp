// The graph job task: the gate, the run on the graph worker, its events and its one final message.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "agent/session.hpp"
#include "runtime/queue.hpp"

namespace agent {

// Sends every worker event of the channel as "graph_event", in order, until the channel is closed
// and empty or the outbound queue has closed.
runtime::Task<void> forward_graph_events(std::string job_id, std::string owner_user_id,
                                         runtime::QueueReceiver<nlohmann::json> events, OutboundSender outbound);

// Removes the job from the registry, then queues its final message (dropped when the queue has
// closed or the message cannot be encoded).
void send_graph_completion(const CancelRegistry& registry, const OutboundSender& outbound, const std::string& job_id,
                           const protocol::AgentMessage& message);

}  // namespace agent
