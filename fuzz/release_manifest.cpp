// Fuzzes decode_release_manifest (the service's executor release): no crash; the error text is
// short; a manifest read, written back as JSON, reads again to the same fields.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/json_write.hpp"
#include "zundra/zundra.hpp"

namespace {

nlohmann::json value_of(const zundra::ReleaseManifest& m) {
  nlohmann::json artifacts = nlohmann::json::array();
  for (const auto& a : m.artifacts) {
    artifacts.push_back({{"platform", a.platform},
                         {"architecture", a.architecture},
                         {"download_url", a.download_url},
                         {"byte_count", a.byte_count},
                         {"sha256", a.sha256}});
  }
  return {{"schema", m.schema}, {"version", m.version}, {"artifacts", std::move(artifacts)}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = zundra::decode_release_manifest(text);
  if (!r) {
    // The reader quotes at most 200 bytes of a value (escaped, so a few times that), however long
    // the input.
    if (r.error().message().size() > 2048) __builtin_trap();
    return 0;
  }
  const nlohmann::json value = value_of(*r);
  auto again = zundra::decode_release_manifest(runtime::json::compact_text(value));
  if (!again || value_of(*again) != value) __builtin_trap();
  return 0;
}
