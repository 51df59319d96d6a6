// Fuzzes a graph worker's output line the way the graph run reads it (valid UTF-8, blank lines
// skipped, one JSON value of any kind), then the "graph_event" message that carries it to the
// relay. No crash; a parse error is short; the message is valid UTF-8 and gives back the event.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/agent_message.hpp"
#include "runtime/json_read.hpp"
#include "runtime/text.hpp"
#include "runtime/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!runtime::utf8::valid(line)) return 0;
  if (runtime::text::trim(line).empty()) return 0;
  auto event = runtime::json::parse_value(line);
  if (!event) {
    // The reader quotes at most 200 bytes of a value (escaped, so a few times that), however long
    // the input.
    if (event.error().message().size() > 2048) __builtin_trap();
    return 0;
  }
  const protocol::AgentMessage message{
      protocol::AgentMessage::GraphEvent{.job_id = "job-1", .owner_user_id = "user-1", .event = *event}};
  auto text = protocol::encode_agent_message(message);
  if (!text || !runtime::utf8::valid(*text)) __builtin_trap();
  auto back = runtime::json::parse_value(*text);
  if (!back || !back->is_object() || !back->contains("event")) __builtin_trap();
  if ((*back)["event"] != *event) __builtin_trap();
  return 0;
}
