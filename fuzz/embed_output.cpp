// Fuzzes decode_embed_output: no crash; the rows of a decoded output written back read again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/engine_output.hpp"
#include "runtime/json_write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = protocol::decode_embed_output(text);
  if (!r) return 0;
  const std::string rows = runtime::json::compact_text(r->data);
  auto again = protocol::decode_embed_output("{\"data\":" + rows + "}");
  if (!again || again->data.size() != r->data.size()) __builtin_trap();
  return 0;
}
