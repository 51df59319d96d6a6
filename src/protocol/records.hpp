// The node's description and result records, carried inside node-to-relay messages: what the node
// offers, the host, the engine installation, capacity, availability, host telemetry, and the result
// rows of tool runs, graph runs and model plans.
//
// Plain values, written (never read) as compact JSON objects whose members follow the field order
// below. An absent optional is left out with its key; the one list left out when empty is
// AgentCapabilities::plugins. Each record has a field list (`json_record`) for runtime::json::Writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/graph_worker.hpp"
#include "runtime/json_read.hpp"
#include "runtime/json_write.hpp"

namespace protocol {

// Live transcription support.
struct AsrStreamingCapabilities {
  std::vector<std::uint32_t> protocols;  // live event protocol versions
  std::vector<std::string> input_formats;
  std::uint32_t max_sessions = 0;
};

// One installed plug-in program.
struct PluginCapability {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> executable;
  std::optional<std::string> description;
  std::vector<std::string> commands;
  std::vector<std::string> capabilities;
};

// What the node offers.
struct AgentCapabilities {
  std::vector<std::string> models;
  std::uint32_t max_resolution = 0;
  bool controlnet = false;
  bool lora = false;
  bool img2img = false;
  std::vector<PluginCapability> plugins;  // left out when empty
  std::optional<GraphWorkerCapabilities> graph_worker;
  std::optional<AsrStreamingCapabilities> asr_streaming;
};

// One compute device.
struct AgentAcceleratorInfo {
  std::string backend;
  std::string name;
  std::optional<std::uint64_t> memory_total_bytes;
  std::optional<std::uint32_t> index;
};

// The host.
struct AgentSystemInfo {
  std::string platform;
  std::string architecture;
  std::optional<std::string> os_version;
  std::optional<std::string> hostname;
  std::optional<std::string> cpu_model;
  std::optional<std::uint32_t> logical_cores;
  std::optional<std::uint64_t> memory_total_bytes;
  std::vector<AgentAcceleratorInfo> accelerators;
};

// How the engine's model listing went.
enum class ModelInventoryStatus { reported, empty, unavailable, failed };

// The first step of the engine inventory that went wrong.
enum class RuntimeDiagnostic {
  vesk_run_not_found,
  version_command_unavailable,
  version_command_failed,
  version_output_empty,
  inventory_commands_failed,
};

// The wire texts of the two enumerations.
std::string_view to_string(ModelInventoryStatus v) noexcept;
std::string_view to_string(RuntimeDiagnostic v) noexcept;

// The engine installation.
struct AgentRuntimeInfo {
  std::optional<std::string> vesk_run_version;
  std::vector<std::string> installed_models;
  std::optional<ModelInventoryStatus> inventory_status;
  std::optional<RuntimeDiagnostic> diagnostic;
};

// How much work the node takes.
struct AgentCapacity {
  std::uint32_t max_concurrent_jobs = 0;
  bool lease_protocol = false;
};

// The node's availability when it announces itself.
struct AgentAvailability {
  std::string status;
  std::optional<std::string> current_job_id;
  std::string source;
};

// One sample of the host's state.
struct AgentTelemetry {
  std::string sampled_at;  // RFC 3339
  std::optional<double> cpu_load_percent;
  std::optional<std::uint64_t> memory_available_bytes;
  std::optional<double> accelerator_utilization_percent;
  std::optional<std::uint64_t> accelerator_memory_used_bytes;
  std::optional<std::uint64_t> accelerator_memory_total_bytes;
  std::optional<std::string> power_source;
  std::optional<double> battery_percent;
  std::optional<bool> low_power_mode;
  std::optional<std::string> thermal_state;
};

// One file produced by a tool run and uploaded.
struct ToolArtifact {
  std::string name;
  std::string kind;
  std::optional<std::string> label;
  std::string content_type;
  std::optional<std::string> url;
  std::optional<std::uint64_t> bytes;
  std::optional<std::string> sha256;
  std::optional<nlohmann::json> metadata;  // present null is written as null
};

// One verified file of a graph run.
struct GraphRunArtifact {
  std::string name;
  std::string kind;
  std::string path;
  std::string content_type;
  std::uint64_t size_bytes = 0;
  std::string sha256;
};

// Counters of one graph run (bytes, parts, milliseconds).
struct GraphExecutionMetrics {
  std::uint64_t bundle_bytes_downloaded = 0;
  std::uint64_t download_ms = 0;
  std::uint64_t execution_ms = 0;
  std::uint64_t upload_ms = 0;
  std::uint64_t total_ms = 0;
  std::uint64_t artifact_bytes_uploaded = 0;
  std::uint64_t artifact_parts_uploaded = 0;
  std::uint64_t artifact_bytes_reused = 0;
  std::uint64_t artifact_parts_reused = 0;
};

// The outcome for one model of a model plan.
struct ModelPlanApplyResult {
  std::string model_id;
  std::string state;
  std::optional<std::string> error;
};

// The two enumerations are written as their wire texts.
void write_json(runtime::json::Writer& w, ModelInventoryStatus v);
void write_json(runtime::json::Writer& w, RuntimeDiagnostic v);

// The field lists the records are written by.
const runtime::json::Record<AsrStreamingCapabilities>& json_record(std::type_identity<AsrStreamingCapabilities>);
const runtime::json::Record<PluginCapability>& json_record(std::type_identity<PluginCapability>);
const runtime::json::Record<AgentCapabilities>& json_record(std::type_identity<AgentCapabilities>);
const runtime::json::Record<AgentAcceleratorInfo>& json_record(std::type_identity<AgentAcceleratorInfo>);
const runtime::json::Record<AgentSystemInfo>& json_record(std::type_identity<AgentSystemInfo>);
const runtime::json::Record<AgentRuntimeInfo>& json_record(std::type_identity<AgentRuntimeInfo>);
const runtime::json::Record<AgentCapacity>& json_record(std::type_identity<AgentCapacity>);
const runtime::json::Record<AgentAvailability>& json_record(std::type_identity<AgentAvailability>);
const runtime::json::Record<AgentTelemetry>& json_record(std::type_identity<AgentTelemetry>);
const runtime::json::Record<ToolArtifact>& json_record(std::type_identity<ToolArtifact>);
const runtime::json::Record<GraphRunArtifact>& json_record(std::type_identity<GraphRunArtifact>);
const runtime::json::Record<GraphExecutionMetrics>& json_record(std::type_identity<GraphExecutionMetrics>);
const runtime::json::Record<ModelPlanApplyResult>& json_record(std::type_identity<ModelPlanApplyResult>);

}  // namespace protocol
