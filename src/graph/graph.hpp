// Graph jobs as the rest of the node sees them: one run of a graph request (the verified bundle
// download, the graph worker run, the upload of its artifacts), the asset cache folder and the
// worker probe for the node's inventory. The steps behind them are in graph/internal.hpp.
//
// Every fallible operation returns its value or a runtime::Error whose message is the text the
// relay sees as the job's error.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/graph_worker.hpp"
#include "protocol/payloads.hpp"
#include "protocol/records.hpp"
#include "runtime/async.hpp"
#include "runtime/cancel.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/http.hpp"
#include "runtime/queue.hpp"
#include "runtime/watch.hpp"
#include "zivodov/engine.hpp"

namespace graph {

namespace fs = std::filesystem;
using runtime::Result;
using runtime::Task;

// ---- Asset cache ----------------------------------------------------------------------------------

// The cache folder: $ZIVODOV_NODE_GRAPH_CACHE/assets/sha256, else
// $HOME/.cache/vesk.run-node/graph-assets-v1/sha256, else the same below the temporary folder.
fs::path asset_cache_root();

// ---- Graph run ------------------------------------------------------------------------------------

using EventSender = runtime::UnboundedSender<nlohmann::json>;

struct GraphRunOutput {
  nlohmann::json run_manifest;
  std::vector<protocol::GraphRunArtifact> artifacts;
  protocol::GraphExecutionMetrics metrics;
};

// What a run needs besides the request: the engine, the cache folder and the HTTP settings.
struct RunEnvironment {
  std::string engine;
  // The environment changes of the engine's children.
  zivodov::Engine::EnvChanges engine_env;
  fs::path asset_cache;
  runtime::http::ClientOptions http;
  // The graphs folder; empty means graphs_root().
  fs::path graphs_dir;
  // The clock of the run's timings (the metrics).
  std::shared_ptr<runtime::Clock> clock = runtime::system_clock();
};

// Runs one job in the environment given (execute resolves it from the engine; tests pass their own).
Task<Result<GraphRunOutput>> execute_with_run_env(std::string job_id,
                                                  std::vector<protocol::GraphBundleFile> bundle_files,
                                                  std::string upload_url_base, runtime::CancelToken cancel,
                                                  RunEnvironment env, EventSender events);
// Resolves the engine and the cache folder, then runs the job (in the engine's work folder).
Task<Result<GraphRunOutput>> execute(const zivodov::Engine& engine, std::string job_id,
                                     std::vector<protocol::GraphBundleFile> bundle_files, std::string upload_url_base,
                                     runtime::CancelToken cancel, EventSender events,
                                     runtime::http::ClientOptions http = {});

// ---- Worker probe ---------------------------------------------------------------------------------

// The worker's capabilities with the node's catalog and cached digests; none when the worker
// cannot describe itself.
Task<std::optional<protocol::GraphWorkerCapabilities>> probe(const zivodov::Engine& engine);

}  // namespace graph
