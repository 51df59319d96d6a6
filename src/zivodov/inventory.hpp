// What the engine can do and which models it holds: the capability list the node advertises, the
// engine's version and installed-model inventory, and its live transcription support.
//
// Every operation asks the engine afresh (nothing is cached) and never fails: a start failure, a
// failed exit or output that cannot be read becomes an empty list, an absent value or a
// diagnostic code. Each engine run here is bounded in time (`Engine::probe_time_limit`), so that an
// engine that hangs cannot hold up the node's announcement; an overrun counts as a start failure
// other than a missing program, and the run is killed with its process group.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/records.hpp"
#include "runtime/async.hpp"
#include "runtime/cancel.hpp"
#include "runtime/process.hpp"
#include "zivodov/engine.hpp"

namespace zivodov {

// One installed model as the engine names it (the id exactly as printed).
struct InstalledModel {
  std::string id;
  std::optional<std::string> category;
  friend bool operator==(const InstalledModel&, const InstalledModel&) = default;
};

struct ZivoDovStatusCapabilities {
  std::vector<std::uint32_t> asr_streaming_protocols;
  std::vector<std::string> asr_streaming_input_formats;
};

// The document printed by "status --json".
struct ZivoDovStatus {
  std::vector<InstalledModel> installed_models;
  std::optional<ZivoDovStatusCapabilities> capabilities;
};

// The engine installation as the relay learns it.
struct RuntimeInventory {
  std::vector<std::string> installed_models;
  std::optional<std::string> version;
  protocol::ModelInventoryStatus status = protocol::ModelInventoryStatus::unavailable;
  std::optional<protocol::RuntimeDiagnostic> diagnostic;
};

// One bounded engine run with both streams collected; only a start failure (kind not_found for a
// missing program), a read failure or an overrun (kind timed_out) is an error.
runtime::Task<runtime::Result<runtime::process::Output>> probe_output(const Engine& engine,
                                                                      std::vector<std::string> arguments);
// The same, unless `cancel` comes first: the run is not started, or it is killed with its group,
// and the result is an error of kind cancelled (for the operations below: a run that failed).
runtime::Task<runtime::Result<runtime::process::Output>> probe_output(const Engine& engine,
                                                                      std::vector<std::string> arguments,
                                                                      runtime::CancelToken cancel);

// --- list rules ---
// Appends `model` unless its id is blank or already present (the first occurrence wins).
void push_unique_model(std::vector<InstalledModel>& list, InstalledModel model);
// Appends `entry` (untrimmed) unless it is blank or already present.
void push_unique(std::vector<std::string>& list, std::string entry);

// --- text functions (no engine run) ---
bool is_capability_id(std::string_view id);
bool qualifies(const InstalledModel& model);
std::vector<std::string> configured_capability_models(const std::vector<std::string>& configured);
std::optional<ZivoDovStatus> decode_status(std::string_view text);
std::optional<std::vector<InstalledModel>> decode_status_inventory(std::string_view text);
std::vector<InstalledModel> parse_model_list_inventory(std::string_view text);
std::optional<std::vector<InstalledModel>> model_list_inventory(std::string_view text);
std::vector<std::string> installed_model_ids(const std::vector<InstalledModel>& models);
std::vector<std::string> installed_capability_model_ids(const std::vector<InstalledModel>& models);
std::vector<std::string> parse_status_capability_models(std::string_view text);
std::vector<std::string> parse_model_list_capability_models(std::string_view text);
std::optional<protocol::AsrStreamingCapabilities> parse_asr_streaming_capabilities(std::string_view text);

// --- engine operations ---
// The qualifying configured ids, or (only when none qualifies) the engine's own capability
// models, followed by the job-kind words of the help probes that succeed.
runtime::Task<std::vector<std::string>> capability_models(const Engine& engine, std::vector<std::string> configured);
// The engine's capability models alone (status document, else model table).
runtime::Task<std::vector<std::string>> capability_models_from(const Engine& engine);
runtime::Task<RuntimeInventory> runtime_inventory(const Engine& engine);
runtime::Task<std::optional<protocol::AsrStreamingCapabilities>> asr_streaming_capabilities(const Engine& engine);
runtime::Task<std::vector<std::string>> installed_models(const Engine& engine);
// The same operations ended early by `cancel` (a stop, the end of the connection, the bound of
// the whole inventory): the runs not made yet count as failed, the one running is killed, and
// what was learnt before stays in the result.
runtime::Task<std::vector<std::string>> capability_models(const Engine& engine, std::vector<std::string> configured,
                                                          runtime::CancelToken cancel);
runtime::Task<RuntimeInventory> runtime_inventory(const Engine& engine, runtime::CancelToken cancel);
runtime::Task<std::optional<protocol::AsrStreamingCapabilities>> asr_streaming_capabilities(
    const Engine& engine, runtime::CancelToken cancel);
runtime::Task<std::vector<std::string>> installed_models(const Engine& engine, runtime::CancelToken cancel);
// The capability list for no configured ids.
runtime::Task<std::vector<std::string>> list_models(const Engine& engine);

// The relay's record of the installation.
protocol::AgentRuntimeInfo to_runtime_info(RuntimeInventory inventory);

}  // namespace zivodov
