// Standard Base64 (RFC 4648 alphabet, with padding).
#pragma once

#include "runtime/error.hpp"

#include <string>
#include <string_view>

namespace runtime::base64 {

// Strict: padding required, no white space, the bits that padding cuts off zero (each text has one
// decoding). The error describes the fault ("invalid length 5", "invalid byte 33, offset 2").
Result<std::string> decode(std::string_view text);

std::string encode(std::string_view bytes);

}  // namespace runtime::base64
