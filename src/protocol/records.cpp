#include "protocol/records.hpp"

namespace protocol {

using runtime::json::Writer;

std::string_view to_string(ModelInventoryStatus v) noexcept {
  switch (v) {
    case ModelInventoryStatus::reported: return "reported";
    case ModelInventoryStatus::empty: return "empty";
    case ModelInventoryStatus::unavailable: return "unavailable";
    case ModelInventoryStatus::failed: return "failed";
  }
  return "failed";
}

std::string_view to_string(RuntimeDiagnostic v) noexcept {
  switch (v) {
    case RuntimeDiagnostic::vesk_run_not_found: return "vesk_run_not_found";
    case RuntimeDiagnostic::version_command_unavailable: return "version_command_unavailable";
    case RuntimeDiagnostic::version_command_failed: return "version_command_failed";
    case RuntimeDiagnostic::version_output_empty: return "version_output_empty";
    case RuntimeDiagnostic::inventory_commands_failed: return "inventory_commands_failed";
  }
  return "inventory_commands_failed";
}

void write_json(Writer& w, ModelInventoryStatus v) { w.string(to_string(v)); }

void write_json(Writer& w, RuntimeDiagnostic v) { w.string(to_string(v)); }

void write_json(Writer& w, const AsrStreamingCapabilities& v) {
  w.begin_object();
  w.member("protocols", v.protocols);
  w.member("input_formats", v.input_formats);
  w.member("max_sessions", v.max_sessions);
  w.end_object();
}

void write_json(Writer& w, const PluginCapability& v) {
  w.begin_object();
  w.member("name", v.name);
  w.member_if("version", v.version);
  w.member_if("executable", v.executable);
  w.member_if("description", v.description);
  w.member("commands", v.commands);
  w.member("capabilities", v.capabilities);
  w.end_object();
}

void write_json(Writer& w, const AgentCapabilities& v) {
  w.begin_object();
  w.member("models", v.models);
  w.member("max_resolution", v.max_resolution);
  w.member("controlnet", v.controlnet);
  w.member("lora", v.lora);
  w.member("img2img", v.img2img);
  w.member_unless_empty("plugins", v.plugins);
  w.member_if("graph_worker", v.graph_worker);
  w.member_if("asr_streaming", v.asr_streaming);
  w.end_object();
}

void write_json(Writer& w, const AgentAcceleratorInfo& v) {
  w.begin_object();
  w.member("backend", v.backend);
  w.member("name", v.name);
  w.member_if("memory_total_bytes", v.memory_total_bytes);
  w.member_if("index", v.index);
  w.end_object();
}

void write_json(Writer& w, const AgentSystemInfo& v) {
  w.begin_object();
  w.member("platform", v.platform);
  w.member("architecture", v.architecture);
  w.member_if("os_version", v.os_version);
  w.member_if("hostname", v.hostname);
  w.member_if("cpu_model", v.cpu_model);
  w.member_if("logical_cores", v.logical_cores);
  w.member_if("memory_total_bytes", v.memory_total_bytes);
  w.member("accelerators", v.accelerators);
  w.end_object();
}

void write_json(Writer& w, const AgentRuntimeInfo& v) {
  w.begin_object();
  w.member_if("vesk_run_version", v.vesk_run_version);
  w.member("installed_models", v.installed_models);
  w.member_if("inventory_status", v.inventory_status);
  w.member_if("diagnostic", v.diagnostic);
  w.end_object();
}

void write_json(Writer& w, const AgentCapacity& v) {
  w.begin_object();
  w.member("max_concurrent_jobs", v.max_concurrent_jobs);
  w.member("lease_protocol", v.lease_protocol);
  w.end_object();
}

void write_json(Writer& w, const AgentAvailability& v) {
  w.begin_object();
  w.member("status", v.status);
  w.member_if("current_job_id", v.current_job_id);
  w.member("source", v.source);
  w.end_object();
}

void write_json(Writer& w, const AgentTelemetry& v) {
  w.begin_object();
  w.member("sampled_at", v.sampled_at);
  w.member_if("cpu_load_percent", v.cpu_load_percent);
  w.member_if("memory_available_bytes", v.memory_available_bytes);
  w.member_if("accelerator_utilization_percent", v.accelerator_utilization_percent);
  w.member_if("accelerator_memory_used_bytes", v.accelerator_memory_used_bytes);
  w.member_if("accelerator_memory_total_bytes", v.accelerator_memory_total_bytes);
  w.member_if("power_source", v.power_source);
  w.member_if("battery_percent", v.battery_percent);
  w.member_if("low_power_mode", v.low_power_mode);
  w.member_if("thermal_state", v.thermal_state);
  w.end_object();
}

void write_json(Writer& w, const ToolArtifact& v) {
  w.begin_object();
  w.member("name", v.name);
  w.member("kind", v.kind);
  w.member_if("label", v.label);
  w.member("content_type", v.content_type);
  w.member_if("url", v.url);
  w.member_if("bytes", v.bytes);
  w.member_if("sha256", v.sha256);
  w.member_if("metadata", v.metadata);
  w.end_object();
}

void write_json(Writer& w, const GraphRunArtifact& v) {
  w.begin_object();
  w.member("name", v.name);
  w.member("kind", v.kind);
  w.member("path", v.path);
  w.member("content_type", v.content_type);
  w.member("size_bytes", v.size_bytes);
  w.member("sha256", v.sha256);
  w.end_object();
}

void write_json(Writer& w, const GraphExecutionMetrics& v) {
  w.begin_object();
  w.member("bundle_bytes_downloaded", v.bundle_bytes_downloaded);
  w.member("download_ms", v.download_ms);
  w.member("execution_ms", v.execution_ms);
  w.member("upload_ms", v.upload_ms);
  w.member("total_ms", v.total_ms);
  w.member("artifact_bytes_uploaded", v.artifact_bytes_uploaded);
  w.member("artifact_parts_uploaded", v.artifact_parts_uploaded);
  w.member("artifact_bytes_reused", v.artifact_bytes_reused);
  w.member("artifact_parts_reused", v.artifact_parts_reused);
  w.end_object();
}

void write_json(Writer& w, const ModelPlanApplyResult& v) {
  w.begin_object();
  w.member("model_id", v.model_id);
  w.member("state", v.state);
  w.member_if("error", v.error);
  w.end_object();
}

}  // namespace protocol
