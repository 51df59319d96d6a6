#include "agent/dispatch.hpp"

#include <fmt/format.h>

#include "agent/inventory.hpp"

namespace agent {

namespace {

using protocol::AgentMessage;
using protocol::ServerMessage;

nlohmann::json optional_text(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

nlohmann::json started_event(std::string_view job_id, std::string_view kind, std::string_view client_id,
                             nlohmann::json prompt, nlohmann::json model) {
  return {{"job_id", job_id}, {"kind", kind},         {"state", "started"},
          {"client_id", client_id}, {"prompt", std::move(prompt)}, {"model", std::move(model)}};
}

// The common frame of the job kinds: the gate, "started", the work, its one message, then "done"
// or "failed"; the permit goes back when this returns, so the result is queued before the
// availability report that announces the free node.
runtime::Task<runtime::Result<void>> job_frame(const ConnectionContext& ctx, std::string label,
                                               nlohmann::json started, runtime::Task<JobOutcome> work) {
  auto permit = co_await ctx.gate.acquire("relay", label);
  emit(ctx.app, "node:job", started);
  JobOutcome outcome = co_await std::move(work);
  if (auto queued = queue_message(ctx.outbound, outcome.message); !queued) co_return runtime::fail(queued.error());
  nlohmann::json finished{{"job_id", started["job_id"]},
                          {"kind", started["kind"]},
                          {"state", outcome.success ? "done" : "failed"}};
  emit(ctx.app, "node:job", finished);
  co_return runtime::Result<void>{};
}

runtime::Task<runtime::Result<void>> on_auth_result(const ConnectionContext& ctx, const ServerMessage::AuthResult& m) {
  const std::string message = m.success ? "online" : m.error.value_or("auth failed");
  nlohmann::json status{{"connected", m.success}, {"running", true},      {"agent_id", m.agent_id},
                        {"user_id", m.user_id},   {"message", message}};
  emit(ctx.app, "node:status", status);
  if (m.success) co_return runtime::Result<void>{};
  co_return runtime::fail(runtime::ErrorKind::auth_required,
                          "auth_required: relay rejected this node; check its fleet access in " + ctx.app.relay_host);
}

runtime::Task<runtime::Result<void>> on_job(const ConnectionContext& ctx, const ServerMessage::Job& m) {
  auto started = started_event(m.job_id, protocol::to_string(m.request.kind), m.client_id, m.request.prompt,
                               optional_text(m.request.model));
  auto work = run_job(ctx, m);
  co_return co_await job_frame(ctx, m.job_id, std::move(started), std::move(work));
}

runtime::Task<runtime::Result<void>> on_chat(const ConnectionContext& ctx, const ServerMessage::ChatRequest& m) {
  const auto& messages = m.request.messages;
  auto started = started_event(m.chat_id, "text", m.client_id, messages.empty() ? "" : messages.back().content,
                               optional_text(m.request.model));
  auto work = run_chat(ctx, m);
  co_return co_await job_frame(ctx, m.chat_id, std::move(started), std::move(work));
}

runtime::Task<runtime::Result<void>> on_asr(const ConnectionContext& ctx, const ServerMessage::AsrRequest& m) {
  auto started = started_event(m.asr_id, "asr", m.client_id, m.request.audio_url, "vesk.run speech transcribe");
  auto work = run_asr_request(ctx, m);
  co_return co_await job_frame(ctx, m.asr_id, std::move(started), std::move(work));
}

runtime::Task<runtime::Result<void>> on_embed(const ConnectionContext& ctx, const ServerMessage::EmbedRequest& m) {
  auto started = started_event(m.embed_id, "embed", m.client_id,
                               fmt::format("{} text chunk(s)", m.request.texts.size()), m.request.model);
  auto work = run_embed(ctx, m);
  co_return co_await job_frame(ctx, m.embed_id, std::move(started), std::move(work));
}

runtime::Task<runtime::Result<void>> on_tool(const ConnectionContext& ctx, const ServerMessage::ToolRequest& m) {
  auto started = started_event(m.tool_id, "tool", m.client_id,
                               fmt::format("{} {}", m.request.plugin, m.request.command), m.request.plugin);
  auto work = run_tool(ctx, m);
  co_return co_await job_frame(ctx, m.tool_id, std::move(started), std::move(work));
}

runtime::Task<runtime::Result<void>> on_graph_request(const ConnectionContext& ctx, const ServerMessage::GraphRequest& m) {
  auto flag = ctx.graph_jobs.register_job(m.job_id);
  if (!flag) co_return runtime::fail(flag.error());
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::spawn_detached(ex, run_graph_job(ctx.app, m, ctx.outbound, ctx.gate, std::move(*flag), ctx.graph_jobs));
  co_return runtime::Result<void>{};
}

runtime::Task<runtime::Result<void>> on_model_plan(const ConnectionContext& ctx, const ServerMessage::ModelPlanRequest& m) {
  auto flag = ctx.model_plans.register_job(m.plan_id);
  if (!flag) co_return runtime::fail(flag.error());
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::spawn_detached(ex, run_model_plan_job(ctx.app, m, ctx.outbound, ctx.gate, std::move(*flag), ctx.model_plans));
  co_return runtime::Result<void>{};
}

runtime::Task<runtime::Result<void>> on_inventory_request(const ConnectionContext& ctx) {
  Inventory inv = co_await inventory_of(ctx.app, ctx.models);
  AgentMessage message{AgentMessage::InventoryUpdate{std::move(inv.capabilities), std::move(inv.system),
                                                     std::move(inv.runtime), std::move(inv.capacity)}};
  co_return queue_message(ctx.outbound, message);
}

runtime::Task<runtime::Result<void>> dispatch(const ConnectionContext& ctx, const ServerMessage& message) {
  if (auto* m = message.get_if<ServerMessage::AuthResult>()) co_return co_await on_auth_result(ctx, *m);
  if (auto* m = message.get_if<ServerMessage::Job>()) co_return co_await on_job(ctx, *m);
  if (auto* m = message.get_if<ServerMessage::ChatRequest>()) co_return co_await on_chat(ctx, *m);
  if (auto* m = message.get_if<ServerMessage::AsrRequest>()) co_return co_await on_asr(ctx, *m);
  if (auto* m = message.get_if<ServerMessage::EmbedRequest>()) co_return co_await on_embed(ctx, *m);
  if (auto* m = message.get_if<ServerMessage::ToolRequest>()) co_return co_await on_tool(ctx, *m);
  if (auto* m = message.get_if<ServerMessage::GraphRequest>()) co_return co_await on_graph_request(ctx, *m);
  if (auto* m = message.get_if<ServerMessage::ModelPlanRequest>()) co_return co_await on_model_plan(ctx, *m);
  if (message.is<ServerMessage::InventoryRequest>()) co_return co_await on_inventory_request(ctx);
  if (auto* m = message.get_if<ServerMessage::AsrStreamStart>()) {
    co_await ctx.live->start(m->session_id, m->protocol, m->sample_rate, m->input_format, m->language);
  } else if (auto* m = message.get_if<ServerMessage::AsrStreamStop>()) {
    asr_stream::SessionControl control{asr_stream::SessionControl::Stop{}};
    co_await ctx.live->stop(m->session_id, std::move(control));
  } else if (auto* m = message.get_if<ServerMessage::AsrStreamCancel>()) {
    asr_stream::SessionControl control{asr_stream::SessionControl::Cancel{}};
    co_await ctx.live->stop(m->session_id, std::move(control));
  } else if (auto* m = message.get_if<ServerMessage::Cancel>()) {
    emit_log(ctx.app, "info", fmt::format("cancel requested for {}", m->job_id));
  } else if (auto* m = message.get_if<ServerMessage::AsrCancel>()) {
    emit_log(ctx.app, "info", fmt::format("ASR cancel requested for {}", m->asr_id));
  } else if (auto* m = message.get_if<ServerMessage::EmbedCancel>()) {
    emit_log(ctx.app, "info", fmt::format("embed cancel requested for {}", m->embed_id));
  } else if (auto* m = message.get_if<ServerMessage::ToolCancel>()) {
    ctx.tool_runs.cancel(m->tool_id);
    emit_log(ctx.app, "info", fmt::format("tool cancel requested for {}", m->tool_id));
  } else if (auto* m = message.get_if<ServerMessage::GraphCancel>()) {
    ctx.graph_jobs.cancel(m->job_id);
    emit_log(ctx.app, "info", fmt::format("graph cancel requested for {}", m->job_id));
  } else if (auto* m = message.get_if<ServerMessage::ModelPlanCancel>()) {
    ctx.model_plans.cancel(m->plan_id);
    emit_log(ctx.app, "info", fmt::format("model plan cancel requested for {}", m->plan_id));
  }
  // Any other kind has no effect.
  co_return runtime::Result<void>{};
}

}  // namespace

runtime::Task<runtime::Result<void>> handle_server_message(const ConnectionContext& ctx, std::string_view text) {
  auto decoded = protocol::decode_server_message(text);
  if (!decoded) co_return runtime::fail(decoded.error());
  co_return co_await dispatch(ctx, *decoded);
}

runtime::Task<runtime::Result<void>> handle_server_message(const ConnectionContext& ctx, ServerMessage message) {
  co_return co_await dispatch(ctx, message);
}

// ---- Job flows -----------------------------------------------------------------------------------
// Each answers its relay message; the flows that run the engine, plug-ins or the graph worker
// come with those parts of the node.

// run_job lives in flows/generation.cpp.
// run_chat, run_embed, run_asr_request and run_tool live in text_flows.cpp.

// run_graph_job lives in flows/graph.cpp.

// run_model_plan_job lives in flows/model_plan.cpp.

}  // namespace agent
