// Relay protocol benchmark.
//
// Decode: a corpus of realistic relay texts (every inbound kind the node acts on, long prompts, a
// plug-in run with large inputs) read with protocol::decode_server_message and through the
// agent's receive path, against nlohmann::json::parse of the same texts, in all and kind by kind. Encode: the outbound kinds written with
// protocol::encode_agent_message against nlohmann::json::dump of equivalent values.
//
// Besides the corpus, a 64 KiB plug-in run with structured inputs (a long table of keyframes) is
// read on its own.
//
// After the Google Benchmark runs it measures the decode ratios again in alternating pairs (ours,
// then the plain parse, then the other way round, --pairs=N pairs of about 20 ms of thread CPU time
// each, default 15) and prints each ratio as min/median/max of plain-time / our-time (above 1
// means ours is faster): on a busy machine single runs swing, pairs taken side by side do not.
// --pairs=0 skips them; --benchmark_filter=none runs only them.
//
// The corpus figures are stable. The kind-by-kind ones of the small kinds are not: they moved by
// 0.4 between byte-identical copies of one binary (where its code lands in memory), so
// scripts/bench.sh prints them from several copies.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/live_control.hpp"
#include "protocol/agent_message.hpp"
#include "protocol/server_message.hpp"
#include "runtime/json_read.hpp"

