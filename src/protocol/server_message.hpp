// The relay-to-node messages: one WebSocket text message -> one ServerMessage.
//
// decode_server_message applies all the reading rules: an object (the "type" member anywhere,
// read first) or an array (the kind first, then the kind's values in declaration order); a kind
// it does not know gives ServerMessage::Other. Errors are the JSON reader's texts, with the
// position appended ("missing field `job_id` at line 1 column 15"; runtime::json::strip_position
// removes it), found in this order: syntax and nesting (127 levels), the "type" member, the first
// failing member of the kind in text order, the first missing required key in declaration order,
// for "chat_request" the chat request's own errors, and "trailing characters" last.
//
// Pure function, no state: call it from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/payloads.hpp"
#include "runtime/error.hpp"

namespace protocol {

struct ServerMessage {
  struct AuthResult {
    bool success = false;
    std::string agent_id;
    std::string user_id;
    std::optional<std::string> error;
  };
  struct Job {
    std::string job_id;
    std::optional<std::string> lease_id;
    std::string client_id;  // defaulted: ""
    std::string owner_user_id;
    std::string upload_url;
    bool direct_image = false;
    JobRequest request;
  };
  struct ChatRequest {
    std::string chat_id;
    std::string client_id;          // defaulted: ""
    protocol::ChatRequest request;  // its keys stand in the message object itself
  };
  struct AsrRequest {
    std::string asr_id;
    std::string client_id;
    std::string owner_user_id;
    protocol::AsrRequest request;
  };
  struct EmbedRequest {
    std::string embed_id;
    std::string client_id;
    std::string owner_user_id;
    protocol::EmbedRequest request;
  };
  struct ToolRequest {
    std::string tool_id;
    std::string client_id;
    std::string owner_user_id;
    std::string upload_url_base;
    protocol::ToolRequest request;
  };
  struct GraphRequest {
    std::string job_id;
    std::string client_id;
    std::string owner_user_id;
    std::vector<GraphBundleFile> bundle_files;
    std::string upload_url_base;
  };
  struct Cancel {
    std::string job_id;
  };
  struct AsrCancel {
    std::string asr_id;
  };
  struct AsrStreamStart {
    std::string session_id;
    std::uint32_t protocol = 0;
    std::uint32_t sample_rate = 0;
    std::string input_format;
    std::optional<std::string> language;
  };
  struct AsrStreamStop {
    std::string session_id;
  };
  struct AsrStreamCancel {
    std::string session_id;
  };
  struct EmbedCancel {
    std::string embed_id;
  };
  struct ToolCancel {
    std::string tool_id;
  };
  struct GraphCancel {
    std::string job_id;
  };
  struct ModelPlanRequest {
    std::string plan_id;
    std::uint32_t attempt = 0;
    std::vector<std::string> model_ids;
    bool accept_model_licenses = false;
  };
  struct ModelPlanCancel {
    std::string plan_id;
  };
  struct InventoryRequest {};
  struct Other {};

  // In the order of the Part's table; Other last (index 18).
  using Kind = std::variant<AuthResult, Job, ChatRequest, AsrRequest, EmbedRequest, ToolRequest, GraphRequest, Cancel,
                            AsrCancel, AsrStreamStart, AsrStreamStop, AsrStreamCancel, EmbedCancel, ToolCancel,
                            GraphCancel, ModelPlanRequest, ModelPlanCancel, InventoryRequest, Other>;
  Kind kind;

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(kind);
  }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&kind);
  }
  template <class T>
  T* get_if() noexcept {
    return std::get_if<T>(&kind);
  }
};

// The wire name of a kind ("auth_result", ...; "" for Other).
std::string_view type_name(const ServerMessage& m) noexcept;

runtime::Result<ServerMessage> decode_server_message(std::string_view text);

}  // namespace protocol
