// The graph worker capabilities record: what the engine's "graph worker probe --json"
// prints, read with decode_graph_worker_capabilities, and written inside the node's capabilities
// ("graph_worker") by the same field list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/error.hpp"
#include "runtime/json_read.hpp"
#include "runtime/json_write.hpp"

namespace protocol {

struct GraphProviderCapability {
  std::string id;
  std::string version;
  std::string catalog_sha256;
  std::vector<std::string> node_kinds;
};

struct GraphWorkerCapabilities {
  std::uint32_t schema_version = 0;
  std::string worker_version;
  std::vector<std::string> contract_versions;
  std::string platform;
  std::string architecture;
  std::string accelerator_backend;
  std::uint64_t memory_bytes = 0;
  std::uint64_t system_memory_bytes = 0;             // 0 when absent
  std::uint32_t logical_cpu_cores = 0;               // 0 when absent
  std::optional<std::int64_t> available_disk_bytes;  // null/absent: none; left out when none
  bool network_access = false;                       // false when absent
  std::vector<std::string> node_kinds;
  std::vector<std::string> installed_model_ids;
  std::vector<std::string> available_secret_names;  // left out when empty
  std::vector<std::string> cached_asset_digests;    // left out when empty
  std::vector<GraphProviderCapability> providers;   // always written
  std::optional<nlohmann::json> catalog;            // null/absent: none; left out when none
};

// The probe's whole standard output (bytes; strings must be UTF-8) to the record, or the JSON
// reader's error ("... at line L column C"). Extra array elements fail with "trailing characters".
runtime::Result<GraphWorkerCapabilities> decode_graph_worker_capabilities(std::string_view bytes);

runtime::Result<void> read_json(runtime::json::Value& in, GraphProviderCapability& out,
                                const runtime::json::Context& cx);
runtime::Result<void> read_json(runtime::json::Value& in, GraphWorkerCapabilities& out,
                                const runtime::json::Context& cx);

// The written forms (compact object, declaration order, omissions).
// The field lists, for reading and writing.
const runtime::json::Record<GraphProviderCapability>& json_record(std::type_identity<GraphProviderCapability>);
const runtime::json::Record<GraphWorkerCapabilities>& json_record(std::type_identity<GraphWorkerCapabilities>);

}  // namespace protocol