namespace {

using nlohmann::json;
using M = protocol::AgentMessage;

// Some text of the kind chats carry: punctuation, a quote, a line break, non-ASCII letters.
std::string prose(std::size_t words, unsigned salt) {
  // The literal with the sharp s is split before its last letter because a hex escape takes every
  // hex digit that follows, and "e" is one.
  static const char* vocabulary[] = {"the",
                                     "node",
                                     "renders",
                                     "a",
                                     "picture",
                                     "of",
                                     "caf\xc3\xa9",
                                     "\"quoted\"",
                                     "line\nbreak",
                                     "and",
                                     "vectors",
                                     "relay",
                                     "stre\xc3\x9f"
                                     "e",
                                     "tab\there",
                                     "Ω"};
  std::string out;
  for (std::size_t i = 0; i < words; ++i) {
    if (i) out += ' ';
    // Steps of 7 through 15 words visit each word once before repeating, as 7 and 15 share no
    // factor. With salt 0 the indices run 0, 7, 14, 6. Salts that differ by 15 give the same text.
    out += vocabulary[(i * 7 + salt) % std::size(vocabulary)];
  }
  return out;
}

std::string hex_digest(unsigned seed) {
  std::string out;
  // 64 hex digits, the length of a SHA-256 in text. Seed 1 starts with "f6d" (31, 38 and 45 modulo
  // 16). Only the seed modulo 16 matters, so seeds 0 and 16 give the same digest.
  for (int i = 0; i < 64; ++i) out += "0123456789abcdef"[(seed * 31 + i * 7) % 16];
  return out;
}

// ---- decode corpus -------------------------------------------------------------------------------

std::vector<std::string> relay_texts() {
  // The position in this list is the argument of BM_receive_one and BM_parse_one_nlohmann. The
  // printed names come from each text's "type", so inserting a text moves the numbers but not the
  // labels.
  std::vector<std::string> texts;
  {
    json messages = json::array();
    for (int turn = 0; turn < 20; ++turn) {
      // Turn 0 is the system message, then user and assistant take turns; the contents grow from
      // 40 to 97 words.
      messages.push_back({{"role", turn == 0 ? "system" : (turn % 2 ? "user" : "assistant")},
                          {"content", prose(40 + turn * 3, turn)}});
    }
    // nlohmann's default object keeps its keys sorted, so dump writes them in alphabetical order
    // and not as listed here. In this text "type" comes last, after the whole message history, and
    // a reader can't learn the kind from the first bytes.
    texts.push_back(json{{"type", "chat_request"},
                         {"chat_id", "chat-7f3a"},
                         {"client_id", "web-12"},
                         {"messages", messages},
                         {"max_tokens", 1024},
                         {"temperature", 0.7},
                         {"model", "llama-3.1-8b-instruct"}}
                        .dump());
  }
  texts.push_back(json{{"type", "job"},
                       {"job_id", "job-93c1"},
                       {"lease_id", "lease-5521"},
                       {"client_id", "web-12"},
                       {"owner_user_id", "user-1"},
                       {"upload_url", "https://relay.vesk.run/upload/job-93c1?sig=abcdef0123456789"},
                       {"request",
                        {{"kind", "image"},
                         {"prompt", prose(60, 3)},
                         {"negative_prompt", "blurry, low quality"},
                         {"width", 1024},
                         {"height", 768},
                         {"steps", 30},
                         {"seed", -1},
                         {"model", "flux-schnell"},
                         {"reference_image_urls", {"https://cdn/ref1.png", "https://cdn/ref2.png"}}}}}
                      .dump());
  {
    json files = json::array();
    for (unsigned i = 0; i < 50; ++i) {
      // Five files share a directory: file 7 gets nodes/stage-01/weights-7.bin. The sizes rise by
      // 1 MiB a file up to 50 MiB, which still fits 32 unsigned bits.
      files.push_back(
          {{"path", fmt::format("nodes/stage-{:02}/weights-{}.bin", i / 5, i)},
           {"url", fmt::format("https://relay.vesk.run/bundles/g-77/files/{}?sig={}", i, hex_digest(i).substr(0, 24))},
           {"sha256", hex_digest(i)},
           {"size_bytes", 1048576u * (i + 1)}});
    }
    texts.push_back(json{{"type", "graph_request"},
                         {"job_id", "graph-77"},
                         {"client_id", "api"},
                         {"owner_user_id", "user-1"},
                         {"bundle_files", files},
                         {"upload_url_base", "https://relay.vesk.run/artifacts/graph-77"}}
                        .dump());
  }
  texts.push_back(json{{"type", "asr_stream_start"},
                       {"session_id", "0123abcd-ef45-6789-abcd-ef0123456789"},
                       {"protocol", 1},
                       {"sample_rate", 16000},
                       {"input_format", "pcm-s16le"},
                       {"language", "en"}}
                      .dump());
  // Written as literals, these keep "type" in front, unlike the dumped texts, so the corpus holds
  // both an early and a late "type".
  texts.push_back(R"({"type":"asr_stream_stop","session_id":"0123abcd-ef45-6789-abcd-ef0123456789"})");
  texts.push_back(R"({"type":"asr_stream_cancel","session_id":"0123abcd-ef45-6789-abcd-ef0123456789"})");
  texts.push_back(R"({"type":"cancel","job_id":"job-93c1"})");
  // The error key is present with a null value, so the decoder is given an explicit null here and
  // not just an absent key.
  texts.push_back(json{{"type", "auth_result"},
                       {"success", true},
                       {"agent_id", "agent-0123abcd-ef45-6789"},
                       {"user_id", "user-1"},
                       {"error", nullptr}}
                      .dump());
  texts.push_back(json{{"type", "asr_request"},
                       {"asr_id", "asr-41d2"},
                       {"client_id", "web-12"},
                       {"owner_user_id", "user-1"},
                       {"request",
                        {{"audio_url", "https://relay.vesk.run/audio/asr-41d2.wav?sig=" + hex_digest(5)},
                         {"language", "en"},
                         {"task", "transcribe"},
                         {"max_tokens", 4096}}}}
                      .dump());
  {
    json chunks = json::array();
    // 32 passages of 90 words; most of this text's bytes are string content with escapes and
    // multi-byte letters, and few are keys.
    for (unsigned i = 0; i < 32; ++i) chunks.push_back(prose(90, i));
    texts.push_back(json{{"type", "embed_request"},
                         {"embed_id", "embed-8e10"},
                         {"client_id", "api"},
                         {"owner_user_id", "user-1"},
                         {"request", {{"texts", chunks}, {"model", "bge-m3"}, {"max_tokens", 512}}}}
                        .dump());
  }
  {
    // A plug-in run with large free-form inputs: a long prompt, a table of keyframes and options.
    json keyframes = json::array();
    for (unsigned i = 0; i < 200; ++i) {
      // A braced list becomes an object when all its elements are pairs that start with a string,
      // and an array otherwise. The row is therefore an object and its weights an array, one that
      // mixes floating-point numbers with an integer.
      keyframes.push_back({{"t", i * 0.04},
                           {"label", prose(6, i)},
                           {"weights", {0.25 * i, -1.5, 3.0, static_cast<int>(i)}},
                           {"enabled", i % 3 != 0}});
    }
    json inputs{{"prompt", prose(300, 9)},
                {"keyframes", keyframes},
                {"camera", {{"fov", 42.5}, {"path", "orbit"}, {"seed", 1234567}}}};
    // After sorting, "request" comes before "type", so all the inputs precede the kind in the
    // text.
    texts.push_back(json{{"type", "tool_request"},
                         {"tool_id", "tool-5c7e"},
                         {"client_id", "web-12"},
                         {"owner_user_id", "user-1"},
                         {"upload_url_base", "https://relay.vesk.run/artifacts/tool-5c7e"},
                         {"request",
                          {{"plugin", "vesk-tool-1"},
                           {"command", "run"},
                           {"inputs", inputs},
                           {"options", {{"quality", "high"}, {"threads", 8}}},
                           {"assets",
                            {{{"name", "ref.png"},
                              {"url", "https://cdn/ref.png"},
                              {"content_type", "image/png"},
                              {"metadata", {{"width", 1024}, {"height", 768}}}}}}}}}
                        .dump());
  }
  return texts;
}

// A plug-in run of at least 64 KiB whose inputs are structured: a prompt and a long table of
// keyframes, each an object with a label, numbers and a flag.
std::string large_tool_request() {
  json keyframes = json::array();
  json message;
  // No end condition: the loop ends through the size check below, which must succeed at some point
  // because every pass adds a row.
  for (unsigned i = 0;; ++i) {
    keyframes.push_back({{"t", i * 0.04},
                         {"label", prose(6, i)},
                         {"weights", {0.25 * i, -1.5, 3.0, static_cast<int>(i)}},
                         {"enabled", i % 3 != 0}});
    // The size is checked only after 16, 32, 48 rows and so on, because each check rebuilds and
    // dumps the whole message. The result can thus exceed 64 KiB by up to 16 rows.
    if (i % 16 != 15) continue;
    message = json{{"type", "tool_request"},
                   {"tool_id", "tool-5c7e"},
                   {"client_id", "web-12"},
                   {"owner_user_id", "user-1"},
                   {"upload_url_base", "https://relay.vesk.run/artifacts/tool-5c7e"},
                   {"request",
                    {{"plugin", "vesk-tool-1"},
                     {"command", "run"},
                     {"inputs", {{"prompt", prose(300, 9)}, {"keyframes", keyframes}}},
                     {"options", {{"quality", "high"}, {"threads", 8}}}}}};
    if (message.dump().size() >= 65536) return message.dump();
  }
}

const std::string& large_tool_text() {
  // Built at the first call and kept, so the benchmarks that fetch it ahead of their timed loop
  // don't measure its construction, and all users read identical bytes.
  static const std::string text = large_tool_request();
  return text;
}

const std::vector<std::string>& decode_corpus() {
  // A local static and not a global one because corpus_range already asks for the corpus while the
  // benchmarks are being registered, during static initialization. Being built at the first call,
  // it exists by then in any order.
  static const std::vector<std::string> texts = relay_texts();
  return texts;
}

std::size_t corpus_bytes(const std::vector<std::string>& texts) {
  std::size_t n = 0;
  for (const auto& t : texts) n += t.size();
  return n;
}

void BM_decode_strict(benchmark::State& state) {
  const auto& texts = decode_corpus();
  for (auto _ : state) {
    for (const auto& t : texts) {
      auto m = protocol::decode_server_message(t);
      // A text that doesn't decode marks the run as failed. RatioReporter drops failed runs, so
      // the strict ratio then goes missing and is not computed from the time of an error path. The
      // receive benchmarks make no such check, which leaves this one to show that the corpus
      // decodes.
      if (!m) state.SkipWithError(m.error().message().c_str());
      benchmark::DoNotOptimize(m);
    }
  }
  // One iteration reads the whole corpus. The plain parse counts the same bytes, so the two
  // throughputs compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus_bytes(texts)));
}
BENCHMARK(BM_decode_strict);

void BM_decode_nlohmann_parse(benchmark::State& state) {
  const auto& texts = decode_corpus();
  for (auto _ : state) {
    for (const auto& t : texts) {
      // Builds the complete value tree and discards it, which is the baseline that the decode and
      // receive ratios over the corpus are measured against.
      auto v = json::parse(t);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus_bytes(texts)));
}
BENCHMARK(BM_decode_nlohmann_parse);

// The receive path as the agent's read loop runs it on every text frame: one decode, then the
// branch on the decoded kind (live-transcription control inline, everything else to a task).
bool receive(std::string_view text) {
  auto m = protocol::decode_server_message(text);
  // The kind is looked at only after a successful decode; a text that fails to decode yields
  // false, the same as a kind that isn't live control.
  const bool live = m && agent::is_live_asr_control(*m);
  // Keeps the compiler from dropping the decoded message, of which only the kind is otherwise
  // used.
  benchmark::DoNotOptimize(m);
  return live;
}

void BM_receive_large_tool_request(benchmark::State& state) {
  const auto& t = large_tool_text();
  for (auto _ : state) benchmark::DoNotOptimize(receive(t));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_receive_large_tool_request);
void BM_parse_large_tool_request_nlohmann(benchmark::State& state) {
  const auto& t = large_tool_text();
  for (auto _ : state) {
    auto v = json::parse(t);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_parse_large_tool_request_nlohmann);

void BM_receive_path(benchmark::State& state) {
  const auto& texts = decode_corpus();
  for (auto _ : state) {
    for (const auto& t : texts) benchmark::DoNotOptimize(receive(t));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus_bytes(texts)));
}
BENCHMARK(BM_receive_path);

// The earlier path, for comparison: a whole parse to read "type", then the decode.
void BM_receive_two_parses(benchmark::State& state) {
  const auto& texts = decode_corpus();
  for (auto _ : state) {
    for (const auto& t : texts) {
      // The parsed value is thrown away and receive starts again from the text, so the time is the
      // sum of a full parse and the normal path.
      auto v = runtime::json::parse_value(t);
      benchmark::DoNotOptimize(v);
      benchmark::DoNotOptimize(receive(t));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus_bytes(texts)));
}
BENCHMARK(BM_receive_two_parses);

// Each kind of the corpus on its own (the label names it).
void BM_receive_one(benchmark::State& state) {
  // range(0) is the corpus position set by corpus_range; at() throws if the two ever disagree.
  const auto& t = decode_corpus().at(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(receive(t));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
  // This extra parse comes after the timed loop and doesn't count. main looks the label up to name
  // the ratio line.
  state.SetLabel(json::parse(t).value("type", ""));
}
void BM_parse_one_nlohmann(benchmark::State& state) {
  const auto& t = decode_corpus().at(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto v = json::parse(t);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
  state.SetLabel(json::parse(t).value("type", ""));
}
// DenseRange includes its upper bound, hence the minus one. The function runs at registration, and
// a text added to relay_texts gets its own benchmark without a change here.
void corpus_range(benchmark::internal::Benchmark* b) { b->DenseRange(0, static_cast<int>(decode_corpus().size()) - 1); }
BENCHMARK(BM_receive_one)->Apply(corpus_range);
BENCHMARK(BM_parse_one_nlohmann)->Apply(corpus_range);

// ---- encode corpus -------------------------------------------------------------------------------

protocol::AgentCapabilities capabilities() {
  protocol::AgentCapabilities c;
  c.models = {"flux-schnell", "llama-3.1-8b-instruct", "whisper-large-v3", "bge-m3", "musicgen"};
  c.max_resolution = 2048;
  c.controlnet = true;
  c.lora = true;
  for (int i = 0; i < 3; ++i) {
    // Designated initializers must follow the declaration order of the members, so reordering them
    // in the struct breaks these lists.
    c.plugins.push_back({.name = fmt::format("vesk-tool-{}", i),
                         .version = "1.0.0",
                         .executable = fmt::format("/usr/local/bin/vesk-tool-{}", i),
                         .description = prose(8, i),
                         .commands = {"run", "inspect"},
                         .capabilities = {"text", "image"}});
  }
  protocol::GraphWorkerCapabilities gw;
  gw.schema_version = 1;
  gw.worker_version = "0.4.2";
  gw.contract_versions = {"graph.v1"};
  gw.platform = "linux";
  gw.architecture = "x86_64";
  gw.accelerator_backend = "cuda";
  gw.memory_bytes = 25769803776u;
  gw.node_kinds = {"image.generate", "text.generate", "audio.transcribe"};
  // Copies the list filled in above, so models has to be set first.
  gw.installed_model_ids = c.models;
  // Digests repeat after 16 seeds, so the last four of these equal the first four.
  for (unsigned i = 0; i < 20; ++i) gw.cached_asset_digests.push_back(hex_digest(i));
  c.graph_worker = gw;
  c.asr_streaming = protocol::AsrStreamingCapabilities{.protocols = {1},
                                                       .input_formats = {"pcm-s16le/16000/mono"},
                                                       .max_sessions = 1};
  return c;
}

std::vector<protocol::AgentMessage> agent_messages() {
  // The order is significant: the encode benchmarks address messages by position, and
  // BM_encode_one_nlohmann_dump takes its label from the same position.
  std::vector<protocol::AgentMessage> out;
  out.push_back(M{M::Auth{.device_id = "node-box-18c2f",
                          .device_name = "Studio workstation",
                          .version = "0.1.0",
                          .capabilities = capabilities(),
                          .system = {.platform = "linux",
                                     .architecture = "x86_64",
                                     .os_version = "6.1.0-18-amd64",
                                     .hostname = "box",
                                     .cpu_model = "AMD Ryzen 9 7950X 16-Core Processor",
                                     .logical_cores = 32,
                                     .memory_total_bytes = 68719476736u,
                                     .accelerators = {{.backend = "cuda",
                                                       .name = "NVIDIA GeForce RTX 4090",
                                                       .memory_total_bytes = 25769803776u,
                                                       .index = 0}}},
                          .runtime = {.vesk_run_version = "vesk.run 1.4.0",
                                      .installed_models = {"flux-schnell", "bge-m3"},
                                      .inventory_status = protocol::ModelInventoryStatus::reported},
                          .capacity = {.max_concurrent_jobs = 1, .lease_protocol = true},
                          .availability = protocol::AgentAvailability{.status = "online", .source = "idle"}}});
  out.push_back(M{M::AvailabilityUpdate{.status = "busy", .current_job_id = "job-93c1", .source = "relay"}});
  out.push_back(M{M::Progress{.job_id = "job-93c1", .lease_id = "lease-5521", .step = 12, .total_steps = 30}});
  out.push_back(M{M::Result{.job_id = "job-93c1",
                            .lease_id = "lease-5521",
                            .owner_user_id = "user-1",
                            .success = true,
                            .image_url = "https://relay.vesk.run/outputs/job-93c1.png",
                            .content_type = "image/png",
                            .output_kind = "image",
                            .seed = 1234567,
                            .generation_time_ms = 5321}});
  out.push_back(M{M::ChatResponse{.chat_id = "chat-7f3a", .response = prose(400, 5), .tokens_generated = 512}});
  {
    M::AsrResponse asr{.asr_id = "asr-1",
                       .owner_user_id = "user-1",
                       .text = prose(200, 2),
                       .language = "en",
                       .duration_seconds = 61.25};
    std::vector<protocol::AsrTokenAlignment> tokens;
    // Multiples of 0.3 are mostly not exact in binary, so many need a long decimal text: the start
    // of word 3 is 0.8999999999999999. The alignments therefore exercise number formatting, not
    // just copying.
    for (unsigned i = 0; i < 200; ++i) {
      tokens.push_back(
          {.id = i, .text = "word", .start_seconds = i * 0.3, .duration_seconds = 0.25, .end_seconds = i * 0.3 + 0.25});
    }
    asr.token_alignments = tokens;
    out.push_back(M{asr});
  }
  {
    M::EmbedResponse embed{.embed_id = "emb-1", .owner_user_id = "user-1", .model = "bge-m3", .dimensions = 1024};
    for (std::uint64_t row = 0; row < 8; ++row) {
      protocol::EmbedDataRow r{.index = row};
      // 8 rows of 1024 values make 8192 numbers between -0.05 and 0.05, of both signs and mostly
      // with full-length fractions. Writing them is nearly all the work for this message.
      for (int d = 0; d < 1024; ++d) r.embedding.push_back(std::sin(d * 0.37 + row) * 0.05);
      embed.data.push_back(std::move(r));
    }
    out.push_back(M{embed});
  }
  // The event is a free-form JSON value inside a typed message, so the encoder has to write a
  // nested tree as well as fixed fields.
  out.push_back(M{M::GraphEvent{.job_id = "graph-77",
                                .owner_user_id = "user-1",
                                .event = json{{"event", "node_progress"},
                                              {"node", "stage-03"},
                                              {"progress", 0.42},
                                              {"detail", {{"step", 12}, {"of", 30}}}}}});
  out.push_back(
      M{M::AsrStreamEvent{.session_id = "0123abcd-ef45-6789-abcd-ef0123456789",
                          .event = json{{"type", "partial"}, {"text", prose(12, 1)}, {"start", 1.5}, {"seq", 3}}}});
  out.push_back(M{M::Ping{.timestamp_ms = 1767013200000u,
                          .telemetry = protocol::AgentTelemetry{.sampled_at = "2026-12-29T13:00:00Z",
                                                                .cpu_load_percent = 12.5,
                                                                .memory_available_bytes = 34359738368u,
                                                                .accelerator_utilization_percent = 87.0,
                                                                .power_source = "ac",
                                                                .thermal_state = "nominal"}}});
  return out;
}

const std::vector<protocol::AgentMessage>& encode_corpus() {
  static const std::vector<protocol::AgentMessage> messages = agent_messages();
  return messages;
}

// The same messages as nlohmann values (read back from our text, so they hold the same data).
const std::vector<json>& encode_corpus_as_json() {
  // The lambda runs once, at the first call, and keeps the order of encode_corpus, so an index
  // means the same message in both lists.
  static const std::vector<json> values = [] {
    std::vector<json> out;
    for (const auto& m : encode_corpus()) out.push_back(json::parse(*protocol::encode_agent_message(m)));
    return out;
  }();
  return values;
}

void BM_encode_agent_message(benchmark::State& state) {
  const auto& messages = encode_corpus();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& m : messages) {
      auto text = protocol::encode_agent_message(m);
      // Each side adds up the bytes it really wrote, since two writers may spell the same number
      // with different lengths. The throughput then matches each side's own output.
      bytes += text->size();
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_encode_agent_message);

void BM_encode_nlohmann_dump(benchmark::State& state) {
  const auto& values = encode_corpus_as_json();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& v : values) {
      auto text = v.dump();
      bytes += text.size();
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_encode_nlohmann_dump);

// The same comparison one message at a time, labelled with its kind: numbers dominate the large
// kinds (embeddings, alignments), keys and strings the small ones.
void BM_encode_one_agent_message(benchmark::State& state) {
  const auto& m = encode_corpus().at(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto text = protocol::encode_agent_message(m);
    benchmark::DoNotOptimize(text);
  }
  // Set after the loop, so looking up the name is not timed.
  state.SetLabel(std::string(protocol::kind_name(m)));
}
// Positions 0 to 9 stand for the ten entries of agent_messages. A message added there needs a
// higher bound here and in the nlohmann twin below, or it is never run on its own; a bound past
// the end makes at() throw.
BENCHMARK(BM_encode_one_agent_message)->DenseRange(0, 9);

void BM_encode_one_nlohmann_dump(benchmark::State& state) {
  const auto index = static_cast<std::size_t>(state.range(0));
  const auto& v = encode_corpus_as_json().at(index);
  for (auto _ : state) {
    auto text = v.dump();
    benchmark::DoNotOptimize(text);
  }
  // The JSON value doesn't carry the message type, so the name comes from the typed message at the
  // same index.
  state.SetLabel(std::string(protocol::kind_name(encode_corpus().at(index))));
}
BENCHMARK(BM_encode_one_nlohmann_dump)->DenseRange(0, 9);

// Keeps each run's time per iteration so that the ratios can be printed at the end; with
// --benchmark_repetitions the median is used.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // A failed run has no usable time; left out, it makes print_ratio skip the pair.
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median") {
        // function_name has no repetition or aggregate suffix, so the single runs and their median
        // share one key. The aggregates are reported after the single runs, and the median
        // overwrites what those stored.
        std::string name = run.run_name.function_name;
        // Gives names such as "BM_receive_one/0", which main puts together again for its lookups;
        // a change of form here must be made there too.
        if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
        // Adjusted to the benchmark's own time unit. A ratio makes sense only while both sides use
        // the same unit, as they do here with the default.
        times[name] = run.GetAdjustedRealTime();
        if (!run.report_label.empty()) labels[name] = run.report_label;
      }
    }
    // The base class still prints the usual table; without this call the results would be
    // collected but not shown.
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
  std::map<std::string, std::string> labels;
};

