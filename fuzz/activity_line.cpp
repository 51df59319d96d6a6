// Fuzzes what the node makes of an executor's output lines: an activity record (standard
// output: read lossily, parsed, recognised by its schema and passed on as it is) and a log line
// (standard error: credentials replaced, cut to 2000 characters). No crash; the results are valid
// UTF-8; a credential sharing no character with the replacement text is not in the log line; a
// record written out reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/json_read.hpp"
#include "runtime/json_write.hpp"
#include "runtime/utf8.hpp"
#include "zundra/zundra.hpp"
#include "zundra_supervisor/zundra_supervisor.hpp"

namespace {

constexpr std::string_view kMarker = "[redacted]";

// Only such a credential can be looked for afterwards: one that overlaps the replacement text
// could be formed anew by replacements standing side by side.
bool checkable(const std::string& secret) {
  return !secret.empty() && secret.find_first_of(kMarker) == std::string::npos;
}

bool leaks(std::string_view text, const zundra::ExecutorCredentials& credentials) {
  for (const auto& p : credentials.pairings)
    if (checkable(p.credential) && text.find(p.credential) != std::string_view::npos) return true;
  return false;
}

}  // namespace

// The input: the pairings' credentials separated by tabs, a line feed, then the executor's line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  if (split == std::string_view::npos) return 0;
  zundra::ExecutorCredentials credentials;
  std::string_view secrets = input.substr(0, split);
  for (;;) {
    const std::size_t tab = secrets.find('\t');
    zundra::LocalPairing p;
    p.credential = runtime::utf8::lossy(secrets.substr(0, tab));
    credentials.pairings.push_back(std::move(p));
    if (tab == std::string_view::npos) break;
    secrets.remove_prefix(tab + 1);
  }
  const std::string_view raw = input.substr(split + 1);

  const std::string log = zundra_supervisor::redact(runtime::utf8::lossy(raw), credentials);
  if (!runtime::utf8::valid(log) || runtime::utf8::first_chars(log, 2000) != log || leaks(log, credentials))
    __builtin_trap();

  const std::string line = runtime::utf8::lossy(raw);
  auto value = runtime::json::parse_value(line);
  if (!value) {
    // The reader quotes at most 200 bytes of a value (escaped, so a few times that), however long
    // the input.
    if (value.error().message().size() > 2048) __builtin_trap();
    return 0;
  }
  const auto schema = value->is_object() ? value->find("schema") : value->end();
  if (!value->is_object() || schema == value->end() || !schema->is_string()) return 0;
  const std::string shown = runtime::json::compact_text(*value);
  auto again = runtime::json::parse_value(shown);
  if (!runtime::utf8::valid(shown) || !again || *again != *value) __builtin_trap();
  return 0;
}
