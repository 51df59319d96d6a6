// Node-to-relay messages: `AgentMessage` and its compact JSON encoder.
//
// A message is one of 21 kinds. Its text is one JSON object: first "type" with the kind's name, then
// the kind's fields in declaration order; an absent optional is left out with its key (a present
// non-finite f64 is written as null). Build one with designated initialisers, e.g.
//   protocol::AgentMessage msg{protocol::AgentMessage::ChatError{.chat_id = id, .error = text}};
//   auto text = protocol::encode_agent_message(msg);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/engine_output.hpp"
#include "protocol/records.hpp"
#include "runtime/error.hpp"

namespace protocol {

struct AgentMessage {
  // The first message of every relay connection.
  struct Auth {
    static constexpr std::string_view type = "auth";
    std::string device_id;
    std::string device_name;
    std::string version;
    AgentCapabilities capabilities;
    AgentSystemInfo system;
    AgentRuntimeInfo runtime;
    AgentCapacity capacity;
    std::optional<AgentAvailability> availability;
  };
  // The answer to "inventory_request".
  struct InventoryUpdate {
    static constexpr std::string_view type = "inventory_update";
    AgentCapabilities capabilities;
    AgentSystemInfo system;
    AgentRuntimeInfo runtime;
    AgentCapacity capacity;
  };
  struct AvailabilityUpdate {
    static constexpr std::string_view type = "availability_update";
    std::string status;
    std::optional<std::string> current_job_id;
    std::string source;
  };
  struct Progress {
    static constexpr std::string_view type = "progress";
    std::string job_id;
    std::optional<std::string> lease_id;
    std::uint32_t step = 0;
    std::uint32_t total_steps = 0;
    std::optional<std::string> preview_base64;
  };
  struct Result {
    static constexpr std::string_view type = "result";
    std::string job_id;
    std::optional<std::string> lease_id;
    std::optional<std::string> owner_user_id;
    bool success = false;
    std::optional<std::string> image_url;
    std::optional<std::string> image_data;
    std::optional<std::string> media_url;
    std::optional<std::string> media_data;
    std::optional<std::string> content_type;
    std::optional<std::string> output_kind;
    std::optional<std::int64_t> seed;
    std::optional<std::uint64_t> generation_time_ms;
    std::optional<std::string> error;
  };
  struct ToolProgress {
    static constexpr std::string_view type = "tool_progress";
    std::string tool_id;
    std::uint32_t step = 0;
    std::uint32_t total_steps = 0;
    std::optional<std::string> message;
  };
  struct ToolResult {
    static constexpr std::string_view type = "tool_result";
    std::string tool_id;
    std::optional<std::string> owner_user_id;
    std::vector<ToolArtifact> artifacts;
    std::optional<nlohmann::json> run_manifest;
    std::optional<nlohmann::json> summary;
  };
  struct ToolError {
    static constexpr std::string_view type = "tool_error";
    std::string tool_id;
    std::optional<std::string> owner_user_id;
    std::string error;
  };
  struct GraphEvent {
    static constexpr std::string_view type = "graph_event";
    std::string job_id;
    std::optional<std::string> owner_user_id;
    nlohmann::json event;
  };
  struct GraphResult {
    static constexpr std::string_view type = "graph_result";
    std::string job_id;
    std::optional<std::string> owner_user_id;
    nlohmann::json run_manifest;
    std::vector<GraphRunArtifact> artifacts;
    GraphExecutionMetrics metrics;
  };
  struct GraphError {
    static constexpr std::string_view type = "graph_error";
    std::string job_id;
    std::optional<std::string> owner_user_id;
    std::string error;
  };
  struct ModelPlanEvent {
    static constexpr std::string_view type = "model_plan_event";
    std::string plan_id;
    std::uint32_t attempt = 0;
    std::optional<std::string> model_id;
    std::string phase;
    std::optional<std::string> message;
  };
  struct ModelPlanResult {
    static constexpr std::string_view type = "model_plan_result";
    std::string plan_id;
    std::uint32_t attempt = 0;
    std::vector<ModelPlanApplyResult> results;
    std::vector<std::string> installed_model_ids;
  };
  struct ChatResponse {
    static constexpr std::string_view type = "chat_response";
    std::string chat_id;
    std::string response;
    std::optional<std::uint32_t> tokens_generated;
  };
  struct ChatError {
    static constexpr std::string_view type = "chat_error";
    std::string chat_id;
    std::string error;
  };
  struct AsrResponse {
    static constexpr std::string_view type = "asr_response";
    std::string asr_id;
    std::optional<std::string> owner_user_id;
    std::string text;
    std::optional<std::string> language;
    std::optional<double> duration_seconds;
    std::optional<std::vector<AsrTokenAlignment>> token_alignments;
    std::optional<std::vector<AsrSentenceAlignment>> sentence_alignments;
  };
  struct AsrError {
    static constexpr std::string_view type = "asr_error";
    std::string asr_id;
    std::optional<std::string> owner_user_id;
    std::string error;
  };
  struct AsrStreamEvent {
    static constexpr std::string_view type = "asr_stream_event";
    std::string session_id;
    nlohmann::json event;
  };
  struct EmbedResponse {
    static constexpr std::string_view type = "embed_response";
    std::string embed_id;
    std::optional<std::string> owner_user_id;
    std::optional<std::string> model;
    std::optional<std::uint64_t> dimensions;
    std::vector<EmbedDataRow> data;
  };
  struct EmbedError {
    static constexpr std::string_view type = "embed_error";
    std::string embed_id;
    std::optional<std::string> owner_user_id;
    std::string error;
  };
  struct Ping {
    static constexpr std::string_view type = "ping";
    std::uint64_t timestamp_ms = 0;
    std::optional<AgentTelemetry> telemetry;
  };

  using Kind =
      std::variant<Auth, InventoryUpdate, AvailabilityUpdate, Progress, Result, ToolProgress, ToolResult, ToolError,
                   GraphEvent, GraphResult, GraphError, ModelPlanEvent, ModelPlanResult, ChatResponse, ChatError,
                   AsrResponse, AsrError, AsrStreamEvent, EmbedResponse, EmbedError, Ping>;
  Kind kind;
};

// The kind's name, the value of "type".
std::string_view kind_name(const AgentMessage& message) noexcept;

// One message as compact JSON text. Every value these records can hold has a text, so this never
// fails today; callers still treat an error as a failure of their own step.
runtime::Result<std::string> encode_agent_message(const AgentMessage& message);

// Appends the text of `message` to `out` (for callers that keep one buffer).
void append_agent_message(std::string& out, const AgentMessage& message);

}  // namespace protocol
