// Fuzzes decode_server_message: it must never crash, and every error carries a position.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/server_message.hpp"
#include "runtime/json_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = protocol::decode_server_message(text);
  if (!m && runtime::json::strip_position(m.error().message()) == m.error().message()) __builtin_trap();
  return 0;
}
