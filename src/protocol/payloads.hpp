// The relay job payload records and their readers.
//
// Every record is a plain value that owns its strings, lists and free-form values. Defaults are
// the member initializers; "optional" keys are std::optional (absent or null -> nullopt). Free-form
// values are nlohmann::json (objects sorted by key, last repeated key wins, numbers keep their kind).
//
// Reading: each record has an ADL-found `read_json(runtime::json::Value&, R&, const Context&)`
// that applies the rules of runtime/json_read.hpp (object and array forms, duplicate/missing field,
// type and range errors, the expected texts of the records' table). The relay message reader
// (protocol/server_message.hpp) calls them; nothing else needs to. `read_chat_request` reads the
// ChatRequest from the members that the "chat_request" object leaves over (it has no array form).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/error.hpp"
#include "runtime/json_read.hpp"

namespace protocol {

// Which generation a job runs. Wire texts "image", "music", "video"; default image.
enum class JobKind { image, music, video };

struct JobRequest {
  JobKind kind = JobKind::image;
  std::string prompt;
  std::optional<std::string> negative_prompt;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t steps = 0;
  std::optional<std::int64_t> seed;
  std::optional<std::string> input_image_url;
  std::optional<std::string> input_image_data;
  std::optional<float> input_strength;
  std::optional<std::vector<std::string>> reference_image_urls;
  std::optional<std::string> model;
  std::optional<double> duration_seconds;
  std::optional<std::uint32_t> fps;
  std::optional<std::uint32_t> num_frames;
  std::optional<std::string> lyrics;
};

struct ChatMessage {
  std::string role;
  std::string content;
  std::optional<std::string> image_url;
};

struct ChatRequest {
  std::vector<ChatMessage> messages;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<bool> requires_json;
  std::optional<bool> use_lora;
  std::optional<std::string> model;
};

struct AsrRequest {
  std::string audio_url;
  std::optional<std::string> language;
  std::string task = "transcribe";
  std::uint32_t max_tokens = 0;
};

struct EmbedRequest {
  std::vector<std::string> texts;
  std::string model;
  std::uint32_t max_tokens = 0;
};

struct ToolInputAsset {
  std::optional<std::string> name;
  std::optional<std::string> url;
  std::optional<std::string> path;
  std::optional<std::string> content_type;
  std::optional<nlohmann::json> metadata;  // null is read as none
};

struct ToolRequest {
  std::string plugin;
  std::string command;
  nlohmann::json inputs;   // defaulted: null (an explicit null is the same)
  nlohmann::json options;  // defaulted: null
  std::vector<ToolInputAsset> assets;
};

struct GraphBundleFile {
  std::string path;
  std::string url;
  std::string sha256;
  std::uint64_t size_bytes = 0;
};

// "image", "music", "video".
std::string_view to_string(JobKind kind) noexcept;

// The readers (see the top of this file).
runtime::Result<void> read_json(runtime::json::Value& in, JobKind& out, const runtime::json::Context& cx);
runtime::Result<void> read_json(runtime::json::Value& in, JobRequest& out, const runtime::json::Context& cx);
runtime::Result<void> read_json(runtime::json::Value& in, ChatMessage& out, const runtime::json::Context& cx);
runtime::Result<void> read_json(runtime::json::Value& in, AsrRequest& out, const runtime::json::Context& cx);
runtime::Result<void> read_json(runtime::json::Value& in, EmbedRequest& out, const runtime::json::Context& cx);
runtime::Result<void> read_json(runtime::json::Value& in, ToolInputAsset& out, const runtime::json::Context& cx);
runtime::Result<void> read_json(runtime::json::Value& in, ToolRequest& out, const runtime::json::Context& cx);
runtime::Result<void> read_json(runtime::json::Value& in, GraphBundleFile& out, const runtime::json::Context& cx);
// The field lists of the plug-in request, which the node also writes (tool_request_file.hpp); an
// asset's absent members are written as null.
const runtime::json::Record<ToolInputAsset>& json_record(std::type_identity<ToolInputAsset>);
const runtime::json::Record<ToolRequest>& json_record(std::type_identity<ToolRequest>);
// The ChatRequest from the entries left over by the "chat_request" object; `end` is the position
// given to "missing field `messages`".
runtime::Result<void> read_chat_request(std::span<runtime::json::Member> members, std::size_t end, ChatRequest& out,
                                        const runtime::json::Context& cx);

}  // namespace protocol
