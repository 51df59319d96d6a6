// Fuzzes decode_runtime_record ("runtime.json"): no crash; the error text is short; a record read
// is written as the file's text and read again to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zundra/zundra.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = zundra::decode_runtime_record(text);
  if (!r) {
    // The reader quotes at most 200 bytes of a value (escaped, so a few times that), however long
    // the input.
    if (r.error().message().size() > 2048) __builtin_trap();
    return 0;
  }
  const std::string written = zundra::runtime_record_text(*r);
  auto again = zundra::decode_runtime_record(written);
  if (!again || *again != *r || zundra::runtime_record_text(*again) != written) __builtin_trap();
  return 0;
}
