/*
 * Pins the exact text that the protocol library writes for agent messages, byte for byte,
 * including key order, omitted keys and number format. Helper functions build fully filled parts
 * of a message, and the string constants beside them hold the JSON expected for those parts. The
 * golden table pairs whole messages with their text, joining the shared constants where a message
 * nests them. One test walks that table, encodes each row and checks that the rows cover as many
 * kinds as the message variant has alternatives. Smaller tests cover enumerators, string escapes,
 * non-finite numbers and appending to an existing buffer. A change to a helper's value needs the
 * same change in its constant.
 */
#include "protocol/agent_message.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using protocol::AgentMessage;
using M = protocol::AgentMessage;

// Uses EXPECT rather than ASSERT because gtest's fatal assertions can only be used in functions
// that return void. A failed encode is therefore recorded and yields an empty string, which then
// also fails the caller's comparison instead of dereferencing an empty result.
std::string encode(const AgentMessage& m) {
  auto r = protocol::encode_agent_message(m);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::string();
}

// A fully filled description of the node, and the text it is written as.
protocol::AgentCapabilities full_capabilities() {
  // The nested worker description is filled first and copied into the result further down, which
  // keeps the designated initializer there readable.
  protocol::GraphWorkerCapabilities gw;
  gw.schema_version = 2;
  gw.worker_version = "0.9.1";
  gw.contract_versions = {"graph.v1", "graph.v2"};
  gw.platform = "linux";
  gw.architecture = "x86_64";
  gw.accelerator_backend = "cuda";
  // Both memory sizes are larger than 32 bits can hold (24 GiB here, 64 GiB below), so a field or
  // writer that narrows them would change the digits in the expected text.
  gw.memory_bytes = 25769803776u;
  gw.system_memory_bytes = 68719476736u;
  gw.logical_cpu_cores = 16;
  // A negative value shows that this field is signed: it has to come out as -1 and not as a huge
  // unsigned number.
  gw.available_disk_bytes = -1;
  gw.network_access = true;
  gw.node_kinds = {"image.generate"};
  gw.installed_model_ids = {"m1"};
  gw.available_secret_names = {"HF_TOKEN"};
  // The expected constant spells these 64 letters out in full, so a change of length here has to
  // be repeated there.
  gw.cached_asset_digests = {std::string(64, 'a')};
  gw.providers = {protocol::GraphProviderCapability{
      .id = "core", .version = "1", .catalog_sha256 = "ab", .node_kinds = {"image.generate"}}};
  // The keys are deliberately out of order. nlohmann::json keeps object members sorted by key, so
  // the catalog is expected back as a, b, nodes, while struct fields around it keep a fixed order
  // of their own.
  gw.catalog = json::parse(R"({"nodes":[],"b":1,"a":2})");
  return protocol::AgentCapabilities{
      .models = {"flux", "llama"},
      .max_resolution = 2048,
      .controlnet = true,
      .lora = true,
      .img2img = false,
      .plugins = {protocol::PluginCapability{.name = "vesk-ocr",
                                             .version = "1.2",
                                             .executable = "/usr/bin/vesk-ocr",
                                             .description = "OCR",
                                             .commands = {"scan"},
                                             .capabilities = {"image"}}},
      .graph_worker = gw,
      .asr_streaming = protocol::AsrStreamingCapabilities{.protocols = {1},
                                                          .input_formats = {"pcm-s16le/16000/mono"},
                                                          .max_sessions = 1},
  };
}
// Adjacent raw literals are joined by the compiler with nothing between them, so the commas at the
// ends of the pieces are part of the JSON. The text is compact, and a stray space in any piece
// would break the comparison. The keys follow the order in which the fields are filled above, not
// the alphabet.
constexpr std::string_view kFullCapabilities =
    R"({"models":["flux","llama"],"max_resolution":2048,"controlnet":true,"lora":true,"img2img":false,)"
    R"("plugins":[{"name":"vesk-ocr","version":"1.2","executable":"/usr/bin/vesk-ocr","description":"OCR",)"
    R"("commands":["scan"],"capabilities":["image"]}],)"
    R"("graph_worker":{"schema_version":2,"worker_version":"0.9.1","contract_versions":["graph.v1","graph.v2"],)"
    R"("platform":"linux","architecture":"x86_64","accelerator_backend":"cuda","memory_bytes":25769803776,)"
    R"("system_memory_bytes":68719476736,"logical_cpu_cores":16,"available_disk_bytes":-1,"network_access":true,)"
    R"("node_kinds":["image.generate"],"installed_model_ids":["m1"],"available_secret_names":["HF_TOKEN"],)"
    R"("cached_asset_digests":["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"],)"
    R"("providers":[{"id":"core","version":"1","catalog_sha256":"ab","node_kinds":["image.generate"]}],)"
    R"("catalog":{"a":2,"b":1,"nodes":[]}},)"
    R"("asr_streaming":{"protocols":[1],"input_formats":["pcm-s16le/16000/mono"],"max_sessions":1}})";
