// What the relay agent is started with. Built by the node's start, owned by the agent for its
// whole run.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace agent {

// Bounds of one relay connection against a relay that hangs or stops reading.
struct ConnectionLimits {
  // From the TCP connect to the end of the upgrade (on the application's clock).
  std::chrono::milliseconds handshake{30000};
  // A send the relay takes no byte of for this long drops the connection.
  std::chrono::milliseconds write_stall{60000};
  // Bytes waiting to be written; more drops the connection.
  std::size_t outbound_bytes = std::size_t{64} << 20;
  // How long a teardown waits for the writer to send what is left before it closes the socket.
  std::chrono::milliseconds flush{5000};
};

struct NodeConfig {
  std::string relay_url;             // the relay WebSocket URL, used for every connection
  std::filesystem::path token_path;  // the session file, loaded fresh at every connection
  std::string device_name;           // sent unchanged in the relay hello
  std::string device_id;             // trimmed by the agent; blank means "node-{host}"
  std::vector<std::string> models;   // the configured model ids
  ConnectionLimits limits{};
};

}  // namespace agent
