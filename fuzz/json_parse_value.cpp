// Fuzzes the free-form and ordered parses: neither may crash, they must agree on success, and the
// direct read must agree with the tokenizer's reference read (acceptance, value, error text).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/json_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto free_form = runtime::json::parse_value(text);
  auto ordered = runtime::json::parse_ordered(text);
  auto reference = runtime::json::parse_ordered_by_tokenizer(text);
  if (free_form.has_value() != ordered.has_value()) __builtin_trap();
  if (ordered.has_value() != reference.has_value()) __builtin_trap();
  if (!ordered && ordered.error().message() != reference.error().message()) __builtin_trap();
  if (ordered && (ordered->end() != reference->end() ||
                  runtime::json::to_free_form(*ordered) != runtime::json::to_free_form(*reference))) {
    __builtin_trap();
  }
  if (free_form && runtime::json::to_free_form(std::move(*ordered)) != *free_form) __builtin_trap();
  if (!free_form && free_form.error().message() != ordered.error().message()) __builtin_trap();
  return 0;
}