// What a default-constructed description is written as. The empty model list, the zero and the
// false flags stay, while plugins, graph_worker and asr_streaming leave no key at all.
constexpr std::string_view kEmptyCapabilities =
    R"({"models":[],"max_resolution":0,"controlnet":false,"lora":false,"img2img":false})";

// The two accelerators differ on purpose: the first sets index 0 and must show "index":0, the
// second sets neither memory nor index and must show neither key. Zero and unset are thus kept
// apart.
protocol::AgentSystemInfo full_system() {
  return {.platform = "linux",
          .architecture = "x86_64",
          .os_version = "6.1.0",
          .hostname = "box",
          .cpu_model = "Ryzen",
          .logical_cores = 16,
          .memory_total_bytes = 68719476736u,
          .accelerators = {{.backend = "cuda", .name = "RTX", .memory_total_bytes = 25769803776u, .index = 0},
                           {.backend = "vulkan", .name = "iGPU"}}};
}
// The optional keys sit between architecture and accelerators, so the array stays last whether
// they are present or not.
constexpr std::string_view kFullSystem =
    R"({"platform":"linux","architecture":"x86_64","os_version":"6.1.0","hostname":"box","cpu_model":"Ryzen",)"
    R"("logical_cores":16,"memory_total_bytes":68719476736,"accelerators":[)"
    R"({"backend":"cuda","name":"RTX","memory_total_bytes":25769803776,"index":0},{"backend":"vulkan","name":"iGPU"}]})";
// Platform, architecture and the accelerator list are written even when empty. The version, host,
// CPU, core and memory keys vanish when unset.
constexpr std::string_view kEmptySystem = R"({"platform":"","architecture":"","accelerators":[]})";

// Sets both enumerations, so the full text shows where each of them falls after the model list.
// The spelling of the other enumerators is checked in a separate test.
protocol::AgentRuntimeInfo full_runtime() {
  return {.vesk_run_version = "vesk.run 1.4.0",
          .installed_models = {"m1", "m2"},
          .inventory_status = protocol::ModelInventoryStatus::failed,
          .diagnostic = protocol::RuntimeDiagnostic::inventory_commands_failed};
}
constexpr std::string_view kFullRuntime =
    R"({"vesk_run_version":"vesk.run 1.4.0","installed_models":["m1","m2"],"inventory_status":"failed",)"
    R"("diagnostic":"inventory_commands_failed"})";

// The percentages 12.5 and 80.25 are exact in binary, so their decimal text leaves no room for
// rounding differences. low_power_mode is set to false explicitly, because a measured false must
// be written while an unmeasured one is left out.
protocol::AgentTelemetry full_telemetry() {
  return {.sampled_at = "2026-12-29T13:00:00Z",
          .cpu_load_percent = 12.5,
          .memory_available_bytes = 1024,
          .accelerator_utilization_percent = 99.0,
          .accelerator_memory_used_bytes = 2048,
          .accelerator_memory_total_bytes = 4096,
          .power_source = "battery",
          .battery_percent = 80.25,
          .low_power_mode = false,
          .thermal_state = "nominal"};
}
// The whole number 99.0 keeps its ".0", so a floating-point field stays recognisable as one,
// whereas the byte counts are written as bare integers.
constexpr std::string_view kFullTelemetry =
    R"({"sampled_at":"2026-12-29T13:00:00Z","cpu_load_percent":12.5,"memory_available_bytes":1024,)"
    R"("accelerator_utilization_percent":99.0,"accelerator_memory_used_bytes":2048,)"
    R"("accelerator_memory_total_bytes":4096,"power_source":"battery","battery_percent":80.25,)"
    R"("low_power_mode":false,"thermal_state":"nominal"})";

