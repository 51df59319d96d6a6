#include "protocol/tool_request_file.hpp"

#include "runtime/json_write.hpp"

namespace protocol {

runtime::Result<std::string> encode_tool_request(const ToolRequest& request) {
  std::string out;
  runtime::json::Writer w(out, runtime::json::Style::indented);
  w.begin_object();
  w.member("plugin", request.plugin);
  w.member("command", request.command);
  w.member("inputs", request.inputs);
  w.member("options", request.options);
  w.key("assets");
  w.begin_array();
  for (const auto& asset : request.assets) {
    w.begin_object();
    w.member("name", asset.name);  // std::optional: null when absent
    w.member("url", asset.url);
    w.member("path", asset.path);
    w.member("content_type", asset.content_type);
    w.member("metadata", asset.metadata);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace protocol
