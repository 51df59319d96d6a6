/*
 * Runs the engine's chat, embedding and transcription jobs. Each job builds an argument list from
 * the request, awaits one engine run, and turns its trimmed output into a typed result; a run that
 * cannot start, a failed exit and unusable output all come back as errors. Transcription adds a
 * work folder around this: it is created and marked first, receives the downloaded audio, and is
 * unmarked and usually removed after the run. The builders and parsers start no process, so they
 * can be called on their own.
 */
#include "zivodov/text_jobs.hpp"

#include "runtime/json_read.hpp"
#include "runtime/text.hpp"
#include "runtime/utf8.hpp"
#include "runtime/workdir.hpp"
#include "zivodov/asr_input.hpp"
#include "zivodov/engine.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>

namespace zivodov {

namespace {

using runtime::text::trim;

// The engine's output as text: lossy UTF-8, trimmed.
std::string engine_text(const std::string& bytes) { return runtime::text::trimmed(runtime::utf8::lossy(bytes)); }

// Shortest decimal that reads back as the same float, never in exponent form.
std::string float_text(float v) {
  // The longest fixed form of a float, a tiny value with dozens of zeros after the point, fits in
  // 128 characters. Formatting the float itself gives "0.7"; widening it to double first would
  // print the rounding error as well.
  char buf[128];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Negative numbers and fractions give no value, and neither does 2.0, because it is stored as a
// floating-point number.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Last gate for both ways of reading embeddings. Callers fill in `dimensions` first, since an
// absent value counts as 0 and fails. With dimensions 3, a row of 2 numbers is an error, so
// accepted output has rows of one length.
runtime::Result<protocol::EmbedOutput> check_embed(protocol::EmbedOutput out) {
  if (out.data.empty()) return runtime::fail("embed output contained no data rows");
  std::uint64_t d = out.dimensions.value_or(0);
  if (d == 0) return runtime::fail("embed output vectors are empty");
  for (const auto& row : out.data)
    if (row.embedding.size() != d)
      return runtime::fail(
          fmt::format("embed row {} has {} dimensions, expected {}", row.index, row.embedding.size(), d));
  return out;
}

// Suffix for folder names: 255 ns after the epoch gives "ff", and a clock set before the epoch
// gives "0".
std::string hex_nanos(runtime::SystemTime now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return fmt::format("{:x}", ns > 0 ? static_cast<unsigned long long>(ns) : 0ull);
}

}  // namespace

// Flattens the conversation into one prompt: turns are labelled by role and joined by blank lines,
// while system messages are collected apart for `--system`. For example, a user "Hi" and an
// assistant "Hello" become "User: Hi", a blank line, then "Assistant: Hello".
runtime::Result<std::vector<std::string>> build_chat_args(const protocol::ChatRequest& request) {
  if (request.messages.empty()) return runtime::fail("chat request must include at least one message");
  std::vector<std::string> turns, system_parts;
  for (const auto& m : request.messages) {
    auto content = trim(m.content);
    // A message with blank content is dropped whole, including any image it carries.
    if (content.empty()) continue;
    std::string body(content);
    if (m.image_url) {
      auto image = trim(*m.image_url);
      if (!image.empty()) body += fmt::format("\nImage: {}", image);
    }
    if (m.role == "system") system_parts.push_back(body);
    else if (m.role == "user") turns.push_back("User: " + body);
    else if (m.role == "assistant") turns.push_back("Assistant: " + body);
    else turns.push_back(m.role + ": " + body);
  }
  // Added after the request's own system messages, and enough by itself to produce a `--system`
  // argument.
  if (request.requires_json.value_or(false)) system_parts.push_back("Respond with valid JSON only.");
  std::string prompt;
  for (std::size_t i = 0; i < turns.size(); ++i) prompt += (i ? "\n\n" : "") + turns[i];
  // Reached with no turns when the request holds only system or blank messages.
  if (trim(prompt).empty()) return runtime::fail("chat request must include a non-empty user or assistant message");

  std::vector<std::string> args{"text", "chat", "--prompt", prompt, "--quiet"};
  if (!system_parts.empty()) {
    std::string system;
    for (std::size_t i = 0; i < system_parts.size(); ++i) system += (i ? "\n\n" : "") + system_parts[i];
    args.insert(args.end(), {"--system", system});
  }
  if (request.model && !trim(*request.model).empty()) args.insert(args.end(), {"--model", *request.model});
  if (request.max_tokens && *request.max_tokens != 0)
    args.insert(args.end(), {"--max-tokens", std::to_string(*request.max_tokens)});
  // Temperature 0 is a real setting and is passed on, unlike a token limit of 0, which leaves the
  // option out.
  if (request.temperature) args.insert(args.end(), {"--temperature", float_text(*request.temperature)});
  return args;
}

std::vector<std::string> build_embed_args(const protocol::EmbedRequest& request) {
  std::vector<std::string> args{"text", "embed", "--model", request.model};
  if (request.max_tokens != 0) args.insert(args.end(), {"--max-tokens", std::to_string(request.max_tokens)});
  // By the usual command-line convention "--" ends the options, so a text that begins with a dash
  // is still taken as text. The texts must therefore stay last.
  args.push_back("--");
  args.insert(args.end(), request.texts.begin(), request.texts.end());
  return args;
}

std::vector<std::string> build_transcribe_args(const std::filesystem::path& input,
                                               const protocol::AsrRequest& request) {
  std::vector<std::string> args{"speech",     "transcribe", runtime::utf8::lossy(input.string()),
                                "--backend",  "auto",       "--task",
                                request.task, "--quiet"};
  if (request.language && !trim(*request.language).empty()) args.insert(args.end(), {"--language", *request.language});
  if (request.max_tokens != 0) args.insert(args.end(), {"--max-tokens", std::to_string(request.max_tokens)});
  return args;
}

runtime::Result<std::vector<double>> parse_number_array(const nlohmann::json& array) {
  std::vector<double> out;
  out.reserve(array.size());
  for (const auto& v : array) {
    if (!v.is_number()) return runtime::fail("embedding contains a non-number value");
    out.push_back(v.get<double>());
  }
  return out;
}

// Tries the strict protocol form first, then a looser reading that accepts a bare array of
// vectors, an array of row objects, or an object holding either under "data". `requested_model`
// fills in when the output names no model.
runtime::Result<protocol::EmbedOutput> parse_embed_output(const std::string& output,
                                                          const std::string& requested_model) {
  if (output.empty()) return runtime::fail("vesk.run text embed returned no vectors");
  if (auto typed = protocol::decode_embed_output(output)) {
    if (!typed->model) typed->model = requested_model;
    if (!typed->dimensions && !typed->data.empty()) typed->dimensions = typed->data.front().embedding.size();
    return check_embed(std::move(*typed));
  }
  auto value = runtime::json::parse_value(output);
  if (!value) return runtime::fail("could not parse embed JSON output: " + value.error().message());
  const nlohmann::json& top = *value;
  // `contains` has to come before the lookup: `top` is const, and reading a missing key of a const
  // JSON object is undefined.
  const nlohmann::json& rows = top.is_object() && top.contains("data") ? top["data"] : top;
  if (!rows.is_array()) return runtime::fail("embed output must be an array or object with data[]");
  protocol::EmbedOutput out;
  for (std::size_t p = 0; p < rows.size(); ++p) {
    const auto& element = rows[p];
    protocol::EmbedDataRow row;
    if (element.is_array()) {
      auto v = parse_number_array(element);
      if (!v) return runtime::fail(v.error());
      row.index = p;
      row.embedding = std::move(*v);
    } else {
      // The position is the default index; a usable "index" replaces it, while one such as -1 is
      // ignored. Error messages for a row name its position instead.
      row.index = p;
      if (element.is_object() && element.contains("index"))
        if (auto i = non_negative_integer(element["index"])) row.index = *i;
      if (!element.is_object() || !element.contains("embedding") || !element["embedding"].is_array())
        return runtime::fail(fmt::format("embed row {} has no embedding[]", p));
      auto v = parse_number_array(element["embedding"]);
      if (!v) return runtime::fail(v.error());
      row.embedding = std::move(*v);
    }
    out.data.push_back(std::move(row));
  }
  out.model = top.is_object() && top.contains("model") && top["model"].is_string() ? top["model"].get<std::string>()
                                                                                   : requested_model;
  if (top.is_object() && top.contains("dimensions"))
    if (auto d = non_negative_integer(top["dimensions"])) out.dimensions = *d;
  // A declared size wins over the length of the first row, which lets `check_embed` catch output
  // whose rows disagree with it.
  if (!out.dimensions && !out.data.empty()) out.dimensions = out.data.front().embedding.size();
  return check_embed(std::move(out));
}

// Reads the output in three steps: the protocol form with non-blank text, then any JSON object
// with a string "text", and finally the whole output as the transcript. Plain words thus pass
// through unchanged, and so does "42", which is valid JSON but no object.
runtime::Result<protocol::AsrOutput> parse_transcript_output(const std::string& output,
                                                             const protocol::AsrRequest& request) {
  if (output.empty()) return runtime::fail("vesk.run speech transcribe returned no transcript");
  if (auto typed = protocol::decode_asr_output(output); typed && !trim(typed->text).empty()) return std::move(*typed);
  if (auto value = runtime::json::parse_value(output);
      value && value->is_object() && value->contains("text") && (*value)["text"].is_string()) {
    const auto& v = *value;
    protocol::AsrOutput out;
    out.text = v["text"].get<std::string>();
    // The language reported by the engine wins; the requested one is only the fallback.
    out.language = v.contains("language") && v["language"].is_string() ? std::optional(v["language"].get<std::string>())
                                                                       : request.language;
    if (v.contains("duration_seconds") && v["duration_seconds"].is_number())
      out.duration_seconds = v["duration_seconds"].get<double>();
    return out;
  }
  protocol::AsrOutput out;
  out.text = output;
  out.language = request.language;
  return out;
}

// The request is taken by value because the coroutine may outlive the caller's copy; `engine` is
// held by reference and must live until the task ends.
runtime::Task<runtime::Result<std::string>> chat_text(const Engine& engine, protocol::ChatRequest request) {
  auto args = build_chat_args(request);
  if (!args) co_return runtime::fail(args.error());
  auto run = co_await vesk_run_output(engine, std::move(*args));
  if (!run) co_return runtime::fail(run.error());
  if (!run->status.success()) co_return runtime::fail("vesk.run text chat failed: " + engine_text(run->err));
  auto answer = engine_text(run->out);
  if (answer.empty()) co_return runtime::fail("vesk.run text chat returned an empty response");
  co_return answer;
}

runtime::Task<runtime::Result<protocol::EmbedOutput>> embed_texts(const Engine& engine,
                                                                  protocol::EmbedRequest request) {
  auto run = co_await vesk_run_output(engine, build_embed_args(request));
  if (!run) co_return runtime::fail(run.error());
  if (!run->status.success()) co_return runtime::fail("vesk.run text embed failed: " + engine_text(run->err));
  co_return parse_embed_output(engine_text(run->out), request.model);
}

runtime::Result<std::filesystem::path> asr_work_folder(const Engine& engine, const std::string& job_id,
                                                       const runtime::Clock& clock) {
  // The id names a folder: it must stay one name inside the "asr" folder.
  if (job_id.find('/') != std::string::npos || job_id.find('\0') != std::string::npos)
    return runtime::fail(fmt::format("invalid transcription job id {:?}", job_id));
  auto parent = engine.work_subdir({"asr"});
  if (!parent) return runtime::fail(parent.error());
  auto folder = *parent / (job_id + "-" + hex_nanos(clock.now()));
  std::error_code ec;
  // An existing folder makes `create_directory` return false without an error code, so both are
  // tested. Two jobs therefore never share a folder, even with the same id and clock reading.
  if (!std::filesystem::create_directory(folder, ec) || ec)
    return runtime::fail(ec ? ec.message() : std::string("work folder already exists"));
  // Marked while the job runs: a node that ends mid-job leaves it for the next start to sweep.
  (void)runtime::mark_job_folder(folder);
  return folder;
}

namespace {
// Leaves the folder alone on every path, early errors included; marking and removal belong to
// `transcribe_speech`.
runtime::Task<runtime::Result<protocol::AsrOutput>> transcribe_in(const Engine& engine, std::filesystem::path folder,
                                                                  protocol::AsrRequest request,
                                                                  const runtime::http::Client& client) {
  auto input = co_await download_asr_input(request.audio_url, folder, client);
  if (!input) co_return runtime::fail(input.error());
  auto run = co_await vesk_run_output(engine, build_transcribe_args(*input, request));
  if (!run) co_return runtime::fail(run.error());
  if (!run->status.success())
    co_return runtime::fail("downloaded_payload_invalid_audio: verified audio container could not be decoded");
  co_return parse_transcript_output(engine_text(run->out), request);
}
}  // namespace

runtime::Task<runtime::Result<protocol::AsrOutput>> transcribe_speech(const Engine& engine, std::string job_id,
                                                                      protocol::AsrRequest request) {
  // One client serves all calls of this overload. Being static, it outlives the suspended
  // coroutines that hold a reference to it.
  static const runtime::http::Client client;
  co_return co_await transcribe_speech(engine, std::move(job_id), std::move(request), client);
}

runtime::Task<runtime::Result<protocol::AsrOutput>> transcribe_speech(const Engine& engine, std::string job_id,
                                                                      protocol::AsrRequest request,
                                                                      const runtime::http::Client& client) {
  auto folder = asr_work_folder(engine, job_id);
  if (!folder) co_return runtime::fail(folder.error());
  auto result = co_await transcribe_in(engine, *folder, std::move(request), client);
  // Done on success and failure alike, so a folder kept through `keep_failed_asr` does not go on
  // looking like a running job.
  runtime::unmark_job_folder(*folder);
  if (result || !engine.keep_failed_asr()) {
    std::error_code ec;
    // A failed removal is ignored and does not change the job's result.
    std::filesystem::remove_all(*folder, ec);
  }
  co_return result;
}

}  // namespace zivodov
