// One tool run: the request's inputs downloaded into a fresh run folder, asset references resolved,
// "request.json" written, the plug-in run once, its output read and its artifacts uploaded.
#pragma once

#include "protocol/payloads.hpp"
#include "protocol/records.hpp"
#include "runtime/async.hpp"
#include "runtime/cancel.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/http.hpp"
#include "runtime/watch.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plugins {

struct ToolRunOutput {
  std::vector<protocol::ToolArtifact> artifacts;
  nlohmann::json run_manifest;
  std::optional<nlohmann::json> summary;
};

// How input downloads are made: one client per run, a whole-request limit, no redirects.
struct DownloadSettings {
  runtime::http::ClientOptions http;
  std::chrono::seconds request_limit{3600};
  // The clock of the request limit.
  std::shared_ptr<runtime::Clock> clock = runtime::system_clock();
};

struct ToolRunSettings {
  // Trust anchors and time-outs of the input downloads and artifact uploads (tests: their CA).
  runtime::http::ClientOptions http;
  // Each whole download request, body included.
  std::chrono::seconds request_limit{3600};
  // A plug-in still running after this long is killed with its process group and the run fails.
  std::chrono::steady_clock::duration plugin_time_limit = std::chrono::hours(4);
};

// The input file name of the asset at `position` (from 0): "{:03}-{}" of position + 1 and the
// sanitized last component of its name (else of its URL's path), "asset.bin" when blank.
std::string safe_asset_name(std::size_t position, const std::optional<std::string>& name,
                            const std::optional<std::string>& url);

// Downloads every asset (https only) into `inputs_dir`; one path per asset, in order.
runtime::Task<runtime::Result<std::vector<std::filesystem::path>>> materialize_tool_assets(
    std::filesystem::path inputs_dir, std::vector<protocol::ToolInputAsset> assets, DownloadSettings settings = {});

// The asset index a reference names: a non-negative integer below `count`.
runtime::Result<std::size_t> asset_index(const nlohmann::json& value, std::string_view label, std::size_t count);

// Replaces {"$asset": n} by the path of file n and {"$assetDirectory": [..]} by a folder of links to
// the listed files in `group_root`, at any depth of `value`.
runtime::Result<void> resolve_asset_references(nlohmann::json& value, const std::vector<std::filesystem::path>& files,
                                               const std::filesystem::path& group_root);

// Runs the tool request; the run folder is emptied first so that nothing of an earlier run counts.
// Cancelling `cancel` while the plug-in runs kills its group and fails the run.
runtime::Task<runtime::Result<ToolRunOutput>> run_tool(std::string run_id, std::string upload_url_base,
                                                       protocol::ToolRequest request, ToolRunSettings settings = {},
                                                       runtime::CancelToken cancel = {});

}  // namespace plugins
