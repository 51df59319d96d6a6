// Standard Base64 (RFC 4648 alphabet, with padding).
#pragma once

#include "runtime/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace runtime::base64 {

// Strict: padding required, no white space, the bits that padding cuts off zero (each text has one
// decoding). The error describes the fault ("invalid length 5", "invalid byte 33, offset 2").
Result<std::string> decode(std::string_view text);

std::string encode(std::string_view bytes);

// The URL-safe alphabet ("-" and "_"), as tokens carry it: unpadded, or with exactly the padding
// needed; the unused bits of the last character zero. None when the text is not such.
std::optional<std::string> decode_url(std::string_view text);

}  // namespace runtime::base64
