// Model plans: make a list of engine models present, one preflight (and, when needed, one pull)
// per model, reporting each phase on a progress channel and giving one result per requested id.
//
// A cancel token ends the plan: models whose turn has not come are
// "cancelled" without running anything, and a running pull is killed with its process group.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/records.hpp"
#include "runtime/async.hpp"
#include "runtime/cancel.hpp"
#include "runtime/error.hpp"
#include "runtime/process.hpp"
#include "runtime/queue.hpp"
#include "runtime/watch.hpp"
#include "zivodov/engine.hpp"

namespace model_plan {

// One phase reached by one model: "preflighting", "pulling", "already_installed", "installed",
// "failed" (with `message`) or "cancelled".
struct ModelPlanProgress {
  std::string state;
  std::optional<std::string> model_id;
  std::optional<std::string> message;
};

using ProgressSender = runtime::UnboundedSender<ModelPlanProgress>;
using ProgressReceiver = runtime::QueueReceiver<ModelPlanProgress>;

inline constexpr std::string_view kInvalidModelId = "Invalid model id";
inline constexpr std::string_view kPlanCancelled = "Model plan cancelled";
inline constexpr std::string_view kPullCancelled = "model plan cancelled";
inline constexpr std::string_view kPreflightNotStarted = "Model pull preflight could not start: {}";
inline constexpr std::string_view kPreflightFailed = "Model pull preflight failed";
inline constexpr std::string_view kPullFailed = "Model pull failed";
inline constexpr std::string_view kPullNotStarted = "failed to start vesk.run model pull";

// 1 to 128 bytes of a-z, 0-9, "-", "." and "_", beginning with a letter or a digit.
bool valid_model_id(std::string_view id);

// The failure text of an engine run: its trimmed standard error, else the "summary" string of a
// JSON object on standard output, else `fallback`; at most 2000 characters.
std::string diagnostic(std::string_view out, std::string_view err, std::string_view fallback);

// Whether the preflight's output lists `model_id` with "installed" true.
bool preflight_installed(std::string_view out, std::string_view model_id);

// Queues one item; dropped silently when the channel is closed.
void send_progress(const ProgressSender& progress, std::optional<std::string> model_id, std::string state,
                   std::optional<std::string> message = std::nullopt);

// One pull raced fairly against the cancel token; a cancel kills the engine with its group and
// gives "model plan cancelled".
runtime::Task<runtime::Result<runtime::process::Output>> run_pull(const zivodov::Engine& engine, std::string model_id,
                                                                  bool accept_licenses, runtime::CancelToken cancel);

// The per-model loop; one result per requested id, in request order. Takes the token and the
// progress sender over and drops both when it returns. A preflight may take
// `Engine::preflight_time_limit` before it is killed and reported as not started: it is not raced
// against the cancel token, so it needs an end of its own.
runtime::Task<std::vector<protocol::ModelPlanApplyResult>> execute(const zivodov::Engine& engine,
                                                                   std::vector<std::string> model_ids,
                                                                   bool accept_licenses, runtime::CancelToken cancel,
                                                                   ProgressSender progress);
// The same, and the end of the connection or a stop (`ended`) ends a preflight too: its engine
// is killed and the model, like every model after it, is "cancelled".
runtime::Task<std::vector<protocol::ModelPlanApplyResult>> execute(const zivodov::Engine& engine,
                                                                   std::vector<std::string> model_ids,
                                                                   bool accept_licenses, runtime::CancelToken cancel,
                                                                   ProgressSender progress, runtime::CancelToken ended);

}  // namespace model_plan
