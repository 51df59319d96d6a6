// The exact written text of every JSON record the node sends or stores: a representative value of
// each (with optional members present and absent, empty lists and text that needs escaping) and the
// bytes it is written as. Any change of key, order, spacing or presence shows here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "deviceauth/deviceauth.hpp"
#include "protocol/agent_message.hpp"
#include "protocol/engine_output.hpp"
#include "protocol/graph_worker.hpp"
#include "protocol/records.hpp"
#include "protocol/tool_request_file.hpp"
#include "runtime/json_write.hpp"
#include "zundra/zundra.hpp"
#include "zundra_supervisor/zundra_supervisor.hpp"

namespace {

using M = protocol::AgentMessage;
using runtime::json::compact_text;

// Control characters, a quote, a backslash, a slash, non-ASCII text and a byte that is not UTF-8.
const std::string kTricky = "a\"b\\c/d\n\t\x01\x1f\x7f caf\xc3\xa9 \xff!";

// Used by the two "ToolRequest file" rows. This encoder gives indented text and writes null for
// absent members, which is why the second asset in the full row, left empty, still shows five
// keys. Elsewhere, as in ToolArtifact, an absent optional member is left out altogether.
std::string tool_request_file(const protocol::ToolRequest& request) {
  auto text = protocol::encode_tool_request(request);
  // A failed encoding becomes text as well, so the row fails with the encoder's message shown next
  // to the expected JSON, and the result is never dereferenced without a value.
  return text ? *text : "error: " + text.error().message();
}

// Wraps one message body in the envelope and encodes it; the rows from "auth" to "ping bare" go
// through here. Taking the Kind by value lets a row pass M::Ping{...} or any other body directly,
// as it converts to Kind at the call. The encoder puts the `type` key first and the body's members
// after it in the same object, so an availability update has `status` beside `type` and not one
// level down.
std::string message(M::Kind kind) {
  auto text = protocol::encode_agent_message(M{std::move(kind)});
  // As in tool_request_file, an error is turned into text that cannot equal a row's JSON, since
  // that begins with a brace.
  return text ? *text : "error: " + text.error().message();
}

// A worker record with each member set. It feeds four rows: the one for GraphWorkerCapabilities,
// the one for its provider, and through full_capabilities the ones for AgentCapabilities and
// "auth". A change to a value here has to be made in the expected text of each row that shows it.
protocol::GraphWorkerCapabilities full_worker() {
  // Designated initialisers must follow the order in which the members are declared, so moving a
  // member in the record means moving it here too. The values are picked to show in the output:
  // the memory sizes, 8 and 32 times 2^30, do not fit 32 bits, the disk size is negative to show
  // that it is signed, and the catalog is given with "z" before "a" but written with "a" first.
  // Its inner list {nullptr, true, 1.5} becomes an array because it does not consist of pairs that
  // start with a string.
  return {.schema_version = 2,
          .worker_version = "1.4.0",
          .contract_versions = {"graph/v1", "graph/v2"},
          .platform = "linux",
          .architecture = "x86_64",
          .accelerator_backend = "cuda",
          .memory_bytes = 8589934592,
          .system_memory_bytes = 34359738368,
          .logical_cpu_cores = 16,
          .available_disk_bytes = -1,
          .network_access = true,
          .node_kinds = {"load", "save"},
          .installed_model_ids = {"m1"},
          .available_secret_names = {"HF_TOKEN"},
          .cached_asset_digests = {"sha256:ab"},
          .providers = {{.id = "core", .version = "3", .catalog_sha256 = "cd", .node_kinds = {"load"}}},
          .catalog = nlohmann::json{{"z", 1}, {"a", {nullptr, true, 1.5}}}};
}

// Supplies the rows for PluginCapability, AgentCapabilities and "auth". Compare its output with
// the row for an empty AgentCapabilities: there `models` is still written as [], and the numbers
// and flags as 0 and false, but `plugins`, `graph_worker` and `asr_streaming` disappear. So lists
// do not all follow one rule, and a new list member needs a row that shows which one it follows.
protocol::AgentCapabilities full_capabilities() {
  // `lora` stays false while its neighbours are true, so a mix-up of the three flags would show.
  // kTricky as a model name checks escaping inside a list: the quote, the backslash and the
  // control characters are escaped, the slash, byte 0x7f and the accented letter pass through
  // unchanged, and the byte 0xff, which is not valid UTF-8, comes out as the three bytes
  // \357\277\275 of the replacement character U+FFFD. The second plugin sets just a name, so its
  // output has the two empty lists and no version, executable or description.
  return {.models = {"sd15", kTricky},
          .max_resolution = 2048,
          .controlnet = true,
          .lora = false,
          .img2img = true,
          .plugins = {{.name = "upscale",
                       .version = "0.2",
                       .executable = "/opt/up",
                       .description = "Upscales",
                       .commands = {"run"},
                       .capabilities = {"image"}},
                      {.name = "bare"}},
          .graph_worker = full_worker(),
          .asr_streaming = protocol::AsrStreamingCapabilities{.protocols = {1, 2},
                                                              .input_formats = {"pcm_s16le"},
                                                              .max_sessions = 4}};
}

// Supplies the rows for AgentAcceleratorInfo, AgentSystemInfo and "auth". In the empty counterpart
// only `platform`, `architecture` and `accelerators` remain, the first two as empty strings, so
// those are the members a reader of this record can count on finding.
protocol::AgentSystemInfo full_system() {
  // The first accelerator has index 0, which must be written: an optional member is left out when
  // it has no value, not when its value is zero. The second has neither memory nor index, so one
  // array shows both cases. The sizes are 64 and 24 times 2^30, again beyond 32 bits.
  return {.platform = "linux",
          .architecture = "x86_64",
          .os_version = "Debian 12",
          .hostname = "box",
          .cpu_model = "Ryzen",
          .logical_cores = 16,
          .memory_total_bytes = 68719476736,
          .accelerators = {{.backend = "cuda", .name = "RTX", .memory_total_bytes = 25769803776, .index = 0},
                           {.backend = "cpu", .name = "host"}}};
}

// Supplies the rows for AgentRuntimeInfo and "auth". Its empty counterpart keeps nothing but
// `installed_models`, written as [].
protocol::AgentRuntimeInfo full_runtime() {
  // Both enum members are set so that their written form appears inside a record: each is written
  // as a string with the enumerator's name, not as a number. The pairing is chosen for coverage
  // and is not meant as a state the node would report. The separate rows for the two enums list
  // further enumerators, so renaming one of those changes the expected text there.
  return {.vesk_run_version = "0.9.1",
          .installed_models = {"a", "b"},
          .inventory_status = protocol::ModelInventoryStatus::reported,
          .diagnostic = protocol::RuntimeDiagnostic::version_output_empty};
}

// Supplies the row for AgentTelemetry and the full "ping". The non-finite row is built separately,
// because JSON has no way to write NaN or infinity: those values come out as null. There a null
// therefore means a value that was set but is not finite, while a value that was never set has no
// key at all.
protocol::AgentTelemetry full_telemetry() {
  // The figures show how doubles are written: 100.0 keeps its fraction so that it still reads as
  // floating point, and 0.1 comes out in its short form although binary cannot hold it exactly.
  // low_power_mode is set to false to show that an optional flag is written once it has a value;
  // the bare records leave it out.
  return {.sampled_at = "2026-01-02T03:04:05Z",
          .cpu_load_percent = 12.5,
          .memory_available_bytes = 1024,
          .accelerator_utilization_percent = 100.0,
          .accelerator_memory_used_bytes = 2048,
          .accelerator_memory_total_bytes = 4096,
          .power_source = "battery",
          .battery_percent = 0.1,
          .low_power_mode = false,
          .thermal_state = "nominal"};
}

// Builds the alignment used by the ASR rows, with only the id varying. Passing std::nullopt drops
// the `id` key, and passing 0, as the "asr_response" row does, must write "id":0. Both are needed,
// since a writer that tested the number instead of its presence would lose the zero.
protocol::AsrTokenAlignment token(std::optional<std::uint32_t> id) {
  // The times are multiples of a quarter, which binary holds exactly, so the expected digits do
  // not depend on rounding. A start of 0.0 is written as 0.0 and not as 0.
  return {.id = id, .text = "hi", .start_seconds = 0.0, .duration_seconds = 0.25, .end_seconds = 0.25};
}

// One golden row: a label, a way to make the text and the exact bytes it must equal. To cover a
// new record, add a row with its optional members set and another with them absent, because one
// row cannot show both whether a key is written and whether it is dropped.
struct Case {
  // Shown when the row fails and printed in the dump. Nothing checks that names are unique, so two
  // rows with the same name would be hard to tell apart in either place.
  const char* name;
  // A callable rather than a finished string, so the record is built and encoded when the test
  // reaches the row. With plain strings the work would happen while the table is initialised,
  // before the tests run, and an exception there would end the program instead of failing a test.
  // The common signature also lets rows use different writers: compact_text, message,
  // tool_request_file or one of the file encoders.
  std::function<std::string()> text;
  // A plain C string, so it ends at the first zero byte; a record text holding a raw zero byte
  // could not be expressed in this table. Rows with kTricky use ordinary literals with octal
  // escapes, since a raw literal cannot spell such bytes by number, and rows with plain text use
  // raw literals for legibility.
  const char* expected;
};

// clang-format off
const std::vector<Case> kCases = {
    // ---- Records inside relay messages.
    {"AsrStreamingCapabilities", [] { return compact_text(protocol::AsrStreamingCapabilities{.protocols = {1}, .input_formats = {"pcm"}, .max_sessions = 2}); }, R"({"protocols":[1],"input_formats":["pcm"],"max_sessions":2})"},
    {"AsrStreamingCapabilities empty", [] { return compact_text(protocol::AsrStreamingCapabilities{}); }, R"({"protocols":[],"input_formats":[],"max_sessions":0})"},
    {"PluginCapability full", [] { return compact_text(full_capabilities().plugins[0]); }, R"({"name":"upscale","version":"0.2","executable":"/opt/up","description":"Upscales","commands":["run"],"capabilities":["image"]})"},
    {"PluginCapability bare", [] { return compact_text(protocol::PluginCapability{.name = kTricky}); }, "{\"name\":\"a\\\"b\\\\c/d\\n\\t\\u0001\\u001f\177 caf\303\251 \357\277\275!\",\"commands\":[],\"capabilities\":[]}"},
    {"AgentCapabilities full", [] { return compact_text(full_capabilities()); }, "{\"models\":[\"sd15\",\"a\\\"b\\\\c/d\\n\\t\\u0001\\u001f\177 caf\303\251 \357\277\275!\"],\"max_resolution\":2048,\"controlnet\":true,\"lora\":false,\"img2img\":true,\"plugins\":[{\"name\":\"upscale\",\"version\":\"0.2\",\"executable\":\"/opt/up\",\"description\":\"Upscales\",\"commands\":[\"run\"],\"capabilities\":[\"image\"]},{\"name\":\"bare\",\"commands\":[],\"capabilities\":[]}],\"graph_worker\":{\"schema_version\":2,\"worker_version\":\"1.4.0\",\"contract_versions\":[\"graph/v1\",\"graph/v2\"],\"platform\":\"linux\",\"architecture\":\"x86_64\",\"accelerator_backend\":\"cuda\",\"memory_bytes\":8589934592,\"system_memory_bytes\":34359738368,\"logical_cpu_cores\":16,\"available_disk_bytes\":-1,\"network_access\":true,\"node_kinds\":[\"load\",\"save\"],\"installed_model_ids\":[\"m1\"],\"available_secret_names\":[\"HF_TOKEN\"],\"cached_asset_digests\":[\"sha256:ab\"],\"providers\":[{\"id\":\"core\",\"version\":\"3\",\"catalog_sha256\":\"cd\",\"node_kinds\":[\"load\"]}],\"catalog\":{\"a\":[null,true,1.5],\"z\":1}},\"asr_streaming\":{\"protocols\":[1,2],\"input_formats\":[\"pcm_s16le\"],\"max_sessions\":4}}"},
    {"AgentCapabilities empty", [] { return compact_text(protocol::AgentCapabilities{}); }, R"({"models":[],"max_resolution":0,"controlnet":false,"lora":false,"img2img":false})"},
    {"AgentAcceleratorInfo", [] { return compact_text(full_system().accelerators); }, R"([{"backend":"cuda","name":"RTX","memory_total_bytes":25769803776,"index":0},{"backend":"cpu","name":"host"}])"},
    {"AgentSystemInfo full", [] { return compact_text(full_system()); }, R"({"platform":"linux","architecture":"x86_64","os_version":"Debian 12","hostname":"box","cpu_model":"Ryzen","logical_cores":16,"memory_total_bytes":68719476736,"accelerators":[{"backend":"cuda","name":"RTX","memory_total_bytes":25769803776,"index":0},{"backend":"cpu","name":"host"}]})"},
    {"AgentSystemInfo empty", [] { return compact_text(protocol::AgentSystemInfo{}); }, R"({"platform":"","architecture":"","accelerators":[]})"},
    {"ModelInventoryStatus", [] { return compact_text(std::vector{protocol::ModelInventoryStatus::reported, protocol::ModelInventoryStatus::empty, protocol::ModelInventoryStatus::unavailable, protocol::ModelInventoryStatus::failed}); }, R"(["reported","empty","unavailable","failed"])"},
    {"RuntimeDiagnostic", [] { return compact_text(std::vector{protocol::RuntimeDiagnostic::vesk_run_not_found, protocol::RuntimeDiagnostic::version_command_unavailable, protocol::RuntimeDiagnostic::version_command_failed, protocol::RuntimeDiagnostic::version_output_empty, protocol::RuntimeDiagnostic::inventory_commands_failed}); }, R"(["vesk_run_not_found","version_command_unavailable","version_command_failed","version_output_empty","inventory_commands_failed"])"},
    {"AgentRuntimeInfo full", [] { return compact_text(full_runtime()); }, R"({"vesk_run_version":"0.9.1","installed_models":["a","b"],"inventory_status":"reported","diagnostic":"version_output_empty"})"},
    {"AgentRuntimeInfo empty", [] { return compact_text(protocol::AgentRuntimeInfo{}); }, R"({"installed_models":[]})"},
    {"AgentCapacity", [] { return compact_text(protocol::AgentCapacity{.max_concurrent_jobs = 3, .lease_protocol = true}); }, R"({"max_concurrent_jobs":3,"lease_protocol":true})"},
    {"AgentAvailability full", [] { return compact_text(protocol::AgentAvailability{.status = "busy", .current_job_id = "j1", .source = "user"}); }, R"({"status":"busy","current_job_id":"j1","source":"user"})"},
    {"AgentAvailability empty", [] { return compact_text(protocol::AgentAvailability{}); }, R"({"status":"","source":""})"},
    {"AgentTelemetry full", [] { return compact_text(full_telemetry()); }, R"({"sampled_at":"2026-01-02T03:04:05Z","cpu_load_percent":12.5,"memory_available_bytes":1024,"accelerator_utilization_percent":100.0,"accelerator_memory_used_bytes":2048,"accelerator_memory_total_bytes":4096,"power_source":"battery","battery_percent":0.1,"low_power_mode":false,"thermal_state":"nominal"})"},
    {"AgentTelemetry non-finite", [] { return compact_text(protocol::AgentTelemetry{.sampled_at = "t", .cpu_load_percent = std::nan(""), .battery_percent = std::numeric_limits<double>::infinity()}); }, R"({"sampled_at":"t","cpu_load_percent":null,"battery_percent":null})"},
    {"ToolArtifact full", [] { return compact_text(protocol::ToolArtifact{.name = "out.png", .kind = "image", .label = "Out", .content_type = "image/png", .url = "https://x/y?a=1&b=2", .bytes = 10, .sha256 = "ab", .metadata = nlohmann::json{{"w", 2}, {"h", -1}}}); }, R"({"name":"out.png","kind":"image","label":"Out","content_type":"image/png","url":"https://x/y?a=1&b=2","bytes":10,"sha256":"ab","metadata":{"h":-1,"w":2}})"},
    {"ToolArtifact null metadata", [] { return compact_text(protocol::ToolArtifact{.name = "n", .kind = "k", .content_type = "c", .metadata = nlohmann::json(nullptr)}); }, R"({"name":"n","kind":"k","content_type":"c","metadata":null})"},
    {"GraphRunArtifact", [] { return compact_text(protocol::GraphRunArtifact{.name = "n", .kind = "image", .path = "out/a.png", .content_type = "image/png", .size_bytes = 18446744073709551615u, .sha256 = "ff"}); }, R"({"name":"n","kind":"image","path":"out/a.png","content_type":"image/png","size_bytes":18446744073709551615,"sha256":"ff"})"},
    {"GraphExecutionMetrics", [] { return compact_text(protocol::GraphExecutionMetrics{1, 2, 3, 4, 5, 6, 7, 8, 9}); }, R"({"bundle_bytes_downloaded":1,"download_ms":2,"execution_ms":3,"upload_ms":4,"total_ms":5,"artifact_bytes_uploaded":6,"artifact_parts_uploaded":7,"artifact_bytes_reused":8,"artifact_parts_reused":9})"},
    {"ModelPlanApplyResult full", [] { return compact_text(protocol::ModelPlanApplyResult{.model_id = "m", .state = "failed", .error = kTricky}); }, "{\"model_id\":\"m\",\"state\":\"failed\",\"error\":\"a\\\"b\\\\c/d\\n\\t\\u0001\\u001f\177 caf\303\251 \357\277\275!\"}"},
    {"ModelPlanApplyResult bare", [] { return compact_text(protocol::ModelPlanApplyResult{.model_id = "m", .state = "installed"}); }, R"({"model_id":"m","state":"installed"})"},
    {"GraphProviderCapability", [] { return compact_text(full_worker().providers[0]); }, R"({"id":"core","version":"3","catalog_sha256":"cd","node_kinds":["load"]})"},
    {"GraphWorkerCapabilities full", [] { return compact_text(full_worker()); }, R"({"schema_version":2,"worker_version":"1.4.0","contract_versions":["graph/v1","graph/v2"],"platform":"linux","architecture":"x86_64","accelerator_backend":"cuda","memory_bytes":8589934592,"system_memory_bytes":34359738368,"logical_cpu_cores":16,"available_disk_bytes":-1,"network_access":true,"node_kinds":["load","save"],"installed_model_ids":["m1"],"available_secret_names":["HF_TOKEN"],"cached_asset_digests":["sha256:ab"],"providers":[{"id":"core","version":"3","catalog_sha256":"cd","node_kinds":["load"]}],"catalog":{"a":[null,true,1.5],"z":1}})"},
    {"GraphWorkerCapabilities empty", [] { return compact_text(protocol::GraphWorkerCapabilities{}); }, R"({"schema_version":0,"worker_version":"","contract_versions":[],"platform":"","architecture":"","accelerator_backend":"","memory_bytes":0,"system_memory_bytes":0,"logical_cpu_cores":0,"network_access":false,"node_kinds":[],"installed_model_ids":[],"providers":[]})"},
    {"AsrTokenAlignment", [] { return compact_text(std::vector{token(7), token(std::nullopt)}); }, R"([{"id":7,"text":"hi","start_seconds":0.0,"duration_seconds":0.25,"end_seconds":0.25},{"text":"hi","start_seconds":0.0,"duration_seconds":0.25,"end_seconds":0.25}])"},
    {"AsrSentenceAlignment", [] { return compact_text(std::vector{protocol::AsrSentenceAlignment{.text = kTricky, .start_seconds = 1, .duration_seconds = 2.5, .end_seconds = 3.5, .tokens = {token(1)}}, protocol::AsrSentenceAlignment{}}); }, "[{\"text\":\"a\\\"b\\\\c/d\\n\\t\\u0001\\u001f\177 caf\303\251 \357\277\275!\",\"start_seconds\":1.0,\"duration_seconds\":2.5,\"end_seconds\":3.5,\"tokens\":[{\"id\":1,\"text\":\"hi\",\"start_seconds\":0.0,\"duration_seconds\":0.25,\"end_seconds\":0.25}]},{\"text\":\"\",\"start_seconds\":0.0,\"duration_seconds\":0.0,\"end_seconds\":0.0,\"tokens\":[]}]"},
    {"EmbedDataRow", [] { return compact_text(std::vector{protocol::EmbedDataRow{.index = 0, .embedding = {0.5, -1.0, 1e-7, 3e300}}, protocol::EmbedDataRow{.index = 1}}); }, R"([{"index":0,"embedding":[0.5,-1.0,1e-07,3e+300]},{"index":1,"embedding":[]}])"},

    // ---- Node-to-relay messages.
    {"auth", [] { return message(M::Auth{.device_id = "d", .device_name = kTricky, .version = "1.0", .capabilities = full_capabilities(), .system = full_system(), .runtime = full_runtime(), .capacity = {.max_concurrent_jobs = 1}, .availability = protocol::AgentAvailability{.status = "idle", .source = "auto"}}); }, "{\"type\":\"auth\",\"device_id\":\"d\",\"device_name\":\"a\\\"b\\\\c/d\\n\\t\\u0001\\u001f\177 caf\303\251 \357\277\275!\",\"version\":\"1.0\",\"capabilities\":{\"models\":[\"sd15\",\"a\\\"b\\\\c/d\\n\\t\\u0001\\u001f\177 caf\303\251 \357\277\275!\"],\"max_resolution\":2048,\"controlnet\":true,\"lora\":false,\"img2img\":true,\"plugins\":[{\"name\":\"upscale\",\"version\":\"0.2\",\"executable\":\"/opt/up\",\"description\":\"Upscales\",\"commands\":[\"run\"],\"capabilities\":[\"image\"]},{\"name\":\"bare\",\"commands\":[],\"capabilities\":[]}],\"graph_worker\":{\"schema_version\":2,\"worker_version\":\"1.4.0\",\"contract_versions\":[\"graph/v1\",\"graph/v2\"],\"platform\":\"linux\",\"architecture\":\"x86_64\",\"accelerator_backend\":\"cuda\",\"memory_bytes\":8589934592,\"system_memory_bytes\":34359738368,\"logical_cpu_cores\":16,\"available_disk_bytes\":-1,\"network_access\":true,\"node_kinds\":[\"load\",\"save\"],\"installed_model_ids\":[\"m1\"],\"available_secret_names\":[\"HF_TOKEN\"],\"cached_asset_digests\":[\"sha256:ab\"],\"providers\":[{\"id\":\"core\",\"version\":\"3\",\"catalog_sha256\":\"cd\",\"node_kinds\":[\"load\"]}],\"catalog\":{\"a\":[null,true,1.5],\"z\":1}},\"asr_streaming\":{\"protocols\":[1,2],\"input_formats\":[\"pcm_s16le\"],\"max_sessions\":4}},\"system\":{\"platform\":\"linux\",\"architecture\":\"x86_64\",\"os_version\":\"Debian 12\",\"hostname\":\"box\",\"cpu_model\":\"Ryzen\",\"logical_cores\":16,\"memory_total_bytes\":68719476736,\"accelerators\":[{\"backend\":\"cuda\",\"name\":\"RTX\",\"memory_total_bytes\":25769803776,\"index\":0},{\"backend\":\"cpu\",\"name\":\"host\"}]},\"runtime\":{\"vesk_run_version\":\"0.9.1\",\"installed_models\":[\"a\",\"b\"],\"inventory_status\":\"reported\",\"diagnostic\":\"version_output_empty\"},\"capacity\":{\"max_concurrent_jobs\":1,\"lease_protocol\":false},\"availability\":{\"status\":\"idle\",\"source\":\"auto\"}}"},
    {"auth bare", [] { return message(M::Auth{}); }, R"({"type":"auth","device_id":"","device_name":"","version":"","capabilities":{"models":[],"max_resolution":0,"controlnet":false,"lora":false,"img2img":false},"system":{"platform":"","architecture":"","accelerators":[]},"runtime":{"installed_models":[]},"capacity":{"max_concurrent_jobs":0,"lease_protocol":false}})"},
    {"inventory_update", [] { return message(M::InventoryUpdate{.capabilities = {.models = {"x"}}, .system = {.platform = "linux"}, .runtime = {.installed_models = {"x"}}, .capacity = {.max_concurrent_jobs = 2, .lease_protocol = true}}); }, R"({"type":"inventory_update","capabilities":{"models":["x"],"max_resolution":0,"controlnet":false,"lora":false,"img2img":false},"system":{"platform":"linux","architecture":"","accelerators":[]},"runtime":{"installed_models":["x"]},"capacity":{"max_concurrent_jobs":2,"lease_protocol":true}})"},
    {"availability_update", [] { return message(M::AvailabilityUpdate{.status = "busy", .current_job_id = "j", .source = "job"}); }, R"({"type":"availability_update","status":"busy","current_job_id":"j","source":"job"})"},
    {"availability_update bare", [] { return message(M::AvailabilityUpdate{.status = "idle", .source = "job"}); }, R"({"type":"availability_update","status":"idle","source":"job"})"},
    {"progress", [] { return message(M::Progress{.job_id = "j", .lease_id = "l", .step = 3, .total_steps = 20, .preview_base64 = "AAAA"}); }, R"({"type":"progress","job_id":"j","lease_id":"l","step":3,"total_steps":20,"preview_base64":"AAAA"})"},
    {"progress bare", [] { return message(M::Progress{.job_id = "j"}); }, R"({"type":"progress","job_id":"j","step":0,"total_steps":0})"},
    {"result", [] { return message(M::Result{.job_id = "j", .lease_id = "l", .owner_user_id = "u", .success = true, .image_url = "https://i", .image_data = "QUJD", .media_url = "https://m", .media_data = "REVG", .content_type = "image/png", .output_kind = "image", .seed = -5, .generation_time_ms = 1234, .error = kTricky}); }, "{\"type\":\"result\",\"job_id\":\"j\",\"lease_id\":\"l\",\"owner_user_id\":\"u\",\"success\":true,\"image_url\":\"https://i\",\"image_data\":\"QUJD\",\"media_url\":\"https://m\",\"media_data\":\"REVG\",\"content_type\":\"image/png\",\"output_kind\":\"image\",\"seed\":-5,\"generation_time_ms\":1234,\"error\":\"a\\\"b\\\\c/d\\n\\t\\u0001\\u001f\177 caf\303\251 \357\277\275!\"}"},
    {"result bare", [] { return message(M::Result{.job_id = "j"}); }, R"({"type":"result","job_id":"j","success":false})"},
    {"tool_progress", [] { return message(M::ToolProgress{.tool_id = "t", .step = 1, .total_steps = 2, .message = "half"}); }, R"({"type":"tool_progress","tool_id":"t","step":1,"total_steps":2,"message":"half"})"},
    {"tool_progress bare", [] { return message(M::ToolProgress{.tool_id = "t"}); }, R"({"type":"tool_progress","tool_id":"t","step":0,"total_steps":0})"},
    {"tool_result", [] { return message(M::ToolResult{.tool_id = "t", .owner_user_id = "u", .artifacts = {{.name = "a", .kind = "k", .content_type = "c"}}, .run_manifest = nlohmann::json{{"b", 1}, {"a", "x"}}, .summary = nlohmann::json("done")}); }, R"({"type":"tool_result","tool_id":"t","owner_user_id":"u","artifacts":[{"name":"a","kind":"k","content_type":"c"}],"run_manifest":{"a":"x","b":1},"summary":"done"})"},
    {"tool_result bare", [] { return message(M::ToolResult{.tool_id = "t"}); }, R"({"type":"tool_result","tool_id":"t","artifacts":[]})"},
    {"tool_error", [] { return message(M::ToolError{.tool_id = "t", .owner_user_id = "u", .error = kTricky}); }, "{\"type\":\"tool_error\",\"tool_id\":\"t\",\"owner_user_id\":\"u\",\"error\":\"a\\\"b\\\\c/d\\n\\t\\u0001\\u001f\177 caf\303\251 \357\277\275!\"}"},
    {"graph_event", [] { return message(M::GraphEvent{.job_id = "g", .owner_user_id = "u", .event = nlohmann::json{{"kind", "node_started"}, {"n", 1}}}); }, R"({"type":"graph_event","job_id":"g","owner_user_id":"u","event":{"kind":"node_started","n":1}})"},
    {"graph_event bare", [] { return message(M::GraphEvent{.job_id = "g"}); }, R"({"type":"graph_event","job_id":"g","event":null})"},
    {"graph_result", [] { return message(M::GraphResult{.job_id = "g", .owner_user_id = "u", .run_manifest = nlohmann::json::object(), .artifacts = {{.name = "n", .kind = "k", .path = "p", .content_type = "c", .size_bytes = 1, .sha256 = "s"}}, .metrics = {.total_ms = 9}}); }, R"({"type":"graph_result","job_id":"g","owner_user_id":"u","run_manifest":{},"artifacts":[{"name":"n","kind":"k","path":"p","content_type":"c","size_bytes":1,"sha256":"s"}],"metrics":{"bundle_bytes_downloaded":0,"download_ms":0,"execution_ms":0,"upload_ms":0,"total_ms":9,"artifact_bytes_uploaded":0,"artifact_parts_uploaded":0,"artifact_bytes_reused":0,"artifact_parts_reused":0}})"},
    {"graph_error", [] { return message(M::GraphError{.job_id = "g", .error = "boom"}); }, R"({"type":"graph_error","job_id":"g","error":"boom"})"},
    {"model_plan_event", [] { return message(M::ModelPlanEvent{.plan_id = "p", .attempt = 2, .model_id = "m", .phase = "downloading", .message = "50%"}); }, R"({"type":"model_plan_event","plan_id":"p","attempt":2,"model_id":"m","phase":"downloading","message":"50%"})"},
    {"model_plan_event bare", [] { return message(M::ModelPlanEvent{.plan_id = "p", .phase = "started"}); }, R"({"type":"model_plan_event","plan_id":"p","attempt":0,"phase":"started"})"},
    {"model_plan_result", [] { return message(M::ModelPlanResult{.plan_id = "p", .attempt = 1, .results = {{.model_id = "m", .state = "installed"}, {.model_id = "n", .state = "failed", .error = "e"}}, .installed_model_ids = {"m"}}); }, R"({"type":"model_plan_result","plan_id":"p","attempt":1,"results":[{"model_id":"m","state":"installed"},{"model_id":"n","state":"failed","error":"e"}],"installed_model_ids":["m"]})"},
    {"chat_response", [] { return message(M::ChatResponse{.chat_id = "c", .response = kTricky, .tokens_generated = 42}); }, "{\"type\":\"chat_response\",\"chat_id\":\"c\",\"response\":\"a\\\"b\\\\c/d\\n\\t\\u0001\\u001f\177 caf\303\251 \357\277\275!\",\"tokens_generated\":42}"},
    {"chat_response bare", [] { return message(M::ChatResponse{.chat_id = "c"}); }, R"({"type":"chat_response","chat_id":"c","response":""})"},
    {"chat_error", [] { return message(M::ChatError{.chat_id = "c", .error = "e"}); }, R"({"type":"chat_error","chat_id":"c","error":"e"})"},
    {"asr_response", [] { return message(M::AsrResponse{.asr_id = "a", .owner_user_id = "u", .text = "hi", .language = "en", .duration_seconds = 2.0, .token_alignments = std::vector{token(0)}, .sentence_alignments = std::vector<protocol::AsrSentenceAlignment>{}}); }, R"({"type":"asr_response","asr_id":"a","owner_user_id":"u","text":"hi","language":"en","duration_seconds":2.0,"token_alignments":[{"id":0,"text":"hi","start_seconds":0.0,"duration_seconds":0.25,"end_seconds":0.25}],"sentence_alignments":[]})"},
    {"asr_response bare", [] { return message(M::AsrResponse{.asr_id = "a"}); }, R"({"type":"asr_response","asr_id":"a","text":""})"},
    {"asr_error", [] { return message(M::AsrError{.asr_id = "a", .owner_user_id = "u", .error = "e"}); }, R"({"type":"asr_error","asr_id":"a","owner_user_id":"u","error":"e"})"},
    {"asr_stream_event", [] { return message(M::AsrStreamEvent{.session_id = "s", .event = nlohmann::json{{"type", "partial"}, {"text", "h\xc3\xa9"}}}); }, R"({"type":"asr_stream_event","session_id":"s","event":{"text":"hé","type":"partial"}})"},
    {"embed_response", [] { return message(M::EmbedResponse{.embed_id = "e", .owner_user_id = "u", .model = "m", .dimensions = 2, .data = {{.index = 0, .embedding = {1.0, 0.25}}}}); }, R"({"type":"embed_response","embed_id":"e","owner_user_id":"u","model":"m","dimensions":2,"data":[{"index":0,"embedding":[1.0,0.25]}]})"},
    {"embed_response bare", [] { return message(M::EmbedResponse{.embed_id = "e"}); }, R"({"type":"embed_response","embed_id":"e","data":[]})"},
    {"embed_error", [] { return message(M::EmbedError{.embed_id = "e", .error = "x"}); }, R"({"type":"embed_error","embed_id":"e","error":"x"})"},
    {"ping", [] { return message(M::Ping{.timestamp_ms = 1700000000000, .telemetry = full_telemetry()}); }, R"({"type":"ping","timestamp_ms":1700000000000,"telemetry":{"sampled_at":"2026-01-02T03:04:05Z","cpu_load_percent":12.5,"memory_available_bytes":1024,"accelerator_utilization_percent":100.0,"accelerator_memory_used_bytes":2048,"accelerator_memory_total_bytes":4096,"power_source":"battery","battery_percent":0.1,"low_power_mode":false,"thermal_state":"nominal"}})"},
    {"ping bare", [] { return message(M::Ping{.timestamp_ms = 1}); }, R"({"type":"ping","timestamp_ms":1})"},

    // ---- Replies to the page and files the node keeps.
    {"ToolRequest file", [] { return tool_request_file(protocol::ToolRequest{.plugin = "up", .command = kTricky, .inputs = nlohmann::json{{"scale", 2}, {"list", {1, "a"}}}, .options = nlohmann::json::object(), .assets = {{.name = "in.png", .url = "https://a/in.png", .path = "/tmp/in.png", .content_type = "image/png", .metadata = nlohmann::json{{"w", 1}}}, {}}}); }, "{\n  \"plugin\": \"up\",\n  \"command\": \"a\\\"b\\\\c/d\\n\\t\\u0001\\u001f\177 caf\303\251 \357\277\275!\",\n  \"inputs\": {\n    \"list\": [\n      1,\n      \"a\"\n    ],\n    \"scale\": 2\n  },\n  \"options\": {},\n  \"assets\": [\n    {\n      \"name\": \"in.png\",\n      \"url\": \"https://a/in.png\",\n      \"path\": \"/tmp/in.png\",\n      \"content_type\": \"image/png\",\n      \"metadata\": {\n        \"w\": 1\n      }\n    },\n    {\n      \"name\": null,\n      \"url\": null,\n      \"path\": null,\n      \"content_type\": null,\n      \"metadata\": null\n    }\n  ]\n}"},
    {"ToolRequest file bare", [] { return tool_request_file(protocol::ToolRequest{}); }, "{\n  \"plugin\": \"\",\n  \"command\": \"\",\n  \"inputs\": null,\n  \"options\": null,\n  \"assets\": []\n}"},
    {"LocalPairing", [] { return compact_text(zundra::LocalPairing{.id = "p", .project_id = "q", .project_title = kTricky, .credential = "c", .status = "enabled", .base_url = "https://z"}); }, "{\"id\":\"p\",\"project_id\":\"q\",\"project_title\":\"a\\\"b\\\\c/d\\n\\t\\u0001\\u001f\177 caf\303\251 \357\277\275!\",\"credential\":\"c\",\"status\":\"enabled\",\"base_url\":\"https://z\"}"},
    {"ExecutorCredentials file", [] { return zundra::credentials_file_text(zundra::ExecutorCredentials{.base_url = "https://z", .device_id = "d", .device_name = "n", .installed_models = {"m"}, .pairings = {{.id = "p", .project_id = "q", .project_title = "t", .credential = "c", .status = "enabled", .base_url = "https://z"}}}); }, R"({
  "schema": "zundra.executor.credentials.v1",
  "base_url": "https://z",
  "device_id": "d",
  "device_name": "n",
  "installed_models": [
    "m"
  ],
  "pairings": [
    {
      "id": "p",
      "project_id": "q",
      "project_title": "t",
      "credential": "c",
      "status": "enabled",
      "base_url": "https://z"
    }
  ]
})"},
    {"ExecutorCredentials file empty", [] { return zundra::credentials_file_text(zundra::ExecutorCredentials{}); }, R"({
  "schema": "zundra.executor.credentials.v1",
  "base_url": "",
  "device_id": "",
  "device_name": "",
  "installed_models": [],
  "pairings": []
})"},
    {"RuntimeArtifact", [] { return compact_text(zundra::RuntimeArtifact{.version = "1", .path = "/p", .sha256 = "s"}); }, R"({"version":"1","path":"/p","sha256":"s"})"},
    {"RuntimeRecord file", [] { return zundra::runtime_record_text(zundra::RuntimeRecord{.schema = "s", .current = zundra::RuntimeArtifact{.version = "2", .path = "/b", .sha256 = "t"}, .previous = zundra::RuntimeArtifact{.version = "1", .path = "/a", .sha256 = "u"}}); }, R"({
  "schema": "s",
  "current": {
    "version": "2",
    "path": "/b",
    "sha256": "t"
  },
  "previous": {
    "version": "1",
    "path": "/a",
    "sha256": "u"
  }
})"},
    {"RuntimeRecord file empty", [] { return zundra::runtime_record_text(zundra::RuntimeRecord{}); }, R"({
  "schema": "",
  "current": null,
  "previous": null
})"},
    {"ExecutorRuntimeStatus", [] { return compact_text(zundra::ExecutorRuntimeStatus{.installed = true, .version = "1", .sha256 = "s", .source = "installed", .updateWarning = "old"}); }, R"({"installed":true,"version":"1","sha256":"s","source":"installed","updateWarning":"old"})"},
    {"ExecutorRuntimeStatus bare", [] { return compact_text(zundra::ExecutorRuntimeStatus{.installed = false}); }, R"({"installed":false,"version":"","sha256":"","source":"","updateWarning":null})"},
    {"LocalPairingView", [] { return compact_text(zundra::LocalPairingView{.id = "p", .projectId = "q", .projectTitle = kTricky, .status = "enabled", .baseUrl = "https://z"}); }, "{\"id\":\"p\",\"projectId\":\"q\",\"projectTitle\":\"a\\\"b\\\\c/d\\n\\t\\u0001\\u001f\177 caf\303\251 \357\277\275!\",\"status\":\"enabled\",\"baseUrl\":\"https://z\"}"},
    {"DeviceAuthStart full", [] { return compact_text(deviceauth::DeviceAuthStart{.device_code = "dc", .user_code = "AB-CD", .verification_uri = "https://a/v", .verification_uri_complete = "https://a/v?c=AB", .interval = 7, .expires_in = 900}); }, R"({"device_code":"dc","user_code":"AB-CD","verification_uri":"https://a/v","verification_uri_complete":"https://a/v?c=AB","interval":7,"expires_in":900})"},
    {"DeviceAuthStart bare", [] { return compact_text(deviceauth::DeviceAuthStart{.device_code = "dc"}); }, R"({"device_code":"dc","user_code":"","verification_uri":"","verification_uri_complete":null,"interval":5,"expires_in":600})"},
    {"AuthStatus", [] { return compact_text(deviceauth::AuthStatus{.signed_in = true}); }, R"({"signed_in":true})"},
    {"TokenSet file", [] { return deviceauth::encode_token_set(deviceauth::TokenSet{.access_token = kTricky, .refresh_token = "r", .token_type = "Bearer", .expires_in = 3600, .obtained_at_epoch_seconds = 1700000000}); }, "{\n  \"access_token\": \"a\\\"b\\\\c/d\\n\\t\\u0001\\u001f\177 caf\303\251 \357\277\275!\",\n  \"refresh_token\": \"r\",\n  \"token_type\": \"Bearer\",\n  \"expires_in\": 3600,\n  \"obtained_at_epoch_seconds\": 1700000000\n}"},
    {"TokenSet file bare", [] { return deviceauth::encode_token_set(deviceauth::TokenSet{.access_token = "a"}); }, R"({
  "access_token": "a",
  "refresh_token": null,
  "token_type": null,
  "expires_in": null,
  "obtained_at_epoch_seconds": null
})"},
    {"NodePreferences file", [] { return config::preferences_file_text(config::NodePreferences{.relayUrl = "wss://r", .zundraUrl = "https://z", .deviceName = kTricky, .models = {"a", "b"}, .installedModels = {"c"}, .launchAtLogin = true, .resumeZundraProjects = true}); }, "{\n  \"schema\": \"vesk.run.node.config.v1\",\n  \"relayUrl\": \"wss://r\",\n  \"zundraUrl\": \"https://z\",\n  \"deviceName\": \"a\\\"b\\\\c/d\\n\\t\\u0001\\u001f\177 caf\303\251 \357\277\275!\",\n  \"models\": [\n    \"a\",\n    \"b\"\n  ],\n  \"installedModels\": [\n    \"c\"\n  ],\n  \"launchAtLogin\": true,\n  \"resumeZundraProjects\": true\n}"},
    {"NodePreferences file default", [] { return config::preferences_file_text(config::NodePreferences{.relayUrl = "wss://r", .zundraUrl = "https://z"}); }, R"({
  "schema": "vesk.run.node.config.v1",
  "relayUrl": "wss://r",
  "zundraUrl": "https://z",
  "deviceName": "",
  "models": [],
  "installedModels": [],
  "launchAtLogin": false,
  "resumeZundraProjects": false
})"},
    {"SupervisorStatus", [] { return compact_text(zundra_supervisor::SupervisorStatus{.running = true, .phase = "paired", .message = kTricky, .pairedProjects = 2}); }, "{\"running\":true,\"phase\":\"paired\",\"message\":\"a\\\"b\\\\c/d\\n\\t\\u0001\\u001f\177 caf\303\251 \357\277\275!\",\"pairedProjects\":2}"},
};
// clang-format on

