/*
 * Builds the request text in memory through the JSON writer, touching no disk.
 */
#include "protocol/tool_request_file.hpp"

#include "runtime/json_write.hpp"

namespace protocol {

runtime::Result<std::string> encode_tool_request(const ToolRequest& request) {
  return runtime::json::indented_text(request);
}

}  // namespace protocol
