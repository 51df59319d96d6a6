// What the relay agent is started with. Built by the node's start, owned by the agent for its
// whole run.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace agent {

struct NodeConfig {
  std::string relay_url;                // the relay WebSocket URL, used for every connection
  std::filesystem::path token_path;     // the session file, loaded fresh at every connection
  std::string device_name;              // sent unchanged in the relay hello
  std::string device_id;                // trimmed by the agent; blank means "node-{host}"
  std::vector<std::string> models;      // the configured model ids
};

}  // namespace agent