// One row of the golden table. The name only labels a failure, and the text is an owning string
// because some rows are assembled at run time from shared constants.
struct Case {
  const char* name;
  AgentMessage message;
  std::string text;
};

// Joins pieces without any separator, so the caller's literals must carry the commas and braces
// around each constant. For example, a piece ending in "capabilities": is followed by the constant
// and then by one that starts with a comma. The views need to live only for the duration of the
// call.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// Rows of one kind must stay next to each other. The test that reads the table counts a kind each
// time it differs from the row before, so auth, ping, auth would count as three and break the
// final total. A new kind of message needs at least one row here.
std::vector<Case> golden_cases() {
  // Written with version before files, yet the rows that use it expect files first, because the
  // JSON value sorts its keys.
  const json manifest = json::parse(R"({"version":1,"files":[]})");
  std::vector<Case> c;

  // Only the three identity strings are set. Capabilities, system, runtime and capacity are still
  // written with their default contents, and the default runtime shrinks to an empty
  // installed_models list. Availability is the one top-level part that disappears.
  c.push_back(
      {"auth, nothing optional", M{M::Auth{.device_id = "d", .device_name = "n", .version = "0.1.0"}},
       cat({R"({"type":"auth","device_id":"d","device_name":"n","version":"0.1.0","capabilities":)", kEmptyCapabilities,
            R"(,"system":)", kEmptySystem,
            R"(,"runtime":{"installed_models":[]},"capacity":{"max_concurrent_jobs":0,"lease_protocol":false}})"})});
  // Adds every nested part, with availability as an object of its own after capacity. The final
  // piece closes both the availability object and the message.
  c.push_back({"auth, everything",
               M{M::Auth{.device_id = "d",
                         .device_name = "n",
                         .version = "0.1.0",
                         .capabilities = full_capabilities(),
                         .system = full_system(),
                         .runtime = full_runtime(),
                         .capacity = {.max_concurrent_jobs = 1, .lease_protocol = true},
                         .availability =
                             protocol::AgentAvailability{.status = "busy", .current_job_id = "j1", .source = "relay"}}},
               cat({R"({"type":"auth","device_id":"d","device_name":"n","version":"0.1.0","capabilities":)",
                    kFullCapabilities, R"(,"system":)", kFullSystem, R"(,"runtime":)", kFullRuntime,
                    R"(,"capacity":{"max_concurrent_jobs":1,"lease_protocol":true},)"
                    R"("availability":{"status":"busy","current_job_id":"j1","source":"relay"}})"})});
  // Same four parts as auth, but without the identity strings, so capabilities follows directly
  // after the type.
  c.push_back(
      {"inventory_update, nothing optional", M{M::InventoryUpdate{}},
       cat({R"({"type":"inventory_update","capabilities":)", kEmptyCapabilities, R"(,"system":)", kEmptySystem,
            R"(,"runtime":{"installed_models":[]},"capacity":{"max_concurrent_jobs":0,"lease_protocol":false}})"})});
  // Reuses the constants of the full auth row, so both kinds are held to the same text for the
  // parts they share.
  c.push_back(
      {"inventory_update, everything",
       M{M::InventoryUpdate{.capabilities = full_capabilities(),
                            .system = full_system(),
                            .runtime = full_runtime(),
                            .capacity = {.max_concurrent_jobs = 2, .lease_protocol = true}}},
       cat({R"({"type":"inventory_update","capabilities":)", kFullCapabilities, R"(,"system":)", kFullSystem,
            R"(,"runtime":)", kFullRuntime, R"(,"capacity":{"max_concurrent_jobs":2,"lease_protocol":true}})"})});
  // Here status and source are members of the message itself, unlike in auth, where they are
  // nested under "availability".
  c.push_back({"availability_update, idle", M{M::AvailabilityUpdate{.status = "online", .source = "idle"}},
               R"({"type":"availability_update","status":"online","source":"idle"})"});
  // The optional job id is expected between status and source, not appended at the end.
  c.push_back({"availability_update, with job",
               M{M::AvailabilityUpdate{.status = "online", .current_job_id = "c1", .source = "relay"}},
               R"({"type":"availability_update","status":"online","current_job_id":"c1","source":"relay"})"});
  // Step 0 is a real value and has to be written. Only the lease id and the preview are left out.
  c.push_back({"progress, nothing optional", M{M::Progress{.job_id = "j", .step = 0, .total_steps = 30}},
               R"({"type":"progress","job_id":"j","step":0,"total_steps":30})"});
  c.push_back({"progress, everything",
               M{M::Progress{.job_id = "j", .lease_id = "l", .step = 4, .total_steps = 30, .preview_base64 = "AAA="}},
               R"({"type":"progress","job_id":"j","lease_id":"l","step":4,"total_steps":30,"preview_base64":"AAA="})"});
  // A false success flag is still written, and none of the unset output fields leave an empty
  // string or a null behind.
  c.push_back({"result, failed job", M{M::Result{.job_id = "j", .success = false, .error = "engine failed"}},
               R"({"type":"result","job_id":"j","success":false,"error":"engine failed"})"});
  // Fills every field at once to fix their order, even though success and an error text appear
  // together: the encoder writes what it is given and does not judge the combination. The seed of
  // -1 must keep its sign, and the slashes in the URLs are not escaped.
  c.push_back(
      {"result, everything",
       M{M::Result{.job_id = "j",
                   .lease_id = "l",
                   .owner_user_id = "u",
                   .success = true,
                   .image_url = "https://x/i.png",
                   .image_data = "iVBO",
                   .media_url = "https://x/m.mp4",
                   .media_data = "AAAA",
                   .content_type = "image/png",
                   .output_kind = "image",
                   .seed = -1,
                   .generation_time_ms = 1234,
                   .error = "none"}},
       R"({"type":"result","job_id":"j","lease_id":"l","owner_user_id":"u","success":true,)"
       R"("image_url":"https://x/i.png","image_data":"iVBO","media_url":"https://x/m.mp4","media_data":"AAAA",)"
       R"("content_type":"image/png","output_kind":"image","seed":-1,"generation_time_ms":1234,"error":"none"})"});
  // With total_steps 1 and step 0, the zero must again appear in the text rather than count as
  // unset.
  c.push_back({"tool_progress, nothing optional", M{M::ToolProgress{.tool_id = "t", .step = 0, .total_steps = 1}},
               R"({"type":"tool_progress","tool_id":"t","step":0,"total_steps":1})"});
  c.push_back({"tool_progress, everything",
               M{M::ToolProgress{.tool_id = "t", .step = 1, .total_steps = 1, .message = "running"}},
               R"({"type":"tool_progress","tool_id":"t","step":1,"total_steps":1,"message":"running"})"});
  // The artifact list is written as [] when empty, while an unset manifest and summary have no
  // key.
  c.push_back({"tool_result, nothing optional", M{M::ToolResult{.tool_id = "t"}},
               R"({"type":"tool_result","tool_id":"t","artifacts":[]})"});
  // The first artifact carries a metadata value that is JSON null and must be written as null; the
  // second sets no metadata and must have no such key. The summary shows that any JSON value fits,
  // here a plain string. The parentheses in json("ok") matter, since braces would build an array
  // holding that string.
  c.push_back({"tool_result, everything",
               M{M::ToolResult{.tool_id = "t",
                               .owner_user_id = "u",
                               .artifacts = {protocol::ToolArtifact{.name = "out.txt",
                                                                    .kind = "text",
                                                                    .label = "Output",
                                                                    .content_type = "text/plain",
                                                                    .url = "https://x/a",
                                                                    .bytes = 12,
                                                                    .sha256 = "ff",
                                                                    .metadata = json()},
                                             protocol::ToolArtifact{.name = "b",
                                                                    .kind = "file",
                                                                    .content_type = "application/octet-stream"}},
                               .run_manifest = manifest,
                               .summary = json("ok")}},
               R"({"type":"tool_result","tool_id":"t","owner_user_id":"u","artifacts":[)"
               R"({"name":"out.txt","kind":"text","label":"Output","content_type":"text/plain","url":"https://x/a",)"
               R"("bytes":12,"sha256":"ff","metadata":null},)"
               R"({"name":"b","kind":"file","content_type":"application/octet-stream"}],)"
               R"("run_manifest":{"files":[],"version":1},"summary":"ok"})"});
  c.push_back({"tool_error, no owner", M{M::ToolError{.tool_id = "t", .error = "boom"}},
               R"({"type":"tool_error","tool_id":"t","error":"boom"})"});
  // The owner goes between the id and the error, the place the other owner rows expect too.
  c.push_back({"tool_error, owner", M{M::ToolError{.tool_id = "t", .owner_user_id = "u", .error = "boom"}},
               R"({"type":"tool_error","tool_id":"t","owner_user_id":"u","error":"boom"})"});
  // An event that was never set is a JSON null and is written as such, so the key "event" is
  // present in both rows of this kind.
  c.push_back({"graph_event, no owner", M{M::GraphEvent{.job_id = "g"}},
               R"({"type":"graph_event","job_id":"g","event":null})"});
  // Shows both orders in one text: the message's own keys keep their fixed order, while the keys
  // inside the event are sorted, moving "event" ahead of "stage".
  c.push_back(
      {"graph_event, owner and sorted event",
       M{M::GraphEvent{.job_id = "g", .owner_user_id = "u", .event = json::parse(R"({"stage":"run","event":"x"})")}},
       R"({"type":"graph_event","job_id":"g","owner_user_id":"u","event":{"event":"x","stage":"run"}})"});
  // Unlike tool_result, this kind writes its manifest even when nothing was set, as null. The
  // metrics object likewise appears in full with nine zeros instead of being dropped.
  c.push_back(
      {"graph_result, nothing optional", M{M::GraphResult{.job_id = "g"}},
       R"({"type":"graph_result","job_id":"g","run_manifest":null,"artifacts":[],"metrics":{)"
       R"("bundle_bytes_downloaded":0,"download_ms":0,"execution_ms":0,"upload_ms":0,"total_ms":0,)"
       R"("artifact_bytes_uploaded":0,"artifact_parts_uploaded":0,"artifact_bytes_reused":0,"artifact_parts_reused":0}})"});
  // The metrics are initialised by position, so they depend on the declaration order of that
  // struct. Nine different numbers make a swapped pair visible: 2 must land in download_ms and 3
  // in execution_ms, for instance.
  c.push_back(
      {"graph_result, everything",
       M{M::GraphResult{.job_id = "g",
                        .owner_user_id = "u",
                        .run_manifest = manifest,
                        .artifacts = {{.name = "img",
                                       .kind = "image",
                                       .path = "out/img.png",
                                       .content_type = "image/png",
                                       .size_bytes = 99,
                                       .sha256 = "cd"}},
                        .metrics = {1, 2, 3, 4, 5, 6, 7, 8, 9}}},
       R"({"type":"graph_result","job_id":"g","owner_user_id":"u","run_manifest":{"files":[],"version":1},)"
       R"("artifacts":[{"name":"img","kind":"image","path":"out/img.png","content_type":"image/png","size_bytes":99,"sha256":"cd"}],)"
       R"("metrics":{"bundle_bytes_downloaded":1,"download_ms":2,"execution_ms":3,"upload_ms":4,"total_ms":5,)"
       R"("artifact_bytes_uploaded":6,"artifact_parts_uploaded":7,"artifact_bytes_reused":8,"artifact_parts_reused":9}})"});
  c.push_back({"graph_error, no owner", M{M::GraphError{.job_id = "g", .error = "e"}},
               R"({"type":"graph_error","job_id":"g","error":"e"})"});
  c.push_back({"graph_error, owner", M{M::GraphError{.job_id = "g", .owner_user_id = "u", .error = "e"}},
               R"({"type":"graph_error","job_id":"g","owner_user_id":"u","error":"e"})"});
  // Both the model id and the message are left out when unset, which leaves the phase right behind
  // the attempt.
  c.push_back({"model_plan_event, nothing optional",
               M{M::ModelPlanEvent{.plan_id = "p", .attempt = 1, .phase = "start"}},
               R"({"type":"model_plan_event","plan_id":"p","attempt":1,"phase":"start"})"});
  // The model id is expected before the phase and the message after it, so the two optional keys
  // surround a required one.
  c.push_back(
      {"model_plan_event, everything",
       M{M::ModelPlanEvent{.plan_id = "p", .attempt = 1, .model_id = "m", .phase = "pull", .message = "50%"}},
       R"({"type":"model_plan_event","plan_id":"p","attempt":1,"model_id":"m","phase":"pull","message":"50%"})"});
  // Both lists are required keys and show as [] when there is nothing to report.
  c.push_back({"model_plan_result, empty lists", M{M::ModelPlanResult{.plan_id = "p", .attempt = 3}},
               R"({"type":"model_plan_result","plan_id":"p","attempt":3,"results":[],"installed_model_ids":[]})"});
  // The two results check the optional error inside a list element: the installed one has no error
  // key, the failed one does.
  c.push_back(
      {"model_plan_result, everything",
       M{M::ModelPlanResult{.plan_id = "p",
                            .attempt = 3,
                            .results = {{.model_id = "a", .state = "installed"},
                                        {.model_id = "b", .state = "failed", .error = "no space"}},
                            .installed_model_ids = {"a"}}},
       R"({"type":"model_plan_result","plan_id":"p","attempt":3,"results":[{"model_id":"a","state":"installed"},)"
       R"({"model_id":"b","state":"failed","error":"no space"}],"installed_model_ids":["a"]})"});
  // An unset token count leaves no key, so a reader can tell "not counted" from a count of zero.
  c.push_back({"chat_response, no token count", M{M::ChatResponse{.chat_id = "c", .response = "hi"}},
               R"({"type":"chat_response","chat_id":"c","response":"hi"})"});
  c.push_back({"chat_response, token count",
               M{M::ChatResponse{.chat_id = "c", .response = "hi", .tokens_generated = 2}},
               R"({"type":"chat_response","chat_id":"c","response":"hi","tokens_generated":2})"});
  c.push_back({"chat_error", M{M::ChatError{.chat_id = "c", .error = "empty"}},
               R"({"type":"chat_error","chat_id":"c","error":"empty"})"});
  c.push_back({"asr_response, nothing optional", M{M::AsrResponse{.asr_id = "a", .text = "hello"}},
               R"({"type":"asr_response","asr_id":"a","text":"hello"})"});
  // The first token has id 0 and must show it, the second has no id and must not. The first
  // sentence sets no tokens and still gets an empty list, unlike the optional lists on the message
  // itself. The id 4294967295 is the largest 32-bit unsigned value and would turn into -1 if it
  // were written as signed. The start given as the integer 2 is stored as a double and comes out
  // as 2.0.
  c.push_back(
      {"asr_response, everything",
       M{M::AsrResponse{
           .asr_id = "a",
           .owner_user_id = "u",
           .text = "hello",
           .language = "en",
           .duration_seconds = 1.5,
           .token_alignments =
               std::vector<protocol::AsrTokenAlignment>{
                   {.id = 0, .text = "hel", .start_seconds = 0.0, .duration_seconds = 0.25, .end_seconds = 0.25},
                   {.text = "lo", .start_seconds = 0.25, .duration_seconds = 0.25, .end_seconds = 0.5}},
           .sentence_alignments = std::vector<protocol::AsrSentenceAlignment>{{.text = "hello",
                                                                               .start_seconds = 0.0,
                                                                               .duration_seconds = 1.0,
                                                                               .end_seconds = 1.0},
                                                                              {.text = "x",
                                                                               .start_seconds = 2.0,
                                                                               .duration_seconds = 0.5,
                                                                               .end_seconds = 2.5,
                                                                               .tokens = {{.id = 4294967295u,
                                                                                           .text = "x",
                                                                                           .start_seconds = 2,
                                                                                           .duration_seconds = 0.5,
                                                                                           .end_seconds = 2.5}}}}}},
       R"({"type":"asr_response","asr_id":"a","owner_user_id":"u","text":"hello","language":"en",)"
       R"("duration_seconds":1.5,"token_alignments":[)"
       R"({"id":0,"text":"hel","start_seconds":0.0,"duration_seconds":0.25,"end_seconds":0.25},)"
       R"({"text":"lo","start_seconds":0.25,"duration_seconds":0.25,"end_seconds":0.5}],)"
       R"("sentence_alignments":[{"text":"hello","start_seconds":0.0,"duration_seconds":1.0,"end_seconds":1.0,"tokens":[]},)"
       R"({"text":"x","start_seconds":2.0,"duration_seconds":0.5,"end_seconds":2.5,"tokens":[)"
       R"({"id":4294967295,"text":"x","start_seconds":2.0,"duration_seconds":0.5,"end_seconds":2.5}]}]})"});
  // A list that is present but empty is written as [], whereas the first asr_response row, which
  // sets no list, has no key. The empty text is kept as well. NaN has no form in JSON, so the
  // duration becomes null but its key remains.
  c.push_back(
      {"asr_response, present empty lists and NaN duration",
       M{M::AsrResponse{.asr_id = "a",
                        .text = "",
                        .duration_seconds = std::nan(""),
                        .token_alignments = std::vector<protocol::AsrTokenAlignment>{},
                        .sentence_alignments = std::vector<protocol::AsrSentenceAlignment>{}}},
       R"({"type":"asr_response","asr_id":"a","text":"","duration_seconds":null,"token_alignments":[],"sentence_alignments":[]})"});
  c.push_back({"asr_error, no owner", M{M::AsrError{.asr_id = "a", .error = "e"}},
               R"({"type":"asr_error","asr_id":"a","error":"e"})"});
  c.push_back({"asr_error, owner", M{M::AsrError{.asr_id = "a", .owner_user_id = "u", .error = "e"}},
               R"({"type":"asr_error","asr_id":"a","owner_user_id":"u","error":"e"})"});
  // The event has a "type" of its own. It stays inside the nested object, where sorting puts it
  // last, and does not disturb the message's leading "type".
  c.push_back(
      {"asr_stream_event",
       M{M::AsrStreamEvent{.session_id = "s", .event = json::parse(R"({"type":"partial","text":"he","seq":3})")}},
       R"({"type":"asr_stream_event","session_id":"s","event":{"seq":3,"text":"he","type":"partial"}})"});
  // An embedding answer without vectors still carries "data":[], while model and dimensions are
  // dropped.
  c.push_back({"embed_response, nothing optional", M{M::EmbedResponse{.embed_id = "e"}},
               R"({"type":"embed_response","embed_id":"e","data":[]})"});
  // 0.1 has no exact binary form, so this row requires the short text 0.1 rather than a long run
  // of digits, while 1.0 keeps its fraction. The second vector is empty and has to remain in the
  // list with its index.
  c.push_back(
      {"embed_response, everything",
       M{M::EmbedResponse{.embed_id = "e",
                          .owner_user_id = "u",
                          .model = "bge",
                          .dimensions = 3,
                          .data = {{.index = 0, .embedding = {1.0, -0.5, 0.1}}, {.index = 1, .embedding = {}}}}},
       R"({"type":"embed_response","embed_id":"e","owner_user_id":"u","model":"bge","dimensions":3,)"
       R"("data":[{"index":0,"embedding":[1.0,-0.5,0.1]},{"index":1,"embedding":[]}]})"});
  c.push_back({"embed_error, no owner", M{M::EmbedError{.embed_id = "e", .error = "x"}},
               R"({"type":"embed_error","embed_id":"e","error":"x"})"});
  c.push_back({"embed_error, owner", M{M::EmbedError{.embed_id = "e", .owner_user_id = "u", .error = "x"}},
               R"({"type":"embed_error","embed_id":"e","owner_user_id":"u","error":"x"})"});
  // The timestamp is 2^53 + 1, the first whole number a double cannot hold. Passing it through
  // floating point would give a text ending in 992 instead of 993.
  c.push_back({"ping, no telemetry", M{M::Ping{.timestamp_ms = 9007199254740993u}},
               R"({"type":"ping","timestamp_ms":9007199254740993})"});
  // Telemetry that is present with no readings keeps only the sample time. Each unmeasured value
  // is omitted, not written as zero or null.
  c.push_back({"ping, nothing measured",
               M{M::Ping{.timestamp_ms = 1, .telemetry = protocol::AgentTelemetry{.sampled_at = "t"}}},
               R"({"type":"ping","timestamp_ms":1,"telemetry":{"sampled_at":"t"}})"});
  // The closing brace of the message is a piece of its own, because the telemetry constant ends
  // with the brace of the nested object only.
  c.push_back({"ping, everything", M{M::Ping{.timestamp_ms = 1767013200000u, .telemetry = full_telemetry()}},
               cat({R"({"type":"ping","timestamp_ms":1767013200000,"telemetry":)", kFullTelemetry, "}"})});
  return c;
}