void print_ratio(const RatioReporter& r, const char* label, const char* plain, const char* ours) {
  const auto p = r.times.find(plain);
  const auto o = r.times.find(ours);
  // A benchmark that was filtered out or failed has no entry, and its ratio line is silently
  // omitted.
  if (p == r.times.end() || o == r.times.end()) return;
  // Plain time over our time: 300 against 200 prints 1.50x, so a larger figure is better for us.
  std::printf("%s: %.2fx the speed of %s (%s %.1f, %s %.1f, same time unit)\n", label, p->second / o->second, plain,
              ours, o->second, plain, p->second);
}


// CPU seconds of this thread that `n` calls of `f` take (time on the processor only: on a busy
// machine the wall time also counts the time the thread waited for one).
double thread_seconds() {
  // Counts only the calling thread; work that a measured function gave to another thread would not
  // show up.
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
// The call through std::function costs the same on both sides, and one call covers at least a
// whole text, so it weighs little in the ratio.
double seconds_of(std::size_t n, const std::function<void()>& f) {
  const double t0 = thread_seconds();
  for (std::size_t i = 0; i < n; ++i) f();
  return thread_seconds() - t0;
}

struct Spread {
  double min, median, max;
};
// Two decimals in the order min/median/max, for example 0.98/1.05/1.12.
std::string text_of(Spread s) { return fmt::format("{:.2f}/{:.2f}/{:.2f}", s.min, s.median, s.max); }

// Min, median and max over `pairs` alternating pairs of plain-time / our-time; each side runs
// about 20 ms.
Spread paired_ratio(int pairs, const std::function<void()>& plain, const std::function<void()>& ours) {
  // Doubles the call count until the plain side takes 20 ms: at 3 ms a call it tries 1, 2 and 4
  // and settles on 8. Both sides then make the same number of calls, so the quotient of the totals
  // is the ratio per call, and our side takes more or less than 20 ms depending on its speed.
  std::size_t n = 1;
  while (seconds_of(n, plain) < 0.02) n *= 2;
  std::vector<double> ratios;
  for (int p = 0; p < pairs; ++p) {
    double tp = 0;
    double to = 0;
    // Even pairs start with ours, odd ones with plain, so whatever favours the first or the second
    // place, such as warm caches, falls on both sides about equally.
    if (p % 2 == 0) {
      to = seconds_of(n, ours);
      tp = seconds_of(n, plain);
    } else {
      tp = seconds_of(n, plain);
      to = seconds_of(n, ours);
    }
    ratios.push_back(tp / to);
  }
  // With the default 15 pairs the median is the eighth value. There must be at least one pair,
  // since an empty list has no front; main calls this only for a positive count.
  std::sort(ratios.begin(), ratios.end());
  return {ratios.front(), ratios[ratios.size() / 2], ratios.back()};
}

void print_paired(int pairs) {
  const auto& texts = decode_corpus();
  // One baseline for the strict and the receive ratio: a call parses every text of the corpus
  // once, as the functions set against it do.
  auto parse_all = [&] {
    for (const auto& t : texts) {
      auto v = json::parse(t);
      benchmark::DoNotOptimize(v);
    }
  };
  std::printf("alternating pairs (%d, min/median/max), plain parse time / our time:\n", pairs);
  std::printf("  strict decode, the corpus: %s\n", text_of(paired_ratio(pairs, parse_all, [&] {
                                                     for (const auto& t : texts) {
                                                       auto m = protocol::decode_server_message(t);
                                                       benchmark::DoNotOptimize(m);
                                                     }
                                                   })).c_str());
  std::printf("  receive path, the corpus (target >= 1.0): %s\n", text_of(paired_ratio(pairs, parse_all, [&] {
                                                                    for (const auto& t : texts)
                                                                      benchmark::DoNotOptimize(receive(t));
                                                                  })).c_str());
  const auto& large = large_tool_text();
  std::printf("  receive path, tool_request with structured inputs, %zu bytes (target >= 1.0): %s\n", large.size(),
              text_of(paired_ratio(
                          pairs,
                          [&] {
                            auto v = json::parse(large);
                            benchmark::DoNotOptimize(v);
                          },
                          [&] { benchmark::DoNotOptimize(receive(large)); }))
                  .c_str());
  std::printf("  kind by kind (the small kinds move with code layout, see scripts/bench.sh):\n");
  for (const auto& t : texts) {
    const std::string kind = json::parse(t).value("type", "");
    // Each text gets its own call count from paired_ratio, so a short control message is repeated
    // far more often than a long request and both reach the same measuring time.
    const Spread r = paired_ratio(
        pairs,
        [&] {
          auto v = json::parse(t);
          benchmark::DoNotOptimize(v);
        },
        [&] { benchmark::DoNotOptimize(receive(t)); });
    std::printf("    receive %s (%zu bytes): %s\n", kind.c_str(), t.size(), text_of(r).c_str());
  }
}

}  // namespace

