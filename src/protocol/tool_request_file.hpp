// The plug-in request file "request.json": one ToolRequest as indented JSON text.
#pragma once

#include <string>

#include "protocol/payloads.hpp"
#include "runtime/error.hpp"

namespace protocol {

// The whole file text: an object with "plugin", "command", "inputs", "options" and "assets", always
// all five, in this order; each asset with "name", "url", "path", "content_type" and "metadata",
// always all five, an absent value written as null. Two blanks per level, "\n" line ends, no line
// end after the closing brace. Never fails today; callers still fail their step on an error.
runtime::Result<std::string> encode_tool_request(const ToolRequest& request);

}  // namespace protocol
