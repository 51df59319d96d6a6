/*
 * Supplies the texts and field lists by which the node's records become JSON. A list is picked by
 * the type_identity tag of its record, built on the first call as a function-local static and then
 * shared by reference. Its entries pair a key with a member pointer, and their order is the order
 * on the wire. Members that are records or enumerations themselves go through their own
 * json_record or write_json overload. A member added to a struct stays out of the output until its
 * list here gets an entry.
 */
#include "protocol/records.hpp"

namespace protocol {

using runtime::json::Record;
using runtime::json::Writer;
using runtime::json::written;
using runtime::json::Written;

// These texts go out in the messages, so changing one changes the wire format. The switch has no
// default, which lets a compiler warn when a new enumerator lacks a case.
std::string_view to_string(ModelInventoryStatus v) noexcept {
  switch (v) {
    case ModelInventoryStatus::reported: return "reported";
    case ModelInventoryStatus::empty: return "empty";
    case ModelInventoryStatus::unavailable: return "unavailable";
    case ModelInventoryStatus::failed: return "failed";
  }
  // Reached only by a value that matches no enumerator, such as one made by a cast; it is then
  // sent as a failure.
  return "failed";
}

// Same scheme as above: the case texts equal the enumerator names, and an unlisted value falls
// through to the last one.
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

// An enumeration has no field list, so this overload gives the writer a JSON string for it, for
// instance "empty". AgentRuntimeInfo::inventory_status is the field that needs it.
void write_json(Writer& w, ModelInventoryStatus v) { w.string(to_string(v)); }

void write_json(Writer& w, RuntimeDiagnostic v) { w.string(to_string(v)); }

// The records are only written: every field is `written`, in the order of the members.

const Record<AsrStreamingCapabilities>& json_record(std::type_identity<AsrStreamingCapabilities>) {
  using R = AsrStreamingCapabilities;
  // clang-format off
  static const Record<R> r("struct AsrStreamingCapabilities", {
      written<&R::protocols>("protocols"),
      written<&R::input_formats>("input_formats"),
      written<&R::max_sessions>("max_sessions"),
  });
  // clang-format on
  return r;
}

// A plug-in with no commands still gets "commands":[], whereas one with no version has no
// "version" key.
const Record<PluginCapability>& json_record(std::type_identity<PluginCapability>) {
  using R = PluginCapability;
  // clang-format off
  static const Record<R> r("struct PluginCapability", {
      written<&R::name>("name"),
      written<&R::version>("version"),
      written<&R::executable>("executable"),
      written<&R::description>("description"),
      written<&R::commands>("commands"),
      written<&R::capabilities>("capabilities"),
  });
  // clang-format on
  return r;
}

// Without plug-ins the "plugins" key disappears, but an empty models list is still written as [].
// graph_worker and asr_streaming are nested objects, the former written by the list declared in
// graph_worker.hpp.
const Record<AgentCapabilities>& json_record(std::type_identity<AgentCapabilities>) {
  using R = AgentCapabilities;
  // clang-format off
  static const Record<R> r("struct AgentCapabilities", {
      written<&R::models>("models"),
      written<&R::max_resolution>("max_resolution"),
      written<&R::controlnet>("controlnet"),
      written<&R::lora>("lora"),
      written<&R::img2img>("img2img"),
      written<&R::plugins, Written::unless_empty>("plugins"),
      written<&R::graph_worker>("graph_worker"),
      written<&R::asr_streaming>("asr_streaming"),
  });
  // clang-format on
  return r;
}

// index is optional so that device 0, written as "index":0, differs from a device with no known
// index, which has no key.
const Record<AgentAcceleratorInfo>& json_record(std::type_identity<AgentAcceleratorInfo>) {
  using R = AgentAcceleratorInfo;
  // clang-format off
  static const Record<R> r("struct AgentAcceleratorInfo", {
      written<&R::backend>("backend"),
      written<&R::name>("name"),
      written<&R::memory_total_bytes>("memory_total_bytes"),
      written<&R::index>("index"),
  });
  // clang-format on
  return r;
}

// accelerators is a list of nested records; a host without any sends [], not a missing key.
const Record<AgentSystemInfo>& json_record(std::type_identity<AgentSystemInfo>) {
  using R = AgentSystemInfo;
  // clang-format off
  static const Record<R> r("struct AgentSystemInfo", {
      written<&R::platform>("platform"),
      written<&R::architecture>("architecture"),
      written<&R::os_version>("os_version"),
      written<&R::hostname>("hostname"),
      written<&R::cpu_model>("cpu_model"),
      written<&R::logical_cores>("logical_cores"),
      written<&R::memory_total_bytes>("memory_total_bytes"),
      written<&R::accelerators>("accelerators"),
  });
  // clang-format on
  return r;
}

// The two enumerations are optional: with neither set and no version, an installation without
// models is written as {"installed_models":[]}. A diagnostic, when set, appears as its text, such
// as "version_output_empty".
const Record<AgentRuntimeInfo>& json_record(std::type_identity<AgentRuntimeInfo>) {
  using R = AgentRuntimeInfo;
  // clang-format off
  static const Record<R> r("struct AgentRuntimeInfo", {
      written<&R::vesk_run_version>("vesk_run_version"),
      written<&R::installed_models>("installed_models"),
      written<&R::inventory_status>("inventory_status"),
      written<&R::diagnostic>("diagnostic"),
  });
  // clang-format on
  return r;
}

const Record<AgentCapacity>& json_record(std::type_identity<AgentCapacity>) {
  using R = AgentCapacity;
  // clang-format off
  static const Record<R> r("struct AgentCapacity", {
      written<&R::max_concurrent_jobs>("max_concurrent_jobs"),
      written<&R::lease_protocol>("lease_protocol"),
  });
  // clang-format on
  return r;
}

// status and source are plain strings, so this list puts no limit on their values. An idle node
// can leave current_job_id unset, and the key goes away.
const Record<AgentAvailability>& json_record(std::type_identity<AgentAvailability>) {
  using R = AgentAvailability;
  // clang-format off
  static const Record<R> r("struct AgentAvailability", {
      written<&R::status>("status"),
      written<&R::current_job_id>("current_job_id"),
      written<&R::source>("source"),
  });
  // clang-format on
  return r;
}

// sampled_at is the one member sure to be written. A measured 0 or a low_power_mode of false is a
// present value and is written, so a reader can tell it from a reading that was not available.
const Record<AgentTelemetry>& json_record(std::type_identity<AgentTelemetry>) {
  using R = AgentTelemetry;
  // clang-format off
  static const Record<R> r("struct AgentTelemetry", {
      written<&R::sampled_at>("sampled_at"),
      written<&R::cpu_load_percent>("cpu_load_percent"),
      written<&R::memory_available_bytes>("memory_available_bytes"),
      written<&R::accelerator_utilization_percent>("accelerator_utilization_percent"),
      written<&R::accelerator_memory_used_bytes>("accelerator_memory_used_bytes"),
      written<&R::accelerator_memory_total_bytes>("accelerator_memory_total_bytes"),
      written<&R::power_source>("power_source"),
      written<&R::battery_percent>("battery_percent"),
      written<&R::low_power_mode>("low_power_mode"),
      written<&R::thermal_state>("thermal_state"),
  });
  // clang-format on
  return r;
}

// metadata has three outcomes: no value drops the key, a held JSON null is written as
// "metadata":null, and other values are written as they are.
const Record<ToolArtifact>& json_record(std::type_identity<ToolArtifact>) {
  using R = ToolArtifact;
  // clang-format off
  static const Record<R> r("struct ToolArtifact", {
      written<&R::name>("name"),
      written<&R::kind>("kind"),
      written<&R::label>("label"),
      written<&R::content_type>("content_type"),
      written<&R::url>("url"),
      written<&R::bytes>("bytes"),
      written<&R::sha256>("sha256"),
      written<&R::metadata>("metadata"),
  });
  // clang-format on
  return r;
}

// No member is optional, so an empty file still carries "size_bytes":0.
const Record<GraphRunArtifact>& json_record(std::type_identity<GraphRunArtifact>) {
  using R = GraphRunArtifact;
  // clang-format off
  static const Record<R> r("struct GraphRunArtifact", {
      written<&R::name>("name"),
      written<&R::kind>("kind"),
      written<&R::path>("path"),
      written<&R::content_type>("content_type"),
      written<&R::size_bytes>("size_bytes"),
      written<&R::sha256>("sha256"),
  });
  // clang-format on
  return r;
}

// Zero counters are written too, so the nine keys are present for a run that reused or uploaded
// nothing. total_ms is its own member, not a sum made here.
const Record<GraphExecutionMetrics>& json_record(std::type_identity<GraphExecutionMetrics>) {
  using R = GraphExecutionMetrics;
  // clang-format off
  static const Record<R> r("struct GraphExecutionMetrics", {
      written<&R::bundle_bytes_downloaded>("bundle_bytes_downloaded"),
      written<&R::download_ms>("download_ms"),
      written<&R::execution_ms>("execution_ms"),
      written<&R::upload_ms>("upload_ms"),
      written<&R::total_ms>("total_ms"),
      written<&R::artifact_bytes_uploaded>("artifact_bytes_uploaded"),
      written<&R::artifact_parts_uploaded>("artifact_parts_uploaded"),
      written<&R::artifact_bytes_reused>("artifact_bytes_reused"),
      written<&R::artifact_parts_reused>("artifact_parts_reused"),
  });
  // clang-format on
  return r;
}

// error appears when it is set, whatever state says; the list does not tie the two together.
const Record<ModelPlanApplyResult>& json_record(std::type_identity<ModelPlanApplyResult>) {
  using R = ModelPlanApplyResult;
  // clang-format off
  static const Record<R> r("struct ModelPlanApplyResult", {
      written<&R::model_id>("model_id"),
      written<&R::state>("state"),
      written<&R::error>("error"),
  });
  // clang-format on
  return r;
}

}  // namespace protocol
