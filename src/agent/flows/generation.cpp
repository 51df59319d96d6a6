#include "agent/flows/generation.hpp"

#include <fmt/format.h>

#include <iterator>
#include <system_error>

#include "runtime/base64.hpp"
#include "runtime/clock.hpp"
#include "runtime/json_read.hpp"
#include "runtime/private_files.hpp"
#include "runtime/workdir.hpp"

namespace agent {

namespace {

namespace fs = std::filesystem;
using protocol::AgentMessage;
using protocol::ServerMessage;

const runtime::json::Record<UploadResponse>& upload_response_record() {
  // clang-format off
  static const runtime::json::Record<UploadResponse> r("struct UploadResponse",
                                                       {
                                                           runtime::json::defaulted<&UploadResponse::image_url>("image_url"),
                                                           runtime::json::defaulted<&UploadResponse::media_url>("media_url"),
                                                       },
                                                       runtime::json::ArrayForm::refused);
  // clang-format on
  return r;
}

std::string hex_nanos_now() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(runtime::system_clock()->now().time_since_epoch());
  return fmt::format("{:x}", ns.count());
}

// Each job gets a private folder of its own below the node's work folder, so that one job's
// files never replace another's and the whole folder can go once the result is queued.
runtime::Result<fs::path> make_job_folder(const zivodov::Engine& engine, const std::string& job_id) {
  auto parent = engine.work_subdir({"generation"});
  if (!parent) return runtime::fail(parent.error());
  fs::path folder = *parent / (job_id + "-" + hex_nanos_now());
  std::error_code ec;
  if (!fs::create_directory(folder, ec) || ec)
    return runtime::fail(ec ? ec.message() : std::string("work folder already exists"));
  fs::permissions(folder, fs::perms::owner_all, ec);
  // Marked while the job runs: a node that ends mid-job leaves it for the next start to sweep.
  (void)runtime::mark_job_folder(folder);
  return folder;
}

// Removes the job's folder when the last holder lets go (after the result is queued).
std::shared_ptr<void> remove_when_done(fs::path folder) {
  return std::shared_ptr<void>(nullptr, [folder = std::move(folder)](void*) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  });
}

// An inline image's read and Base64 encoding (up to about 22 MiB), for the blocking pool. A named
// function object (not a lambda capture) keeps g++ 12 clear of its coroutine miscompiles.
struct ReadInline {
  fs::path path;
  runtime::Result<std::string> operator()() const {
    auto bytes = runtime::files::read_whole(path);
    if (!bytes) return runtime::fail(runtime::files::errno_text(bytes.error()));
    return runtime::base64::encode(*bytes);
  }
};

AgentMessage::Result result_frame(const ServerMessage::Job& job) {
  AgentMessage::Result result;
  result.job_id = job.job_id;
  result.lease_id = job.lease_id;
  result.owner_user_id = job.owner_user_id;
  return result;
}

// Each engine update becomes a "progress" message.
struct ToProgress {
  std::string job_id;
  std::optional<std::string> lease_id;
  AgentMessage operator()(zivodov::JobProgressUpdate update) const {
    return AgentMessage{AgentMessage::Progress{job_id, lease_id, update.done, update.total, std::nullopt}};
  }
};

}  // namespace

runtime::Result<UploadResponse> read_upload_response(std::string_view body) {
  return runtime::json::decode(body, upload_response_record());
}

runtime::Task<runtime::Result<std::string>> upload_output(std::string upload_url, std::string content_type,
                                                          fs::path file, runtime::http::ClientOptions options) {
  const runtime::http::Client client(std::move(options));
  runtime::http::Request request;
  request.method = "POST";
  request.url = std::move(upload_url);
  request.content_type = std::move(content_type);
  // Streamed from disk: a video is never held in memory.
  request.upload_file = std::move(file);
  auto response = co_await client.send(std::move(request));
  if (!response) co_return runtime::fail(response.error());
  if (!response->success()) co_return runtime::fail(fmt::format("upload failed: {}", response->status_text()));
  auto reply = read_upload_response(response->body);
  if (!reply) co_return runtime::fail(fmt::format("error decoding response body: {}", reply.error().message()));
  std::string url = !reply->media_url.empty() ? reply->media_url : reply->image_url;
  // A reply that names no URL leaves the relay nothing to hand out: not a delivery.
  if (url.empty()) co_return runtime::fail(std::string("upload reply names no URL"));
  co_return url;
}

