// Plug-in tool runs. The runner itself comes with the graph and tool jobs; until then a tool
// request is answered with an error, never with a made-up result.
#pragma once

#include "protocol/payloads.hpp"
#include "protocol/records.hpp"
#include "runtime/async.hpp"
#include "runtime/error.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace plugins {

struct ToolRunOutput {
  std::vector<protocol::ToolArtifact> artifacts;
  nlohmann::json run_manifest;
  std::optional<nlohmann::json> summary;
};

runtime::Task<runtime::Result<ToolRunOutput>> run_tool(std::string run_id, std::string upload_url_base,
                                                       protocol::ToolRequest request);

}  // namespace plugins
