// Fuzzes parse_credentials_file: no crash; an error is one of its two texts with a short reader
// message; a record read is written back as the file's text and read again to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zundra/zundra.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = zundra::parse_credentials_file(text);
  if (!r) {
    const std::string& message = r.error().message();
    const bool known = message.starts_with("Invalid Zundra credential file: ") ||
                       message == "Zundra credential file schema must be zundra.executor.credentials.v1";
    // The reader quotes at most 200 bytes of a value (escaped, so a few times that), however long
    // the input.
    if (!known || message.size() > 2048) __builtin_trap();
    return 0;
  }
  if (r->schema != zundra::kCredentialsSchema) __builtin_trap();
  const std::string written = zundra::credentials_file_text(*r);
  auto again = zundra::parse_credentials_file(written);
  if (!again || *again != *r || zundra::credentials_file_text(*again) != written) __builtin_trap();
  return 0;
}