// Goes through the table once, comparing text and collecting the kinds seen. The checks do not
// abort, so one run reports every row that differs, labelled with its name.
TEST(EncodeAgentMessage, GoldenTextOfEveryKind) {
  std::vector<std::string_view> kinds;
  for (const auto& c : golden_cases()) {
    const std::string text = encode(c.message);
    EXPECT_EQ(text, c.text) << c.name;
    // Every text is one valid JSON object whose first member is "type".
    EXPECT_TRUE(json::accept(text)) << c.name;
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test. The closing quote after the name makes the whole name count, so a longer kind
    // that merely begins the same way would not pass.
    EXPECT_EQ(text.rfind(std::string(R"({"type":")") + std::string(protocol::kind_name(c.message)) + "\"", 0), 0u);
    // Adds a kind only when it differs from the last one added, so several rows in succession
    // count once.
    if (kinds.empty() || kinds.back() != protocol::kind_name(c.message))
      kinds.push_back(protocol::kind_name(c.message));
  }
  // Ties the table to the variant: an alternative added to the message type without a row here
  // makes the totals differ.
  EXPECT_EQ(kinds.size(), std::variant_size_v<AgentMessage::Kind>);
}

// Encodes the runtime part on its own, without a message around it. Each table pairs an enumerator
// with a hand-written string, so renaming one in the code without meaning to change the wire text
// is caught. A new enumerator needs a new row.
TEST(EncodeAgentMessage, EnumerationsAreTheirWireStrings) {
  using S = protocol::ModelInventoryStatus;
  using D = protocol::RuntimeDiagnostic;
  const std::vector<std::pair<S, std::string>> statuses = {{S::reported, "reported"},
                                                           {S::empty, "empty"},
                                                           {S::unavailable, "unavailable"},
                                                           {S::failed, "failed"}};
  for (const auto& [v, text] : statuses) {
    // Only the status is set, so the text also shows that the diagnostic and the version stay out
    // when unset.
    EXPECT_EQ(runtime::json::compact_text(protocol::AgentRuntimeInfo{.inventory_status = v}),
              R"({"installed_models":[],"inventory_status":")" + text + "\"}");
  }
  const std::vector<std::pair<D, std::string>> diagnostics = {{D::vesk_run_not_found, "vesk_run_not_found"},
                                                              {D::version_command_unavailable,
                                                               "version_command_unavailable"},
                                                              {D::version_command_failed, "version_command_failed"},
                                                              {D::version_output_empty, "version_output_empty"},
                                                              {D::inventory_commands_failed,
                                                               "inventory_commands_failed"}};
  for (const auto& [v, text] : diagnostics) {
    // The reverse case: a diagnostic without a status is written alone, directly after the model
    // list.
    EXPECT_EQ(runtime::json::compact_text(protocol::AgentRuntimeInfo{.diagnostic = v}),
              R"({"installed_models":[],"diagnostic":")" + text + "\"}");
  }
}

