#include "agent/text_flows.hpp"

#include "plugins/tool_run.hpp"
#include "zivodov/text_jobs.hpp"

namespace agent {

using protocol::AgentMessage;
using protocol::ServerMessage;

runtime::Task<runtime::Result<protocol::AsrOutput>> run_asr(const zivodov::Engine& engine, std::string asr_id,
                                                            protocol::AsrRequest request,
                                                            runtime::http::ClientOptions downloads) {
  const runtime::http::Client client(std::move(downloads));
  co_return co_await zivodov::transcribe_speech(engine, std::move(asr_id), std::move(request), client);
}

runtime::Task<JobOutcome> run_chat(const ConnectionContext& ctx, const ServerMessage::ChatRequest& chat) {
  auto answer = co_await zivodov::chat_text(zivodov::Engine::of(ctx.app.engine), chat.request);
  if (!answer)
    co_return JobOutcome{AgentMessage{AgentMessage::ChatError{chat.chat_id, answer.error().message()}}, false};
  co_return JobOutcome{AgentMessage{AgentMessage::ChatResponse{chat.chat_id, std::move(*answer), std::nullopt}}, true};
}

runtime::Task<JobOutcome> run_embed(const ConnectionContext& ctx, const ServerMessage::EmbedRequest& embed) {
  auto out = co_await zivodov::embed_texts(zivodov::Engine::of(ctx.app.engine), embed.request);
  if (!out)
    co_return JobOutcome{AgentMessage{
                             AgentMessage::EmbedError{embed.embed_id, embed.owner_user_id, out.error().message()}},
                         false};
  AgentMessage::EmbedResponse response{embed.embed_id, embed.owner_user_id, std::move(out->model), out->dimensions,
                                       std::move(out->data)};
  co_return JobOutcome{AgentMessage{std::move(response)}, true};
}

runtime::Task<JobOutcome> run_asr_request(const ConnectionContext& ctx, const ServerMessage::AsrRequest& asr) {
  auto out = co_await run_asr(zivodov::Engine::of(ctx.app.engine), asr.asr_id, asr.request, ctx.app.downloads);
  if (!out)
    co_return JobOutcome{AgentMessage{AgentMessage::AsrError{asr.asr_id, asr.owner_user_id, out.error().message()}},
                         false};
  AgentMessage::AsrResponse response{asr.asr_id,
                                     asr.owner_user_id,
                                     std::move(out->text),
                                     std::move(out->language),
                                     out->duration_seconds,
                                     std::move(out->token_alignments),
                                     std::move(out->sentence_alignments)};
  co_return JobOutcome{AgentMessage{std::move(response)}, true};
}

runtime::Task<JobOutcome> run_tool(const ConnectionContext& ctx, const ServerMessage::ToolRequest& tool) {
  AgentMessage progress{AgentMessage::ToolProgress{tool.tool_id, 0, 1, std::string("running plugin")}};
  // Encoding cannot fail (the writer replaces invalid text); a closed queue does not stop the run.
  (void)queue_message(ctx.outbound, progress);
  plugins::ToolRunSettings settings;
  settings.http = ctx.app.downloads;
  // Nothing cancels a running tool run ("tool_cancel" is only logged); the plug-in's own time
  // limit still ends one that hangs.
  auto out = co_await plugins::run_tool(tool.tool_id, tool.upload_url_base, tool.request, std::move(settings));
  if (!out)
    co_return JobOutcome{AgentMessage{AgentMessage::ToolError{tool.tool_id, tool.owner_user_id, out.error().message()}},
                         false};
  AgentMessage::ToolResult result{tool.tool_id, tool.owner_user_id, std::move(out->artifacts),
                                  std::move(out->run_manifest), std::move(out->summary)};
  co_return JobOutcome{AgentMessage{std::move(result)}, true};
}

}  // namespace agent