// A C++ literal of `s`, for refreshing the table by hand after a deliberate change of format.
std::string literal(const std::string& s) {
  // The text is built with its surrounding quotes, so {"a":1} becomes "{\"a\":1}" and can be
  // pasted into a row as it is.
  std::string out;
  out += '"';
  // The bytes have to be read as unsigned. Where char is signed, 0xc3 would be a negative number,
  // and printing it in octal would give a long run of digits instead of 303.
  for (unsigned char c : s) {
    // A quote would end the literal and a backslash would start an escape. JSON text is full of
    // both: a tab that the writer has already escaped arrives here as a backslash and a t, and
    // leaves as two backslashes and a t.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      // Only real line breaks arrive here, from the indented file texts; a line break inside a
      // JSON string is already a backslash and an n. It has to be tested before the range below,
      // which would also match it and give the less readable \012.
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      // Five bytes are needed: the backslash, three digits and the terminating zero.
      char buf[8];
      // Always three octal digits, which is the most such an escape can take, so a digit that
      // follows is not drawn into it. A hex escape has no such limit and would swallow any hex
      // digits after it. The largest byte, 0xff, is 377 and still fits. The accented letter 0xc3
      // 0xa9 becomes \303\251 and 0x7f becomes \177, the spelling seen in the rows of the table.
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      // What remains is printable ASCII from the space up to the tilde, which stands for itself in
      // a literal.
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Walks the table once, encoding each row and comparing it byte for byte. The texts are compared
// as strings and not as parsed JSON, so a difference in key order or indentation fails even when
// the meaning is the same.
TEST(RecordsGolden, EveryRecordIsWrittenAsBefore) {
  // Only the presence of the variable counts, so setting it to an empty value or to 0 also turns
  // the dump on. It is read once, before the loop, and adds printing without changing what is
  // checked.
  const bool dump = std::getenv("VESK_GOLDEN_DUMP") != nullptr;
  for (const auto& c : kCases) {
    // Kept in a variable so that the dump and the comparison see the same text and the record is
    // encoded once.
    const std::string got = c.text();
    // Printed before the check and for matching rows too, so one run gives the whole table. The
    // fields are separated by tabs because names contain spaces. The literal holds no raw tab or
    // line break, since both are escaped, so each row stays on one line and can be picked out by
    // its GOLD prefix. It holds no zero byte either, which would cut the text short when passed as
    // a C string.
    if (dump) std::printf("GOLD\t%s\t%s\n", c.name, literal(got).c_str());
    // EXPECT rather than ASSERT: a change to a shared record such as full_worker breaks several
    // rows at once, and all of them should be listed in a single run. Comparing a std::string with
    // a C string compares contents, not addresses.
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

}  // namespace
