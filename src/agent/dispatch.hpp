// The dispatch of one relay text frame, and the job flows it hands the work to.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/session.hpp"

namespace agent {

// Decodes one relay text frame and does what its kind asks. Fails with the decoder's error, the
// "auth_required: ..." text of a refused "auth_result", a duplicate job id, or a result that could
// not be encoded or queued ("channel closed"); the caller logs that, nothing goes to the relay.
runtime::Task<runtime::Result<void>> handle_server_message(const ConnectionContext& ctx, std::string_view text);
// The same for a message decoded already (the read loop decodes each frame once).
runtime::Task<runtime::Result<void>> handle_server_message(const ConnectionContext& ctx,
                                                           protocol::ServerMessage message);

// The one message a job's work ends with, and whether it is the success message.
struct JobOutcome {
  protocol::AgentMessage message;
  bool success = false;
  // Let go once the message is queued (a generation job's work folder is removed then).
  std::shared_ptr<void> cleanup;
};

// The work of each job kind inside the common job frame (gate held, "started" emitted).
runtime::Task<JobOutcome> run_job(const ConnectionContext& ctx, const protocol::ServerMessage::Job& job);
runtime::Task<JobOutcome> run_chat(const ConnectionContext& ctx, const protocol::ServerMessage::ChatRequest& chat);
runtime::Task<JobOutcome> run_asr_request(const ConnectionContext& ctx, const protocol::ServerMessage::AsrRequest& asr);
runtime::Task<JobOutcome> run_embed(const ConnectionContext& ctx, const protocol::ServerMessage::EmbedRequest& embed);
runtime::Task<JobOutcome> run_tool(const ConnectionContext& ctx, const protocol::ServerMessage::ToolRequest& tool);

// The tasks of graph jobs and model plans (in the connection's task group); each removes its
// registry entry before it queues its final message. `cancel` is the job's token from the registry.
runtime::Task<void> run_graph_job(AgentServices app, protocol::ServerMessage::GraphRequest request,
                                  OutboundSender outbound, work_gate::DeviceWorkGate gate, runtime::CancelToken cancel,
                                  CancelRegistry registry);
// `ended` is the connection's own token: the end of the connection also ends a model plan's
// preflight and its closing look at the installed models, and a plan still waiting for the gate.
runtime::Task<void> run_model_plan_job(AgentServices app, protocol::ServerMessage::ModelPlanRequest request,
                                       OutboundSender outbound, work_gate::DeviceWorkGate gate,
                                       runtime::CancelToken cancel, CancelRegistry registry,
                                       runtime::CancelToken ended);

}  // namespace agent
