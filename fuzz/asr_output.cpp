// Fuzzes decode_asr_output: no crash; the rows of a decoded transcript can be written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/engine_output.hpp"
#include "runtime/json_write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = protocol::decode_asr_output(text);
  if (!r) return 0;
  std::string out;
  if (r->token_alignments) out += runtime::json::compact_text(*r->token_alignments);
  if (r->sentence_alignments) out += runtime::json::compact_text(*r->sentence_alignments);
  return out.empty() ? 0 : 0;
}
