#include "protocol/agent_message.hpp"

namespace protocol {
namespace {

using runtime::json::Writer;
using M = AgentMessage;

// Each writes the members after "type".

// The node's description, shared by "auth" and "inventory_update".
template <class D>
void description_fields(Writer& w, const D& v) {
  w.member("capabilities", v.capabilities);
  w.member("system", v.system);
  w.member("runtime", v.runtime);
  w.member("capacity", v.capacity);
}

void fields(Writer& w, const M::Auth& v) {
  w.member("device_id", v.device_id);
  w.member("device_name", v.device_name);
  w.member("version", v.version);
  description_fields(w, v);
  w.member_if("availability", v.availability);
}

void fields(Writer& w, const M::InventoryUpdate& v) { description_fields(w, v); }

void fields(Writer& w, const M::AvailabilityUpdate& v) {
  w.member("status", v.status);
  w.member_if("current_job_id", v.current_job_id);
  w.member("source", v.source);
}

void fields(Writer& w, const M::Progress& v) {
  w.member("job_id", v.job_id);
  w.member_if("lease_id", v.lease_id);
  w.member("step", v.step);
  w.member("total_steps", v.total_steps);
  w.member_if("preview_base64", v.preview_base64);
}

void fields(Writer& w, const M::Result& v) {
  w.member("job_id", v.job_id);
  w.member_if("lease_id", v.lease_id);
  w.member_if("owner_user_id", v.owner_user_id);
  w.member("success", v.success);
  w.member_if("image_url", v.image_url);
  w.member_if("image_data", v.image_data);
  w.member_if("media_url", v.media_url);
  w.member_if("media_data", v.media_data);
  w.member_if("content_type", v.content_type);
  w.member_if("output_kind", v.output_kind);
  w.member_if("seed", v.seed);
  w.member_if("generation_time_ms", v.generation_time_ms);
  w.member_if("error", v.error);
}

void fields(Writer& w, const M::ToolProgress& v) {
  w.member("tool_id", v.tool_id);
  w.member("step", v.step);
  w.member("total_steps", v.total_steps);
  w.member_if("message", v.message);
}

void fields(Writer& w, const M::ToolResult& v) {
  w.member("tool_id", v.tool_id);
  w.member_if("owner_user_id", v.owner_user_id);
  w.member("artifacts", v.artifacts);
  w.member_if("run_manifest", v.run_manifest);
  w.member_if("summary", v.summary);
}

// The error kinds share one shape: an id, an optional owner and the error text.
template <class E>
void error_fields(Writer& w, std::string_view id_key, const std::string& id, const E& v) {
  w.member(id_key, id);
  w.member_if("owner_user_id", v.owner_user_id);
  w.member("error", v.error);
}

void fields(Writer& w, const M::ToolError& v) { error_fields(w, "tool_id", v.tool_id, v); }

void fields(Writer& w, const M::GraphEvent& v) {
  w.member("job_id", v.job_id);
  w.member_if("owner_user_id", v.owner_user_id);
  w.member("event", v.event);
}

void fields(Writer& w, const M::GraphResult& v) {
  w.member("job_id", v.job_id);
  w.member_if("owner_user_id", v.owner_user_id);
  w.member("run_manifest", v.run_manifest);
  w.member("artifacts", v.artifacts);
  w.member("metrics", v.metrics);
}

void fields(Writer& w, const M::GraphError& v) { error_fields(w, "job_id", v.job_id, v); }

void fields(Writer& w, const M::ModelPlanEvent& v) {
  w.member("plan_id", v.plan_id);
  w.member("attempt", v.attempt);
  w.member_if("model_id", v.model_id);
  w.member("phase", v.phase);
  w.member_if("message", v.message);
}

void fields(Writer& w, const M::ModelPlanResult& v) {
  w.member("plan_id", v.plan_id);
  w.member("attempt", v.attempt);
  w.member("results", v.results);
  w.member("installed_model_ids", v.installed_model_ids);
}

void fields(Writer& w, const M::ChatResponse& v) {
  w.member("chat_id", v.chat_id);
  w.member("response", v.response);
  w.member_if("tokens_generated", v.tokens_generated);
}

void fields(Writer& w, const M::ChatError& v) {
  w.member("chat_id", v.chat_id);
  w.member("error", v.error);
}

void fields(Writer& w, const M::AsrResponse& v) {
  w.member("asr_id", v.asr_id);
  w.member_if("owner_user_id", v.owner_user_id);
  w.member("text", v.text);
  w.member_if("language", v.language);
  w.member_if("duration_seconds", v.duration_seconds);
  w.member_if("token_alignments", v.token_alignments);
  w.member_if("sentence_alignments", v.sentence_alignments);
}

void fields(Writer& w, const M::AsrError& v) { error_fields(w, "asr_id", v.asr_id, v); }

void fields(Writer& w, const M::AsrStreamEvent& v) {
  w.member("session_id", v.session_id);
  w.member("event", v.event);
}

void fields(Writer& w, const M::EmbedResponse& v) {
  w.member("embed_id", v.embed_id);
  w.member_if("owner_user_id", v.owner_user_id);
  w.member_if("model", v.model);
  w.member_if("dimensions", v.dimensions);
  w.member("data", v.data);
}

void fields(Writer& w, const M::EmbedError& v) { error_fields(w, "embed_id", v.embed_id, v); }

void fields(Writer& w, const M::Ping& v) {
  w.member("timestamp_ms", v.timestamp_ms);
  w.member_if("telemetry", v.telemetry);
}

// Room to reserve for a message's text, so that large bodies (a direct image, a long answer, many
// vectors) are not copied again and again while the buffer grows. Small kinds take the default.
std::size_t size_hint(const M::Result& v) {
  std::size_t n = 256;
  for (const auto* s : {&v.image_data, &v.media_data, &v.error}) n += s->has_value() ? (*s)->size() : 0;
  return n;
}
std::size_t size_hint(const M::ChatResponse& v) { return 128 + v.response.size() + v.response.size() / 8; }
std::size_t size_hint(const M::AsrResponse& v) {
  std::size_t n = 256 + v.text.size() + v.text.size() / 8;
  if (v.token_alignments) n += v.token_alignments->size() * 112;
  if (v.sentence_alignments) {
    for (const auto& s : *v.sentence_alignments) n += 128 + s.text.size() + s.tokens.size() * 112;
  }
  return n;
}
std::size_t size_hint(const M::EmbedResponse& v) {
  std::size_t n = 256;
  for (const auto& row : v.data) n += 32 + row.embedding.size() * 24;  // up to 24 characters a number
  return n;
}
template <class K>
std::size_t size_hint(const K&) {
  return 128;
}

}  // namespace

std::string_view kind_name(const AgentMessage& message) noexcept {
  return std::visit([](const auto& v) { return std::remove_cvref_t<decltype(v)>::type; }, message.kind);
}

void append_agent_message(std::string& out, const AgentMessage& message) {
  Writer w(out);
  w.begin_object();
  std::visit(
      [&w](const auto& v) {
        w.member("type", std::remove_cvref_t<decltype(v)>::type);
        fields(w, v);
      },
      message.kind);
  w.end_object();
}

runtime::Result<std::string> encode_agent_message(const AgentMessage& message) {
  std::string out;
  out.reserve(std::visit([](const auto& v) { return size_hint(v); }, message.kind));
  append_agent_message(out, message);
  return out;
}

}  // namespace protocol
