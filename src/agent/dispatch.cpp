#include "agent/dispatch.hpp"

#include <fmt/format.h>

#include <variant>

#include "agent/flows/generation.hpp"
#include "agent/flows/graph_job.hpp"
#include "agent/flows/model_plan.hpp"
#include "agent/inventory.hpp"
#include "agent/job_frame.hpp"
#include "agent/text_flows.hpp"

namespace agent {

namespace {

using protocol::AgentMessage;
using protocol::ServerMessage;

nlohmann::json optional_text(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

nlohmann::json started_event(std::string_view job_id, std::string_view kind, std::string_view client_id,
                             nlohmann::json prompt, nlohmann::json model) {
  return {{"job_id", job_id},
          {"kind", kind},
          {"state", "started"},
          {"client_id", client_id},
          {"prompt", std::move(prompt)},
          {"model", std::move(model)}};
}

// The job kinds whose cancel stops nothing: they run to their end and report "done" or "failed".
runtime::Task<runtime::Result<void>> common_job(const ConnectionContext& ctx, std::string label, nlohmann::json started,
                                                runtime::Task<JobOutcome> work) {
  JobStart start;
  start.label = std::move(label);
  start.started = std::move(started);
  start.report_end = true;
  co_return co_await run_in_job_frame(ctx.app, ctx.gate, ctx.outbound, std::move(start), std::move(work));
}

runtime::Task<runtime::Result<void>> on_auth_result(const ConnectionContext& ctx, const ServerMessage::AuthResult& m) {
  const std::string message = m.success ? "online" : m.error.value_or("auth failed");
  nlohmann::json status{{"connected", m.success},
                        {"running", true},
                        {"agent_id", m.agent_id},
                        {"user_id", m.user_id},
                        {"message", message}};
  emit(ctx.app, "node:status", status);
  if (m.success) co_return runtime::Result<void>{};
  co_return runtime::fail(runtime::ErrorKind::auth_required,
                          "auth_required: relay rejected this node; check its fleet access in " + ctx.app.relay_host);
}

runtime::Task<runtime::Result<void>> on_job(const ConnectionContext& ctx, const ServerMessage::Job& m) {
  auto started = started_event(m.job_id, protocol::to_string(m.request.kind), m.client_id, m.request.prompt,
                               optional_text(m.request.model));
  auto work = run_generation_job(ctx, m);
  co_return co_await common_job(ctx, m.job_id, std::move(started), std::move(work));
}

runtime::Task<runtime::Result<void>> on_chat(const ConnectionContext& ctx, const ServerMessage::ChatRequest& m) {
  const auto& messages = m.request.messages;
  auto started = started_event(m.chat_id, "text", m.client_id, messages.empty() ? "" : messages.back().content,
                               optional_text(m.request.model));
  auto work = run_chat(ctx, m);
  co_return co_await common_job(ctx, m.chat_id, std::move(started), std::move(work));
}

runtime::Task<runtime::Result<void>> on_asr(const ConnectionContext& ctx, const ServerMessage::AsrRequest& m) {
  auto started = started_event(m.asr_id, "asr", m.client_id, m.request.audio_url, "vesk.run speech transcribe");
  auto work = run_asr_request(ctx, m);
  co_return co_await common_job(ctx, m.asr_id, std::move(started), std::move(work));
}

runtime::Task<runtime::Result<void>> on_embed(const ConnectionContext& ctx, const ServerMessage::EmbedRequest& m) {
  auto started = started_event(m.embed_id, "embed", m.client_id,
                               fmt::format("{} text chunk(s)", m.request.texts.size()), m.request.model);
  auto work = run_embed(ctx, m);
  co_return co_await common_job(ctx, m.embed_id, std::move(started), std::move(work));
}

runtime::Task<runtime::Result<void>> on_tool(const ConnectionContext& ctx, const ServerMessage::ToolRequest& m) {
  auto started = started_event(m.tool_id, "tool", m.client_id,
                               fmt::format("{} {}", m.request.plugin, m.request.command), m.request.plugin);
  auto work = run_tool(ctx, m);
  co_return co_await common_job(ctx, m.tool_id, std::move(started), std::move(work));
}

runtime::Task<runtime::Result<void>> on_graph_request(const ConnectionContext& ctx,
                                                      const ServerMessage::GraphRequest& m) {
  auto cancel = ctx.graph_jobs.register_job(m.job_id);
  if (!cancel) co_return runtime::fail(cancel.error());
  auto ex = co_await boost::asio::this_coro::executor;
  // The connection owns the job's task; nobody here waits for it.
  ctx.tasks.spawn(ex, run_graph_job(ctx.app, m, ctx.outbound, ctx.gate, std::move(*cancel), ctx.graph_jobs));
  co_return runtime::Result<void>{};
}

runtime::Task<runtime::Result<void>> on_model_plan(const ConnectionContext& ctx,
                                                   const ServerMessage::ModelPlanRequest& m) {
  auto cancel = ctx.model_plans.register_job(m.plan_id);
  if (!cancel) co_return runtime::fail(cancel.error());
  auto ex = co_await boost::asio::this_coro::executor;
  ctx.tasks.spawn(ex, run_model_plan_job(ctx.app, m, ctx.outbound, ctx.gate, std::move(*cancel), ctx.model_plans,
                                         ctx.tasks.source().token()));
  co_return runtime::Result<void>{};
}

runtime::Task<runtime::Result<void>> on_inventory_request(const ConnectionContext& ctx,
                                                          const ServerMessage::InventoryRequest&) {
  // The connection's end ends the collection too.
  Inventory inv = co_await inventory_of(ctx.app, ctx.models, ctx.tasks.source().token());
  AgentMessage message{AgentMessage::InventoryUpdate{std::move(inv.capabilities), std::move(inv.system),
                                                     std::move(inv.runtime), std::move(inv.capacity)}};
  co_return queue_message(ctx.outbound, message);
}

runtime::Task<runtime::Result<void>> on_asr_stream_start(const ConnectionContext& ctx,
                                                         const ServerMessage::AsrStreamStart& m) {
  co_await ctx.live->start(m.session_id, m.protocol, m.sample_rate, m.input_format, m.language);
  co_return runtime::Result<void>{};
}

runtime::Task<runtime::Result<void>> on_asr_stream_stop(const ConnectionContext& ctx,
                                                        const ServerMessage::AsrStreamStop& m) {
  asr_stream::SessionControl control{asr_stream::SessionControl::Stop{}};
  co_await ctx.live->stop(m.session_id, std::move(control));
  co_return runtime::Result<void>{};
}

runtime::Task<runtime::Result<void>> on_asr_stream_cancel(const ConnectionContext& ctx,
                                                          const ServerMessage::AsrStreamCancel& m) {
  asr_stream::SessionControl control{asr_stream::SessionControl::Cancel{}};
  co_await ctx.live->stop(m.session_id, std::move(control));
  co_return runtime::Result<void>{};
}

// The cancels of the common job frame's kinds stop nothing: the job runs to its end and reports.
runtime::Task<runtime::Result<void>> on_cancel(const ConnectionContext& ctx, const ServerMessage::Cancel& m) {
  emit_log(ctx.app, "info", fmt::format("cancel requested for {}", m.job_id));
  co_return runtime::Result<void>{};
}

runtime::Task<runtime::Result<void>> on_asr_cancel(const ConnectionContext& ctx, const ServerMessage::AsrCancel& m) {
  emit_log(ctx.app, "info", fmt::format("ASR cancel requested for {}", m.asr_id));
  co_return runtime::Result<void>{};
}

runtime::Task<runtime::Result<void>> on_embed_cancel(const ConnectionContext& ctx,
                                                     const ServerMessage::EmbedCancel& m) {
  emit_log(ctx.app, "info", fmt::format("embed cancel requested for {}", m.embed_id));
  co_return runtime::Result<void>{};
}

runtime::Task<runtime::Result<void>> on_tool_cancel(const ConnectionContext& ctx, const ServerMessage::ToolCancel& m) {
  emit_log(ctx.app, "info", fmt::format("tool cancel requested for {}", m.tool_id));
  co_return runtime::Result<void>{};
}

runtime::Task<runtime::Result<void>> on_graph_cancel(const ConnectionContext& ctx,
                                                     const ServerMessage::GraphCancel& m) {
  ctx.graph_jobs.cancel(m.job_id);
  emit_log(ctx.app, "info", fmt::format("graph cancel requested for {}", m.job_id));
  co_return runtime::Result<void>{};
}

runtime::Task<runtime::Result<void>> on_model_plan_cancel(const ConnectionContext& ctx,
                                                          const ServerMessage::ModelPlanCancel& m) {
  ctx.model_plans.cancel(m.plan_id);
  emit_log(ctx.app, "info", fmt::format("model plan cancel requested for {}", m.plan_id));
  co_return runtime::Result<void>{};
}

// A "type" the node does not know: no effect.
runtime::Task<runtime::Result<void>> on_other(const ConnectionContext&, const ServerMessage::Other&) {
  co_return runtime::Result<void>{};
}

// One handler per kind of relay message. std::visit needs one for every alternative, and the
// deleted template keeps a kind from falling through to another's handler, so a kind added
// without a handler does not compile. Each call only hands back the handler's task; the message
// and the context outlive it in `dispatch`.
struct Handlers {
  const ConnectionContext& ctx;
  using R = runtime::Task<runtime::Result<void>>;

  template <class M>
  R operator()(const M&) const = delete;

  R operator()(const ServerMessage::AuthResult& m) const { return on_auth_result(ctx, m); }
  R operator()(const ServerMessage::Job& m) const { return on_job(ctx, m); }
  R operator()(const ServerMessage::ChatRequest& m) const { return on_chat(ctx, m); }
  R operator()(const ServerMessage::AsrRequest& m) const { return on_asr(ctx, m); }
  R operator()(const ServerMessage::EmbedRequest& m) const { return on_embed(ctx, m); }
  R operator()(const ServerMessage::ToolRequest& m) const { return on_tool(ctx, m); }
  R operator()(const ServerMessage::GraphRequest& m) const { return on_graph_request(ctx, m); }
  R operator()(const ServerMessage::Cancel& m) const { return on_cancel(ctx, m); }
  R operator()(const ServerMessage::AsrCancel& m) const { return on_asr_cancel(ctx, m); }
  R operator()(const ServerMessage::AsrStreamStart& m) const { return on_asr_stream_start(ctx, m); }
  R operator()(const ServerMessage::AsrStreamStop& m) const { return on_asr_stream_stop(ctx, m); }
  R operator()(const ServerMessage::AsrStreamCancel& m) const { return on_asr_stream_cancel(ctx, m); }
  R operator()(const ServerMessage::EmbedCancel& m) const { return on_embed_cancel(ctx, m); }
  R operator()(const ServerMessage::ToolCancel& m) const { return on_tool_cancel(ctx, m); }
  R operator()(const ServerMessage::GraphCancel& m) const { return on_graph_cancel(ctx, m); }
  R operator()(const ServerMessage::ModelPlanRequest& m) const { return on_model_plan(ctx, m); }
  R operator()(const ServerMessage::ModelPlanCancel& m) const { return on_model_plan_cancel(ctx, m); }
  R operator()(const ServerMessage::InventoryRequest& m) const { return on_inventory_request(ctx, m); }
  R operator()(const ServerMessage::Other& m) const { return on_other(ctx, m); }
};

runtime::Task<runtime::Result<void>> dispatch(const ConnectionContext& ctx, const ServerMessage& message) {
  const Handlers handlers{ctx};
  auto handling = std::visit(handlers, message.kind);
  co_return co_await std::move(handling);
}

}  // namespace

runtime::Task<runtime::Result<void>> handle_server_message(const ConnectionContext& ctx, ServerMessage message) {
  co_return co_await dispatch(ctx, message);
}

}  // namespace agent
