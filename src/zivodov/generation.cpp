#include "zivodov/generation.hpp"

#include "runtime/base64.hpp"
#include "runtime/private_files.hpp"
#include "runtime/select.hpp"
#include "runtime/spawn.hpp"
#include "runtime/text.hpp"
#include "runtime/utf8.hpp"
#include "zivodov/engine.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <sys/stat.h>

#include <array>
#include <charconv>
#include <cmath>
#include <csignal>
#include <fstream>
#include <system_error>

namespace zivodov {

namespace {

namespace proc = runtime::process;
namespace fs = std::filesystem;
using protocol::JobKind;
using protocol::JobRequest;

constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kTailBytes = 16384;

template <class F>
std::string shortest_fixed(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::array<char, 512> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buf.data(), end);
}

runtime::Result<void> write_file(const fs::path& path, std::string_view bytes) {
  std::error_code ignored;
  fs::remove(path, ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return runtime::fail(runtime::files::errno_text(errno ? errno : EIO));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return runtime::fail(runtime::files::errno_text(errno ? errno : EIO));
  return {};
}

bool path_exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string missing_output_text(const fs::path& path) {
  return fmt::format("vesk.run reported success but produced no file at {:?}", path.string());
}

// The decoded input image's write, for the blocking pool. A named function object (not a lambda
// capture) keeps g++ 12 clear of its coroutine miscompiles.
struct WriteInput {
  fs::path path;
  std::string bytes;
  runtime::Result<void> operator()() const { return write_file(path, bytes); }
};

// The input image of an image or video job: downloaded (".png") or decoded (".jpg").
runtime::Task<runtime::Result<std::optional<fs::path>>> fetch_input(const JobRequest& request, const fs::path& folder,
                                                                    const std::string& stem,
                                                                    runtime::http::ClientOptions downloads) {
  if (request.input_image_url) {
    fs::path path = folder / (stem + ".png");
    auto got = co_await download_to(*request.input_image_url, path, std::move(downloads));
    if (!got) co_return runtime::fail(got.error());
    co_return std::optional<fs::path>(path);
  }
  if (request.input_image_data) {
    auto bytes = runtime::base64::decode(*request.input_image_data);
    if (!bytes) co_return runtime::fail("bad input_image_data: " + bytes.error().message());
    fs::path path = folder / (stem + ".jpg");
    WriteInput job{path, std::move(*bytes)};
    auto written = co_await runtime::blocking(std::move(job));
    if (!written) co_return runtime::fail(written.error());
    co_return std::optional<fs::path>(path);
  }
  co_return std::optional<fs::path>();
}

// The help probe: whether the engine's "image generate --help" names "--progress-json" on its
// standard output (after a clean exit). Every other outcome is "no".
runtime::Task<bool> probe_answers_progress_json(const Engine& engine) {
  std::vector<std::string> args{"image", "generate", "--help"};
  proc::Spec spec = co_await engine_spec(engine, std::move(args));
  spec.stdout_mode = proc::Stdio::Pipe;
  spec.stderr_mode = proc::Stdio::Pipe;
  spec.kill_on_drop = true;
  auto child = proc::spawn(co_await boost::asio::this_coro::executor, spec);
  if (!child) co_return false;
  auto out = co_await proc::collect(*child);
  if (!out || !out->status.success()) co_return false;
  co_return runtime::utf8::lossy(out->out).find("--progress-json") != std::string::npos;
}

// A probe that hangs must not hold the device: it is a yes/no question.
runtime::Task<bool> probe_progress_json(const Engine& engine) {
  auto answer = co_await runtime::with_timeout(engine.help_probe_time_limit(), probe_answers_progress_json(engine));
  co_return answer.value_or(false);
}

// Music and video: one run with both streams collected; the group is killed if this task is torn
// down mid-run.
runtime::Task<runtime::Result<void>> run_collected(const Engine& engine, std::vector<std::string> args,
                                                   std::string_view what) {
  proc::Spec spec = co_await engine_spec(engine, std::move(args));
  spec.stdout_mode = proc::Stdio::Pipe;
  spec.stderr_mode = proc::Stdio::Pipe;
  spec.kill_on_drop = true;
  auto child = proc::spawn(co_await boost::asio::this_coro::executor, spec);
  if (!child) co_return runtime::fail(child.error().to_error());
  auto out = co_await proc::collect(*child);
  if (!out) co_return runtime::fail(out.error());
  if (!out->status.success())
    co_return runtime::fail(
        fmt::format("vesk.run {} failed: {}", what, runtime::text::trimmed(runtime::utf8::lossy(out->err))));
  co_return runtime::Result<void>{};
}

runtime::Task<void> drain(boost::asio::posix::stream_descriptor pipe) {
  std::array<char, 16384> sink;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(boost::asio::buffer(sink),
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
  }
}

// The drain ends when the last holder of standard output closes it; a leftover process that
// keeps it open does not hold the job up for long.
runtime::Task<void> finish_drain(runtime::JoinHandle<void> drainer) {
  const bool ended = co_await runtime::with_timeout(std::chrono::seconds(5), drainer.wait());
  if (!ended) {
    drainer.abort();
    co_await drainer.wait();
  }
}

struct JobFiles {
  fs::path output;
  std::string_view content_type;
  std::string_view output_kind;
};

JobFiles files_of(JobKind kind, const fs::path& folder, const std::string& job_id) {
  switch (kind) {
    case JobKind::music: return {folder / (job_id + ".wav"), "audio/wav", "music"};
    case JobKind::video: return {folder / (job_id + ".mp4"), "video/mp4", "video"};
    case JobKind::image: break;
  }
  return {folder / (job_id + ".png"), "image/png", "image"};
}

std::string model_or(const JobRequest& request, std::string_view fallback) {
  return request.model ? *request.model : std::string(fallback);
}

runtime::Result<void> check_prompt(const JobRequest& request, std::string_view kind) {
  // The prompt is a positional argument of these commands: a leading "-" would be read as an option.
  if (request.prompt.starts_with('-')) return runtime::fail(fmt::format("{} prompt must not begin with \"-\"", kind));
  return {};
}

runtime::Task<runtime::Result<void>> generate_image(const Engine& engine, fs::path folder, std::string job_id,
                                                    const JobRequest& request, fs::path output,
                                                    std::optional<ProgressSender> progress,
                                                    runtime::http::ClientOptions downloads) {
  const bool progress_json = co_await probe_progress_json(engine);
  ImageInputs inputs;
  const std::string stem = job_id + "-input";
  auto input = co_await fetch_input(request, folder, stem, downloads);
  if (!input) co_return runtime::fail(input.error());
  inputs.input = std::move(*input);
  if (request.reference_image_urls) {
    const auto& urls = *request.reference_image_urls;
    for (std::size_t n = 0; n < urls.size(); ++n) {
      if (urls[n].empty()) continue;
      fs::path path = folder / fmt::format("{}-ref-{}.png", job_id, n);
      auto got = co_await download_to(urls[n], path, downloads);
      if (!got) co_return runtime::fail(got.error());
      inputs.references.push_back(std::move(path));
    }
  }
  proc::Spec spec = co_await engine_spec(engine, image_arguments(request, output, progress_json, inputs));
  co_return co_await run_streaming_with_progress(std::move(spec), std::move(progress));
}

runtime::Task<runtime::Result<void>> generate_music(const Engine& engine, const JobRequest& request, fs::path output) {
  auto args = music_arguments(request, output);
  if (!args) co_return runtime::fail(args.error());
  co_return co_await run_collected(engine, std::move(*args), "music generate");
}

runtime::Task<runtime::Result<void>> generate_video(const Engine& engine, fs::path folder, std::string job_id,
                                                    const JobRequest& request, fs::path output,
                                                    runtime::http::ClientOptions downloads) {
  // Refused before any download, so a bad prompt costs nothing.
  if (auto ok = check_prompt(request, "video"); !ok) co_return runtime::fail(ok.error());
  const std::string stem = job_id + "-video-input";
  auto input = co_await fetch_input(request, folder, stem, std::move(downloads));
  if (!input) co_return runtime::fail(input.error());
  auto args = video_arguments(request, output, *input);
  if (!args) co_return runtime::fail(args.error());
  co_return co_await run_collected(engine, std::move(*args), "video generate");
}

}  // namespace

std::optional<std::string> job_id_problem(std::string_view job_id) {
  if (job_id.find('/') != std::string_view::npos || job_id.find('\0') != std::string_view::npos)
    return fmt::format("job id {:?} cannot name a file", std::string(job_id));
  return std::nullopt;
}

std::string engine_number(double value) { return shortest_fixed(value); }
std::string engine_number(float value) { return shortest_fixed(value); }

std::vector<std::string> image_arguments(const JobRequest& request, const fs::path& output, bool progress_json,
                                         const ImageInputs& inputs) {
  std::vector<std::string> args{"image",    "generate",
                                "--prompt", request.prompt,
                                "--model",  model_or(request, "image-klein-9b"),
                                "--output", output.string(),
                                "--width",  std::to_string(request.width),
                                "--height", std::to_string(request.height)};
  if (progress_json) args.emplace_back("--progress-json");
  if (request.negative_prompt && !request.negative_prompt->empty()) {
    args.emplace_back("--negative-prompt");
    args.push_back(*request.negative_prompt);
  }
  if (request.steps != 0) {
    args.emplace_back("--steps");
    args.push_back(std::to_string(request.steps));
  }
  if (request.seed) {
    args.emplace_back("--seed");
    args.push_back(std::to_string(*request.seed));
  }
  if (inputs.input) {
    args.emplace_back("--input");
    args.push_back(inputs.input->string());
    if (request.input_strength) {
      args.emplace_back("--strength");
      args.push_back(engine_number(*request.input_strength));
    }
  }
  for (const auto& ref : inputs.references) {
    args.emplace_back("--ref-image");
    args.push_back(ref.string());
  }
  return args;
}

runtime::Result<std::vector<std::string>> music_arguments(const JobRequest& request, const fs::path& output) {
  if (auto ok = check_prompt(request, "music"); !ok) return runtime::fail(ok.error());
  std::vector<std::string> args{
      "music",    "generate",      request.prompt, "--model", model_or(request, "music-acestep"),
      "--output", output.string(), "--quiet"};
  if (request.duration_seconds) {
    args.emplace_back("--duration");
    args.push_back(engine_number(*request.duration_seconds));
  }
  if (request.steps != 0) {
    args.emplace_back("--steps");
    args.push_back(std::to_string(request.steps));
  }
  if (request.seed) {
    args.emplace_back("--seed");
    args.push_back(std::to_string(*request.seed));
  }
  if (request.lyrics && !runtime::text::trim(*request.lyrics).empty()) {
    args.emplace_back("--lyrics");
    args.push_back(*request.lyrics);
  }
  return args;
}

runtime::Result<std::vector<std::string>> video_arguments(const JobRequest& request, const fs::path& output,
                                                          const std::optional<fs::path>& input) {
  if (auto ok = check_prompt(request, "video"); !ok) return runtime::fail(ok.error());
  std::vector<std::string> args{"video",
                                "generate",
                                request.prompt,
                                "--model",
                                model_or(request, "video-ltx23-av-mlx"),
                                "--output",
                                output.string(),
                                "--width",
                                std::to_string(request.width),
                                "--height",
                                std::to_string(request.height),
                                "--quiet"};
  if (request.duration_seconds) {
    args.emplace_back("--duration");
    args.push_back(engine_number(*request.duration_seconds));
  }
  if (request.fps) {
    args.emplace_back("--fps");
    args.push_back(std::to_string(*request.fps));
  }
  if (request.num_frames) {
    args.emplace_back("--num-frames");
    args.push_back(std::to_string(*request.num_frames));
  }
  if (request.seed) {
    args.emplace_back("--seed");
    args.push_back(std::to_string(*request.seed));
  }
  if (input) {
    args.emplace_back("--image");
    args.push_back(input->string());
    if (request.input_strength) {
      args.emplace_back("--image-strength");
      args.push_back(engine_number(*request.input_strength));
    }
  }
  return args;
}

runtime::Task<runtime::Result<GenerationOutput>> generate_job_output(const Engine& engine, fs::path work_folder,
                                                                     std::string job_id, JobRequest request,
                                                                     std::optional<ProgressSender> progress,
                                                                     runtime::http::ClientOptions downloads) {
  if (auto problem = job_id_problem(job_id)) co_return runtime::fail(*problem);
  {
    std::error_code ignored;  // a folder that cannot be made shows up as a later failure
    fs::create_directories(work_folder, ignored);
  }
  const JobFiles files = files_of(request.kind, work_folder, job_id);
  runtime::Result<void> ran;
  switch (request.kind) {
    case JobKind::image:
      ran = co_await generate_image(engine, work_folder, job_id, request, files.output, std::move(progress),
                                    std::move(downloads));
      break;
    case JobKind::music:
      progress.reset();
      ran = co_await generate_music(engine, request, files.output);
      break;
    case JobKind::video:
      progress.reset();
      ran = co_await generate_video(engine, work_folder, job_id, request, files.output, std::move(downloads));
      break;
  }
  progress.reset();
  if (!ran) co_return runtime::fail(ran.error());
  if (!path_exists(files.output)) co_return runtime::fail(missing_output_text(files.output));
  co_return GenerationOutput{files.output, files.content_type, files.output_kind};
}

runtime::Task<runtime::Result<void>> run_streaming_with_progress(proc::Spec spec,
                                                                 std::optional<ProgressSender> progress) {
  spec.stdout_mode = proc::Stdio::Pipe;
  spec.stderr_mode = proc::Stdio::Pipe;
  spec.kill_on_drop = true;
  auto ex = co_await boost::asio::this_coro::executor;
  auto child = proc::spawn(ex, spec);
  if (!child) co_return runtime::fail(child.error().to_error());
  // On every failure below the engine's group is killed and its end awaited before the error goes
  // back (and with it the device's permit). A cancelled caller gets here through a failed read;
  // its cancellation is cleared first so that the wait for the child can still run (each step is
  // written out in place: awaiting a helper would itself throw once cancelled).
  if (!child->stdout_pipe()) {
    child->kill_group(SIGKILL);
    co_await boost::asio::this_coro::reset_cancellation_state();
    co_await child->wait();
    co_return runtime::fail(std::string("child stdout unavailable"));
  }
  // The drain owns its end of the pipe, so it never touches the child's state.
  auto drainer = runtime::spawn(ex, drain(boost::asio::posix::stream_descriptor(std::move(*child->stdout_pipe()))));
  auto* err = child->stderr_pipe();
  if (!err) {
    child->kill_group(SIGKILL);
    co_await boost::asio::this_coro::reset_cancellation_state();
    co_await child->wait();
    co_await finish_drain(drainer);
    co_return runtime::fail(std::string("child stderr unavailable"));
  }
  ProgressLineScanner scanner;
  const ProgressSender* sender = progress ? &*progress : nullptr;
  std::string tail;
  std::array<char, kReadChunk> chunk;
  for (;;) {
    auto [ec, n] = co_await err->async_read_some(boost::asio::buffer(chunk),
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
    if (n > 0) {
      const std::string_view bytes(chunk.data(), n);
      tail.append(bytes);
      if (tail.size() > kTailBytes) tail.erase(0, tail.size() - kTailBytes);
      scanner.push_chunk(bytes, sender);
    }
    if (ec == boost::asio::error::eof) break;
    if (ec) {
      child->kill_group(SIGKILL);
      co_await boost::asio::this_coro::reset_cancellation_state();
      co_await child->wait();
      co_await finish_drain(drainer);
      co_return runtime::fail(ec.message());
    }
  }
  const proc::ExitStatus status = co_await child->wait();
  co_await finish_drain(drainer);
  if (!status.success())
    co_return runtime::fail(
        fmt::format("vesk.run image generate failed: {}", runtime::text::trimmed(runtime::utf8::lossy(tail))));
  co_return runtime::Result<void>{};
}

runtime::Task<runtime::Result<void>> download_to(std::string url, fs::path path, runtime::http::ClientOptions options) {
  const runtime::http::Client client(std::move(options));
  auto request = runtime::http::Request::get(url);
  // A 2xx body goes straight to the file; the file is made anew (exclusively) each time.
  {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  request.download_file = path;
  auto response = co_await client.send(std::move(request));
  if (!response) co_return runtime::fail(response.error());
  if (!response->success())
    co_return runtime::fail(fmt::format("download {} failed: {}", url, response->status_text()));
  co_return runtime::Result<void>{};
}

}  // namespace zivodov
