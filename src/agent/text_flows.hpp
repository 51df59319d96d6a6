// The chat, embedding, transcription and tool flows: the work of each inside the job frame, one
// engine or plug-in run turned into exactly one message for the relay.
#pragma once

#include "agent/job_frame.hpp"
#include "agent/session.hpp"
#include "protocol/engine_output.hpp"
#include "protocol/payloads.hpp"
#include "runtime/async.hpp"
#include "runtime/error.hpp"
#include "runtime/http.hpp"
#include "zivodov/engine.hpp"

#include <string>

namespace agent {

runtime::Task<JobOutcome> run_chat(const ConnectionContext& ctx, const protocol::ServerMessage::ChatRequest& chat);
runtime::Task<JobOutcome> run_asr_request(const ConnectionContext& ctx, const protocol::ServerMessage::AsrRequest& asr);
runtime::Task<JobOutcome> run_embed(const ConnectionContext& ctx, const protocol::ServerMessage::EmbedRequest& embed);
runtime::Task<JobOutcome> run_tool(const ConnectionContext& ctx, const protocol::ServerMessage::ToolRequest& tool);

// The transcription step of the "asr_request" flow; the work folder is the engine bridge's own
// business.
runtime::Task<runtime::Result<protocol::AsrOutput>> run_asr(const zivodov::Engine& engine, std::string asr_id,
                                                            protocol::AsrRequest request,
                                                            runtime::http::ClientOptions downloads = {});

}  // namespace agent
