#include "plugins.hpp"

namespace plugins {

runtime::Task<runtime::Result<ToolRunOutput>> run_tool(std::string, std::string, protocol::ToolRequest) {
  co_return runtime::fail("running plug-in tools is not available in this build");
}

}  // namespace plugins
