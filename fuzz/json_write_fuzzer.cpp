// Writes arbitrary bytes as a JSON string and an f64, and reads them back: the text must always be
// valid JSON and UTF-8, and read back as the lossy UTF-8 form of the bytes and the same number.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/json_write.hpp"
#include "runtime/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  std::string text;
  runtime::json::append_string(text, bytes);
  if (!runtime::utf8::valid(text)) std::abort();
  const auto back = nlohmann::json::parse(text, nullptr, false);
  if (back.is_discarded() || !back.is_string() || back.get_ref<const std::string&>() != runtime::utf8::lossy(bytes)) {
    std::abort();
  }

  if (size >= sizeof(double)) {
    double v = 0;
    std::memcpy(&v, data, sizeof v);
    std::string number;
    runtime::json::append_f64(number, v);
    if (!std::isfinite(v)) {
      if (number != "null") std::abort();
    } else {
      const auto n = nlohmann::json::parse(number, nullptr, false);
      if (!n.is_number_float() || n.get<double>() != v || std::signbit(n.get<double>()) != std::signbit(v)) {
        std::abort();
      }
    }
  }
  return 0;
}