// Takes --pairs out of the arguments, leaves the rest to the benchmark library, and prints the
// ratios from the times that the reporter has collected by then.
int main(int argc, char** argv) {
  int pairs = 15;
  for (int i = 1; i < argc; ++i) {
    // The option has to be gone before the library sees the arguments, because
    // ReportUnrecognizedArguments would reject it and end the program.
    if (std::strncmp(argv[i], "--pairs=", 8) == 0) {
      // Skips the 8 characters of "--pairs=". Text that isn't a number gives 0, which turns the
      // pairs off; if the option is repeated, the last one counts.
      pairs = std::atoi(argv[i] + 8);
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      // The next argument has moved into this slot, so the index steps back to look at the same
      // position again; otherwise the argument after a removed one would be skipped.
      --i;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  // The reporter must outlive this call: its maps are filled here and read by all the print_ratio
  // calls below.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\n");
  print_ratio(reporter, "strict decode", "BM_decode_nlohmann_parse", "BM_decode_strict");
  print_ratio(reporter, "receive path (target >= 1.0)", "BM_decode_nlohmann_parse", "BM_receive_path");
  print_ratio(reporter, "receive path, large tool_request (target >= 1.0)", "BM_parse_large_tool_request_nlohmann",
              "BM_receive_large_tool_request");
  // Expected to be the lowest of the receive ratios over the corpus, as its denominator holds a
  // full parse in addition to receive.
  print_ratio(reporter, "receive path, two parses (before)", "BM_decode_nlohmann_parse", "BM_receive_two_parses");
  for (std::size_t i = 0; i < decode_corpus().size(); ++i) {
    // Rebuilds the key that ReportRuns stored, function name, slash and corpus position, to pair
    // our run with the plain parse of the same text.
    const std::string ours = "BM_receive_one/" + std::to_string(i);
    const std::string plain = "BM_parse_one_nlohmann/" + std::to_string(i);
    const auto label = reporter.labels.find(ours);
    // Falls back to the benchmark name when no label was recorded, as after a filtered run;
    // print_ratio then finds no times either and prints nothing.
    const std::string text = "receive " + (label == reporter.labels.end() ? ours : label->second);
    print_ratio(reporter, text.c_str(), plain.c_str(), ours.c_str());
  }
  print_ratio(reporter, "encode", "BM_encode_nlohmann_dump", "BM_encode_agent_message");
  // Guards paired_ratio, which needs at least one pair; zero and negative counts skip the section.
  if (pairs > 0) {
    std::printf("\n");
    print_paired(pairs);
  }
  return 0;
}
