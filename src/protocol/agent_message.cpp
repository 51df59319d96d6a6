/*
 * Turns an AgentMessage into one compact JSON object. Each kind has a `record` overload, chosen by
 * a std::type_identity tag, that lists its keys in output order; append_agent_message visits the
 * variant, writes "type" and lets the matching record write the rest. encode_agent_message does
 * the same into a fresh string, reserved beforehand from a size_hint estimate. The records are
 * function-local statics, built on the first message of their kind and shared by later ones. A new
 * kind needs its struct, a place in the variant and a `record` overload here; a size_hint of its
 * own is optional.
 */
#include "protocol/agent_message.hpp"

namespace protocol {
namespace {

using runtime::json::Record;
using runtime::json::Writer;
using runtime::json::written;
using M = AgentMessage;

// The fields of each kind, written after "type".

const Record<M::Auth>& record(std::type_identity<M::Auth>) {
  using K = M::Auth;
  // clang-format off
  static const Record<K> r("struct variant AgentMessage::Auth", {
      written<&K::device_id>("device_id"),
      written<&K::device_name>("device_name"),
      written<&K::version>("version"),
      written<&K::capabilities>("capabilities"),
      written<&K::system>("system"),
      written<&K::runtime>("runtime"),
      written<&K::capacity>("capacity"),
      written<&K::availability>("availability"),
  });
  // clang-format on
  return r;
}

// Sends the same four blocks under the same keys as Auth, without the device identity and
// availability. A key changed in one list has to be changed in the other for the two to stay
// alike.
const Record<M::InventoryUpdate>& record(std::type_identity<M::InventoryUpdate>) {
  using K = M::InventoryUpdate;
  // clang-format off
  static const Record<K> r("struct variant AgentMessage::InventoryUpdate", {
      written<&K::capabilities>("capabilities"),
      written<&K::system>("system"),
      written<&K::runtime>("runtime"),
      written<&K::capacity>("capacity"),
  });
  // clang-format on
  return r;
}

// Only current_job_id is optional: when unset, its key is missing from the text rather than null.
const Record<M::AvailabilityUpdate>& record(std::type_identity<M::AvailabilityUpdate>) {
  using K = M::AvailabilityUpdate;
  // clang-format off
  static const Record<K> r("struct variant AgentMessage::AvailabilityUpdate", {
      written<&K::status>("status"),
      written<&K::current_job_id>("current_job_id"),
      written<&K::source>("source"),
  });
  // clang-format on
  return r;
}

// step and total_steps are plain integers, so a message with both at 0 still carries both keys;
// lease_id and preview_base64 appear only when set.
const Record<M::Progress>& record(std::type_identity<M::Progress>) {
  using K = M::Progress;
  // clang-format off
  static const Record<K> r("struct variant AgentMessage::Progress", {
      written<&K::job_id>("job_id"),
      written<&K::lease_id>("lease_id"),
      written<&K::step>("step"),
      written<&K::total_steps>("total_steps"),
      written<&K::preview_base64>("preview_base64"),
  });
  // clang-format on
  return r;
}

// Success and failure share this one kind, told apart by the success flag, which is written either
// way. The list writes whichever optionals are set and ties none of them to the flag, so their
// combination is up to the code that fills the struct.
const Record<M::Result>& record(std::type_identity<M::Result>) {
  using K = M::Result;
  // clang-format off
  static const Record<K> r("struct variant AgentMessage::Result", {
      written<&K::job_id>("job_id"),
      written<&K::lease_id>("lease_id"),
      written<&K::owner_user_id>("owner_user_id"),
      written<&K::success>("success"),
      written<&K::image_url>("image_url"),
      written<&K::image_data>("image_data"),
      written<&K::media_url>("media_url"),
      written<&K::media_data>("media_data"),
      written<&K::content_type>("content_type"),
      written<&K::output_kind>("output_kind"),
      written<&K::seed>("seed"),
      written<&K::generation_time_ms>("generation_time_ms"),
      written<&K::error>("error"),
  });
  // clang-format on
  return r;
}

const Record<M::ToolProgress>& record(std::type_identity<M::ToolProgress>) {
  using K = M::ToolProgress;
  // clang-format off
  static const Record<K> r("struct variant AgentMessage::ToolProgress", {
      written<&K::tool_id>("tool_id"),
      written<&K::step>("step"),
      written<&K::total_steps>("total_steps"),
      written<&K::message>("message"),
  });
  // clang-format on
  return r;
}

// Failure has a kind of its own, ToolError, so there is no success flag here. artifacts is a plain
// vector and keeps its key when empty, whereas run_manifest and summary vanish when absent.
const Record<M::ToolResult>& record(std::type_identity<M::ToolResult>) {
  using K = M::ToolResult;
  // clang-format off
  static const Record<K> r("struct variant AgentMessage::ToolResult", {
      written<&K::tool_id>("tool_id"),
      written<&K::owner_user_id>("owner_user_id"),
      written<&K::artifacts>("artifacts"),
      written<&K::run_manifest>("run_manifest"),
      written<&K::summary>("summary"),
  });
  // clang-format on
  return r;
}

const Record<M::ToolError>& record(std::type_identity<M::ToolError>) {
  using K = M::ToolError;
  // clang-format off
  static const Record<K> r("struct variant AgentMessage::ToolError", {
      written<&K::tool_id>("tool_id"),
      written<&K::owner_user_id>("owner_user_id"),
      written<&K::error>("error"),
  });
  // clang-format on
  return r;
}

const Record<M::GraphEvent>& record(std::type_identity<M::GraphEvent>) {
  using K = M::GraphEvent;
  // clang-format off
  static const Record<K> r("struct variant AgentMessage::GraphEvent", {
      written<&K::job_id>("job_id"),
      written<&K::owner_user_id>("owner_user_id"),
      written<&K::event>("event"),
  });
  // clang-format on
  return r;
}

// Unlike in ToolResult, run_manifest is a plain JSON value here and comes before artifacts: it has
// no absent state, so its key is written in every graph_result.
const Record<M::GraphResult>& record(std::type_identity<M::GraphResult>) {
  using K = M::GraphResult;
  // clang-format off
  static const Record<K> r("struct variant AgentMessage::GraphResult", {
      written<&K::job_id>("job_id"),
      written<&K::owner_user_id>("owner_user_id"),
      written<&K::run_manifest>("run_manifest"),
      written<&K::artifacts>("artifacts"),
      written<&K::metrics>("metrics"),
  });
  // clang-format on
  return r;
}

const Record<M::GraphError>& record(std::type_identity<M::GraphError>) {
  using K = M::GraphError;
  // clang-format off
  static const Record<K> r("struct variant AgentMessage::GraphError", {
      written<&K::job_id>("job_id"),
      written<&K::owner_user_id>("owner_user_id"),
      written<&K::error>("error"),
  });
  // clang-format on
  return r;
}

const Record<M::ModelPlanEvent>& record(std::type_identity<M::ModelPlanEvent>) {
  using K = M::ModelPlanEvent;
  // clang-format off
  static const Record<K> r("struct variant AgentMessage::ModelPlanEvent", {
      written<&K::plan_id>("plan_id"),
      written<&K::attempt>("attempt"),
      written<&K::model_id>("model_id"),
      written<&K::phase>("phase"),
      written<&K::message>("message"),
  });
  // clang-format on
  return r;
}

const Record<M::ModelPlanResult>& record(std::type_identity<M::ModelPlanResult>) {
  using K = M::ModelPlanResult;
  // clang-format off
  static const Record<K> r("struct variant AgentMessage::ModelPlanResult", {
      written<&K::plan_id>("plan_id"),
      written<&K::attempt>("attempt"),
      written<&K::results>("results"),
      written<&K::installed_model_ids>("installed_model_ids"),
  });
  // clang-format on
  return r;
}

const Record<M::ChatResponse>& record(std::type_identity<M::ChatResponse>) {
  using K = M::ChatResponse;
  // clang-format off
  static const Record<K> r("struct variant AgentMessage::ChatResponse", {
      written<&K::chat_id>("chat_id"),
      written<&K::response>("response"),
      written<&K::tokens_generated>("tokens_generated"),
  });
  // clang-format on
  return r;
}

// Has no owner_user_id, like ChatResponse and unlike the tool, graph, ASR and embed errors.
const Record<M::ChatError>& record(std::type_identity<M::ChatError>) {
  using K = M::ChatError;
  // clang-format off
  static const Record<K> r("struct variant AgentMessage::ChatError", {
      written<&K::chat_id>("chat_id"),
      written<&K::error>("error"),
  });
  // clang-format on
  return r;
}

// After the two ids come the five fields of AsrOutput in the same order. The alignment rows are
// written through their json_record lists, so renaming a key there changes this message as well.
const Record<M::AsrResponse>& record(std::type_identity<M::AsrResponse>) {
  using K = M::AsrResponse;
  // clang-format off
  static const Record<K> r("struct variant AgentMessage::AsrResponse", {
      written<&K::asr_id>("asr_id"),
      written<&K::owner_user_id>("owner_user_id"),
      written<&K::text>("text"),
      written<&K::language>("language"),
      written<&K::duration_seconds>("duration_seconds"),
      written<&K::token_alignments>("token_alignments"),
      written<&K::sentence_alignments>("sentence_alignments"),
  });
  // clang-format on
  return r;
}

const Record<M::AsrError>& record(std::type_identity<M::AsrError>) {
  using K = M::AsrError;
  // clang-format off
  static const Record<K> r("struct variant AgentMessage::AsrError", {
      written<&K::asr_id>("asr_id"),
      written<&K::owner_user_id>("owner_user_id"),
      written<&K::error>("error"),
  });
  // clang-format on
  return r;
}

const Record<M::AsrStreamEvent>& record(std::type_identity<M::AsrStreamEvent>) {
  using K = M::AsrStreamEvent;
  // clang-format off
  static const Record<K> r("struct variant AgentMessage::AsrStreamEvent", {
      written<&K::session_id>("session_id"),
      written<&K::event>("event"),
  });
  // clang-format on
  return r;
}

// The two ids are followed by the fields of EmbedOutput; the rows in data take their keys from the
// json_record of EmbedDataRow.
const Record<M::EmbedResponse>& record(std::type_identity<M::EmbedResponse>) {
  using K = M::EmbedResponse;
  // clang-format off
  static const Record<K> r("struct variant AgentMessage::EmbedResponse", {
      written<&K::embed_id>("embed_id"),
      written<&K::owner_user_id>("owner_user_id"),
      written<&K::model>("model"),
      written<&K::dimensions>("dimensions"),
      written<&K::data>("data"),
  });
  // clang-format on
  return r;
}

const Record<M::EmbedError>& record(std::type_identity<M::EmbedError>) {
  using K = M::EmbedError;
  // clang-format off
  static const Record<K> r("struct variant AgentMessage::EmbedError", {
      written<&K::embed_id>("embed_id"),
      written<&K::owner_user_id>("owner_user_id"),
      written<&K::error>("error"),
  });
  // clang-format on
  return r;
}

// Without telemetry the whole text is as short as {"type":"ping","timestamp_ms":5}.
const Record<M::Ping>& record(std::type_identity<M::Ping>) {
  using K = M::Ping;
  // clang-format off
  static const Record<K> r("struct variant AgentMessage::Ping", {
      written<&K::timestamp_ms>("timestamp_ms"),
      written<&K::telemetry>("telemetry"),
  });
  // clang-format on
  return r;
}

// Room to reserve for a message's text, so that large bodies (a direct image, a long answer, many
// vectors) are not copied again and again while the buffer grows. Small kinds take the default.
std::size_t size_hint(const M::Result& v) {
  // The 256 is for keys, ids and short fields; only the three strings counted below can raise it.
  // With 1000 characters of image_data and the other two absent, the hint is 1256. It is only a
  // reservation: a low estimate costs a reallocation and never cuts the text.
  std::size_t n = 256;
  for (const auto* s : {&v.image_data, &v.media_data, &v.error}) n += s->has_value() ? (*s)->size() : 0;
  return n;
}
// The extra eighth leaves room for characters that grow when escaped, such as quotes and line
// breaks: 800 characters give 128 + 800 + 100 = 1028.
std::size_t size_hint(const M::ChatResponse& v) { return 128 + v.response.size() + v.response.size() / 8; }
std::size_t size_hint(const M::AsrResponse& v) {
  std::size_t n = 256 + v.text.size() + v.text.size() / 8;
  // A flat 112 characters a token stands for its keys, numbers and text, which saves a walk over
  // the tokens: 50 tokens add 5600.
  if (v.token_alignments) n += v.token_alignments->size() * 112;
  if (v.sentence_alignments) {
    // Sentences repeat their tokens in full, so these are counted again: 40 characters of text
    // with 10 tokens add 128 + 40 + 1120 = 1288.
    for (const auto& s : *v.sentence_alignments) n += 128 + s.text.size() + s.tokens.size() * 112;
  }
  return n;
}
std::size_t size_hint(const M::EmbedResponse& v) {
  std::size_t n = 256;
  // One row of 768 numbers adds 32 + 18432, for a hint of 18720 in all.
  for (const auto& row : v.data) n += 32 + row.embedding.size() * 24;  // up to 24 characters a number
  return n;
}
// Overload resolution prefers the non-template overloads above, so this serves just the kinds that
// have none. A kind that gains a large field should get its own overload, or its buffer will grow
// step by step.
template <class K>
std::size_t size_hint(const K&) {
  return 128;
}

}  // namespace

// Reads the static `type` of the active alternative, so the returned view refers to a string
// literal and stays valid after the message is gone. The variant must hold a value: std::visit
// throws on a valueless one, and in a noexcept function that ends the program.
std::string_view kind_name(const AgentMessage& message) noexcept {
  return std::visit([](const auto& v) { return std::remove_cvref_t<decltype(v)>::type; }, message.kind);
}

// Existing content of `out` is kept, so a caller that reuses one buffer for separate messages
// clears it in between. A ChatError with id "c1" and error "busy" appends
// {"type":"chat_error","chat_id":"c1","error":"busy"}.
void append_agent_message(std::string& out, const AgentMessage& message) {
  Writer w(out);
  w.begin_object();
  std::visit(
      [&w](const auto& v) {
        using K = std::remove_cvref_t<decltype(v)>;
        w.member("type", K::type);
        // write_members adds only the members, without braces, which lets "type" sit in the same
        // object ahead of them. The tag picks the record at compile time, so a kind without one
        // does not build.
        record(std::type_identity<K>{}).write_members(w, v);
      },
      message.kind);
  w.end_object();
}

runtime::Result<std::string> encode_agent_message(const AgentMessage& message) {
  std::string out;
  // The hint must be taken before anything is written, as its whole use is to spare the copies
  // made while the string grows.
  out.reserve(std::visit([](const auto& v) { return size_hint(v); }, message.kind));
  append_agent_message(out, message);
  return out;
}

}  // namespace protocol
