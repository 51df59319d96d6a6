/*
 * Decodes one relay message into a ServerMessage. The text is parsed with a shape that marks the
 * free-form parts of a tool request, then the kind's name is taken from the "type" key or, in an
 * array, from the first element. Its index in type_names selects a reader from a table, and that
 * reader fills the matching alternative of the message's variant. Names, variant alternatives and
 * readers therefore share one numbering. An unknown name is not an error: it yields Other.
 */
#include "protocol/server_message.hpp"

#include <array>
#include <type_traits>

namespace protocol {

namespace json = runtime::json;
using runtime::Result;
using SM = ServerMessage;

namespace {

// Position is the variant index: "cancel" at 7 must be alternative 7 of SM::Kind. A new kind has
// to go into both at the same place, and the index constants below move with it.
constexpr std::array<std::string_view, 18> type_names = {
    "auth_result",   "job",         "chat_request", "asr_request",        "embed_request",     "tool_request",
    "graph_request", "cancel",      "asr_cancel",   "asr_stream_start",   "asr_stream_stop",   "asr_stream_cancel",
    "embed_cancel",  "tool_cancel", "graph_cancel", "model_plan_request", "model_plan_cancel", "inventory_request",
};
// Handled apart because its object holds the message's keys and the request's keys side by side.
constexpr std::size_t chat_index = 2;
constexpr std::size_t inventory_index = 17;
// One past the last name, so it doubles as the not-found result of kind_index and the variant
// index of Other.
constexpr std::size_t other_index = 18;

std::size_t kind_index(std::string_view name) noexcept {
  for (std::size_t i = 0; i < type_names.size(); ++i) {
    if (type_names[i] == name) return i;
  }
  return other_index;
}

// The record of each kind's keys; the name gives "struct variant ServerMessage::X with N elements".
const json::Record<SM::AuthResult>& record(std::type_identity<SM::AuthResult>) {
  // clang-format off
  static const json::Record<SM::AuthResult> r("struct variant ServerMessage::AuthResult", {
      json::required<&SM::AuthResult::success>("success"),
      json::required<&SM::AuthResult::agent_id>("agent_id"),
      json::required<&SM::AuthResult::user_id>("user_id"),
      json::optional<&SM::AuthResult::error>("error"),
  });
  // clang-format on
  return r;
}
// A missing lease_id reads as none, while a missing client_id or direct_image keeps the member's
// initial value.
const json::Record<SM::Job>& record(std::type_identity<SM::Job>) {
  // clang-format off
  static const json::Record<SM::Job> r("struct variant ServerMessage::Job", {
      json::required<&SM::Job::job_id>("job_id"),
      json::optional<&SM::Job::lease_id>("lease_id"),
      json::defaulted<&SM::Job::client_id>("client_id"),
      json::required<&SM::Job::owner_user_id>("owner_user_id"),
      json::required<&SM::Job::upload_url>("upload_url"),
      json::defaulted<&SM::Job::direct_image>("direct_image"),
      json::required<&SM::Job::request>("request"),
  });
  // clang-format on
  return r;
}
// Lists just the message's own keys; the others are left over for read_chat_request.
const json::Record<SM::ChatRequest>& record(std::type_identity<SM::ChatRequest>) {
  // clang-format off
  static const json::Record<SM::ChatRequest> r("struct variant ServerMessage::ChatRequest", {
      json::required<&SM::ChatRequest::chat_id>("chat_id"),
      json::defaulted<&SM::ChatRequest::client_id>("client_id"),
  }, json::ArrayForm::refused);
  // clang-format on
  return r;
}
const json::Record<SM::AsrRequest>& record(std::type_identity<SM::AsrRequest>) {
  // clang-format off
  static const json::Record<SM::AsrRequest> r("struct variant ServerMessage::AsrRequest", {
      json::required<&SM::AsrRequest::asr_id>("asr_id"),
      json::defaulted<&SM::AsrRequest::client_id>("client_id"),
      json::required<&SM::AsrRequest::owner_user_id>("owner_user_id"),
      json::required<&SM::AsrRequest::request>("request"),
  });
  // clang-format on
  return r;
}
const json::Record<SM::EmbedRequest>& record(std::type_identity<SM::EmbedRequest>) {
  // clang-format off
  static const json::Record<SM::EmbedRequest> r("struct variant ServerMessage::EmbedRequest", {
      json::required<&SM::EmbedRequest::embed_id>("embed_id"),
      json::defaulted<&SM::EmbedRequest::client_id>("client_id"),
      json::required<&SM::EmbedRequest::owner_user_id>("owner_user_id"),
      json::required<&SM::EmbedRequest::request>("request"),
  });
  // clang-format on
  return r;
}
// request is at index 4 here but is element 5 of a message array, where the kind comes first.
// tool_message_children relies on that 5, so inserting a field before it means changing both.
const json::Record<SM::ToolRequest>& record(std::type_identity<SM::ToolRequest>) {
  // clang-format off
  static const json::Record<SM::ToolRequest> r("struct variant ServerMessage::ToolRequest", {
      json::required<&SM::ToolRequest::tool_id>("tool_id"),
      json::defaulted<&SM::ToolRequest::client_id>("client_id"),
      json::required<&SM::ToolRequest::owner_user_id>("owner_user_id"),
      json::required<&SM::ToolRequest::upload_url_base>("upload_url_base"),
      json::required<&SM::ToolRequest::request>("request"),
  });
  // clang-format on
  return r;
}
const json::Record<SM::GraphRequest>& record(std::type_identity<SM::GraphRequest>) {
  // clang-format off
  static const json::Record<SM::GraphRequest> r("struct variant ServerMessage::GraphRequest", {
      json::required<&SM::GraphRequest::job_id>("job_id"),
      json::defaulted<&SM::GraphRequest::client_id>("client_id"),
      json::required<&SM::GraphRequest::owner_user_id>("owner_user_id"),
      json::required<&SM::GraphRequest::bundle_files>("bundle_files"),
      json::required<&SM::GraphRequest::upload_url_base>("upload_url_base"),
  });
  // clang-format on
  return r;
}
const json::Record<SM::AsrStreamStart>& record(std::type_identity<SM::AsrStreamStart>) {
  // clang-format off
  static const json::Record<SM::AsrStreamStart> r("struct variant ServerMessage::AsrStreamStart", {
      json::required<&SM::AsrStreamStart::session_id>("session_id"),
      json::required<&SM::AsrStreamStart::protocol>("protocol"),
      json::required<&SM::AsrStreamStart::sample_rate>("sample_rate"),
      json::required<&SM::AsrStreamStart::input_format>("input_format"),
      json::optional<&SM::AsrStreamStart::language>("language"),
  });
  // clang-format on
  return r;
}
// When accept_model_licenses is left out the member keeps its initial value, so that value decides
// what silence means.
const json::Record<SM::ModelPlanRequest>& record(std::type_identity<SM::ModelPlanRequest>) {
  // clang-format off
  static const json::Record<SM::ModelPlanRequest> r("struct variant ServerMessage::ModelPlanRequest", {
      json::required<&SM::ModelPlanRequest::plan_id>("plan_id"),
      json::required<&SM::ModelPlanRequest::attempt>("attempt"),
      json::required<&SM::ModelPlanRequest::model_ids>("model_ids"),
      json::defaulted<&SM::ModelPlanRequest::accept_model_licenses>("accept_model_licenses"),
  });
  // clang-format on
  return r;
}

// The one-key kinds.
#define VESK_ONE_KEY_KIND(Type, member, key) \
  const json::Record<SM::Type>& record(std::type_identity<SM::Type>) { \
    static const json::Record<SM::Type> r("struct variant ServerMessage::" #Type, \
                                          {json::required<&SM::Type::member>(key)}); \
    return r; \
  }
// The macro pastes the type's name into the error text, here "struct variant
// ServerMessage::Cancel". GraphCancel shares the job_id key but has its own record.
VESK_ONE_KEY_KIND(Cancel, job_id, "job_id")
VESK_ONE_KEY_KIND(AsrCancel, asr_id, "asr_id")
VESK_ONE_KEY_KIND(AsrStreamStop, session_id, "session_id")
VESK_ONE_KEY_KIND(AsrStreamCancel, session_id, "session_id")
VESK_ONE_KEY_KIND(EmbedCancel, embed_id, "embed_id")
VESK_ONE_KEY_KIND(ToolCancel, tool_id, "tool_id")
VESK_ONE_KEY_KIND(GraphCancel, job_id, "job_id")
VESK_ONE_KEY_KIND(ModelPlanCancel, plan_id, "plan_id")
#undef VESK_ONE_KEY_KIND

// The free-form values of a "tool_request" ("inputs", "options", each asset's "metadata"), so
// that the parser builds them as nlohmann::json at once. Positions count in the array forms: the
// message's values follow its kind (the request is the sixth element).
constexpr json::Shape free_value{.free_form = true};
// Two entries for one value: by key in an object, by index in an array, where metadata follows
// name, url, path and content_type at 0 to 3.
constexpr json::Shape::Child asset_children[] = {
    {"metadata", json::Shape::no_index, &free_value},
    {{}, 4, &free_value},
};
constexpr json::Shape tool_asset{.children = asset_children};
constexpr json::Shape tool_assets{.each = &tool_asset};
// Indexes count within the request itself: plugin is 0 and command 1, so the free-form values
// start at 2.
constexpr json::Shape::Child tool_request_children[] = {
    {"inputs", json::Shape::no_index, &free_value},
    {"options", json::Shape::no_index, &free_value},
    {"assets", json::Shape::no_index, &tool_assets},
    {{}, 2, &free_value},
    {{}, 3, &free_value},
    {{}, 4, &tool_assets},
};
constexpr json::Shape tool_request_payload{.children = tool_request_children};
constexpr json::Shape::Child tool_message_children[] = {
    {"request", json::Shape::no_index, &tool_request_payload},
    {{}, 5, &tool_request_payload},
};
constexpr json::Shape tool_message{.children = tool_message_children};
// Kinds other than "tool_request" get no shape, as they have no free-form values to prepare.
const json::Shape* shape_of_kind(std::string_view type) { return type == "tool_request" ? &tool_message : nullptr; }
constexpr json::Shape message_shape{.tag = "type", .by_tag = &shape_of_kind};

// Reads the kind with index I from the members (object form) or the values after the kind
// (array form) into `out`, in place.
template <std::size_t I>
Result<void> read_kind(SM::Kind& out, json::Value& root, const json::Context& cx) {
  using T = std::variant_alternative_t<I, SM::Kind>;
  // (From an empty T: g++ 12 takes these nested types for not default-constructible here.)
  T& v = out.template emplace<I>(T{});
  // Array input for a chat request is already refused by decode_root, so as_object() holds here.
  if constexpr (I == chat_index) {
    std::vector<json::Member> rest;
    auto& members = root.as_object();
    // Must run first, as it fills rest. From {"type":"chat_request","chat_id":"c1","messages":[]},
    // chat_id goes to v and messages ends up in rest for the second read.
    if (auto r = record(std::type_identity<T>{}).read_members(v, members, root.end(), cx, &rest); !r) {
      return r;
    }
    if (auto r = read_chat_request(rest, root.end(), v.request, cx); !r) return r;
  } else if constexpr (I == inventory_index || I == other_index) {
    (void)root;
    (void)cx;
  } else {
    const auto& rec = record(std::type_identity<T>{});
    if (root.is_object()) {
      // The "type" entry is still among these members, though no record lists it.
      if (auto r = rec.read_members(v, root.as_object(), root.end(), cx); !r) return r;
    } else {
      auto& elements = root.as_array();
      // Skips the kind, so ["cancel","j1"] gives job_id element 1. decode_root has made sure that
      // the array is not empty.
      if (auto r = rec.read_elements(v, std::span(elements).subspan(1), root.end(), cx); !r) return r;
    }
  }
  return {};
}

using KindReader = Result<void> (*)(SM::Kind&, json::Value&, const json::Context&);

template <std::size_t... I>
constexpr std::array<KindReader, sizeof...(I)> make_readers(std::index_sequence<I...>) {
  return {&read_kind<I>...};
}
// One reader per variant alternative, in variant order, Other included, so index 18 is valid too.
constexpr auto kind_readers = make_readers(std::make_index_sequence<std::variant_size_v<SM::Kind>>{});

Result<void> decode_root(json::Value& root, const json::Context& cx, ServerMessage& out) {
  std::size_t index = other_index;
  if (root.is_object()) {
    bool have_type = false;
    // Runs to the end instead of stopping at the first match, so "type" may stand anywhere and a
    // second one is caught.
    for (auto& m : root.as_object()) {
      if (m.key != "type") continue;
      if (have_type) return std::unexpected(cx.duplicate_field(m.key_end, "type"));
      have_type = true;
      if (!m.value.is_string()) return std::unexpected(cx.invalid_type(m.value, "variant identifier"));
      // An unlisted name gives other_index, so newer kinds still decode.
      index = kind_index(m.value.as_string());
    }
    if (!have_type) return std::unexpected(cx.missing_field(root.end(), "type"));
  } else if (root.is_array()) {
    auto& elements = root.as_array();
    if (elements.empty()) return std::unexpected(cx.missing_field(root.end(), "type"));
    if (!elements[0].is_string()) {
      return std::unexpected(cx.invalid_type(elements[0], "variant identifier"));
    }
    index = kind_index(elements[0].as_string());
    if (index == chat_index) {
      return std::unexpected(cx.invalid_type(root, "struct variant ServerMessage::ChatRequest"));
    }
    // These kinds have no fields and their reader ignores root, so surplus values must be caught
    // here: ["inventory_request",1] has size 2 and is reported as length 1. Extra keys in the
    // object form pass unread.
    if ((index == inventory_index || index == other_index) && elements.size() > 1) {
      return std::unexpected(cx.invalid_length(root.end(), elements.size() - 1, "0 elements in sequence"));
    }
  } else {
    return std::unexpected(cx.invalid_type(root, "internally tagged enum ServerMessage"));
  }
  return kind_readers[index](out.kind, root, cx);
}

}  // namespace

// Other has index 18, which is not below 18, so it gives an empty view. Other results point at
// static text and outlive m.
std::string_view type_name(const ServerMessage& m) noexcept {
  const std::size_t i = m.kind.index();
  return i < type_names.size() ? type_names[i] : std::string_view();
}

Result<ServerMessage> decode_server_message(std::string_view text) {
  auto doc = json::Document::parse(text, json::ExtraElements::invalid_length, &message_shape);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // Starts as Other to have a valid kind; the reader replaces it in place.
  Result<ServerMessage> out{std::in_place, ServerMessage{SM::Other{}}};
  if (auto r = decode_root(doc->root(), doc->context(), *out); !r) return std::unexpected(std::move(r.error()));
  // Runs after decoding, so a field error takes precedence over an error from finish(), and the
  // message is returned only when both succeed.
  if (auto r = doc->finish(); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace protocol
