/*
 * Reads the capabilities a graph worker reports from JSON, using one field list for the worker and
 * one for a provider. decode_graph_worker_capabilities is the entry for a whole text, while the
 * read_json overloads serve the same records when they are nested in another value. Both lists are
 * published through json_record, where json::record_for finds them.
 */
#include "protocol/graph_worker.hpp"

namespace protocol {

namespace json = runtime::json;
using runtime::Result;

// All four fields are required, so a provider that lacks any of them fails to read.
const json::Record<GraphProviderCapability>& json_record(std::type_identity<GraphProviderCapability>) {
  using P = GraphProviderCapability;
  // clang-format off
  static const json::Record<P> r("struct GraphProviderCapability", {
      json::required<&P::id>("id"),
      json::required<&P::version>("version"),
      json::required<&P::catalog_sha256>("catalog_sha256"),
      json::required<&P::node_kinds>("node_kinds"),
  });
  // clang-format on
  return r;
}

// Keys marked required must be present; the defaulted and optional ones may be missing, so a
// report without them still reads. unless_empty concerns writing only: available_secret_names and
// cached_asset_digests are left out of the text when they hold nothing.
const json::Record<GraphWorkerCapabilities>& json_record(std::type_identity<GraphWorkerCapabilities>) {
  using G = GraphWorkerCapabilities;
  // clang-format off
  static const json::Record<G> r("struct GraphWorkerCapabilities", {
      json::required<&G::schema_version>("schema_version"),
      json::required<&G::worker_version>("worker_version"),
      json::required<&G::contract_versions>("contract_versions"),
      json::required<&G::platform>("platform"),
      json::required<&G::architecture>("architecture"),
      json::required<&G::accelerator_backend>("accelerator_backend"),
      json::required<&G::memory_bytes>("memory_bytes"),
      json::defaulted<&G::system_memory_bytes>("system_memory_bytes"),
      json::defaulted<&G::logical_cpu_cores>("logical_cpu_cores"),
      json::optional<&G::available_disk_bytes>("available_disk_bytes"),
      json::defaulted<&G::network_access>("network_access"),
      json::required<&G::node_kinds>("node_kinds"),
      json::required<&G::installed_model_ids>("installed_model_ids"),
      json::defaulted<&G::available_secret_names, json::Written::unless_empty>("available_secret_names"),
      json::defaulted<&G::cached_asset_digests, json::Written::unless_empty>("cached_asset_digests"),
      json::defaulted<&G::providers>("providers"),
      json::optional<&G::catalog>("catalog"),
  });
  // clang-format on
  return r;
}

Result<void> read_json(json::Value& in, GraphProviderCapability& out, const json::Context& cx) {
  return json::record_for<GraphProviderCapability>().read(out, in, cx);
}

Result<void> read_json(json::Value& in, GraphWorkerCapabilities& out, const json::Context& cx) {
  return json::record_for<GraphWorkerCapabilities>().read(out, in, cx);
}

// Surplus array elements are reported as trailing characters, the same choice as for the engine's
// outputs.
Result<GraphWorkerCapabilities> decode_graph_worker_capabilities(std::string_view bytes) {
  return json::decode(bytes, json::record_for<GraphWorkerCapabilities>(), json::ExtraElements::trailing_characters);
}

}  // namespace protocol
