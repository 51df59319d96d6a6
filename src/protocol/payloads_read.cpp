/*
 * Reads parsed JSON values into the relay job payload structs. Every struct has one static field
 * list that ties a key to a member and to a rule (required, optional or defaulted), and its reader
 * hands the value to that list, which fills the caller's struct. JobKind is an enumeration and is
 * read by hand, while ChatRequest is read from loose members instead of a value of its own.
 */
#include "protocol/payloads.hpp"

namespace protocol {

namespace json = runtime::json;
using runtime::Result;

namespace {

// Indexed by the value of JobKind, so the order must match the enumerators: "music" sits at 1 and
// JobKind::music is 1. The unknown-variant errors also get this array as the accepted names.
constexpr std::string_view job_kind_names[] = {"image", "music", "video"};

// Built once, on first use, then shared by reference. The order of the entries is the order of
// values in the array form: kind first, prompt second. A missing steps keeps 0 from its
// initializer, while a missing width or height is an error.
const json::Record<JobRequest>& job_request_record() {
  // clang-format off
  static const json::Record<JobRequest> r("struct JobRequest", {
      json::defaulted<&JobRequest::kind>("kind"),
      json::required<&JobRequest::prompt>("prompt"),
      json::optional<&JobRequest::negative_prompt>("negative_prompt"),
      json::required<&JobRequest::width>("width"),
      json::required<&JobRequest::height>("height"),
      json::defaulted<&JobRequest::steps>("steps"),
      json::optional<&JobRequest::seed>("seed"),
      json::optional<&JobRequest::input_image_url>("input_image_url"),
      json::optional<&JobRequest::input_image_data>("input_image_data"),
      json::optional<&JobRequest::input_strength>("input_strength"),
      json::optional<&JobRequest::reference_image_urls>("reference_image_urls"),
      json::optional<&JobRequest::model>("model"),
      json::optional<&JobRequest::duration_seconds>("duration_seconds"),
      json::optional<&JobRequest::fps>("fps"),
      json::optional<&JobRequest::num_frames>("num_frames"),
      json::optional<&JobRequest::lyrics>("lyrics"),
  });
  // clang-format on
  return r;
}

const json::Record<ChatMessage>& chat_message_record() {
  // clang-format off
  static const json::Record<ChatMessage> r("struct ChatMessage", {
      json::required<&ChatMessage::role>("role"),
      json::required<&ChatMessage::content>("content"),
      json::optional<&ChatMessage::image_url>("image_url"),
  });
  // clang-format on
  return r;
}

// The array form is refused because these keys lie among those of the enclosing message, so the
// values have no positions of their own.
const json::Record<ChatRequest>& chat_request_record() {
  // clang-format off
  static const json::Record<ChatRequest> r("struct ChatRequest", {
      json::required<&ChatRequest::messages>("messages"),
      json::optional<&ChatRequest::max_tokens>("max_tokens"),
      json::optional<&ChatRequest::temperature>("temperature"),
      json::optional<&ChatRequest::requires_json>("requires_json"),
      json::optional<&ChatRequest::use_lora>("use_lora"),
      json::optional<&ChatRequest::model>("model"),
  }, json::ArrayForm::refused);
  // clang-format on
  return r;
}

// A request with just audio_url reads as task "transcribe", no language and max_tokens 0.
const json::Record<AsrRequest>& asr_request_record() {
  // clang-format off
  static const json::Record<AsrRequest> r("struct AsrRequest", {
      json::required<&AsrRequest::audio_url>("audio_url"),
      json::optional<&AsrRequest::language>("language"),
      json::defaulted<&AsrRequest::task>("task"),
      json::defaulted<&AsrRequest::max_tokens>("max_tokens"),
  });
  // clang-format on
  return r;
}

const json::Record<EmbedRequest>& embed_request_record() {
  // clang-format off
  static const json::Record<EmbedRequest> r("struct EmbedRequest", {
      json::required<&EmbedRequest::texts>("texts"),
      json::required<&EmbedRequest::model>("model"),
      json::defaulted<&EmbedRequest::max_tokens>("max_tokens"),
  });
  // clang-format on
  return r;
}

}  // namespace

// An asset with just a path is written with all five keys, the other four as null. metadata has
// index 4, which the parse shape in server_message.cpp repeats, so the two must change together.
const json::Record<ToolInputAsset>& json_record(std::type_identity<ToolInputAsset>) {
  // clang-format off
  static const json::Record<ToolInputAsset> r("struct ToolInputAsset", {
      json::optional<&ToolInputAsset::name, json::Written::null_if_absent>("name"),
      json::optional<&ToolInputAsset::url, json::Written::null_if_absent>("url"),
      json::optional<&ToolInputAsset::path, json::Written::null_if_absent>("path"),
      json::optional<&ToolInputAsset::content_type, json::Written::null_if_absent>("content_type"),
      json::optional<&ToolInputAsset::metadata, json::Written::null_if_absent>("metadata"),
  });
  // clang-format on
  return r;
}

// inputs, options and assets stand at 2, 3 and 4, again repeated by the shape in
// server_message.cpp. When left out they read as null, null and an empty list.
const json::Record<ToolRequest>& json_record(std::type_identity<ToolRequest>) {
  // clang-format off
  static const json::Record<ToolRequest> r("struct ToolRequest", {
      json::required<&ToolRequest::plugin>("plugin"),
      json::required<&ToolRequest::command>("command"),
      json::defaulted<&ToolRequest::inputs>("inputs"),
      json::defaulted<&ToolRequest::options>("options"),
      json::defaulted<&ToolRequest::assets>("assets"),
  });
  // clang-format on
  return r;
}

namespace {

// size_bytes is required although its member has an initializer, so an entry without it is refused
// instead of being read as a zero-byte file.
const json::Record<GraphBundleFile>& graph_bundle_file_record() {
  // clang-format off
  static const json::Record<GraphBundleFile> r("struct GraphBundleFile", {
      json::required<&GraphBundleFile::path>("path"),
      json::required<&GraphBundleFile::url>("url"),
      json::required<&GraphBundleFile::sha256>("sha256"),
      json::required<&GraphBundleFile::size_bytes>("size_bytes"),
  });
  // clang-format on
  return r;
}

// Exact, case-sensitive match: "video" is found at index 2 and becomes JobKind::video, while
// "Video" gives nullopt.
std::optional<JobKind> job_kind_named(std::string_view name) {
  for (std::size_t i = 0; i < std::size(job_kind_names); ++i) {
    if (job_kind_names[i] == name) return static_cast<JobKind>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view to_string(JobKind kind) noexcept { return job_kind_names[static_cast<std::size_t>(kind)]; }

// Accepts a bare string, "music", or an object with the name as its single key, {"music": null} or
// {"music": {}}. out is assigned only on success, so a failed read leaves it as it was.
Result<void> read_json(json::Value& in, JobKind& out, const json::Context& cx) {
  if (in.is_string()) {
    auto kind = job_kind_named(in.as_string());
    if (!kind) return std::unexpected(cx.unknown_variant(in.end(), in.as_string(), job_kind_names));
    out = *kind;
    return {};
  }
  if (in.is_object()) {
    auto& members = in.as_object();
    // An empty object names no kind and two keys would name two, so both are refused before
    // front() is used.
    if (members.size() != 1) return std::unexpected(cx.invalid_value(in, "map with a single key"));
    auto& m = members.front();
    auto kind = job_kind_named(m.key);
    // The name is checked before the value, so {"photo": 1} reports the unknown name and not the
    // wrong value type.
    if (!kind) return std::unexpected(cx.unknown_variant(m.key_end, m.key, job_kind_names));
    // A kind carries no data: {"video": {}} passes, {"video": 1} does not.
    const bool unit = m.value.is_null() || (m.value.is_object() && m.value.as_object().empty());
    if (!unit) return std::unexpected(cx.invalid_type(m.value, "unit variant"));
    out = *kind;
    return {};
  }
  return std::unexpected(cx.invalid_type(in, "string or map"));
}

Result<void> read_json(json::Value& in, JobRequest& out, const json::Context& cx) {
  return job_request_record().read(out, in, cx);
}
Result<void> read_json(json::Value& in, ChatMessage& out, const json::Context& cx) {
  return chat_message_record().read(out, in, cx);
}
Result<void> read_json(json::Value& in, AsrRequest& out, const json::Context& cx) {
  return asr_request_record().read(out, in, cx);
}
Result<void> read_json(json::Value& in, EmbedRequest& out, const json::Context& cx) {
  return embed_request_record().read(out, in, cx);
}
Result<void> read_json(json::Value& in, ToolInputAsset& out, const json::Context& cx) {
  return json::record_for<ToolInputAsset>().read(out, in, cx);
}
Result<void> read_json(json::Value& in, ToolRequest& out, const json::Context& cx) {
  return json::record_for<ToolRequest>().read(out, in, cx);
}
Result<void> read_json(json::Value& in, GraphBundleFile& out, const json::Context& cx) {
  return graph_bundle_file_record().read(out, in, cx);
}

// Meant to run after the enclosing message has taken its own keys. end belongs to that enclosing
// object, since the chat request has no closing brace of its own.
Result<void> read_chat_request(std::span<json::Member> members, std::size_t end, ChatRequest& out,
                               const json::Context& cx) {
  return chat_request_record().read_members(out, members, end, cx);
}

}  // namespace protocol