TEST(EncodeAgentMessage, ErrorTextEscapes) {
  const std::string text =
      encode(M{M::ChatError{.chat_id = "c", .error = "tab\there\nline \x01 a/b caf\xc3\xa9 \"q\" \\"}});
  // The expected text is split because a raw literal does not interpret escapes: \t in it is a
  // backslash and a letter, as wanted, while the two UTF-8 bytes have to come from an ordinary
  // literal.
  EXPECT_EQ(text, R"({"type":"chat_error","chat_id":"c","error":"tab\there\nline \u0001 a/b caf)"
                  "\xc3\xa9"
                  R"( \"q\" \\"})");
}

// A reading that exists but is not a finite number keeps its key with the value null, which sets
// it apart from a reading that was never taken and has no key.
TEST(EncodeAgentMessage, NonFiniteTelemetryIsNull) {
  // NaN and infinity are both tried, since a check for only one of them would let the other
  // through as invalid JSON.
  const std::string text = encode(
      M{M::Ping{.timestamp_ms = 5,
                .telemetry = protocol::AgentTelemetry{.sampled_at = "t",
                                                      .cpu_load_percent = std::nan(""),
                                                      .battery_percent = std::numeric_limits<double>::infinity()}}});
  EXPECT_EQ(
      text,
      R"({"type":"ping","timestamp_ms":5,"telemetry":{"sampled_at":"t","cpu_load_percent":null,"battery_percent":null}})");
}

// The append form must leave what the buffer already holds untouched and add the message right
// behind it, with no separator.
TEST(EncodeAgentMessage, AppendsIntoACallersBuffer) {
  std::string out = "x";
  protocol::append_agent_message(out, M{M::ChatError{.chat_id = "c", .error = "e"}});
  EXPECT_EQ(out, R"(x{"type":"chat_error","chat_id":"c","error":"e"})");
}

}  // namespace
