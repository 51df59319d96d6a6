#include "protocol/graph_worker.hpp"

namespace protocol {

namespace json = runtime::json;
using runtime::Result;

namespace {

const json::Record<GraphProviderCapability>& provider_record() {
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

const json::Record<GraphWorkerCapabilities>& capabilities_record() {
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
      json::defaulted<&G::available_secret_names>("available_secret_names"),
      json::defaulted<&G::cached_asset_digests>("cached_asset_digests"),
      json::defaulted<&G::providers>("providers"),
      json::optional<&G::catalog>("catalog"),
  });
  // clang-format on
  return r;
}

}  // namespace

Result<void> read_json(json::Value& in, GraphProviderCapability& out, const json::Context& cx) {
  return provider_record().read(out, in, cx);
}

Result<void> read_json(json::Value& in, GraphWorkerCapabilities& out, const json::Context& cx) {
  return capabilities_record().read(out, in, cx);
}

Result<GraphWorkerCapabilities> decode_graph_worker_capabilities(std::string_view bytes) {
  return json::decode(bytes, capabilities_record(), json::ExtraElements::trailing_characters);
}

void write_json(json::Writer& w, const GraphProviderCapability& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("version", v.version);
  w.member("catalog_sha256", v.catalog_sha256);
  w.member("node_kinds", v.node_kinds);
  w.end_object();
}

void write_json(json::Writer& w, const GraphWorkerCapabilities& v) {
  w.begin_object();
  w.member("schema_version", v.schema_version);
  w.member("worker_version", v.worker_version);
  w.member("contract_versions", v.contract_versions);
  w.member("platform", v.platform);
  w.member("architecture", v.architecture);
  w.member("accelerator_backend", v.accelerator_backend);
  w.member("memory_bytes", v.memory_bytes);
  w.member("system_memory_bytes", v.system_memory_bytes);
  w.member("logical_cpu_cores", v.logical_cpu_cores);
  w.member_if("available_disk_bytes", v.available_disk_bytes);
  w.member("network_access", v.network_access);
  w.member("node_kinds", v.node_kinds);
  w.member("installed_model_ids", v.installed_model_ids);
  w.member_unless_empty("available_secret_names", v.available_secret_names);
  w.member_unless_empty("cached_asset_digests", v.cached_asset_digests);
  w.member("providers", v.providers);
  w.member_if("catalog", v.catalog);
  w.end_object();
}

}  // namespace protocol
