// Fuzzes decode_graph_worker_capabilities: no crash; a decoded record written back decodes again
// to the same written text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/graph_worker.hpp"
#include "runtime/json_write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = protocol::decode_graph_worker_capabilities(text);
  if (!r) return 0;
  const std::string written = runtime::json::compact_text(*r);
  auto again = protocol::decode_graph_worker_capabilities(written);
  if (!again || runtime::json::compact_text(*again) != written) __builtin_trap();
  return 0;
}