runtime::Task<AgentMessage::Result> build_success(SuccessInputs in, zivodov::GenerationOutput output,
                                                  runtime::http::ClientOptions options) {
  AgentMessage::Result result;
  result.job_id = in.job_id;
  result.lease_id = in.lease_id;
  result.owner_user_id = in.owner_user_id;
  result.output_kind = std::string(output.output_kind);
  auto delivery_failure = [&](const std::string& text) {
    result.success = false;
    result.error = "post-generation: " + text;
    return result;
  };
  if (in.direct_image && output.output_kind == "image") {
    ReadInline job{output.path};
    auto encoded = co_await runtime::blocking(std::move(job));
    if (!encoded) co_return delivery_failure(encoded.error().message());
    std::string data = std::move(*encoded);
    result.image_data = data;
    result.media_data = std::move(data);
  } else {
    auto url = co_await upload_output(in.upload_url, std::string(output.content_type), output.path, std::move(options));
    if (!url) co_return delivery_failure(url.error().message());
    result.image_url = *url;
    result.media_url = std::move(*url);
  }
  result.success = true;
  result.content_type = std::string(output.content_type);
  result.seed = in.seed;
  result.generation_time_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(runtime::system_clock()->steady_now() - in.start).count());
  co_return result;
}

runtime::Task<JobOutcome> run_generation_job(const ConnectionContext& ctx, const ServerMessage::Job& job) {
  const auto& request = job.request;
  AgentMessage first{
      AgentMessage::Progress{job.job_id, job.lease_id, 0, request.steps == 0 ? 1u : request.steps, std::nullopt}};
  // Encoding cannot fail (the writer replaces invalid text); a closed queue does not stop the job.
  (void)queue_message(ctx.outbound, first);

  auto ex = co_await boost::asio::this_coro::executor;
  auto [progress_tx, forwarder] = start_forwarder<zivodov::JobProgressUpdate>(ex, ctx.outbound,
                                                                              ToProgress{job.job_id, job.lease_id});
  // Real time, whatever clock the services' waits use: the result reports how long the job took.
  const auto start = runtime::system_clock()->steady_now();

  const zivodov::Engine& engine = zivodov::Engine::of(ctx.app.engine);
  std::shared_ptr<void> cleanup;
  runtime::Result<zivodov::GenerationOutput> output;
  // The id is checked before its folder is made.
  const auto problem = zivodov::job_id_problem(job.job_id);
  const auto folder = problem ? runtime::Result<fs::path>(runtime::fail(*problem))
                              : make_job_folder(engine, job.job_id);
  if (!folder) {
    output = runtime::fail(folder.error());
  } else {
    cleanup = remove_when_done(*folder);
    auto generating = zivodov::generate_job_output(engine, *folder, job.job_id, request,
                                                   std::optional<zivodov::ProgressSender>(std::move(progress_tx)),
                                                   ctx.app.downloads);
    output = co_await std::move(generating);
  }
  { auto drop = std::move(progress_tx); }  // closes the channel on the paths that never ran
  // Every update stands in the queue before the result.
  co_await join_quietly(std::move(forwarder));

  AgentMessage::Result result;
  if (!output) {
    result = result_frame(job);
    result.success = false;
    result.output_kind = std::string(protocol::to_string(request.kind));
    result.error = output.error().message();
  } else {
    SuccessInputs in{job.job_id,       job.owner_user_id, job.upload_url, job.lease_id,
                     job.direct_image, request.seed,      start};
    result = co_await build_success(std::move(in), std::move(*output), ctx.app.downloads);
  }
  const bool success = result.success;
  co_return JobOutcome{AgentMessage{std::move(result)}, success, std::move(cleanup)};
}

}  // namespace agent
