// Reads arbitrary text as a free-form value (with the program's depth-limited reader), writes it in
// both styles and reads the texts back: each must be valid UTF-8 and hold the same value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/json_read.hpp"
#include "runtime/json_write.hpp"
#include "runtime/utf8.hpp"

namespace {

void check(const nlohmann::json& value, const std::string& text) {
  if (!runtime::utf8::valid(text)) std::abort();
  auto back = runtime::json::parse_value(text);
  if (!back || *back != value) std::abort();
  // Floating-point numbers keep their kind ("1.0", never "1").
  if (value.is_number_float() != back->is_number_float()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = runtime::json::parse_value(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  check(*value, runtime::json::compact(*value));
  check(*value, runtime::json::indented(*value));
  return 0;
}
