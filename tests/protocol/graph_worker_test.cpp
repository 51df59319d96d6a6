/*
 * Checks how a graph worker's capabilities are decoded and written again. Most inputs are built by
 * with, which wraps the required keys in an object and appends extra ones, and outcome decodes a
 * text and returns either the stripped error or the record rewritten as compact JSON. An accepted
 * row therefore checks the defaults filled in for missing keys as well as the acceptance itself.
 * Two further tests cover a record with each member present and the position carried by an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/graph_worker.hpp"
#include "runtime/json_read.hpp"
#include "runtime/json_write.hpp"

namespace json = runtime::json;
using protocol::decode_graph_worker_capabilities;

namespace {

// Kept without the outer braces so that with can append to it. Changing a value here means
// changing minimal_written too, since that is the same record after decoding.
const std::string required_keys =
    R"("schema_version":1,"worker_version":"w","contract_versions":["c1"],"platform":"linux",)"
    R"("architecture":"x86_64","accelerator_backend":"cuda","memory_bytes":8,"node_kinds":["k"],)"
    R"("installed_model_ids":[])";

// Repeating a required key in `extra` is how the table produces duplicates:
// with(R"("platform":"again")") yields an object with two `platform` keys.
std::string with(std::string_view extra) {
  std::string s = "{" + required_keys;
  // The comma is added only when something follows, as a trailing comma would make the object
  // invalid JSON.
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

std::string outcome(std::string_view text) {
  auto r = decode_graph_worker_capabilities(text);
  if (!r) return std::string(json::strip_position(r.error().message()));
  // Returning the rewritten record instead of "OK" makes unknown keys visible too: they must leave
  // no trace in the output.
  return json::compact_text(*r);
}

// What the required keys turn into: system_memory_bytes and logical_cpu_cores become 0,
// network_access false and providers an empty list, all written out, while the disk size, secret
// names, asset digests and catalog are left out.
const std::string minimal_written =
    R"({"schema_version":1,"worker_version":"w","contract_versions":["c1"],"platform":"linux",)"
    R"("architecture":"x86_64","accelerator_backend":"cuda","memory_bytes":8,"system_memory_bytes":0,)"
    R"("logical_cpu_cores":0,"network_access":false,"node_kinds":["k"],"installed_model_ids":[],"providers":[]})";

}  // namespace

// Missing and null are different things here. A null disk size or catalog counts as absent, but
// null for a member with a default, such as network_access, is a type error.
TEST(GraphWorkerCapabilities, Table) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The length in an array error is the position of the first member that cannot be defaulted.
  // With eight elements given, positions 8, 9 and 10 (cores, disk, network access) are filled in
  // and node_kinds at 11 is not, hence "invalid length 11"; adding it moves the error to 12, and
  // thirteen elements are enough. An integer of 2^64 no longer fits u64 and is reported as a
  // floating point number.
  const std::vector<Case> cases = {
      {with(""), minimal_written},
      {with("") + "\n", minimal_written},
      {" \t" + with("") + "\r\n", minimal_written},
      {with("") + " {}", "trailing characters"},
      {with("") + "x", "trailing characters"},
      {"", "EOF while parsing a value"},
      {"  ", "EOF while parsing a value"},
      {R"({"worker_version":"w"})", "missing field `schema_version`"},
      {R"({"schema_version":1,"worker_version":"w","contract_versions":[],"platform":"p","architecture":"a",)"
       R"("accelerator_backend":"b","memory_bytes":1,"node_kinds":[]})",
       "missing field `installed_model_ids`"},
      {with(R"("network_access":null)"), "invalid type: null, expected a boolean"},
      {with(R"("system_memory_bytes":null)"), "invalid type: null, expected u64"},
      {with(R"("available_secret_names":null)"), "invalid type: null, expected a sequence"},
      {with(R"("available_disk_bytes":null)"), minimal_written},
      {with(R"("catalog":null)"), minimal_written},
      {with(R"("schema_version":2)"), "duplicate field `schema_version`"},
      {with(R"("platform":"again")"), "duplicate field `platform`"},
      {R"({"platform":"a","platform":{)", "duplicate field `platform`"},
      {R"({"worker_version":"w","schema_version":-1,)", "invalid value: integer `-1`, expected u32"},
      {R"({"schema_version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"schema_version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"schema_version":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"memory_bytes":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {with(R"("providers":[{"id":"i","version":"v","node_kinds":[]}])"), "missing field `catalog_sha256`"},
      {with(R"("providers":[["i","v","s"]])"),
       "invalid length 3, expected struct GraphProviderCapability with 4 elements"},
      {with(R"("providers":[["i","v","s",[],1]])"), "trailing characters"},
      {with(R"("providers":[5])"), "invalid type: integer `5`, expected struct GraphProviderCapability"},
      {with(R"("newer_key":{"deep":[1,{"x":null}]},"another":[])"), minimal_written},
      {"5", "invalid type: integer `5`, expected struct GraphWorkerCapabilities"},
      {"null", "invalid type: null, expected struct GraphWorkerCapabilities"},
      {R"([1,"w",["c1"],"linux","x86_64","cuda",8,0])",
       "invalid length 11, expected struct GraphWorkerCapabilities with 17 elements"},
      {R"([1,"w",["c1"],"linux","x86_64","cuda",8,0,0,null,false,["k"]])",
       "invalid length 12, expected struct GraphWorkerCapabilities with 17 elements"},
      {R"([1,"w",["c1"],"linux","x86_64","cuda",8,0,0,null,false,["k"],[]])", minimal_written},
      {R"([1,"w",["c1"],"linux","x86_64","cuda",8,0,0,null,false,["k"],[],[],[],[],null])", minimal_written},
      {R"([1,"w",["c1"],"linux","x86_64","cuda",8,0,0,null,false,["k"],[],[],[],[],null,1])", "trailing characters"},
      {"{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}", "recursion limit exceeded"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.expected) << c.input;
}

TEST(GraphWorkerCapabilities, EverythingPresentRoundTrips) {
  // The keys stand in the order in which they are written back and without spaces, because the
  // expected text below is made from this one.
  const std::string text =
      R"({"schema_version":3,"worker_version":"1.2","contract_versions":["a","b"],"platform":"linux",)"
      R"("architecture":"x86_64","accelerator_backend":"cuda","memory_bytes":17179869184,)"
      R"("system_memory_bytes":34359738368,"logical_cpu_cores":16,"available_disk_bytes":-1,)"
      R"("network_access":true,"node_kinds":["n1","n2"],"installed_model_ids":["m"],)"
      R"("available_secret_names":["s"],"cached_asset_digests":["d"],)"
      R"("providers":[{"id":"p","version":"v","catalog_sha256":"c","node_kinds":["n1"]}],)"
      R"("catalog":{"b":[1.5,-2],"a":null}})";
  auto r = decode_graph_worker_capabilities(text);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->available_disk_bytes, -1);
  EXPECT_TRUE(r->network_access);
  ASSERT_EQ(r->providers.size(), 1u);
  EXPECT_EQ(r->providers[0].catalog_sha256, "c");
  // Written back: declaration order, the catalog's keys sorted.
  std::string expected = text;
  const std::string catalog = R"({"b":[1.5,-2],"a":null})";
  // nlohmann::json keeps object keys sorted, so only the catalog part differs from the input; the
  // rest must come back byte for byte.
  expected.replace(expected.find(catalog), catalog.size(), R"({"a":null,"b":[1.5,-2]})");
  EXPECT_EQ(json::compact_text(*r), expected);
}

TEST(GraphWorkerCapabilities, ErrorsCarryLineAndColumn) {
  auto r = decode_graph_worker_capabilities("{\n  \"schema_version\": -1\n}");
  ASSERT_FALSE(r);
  // Both numbers count from 1, and the column is that of the last character of the bad value: two
  // spaces, sixteen characters of quoted key, a colon and a space make 20, so -1 takes columns 21
  // and 22.
  EXPECT_EQ(r.error().message(), "invalid value: integer `-1`, expected u32 at line 2 column 22");
}
