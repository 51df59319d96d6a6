// Fuzzes decode_manifest (a plug-in's "manifest --json" output): no crash; the error text is
// short; a manifest read, written back as JSON, reads again to the same fields.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "plugins/discovery.hpp"
#include "runtime/json_write.hpp"

namespace {

nlohmann::json value_of(const plugins::PluginManifest& m) {
  nlohmann::json commands = nlohmann::json::array();
  for (const auto& c : m.commands) commands.push_back({{"name", c.name}});
  nlohmann::json v{{"name", m.name}, {"commands", std::move(commands)}, {"capabilities", m.capabilities}};
  if (m.version) v["version"] = *m.version;
  if (m.executable) v["executable"] = *m.executable;
  if (m.description) v["description"] = *m.description;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = plugins::decode_manifest(text);
  if (!r) {
    // The reader quotes at most 200 bytes of a value (escaped, so a few times that), however long
    // the input.
    if (r.error().message().size() > 2048) __builtin_trap();
    return 0;
  }
  const nlohmann::json value = value_of(*r);
  auto again = plugins::decode_manifest(runtime::json::compact_text(value));
  if (!again || value_of(*again) != value) __builtin_trap();
  return 0;
}
