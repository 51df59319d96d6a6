// One graph run: job folder, bundle, the graph worker with its event stream and cancel path,
// artifacts, uploads and metrics.
#include "graph/internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <limits>
#include <memory>

#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>

#include "runtime/json_read.hpp"
#include "runtime/private_files.hpp"
#include "runtime/process.hpp"
#include "runtime/select.hpp"
#include "runtime/spawn.hpp"
#include "runtime/text.hpp"
#include "runtime/utf8.hpp"
#include "runtime/workdir.hpp"
#include "zivodov/engine.hpp"

namespace graph {

namespace {

std::uint64_t elapsed_ms(const runtime::Clock& clock, runtime::SteadyTime since) {
  const auto d = clock.steady_now() - since;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

bool is_valid_job_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(id.front())) return false;
  for (char c : id.substr(1))
    if (!alnum(c) && c != '-') return false;
  return true;
}

Result<fs::path> graphs_root() { return runtime::work_subdir({"graphs"}); }

Task<Result<JobLayout>> prepare_job_layout(fs::path graphs_dir, std::string job_id) {
  if (!is_valid_job_id(job_id)) co_return runtime::fail("invalid graph job id");
  auto work = [graphs_dir = std::move(graphs_dir), job_id = std::move(job_id)]() -> Result<JobLayout> {
    const fs::path job_dir = graphs_dir / job_id;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(job_dir, ec))) {
      fs::remove_all(job_dir, ec);
      if (ec) return runtime::fail(ec.message());
    }
    JobLayout layout{job_dir / "bundle", job_dir / "run"};
    fs::create_directories(layout.bundle_dir, ec);
    if (ec) return runtime::fail(ec.message());
    return layout;
  };
  co_return co_await runtime::blocking(std::move(work));
}

GraphWorkspaceCleanup::~GraphWorkspaceCleanup() {
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

Task<void> request_worker_cancel(std::string engine, fs::path run_dir, zivodov::Engine::EnvChanges engine_env) {
  runtime::process::Spec spec;
  spec.program = std::move(engine);
  spec.env = std::move(engine_env);
  spec.args = {"graph", "worker", "cancel", "--run-dir", run_dir.string(), "--json"};
  spec.stdout_mode = runtime::process::Stdio::Pipe;
  spec.stderr_mode = runtime::process::Stdio::Pipe;
  spec.kill_on_drop = true;
  auto ex = co_await boost::asio::this_coro::executor;
  auto child = runtime::process::spawn(ex, spec);
  if (!child) co_return;
  // A cancel command that hangs must not hold the job and the work gate: it is killed.
  (void)co_await runtime::with_timeout(kCancelCommandLimit, runtime::process::collect(*child));
  co_return;
}

namespace {

// The most one worker line may hold, its line feed included: a line is held whole before it is
// parsed, and the worker is not trusted to keep its lines short.
constexpr std::size_t kWorkerLineLimit = 65536;

// Outside values quoted in error texts keep at most this many bytes (cut at a character
// boundary, "..." marking the cut): the texts reach the log and the relay.
constexpr std::size_t kQuoteLimit = 200;

std::string quoted_prefix(std::string_view text) {
  if (text.size() <= kQuoteLimit) return std::string(text);
  std::size_t end = kQuoteLimit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

// The error reader owns its end of the pipe, so that it may be left to end by itself. An abort
// ends it with what it has read so far.
Task<Result<std::string>> read_stderr(boost::asio::posix::stream_descriptor pipe) {
  std::string text;
  std::array<char, 8192> chunk;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await pipe.async_read_some(boost::asio::buffer(chunk),
                                                        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    text.append(chunk.data(), n);
    if (ec == boost::asio::error::eof || ec == boost::asio::error::operation_aborted) break;
    if (ec) co_return runtime::fail(ec.message());
  }
  // The text only decorates a failure message: bytes that are not UTF-8 must not fail a good run.
  co_return runtime::utf8::lossy(text);
}

Task<Result<std::optional<std::string>>> next_line(runtime::process::LineReader* reader) {
  co_return co_await reader->next();
}

Task<std::optional<Result<std::string>>> join_within(runtime::JoinHandle<Result<std::string>> task,
                                                     std::chrono::milliseconds limit) {
  co_return co_await runtime::with_timeout(limit, task.join());
}

// The error reader's text. Its pipe ends once the worker's group is gone, which the process layer
// sees to within the exit grace; a reader still open a little after that (a helper that left the
// worker's group) is stopped with what it has.
Task<Result<std::string>> error_text(runtime::JoinHandle<Result<std::string>> task) {
  constexpr auto kLimit = runtime::process::kExitGrace + std::chrono::milliseconds(1000);
  auto joined = co_await join_within(task, kLimit);
  if (joined) co_return std::move(*joined);
  task.abort();
  co_return co_await task.join();
}

// The end of the worker phase: the exit status and the error text, or an error.
Task<Result<void>> run_worker(const std::string& engine, const zivodov::Engine::EnvChanges& engine_env,
                              const JobLayout& layout, runtime::CancelToken cancel, const EventSender& events) {
  runtime::process::Spec spec;
  spec.program = engine;
  spec.env = engine_env;
  spec.args = {
      "graph",        "worker", "execute", "--bundle", layout.bundle_dir.string(), "--run-dir", layout.run_dir.string(),
      "--json-stream"};
  spec.stdout_mode = runtime::process::Stdio::Pipe;
  spec.stderr_mode = runtime::process::Stdio::Pipe;
  spec.kill_on_drop = true;
  auto ex = co_await boost::asio::this_coro::executor;
  auto child = runtime::process::spawn(ex, spec);
  if (!child) co_return runtime::fail(child.error().to_error().context("failed to start vesk.run graph worker"));
  if (!child->stdout_pipe()) co_return runtime::fail("graph worker stdout was not captured");
  if (!child->stderr_pipe()) co_return runtime::fail("graph worker stderr was not captured");
  auto err_task = runtime::spawn(ex, read_stderr(std::move(*child->stderr_pipe())));
  runtime::process::LineReader reader(*child->stdout_pipe(), kWorkerLineLimit);

  bool cancelled = false;
  std::optional<runtime::Error> failure;
  for (;;) {
    auto step = co_await runtime::select(next_line(&reader), cancel.wait());
    if (step.index() == 1) {
      cancelled = true;
      break;
    }
    auto& line = std::get<0>(step);
    if (!line) {
      failure = line.error();
      break;
    }
    if (!*line) break;  // end of output
    const std::string& text = **line;
    if (!runtime::utf8::valid(text)) {
      failure = runtime::Error("stream did not contain valid UTF-8");
      break;
    }
    if (runtime::text::trim(text).empty()) continue;
    auto value = runtime::json::parse_value(text);
    if (!value) {
      failure = value.error().context(fmt::format("graph worker emitted invalid JSON: {}", quoted_prefix(text)));
      break;
    }
    if (!events.send(std::move(*value))) {
      failure = runtime::Error("graph event receiver closed");
      break;
    }
  }

  if (cancelled) {
    co_await request_worker_cancel(engine, layout.run_dir, engine_env);
    child->kill_group(SIGKILL);
    (void)co_await child->wait();
    (void)co_await error_text(std::move(err_task));
    co_return runtime::fail(runtime::ErrorKind::cancelled, "graph job cancelled");
  }
  if (failure) {
    // The error reader owns its pipe and ends by itself once the worker's group has gone.
    child->kill_group(SIGKILL);
    co_return runtime::fail(std::move(*failure));
  }

  const auto status = co_await child->wait();
  Result<std::string> err_text = runtime::fail("");
  std::string task_failure;
  try {
    err_text = co_await error_text(std::move(err_task));
  } catch (const std::exception& e) {
    task_failure = e.what();
  }
  if (!task_failure.empty()) co_return runtime::fail(fmt::format("graph stderr task failed: {}", task_failure));
  if (!err_text) co_return runtime::fail(err_text.error());
  if (!status.success()) {
    const std::string_view trimmed = runtime::text::trim(*err_text);
    co_return runtime::fail(fmt::format("vesk.run graph worker failed with status {}{}", status.text(),
                                        trimmed.empty() ? std::string() : ": " + std::string(trimmed)));
  }
  co_return Result<void>{};
}

// The worker's "run.json", opened without following a link and refused when it has more than one
// name: its content goes to the relay as the run manifest, and a link could make that another file
// of the user.
struct ReadRunJson {
  fs::path path;
  Result<std::string> operator()() const {
    auto text = runtime::files::read_whole_lone_file(path);
    if (!text) return runtime::fail(runtime::files::errno_text(text.error()));
    return std::move(*text);
  }
};

// Marks the job folder while the run lasts, so that a node that ends mid-job leaves it for the next
// start to sweep; the folder itself goes with the cleanup guard.
struct JobFolderMark {
  fs::path folder;
  explicit JobFolderMark(fs::path f) : folder(std::move(f)) { (void)runtime::mark_job_folder(folder); }
  JobFolderMark(const JobFolderMark&) = delete;
  JobFolderMark& operator=(const JobFolderMark&) = delete;
  ~JobFolderMark() { runtime::unmark_job_folder(folder); }
};

}  // namespace

Task<Result<GraphRunOutput>> execute_with_run_env(std::string job_id,
                                                  std::vector<protocol::GraphBundleFile> bundle_files,
                                                  std::string upload_url_base, runtime::CancelToken cancel,
                                                  RunEnvironment env, EventSender events) {
  // Dropped last, on every path: the channel closes once the run has ended.
  EventSender own_events = std::move(events);
  const auto total_start = env.clock->steady_now();
  fs::path graphs_dir = env.graphs_dir;
  if (graphs_dir.empty()) {
    auto root = graphs_root();
    if (!root) co_return runtime::fail(root.error());
    graphs_dir = *root;
  }
  auto layout = co_await prepare_job_layout(graphs_dir, job_id);
  if (!layout) co_return runtime::fail(layout.error());
  if (!layout->bundle_dir.has_parent_path()) co_return runtime::fail("graph workspace has no root");
  GraphWorkspaceCleanup cleanup(layout->bundle_dir.parent_path());
  const JobFolderMark mark(layout->bundle_dir.parent_path());

  if (auto ok = validate_bundle_capacity(bundle_files, layout->bundle_dir); !ok) co_return runtime::fail(ok.error());
  auto client = relay_client(env.http);
  if (!client) co_return runtime::fail(client.error());
  client->clock = env.clock;

  protocol::GraphExecutionMetrics metrics;
  // A cancel during the download ends the transfer in progress at once.
  const auto download_start = env.clock->steady_now();
  auto downloaded = co_await download_bundle(*client, std::move(bundle_files), layout->bundle_dir, env.asset_cache,
                                             cancel);
  if (!downloaded) co_return runtime::fail(downloaded.error());
  metrics.bundle_bytes_downloaded = *downloaded;
  metrics.download_ms = elapsed_ms(*env.clock, download_start);

  const auto exec_start = env.clock->steady_now();
  auto worked = co_await run_worker(env.engine, env.engine_env, *layout, std::move(cancel), own_events);
  if (!worked) co_return runtime::fail(worked.error());
  metrics.execution_ms = elapsed_ms(*env.clock, exec_start);

  ReadRunJson read_run_json{layout->run_dir / "run.json"};
  auto text = co_await runtime::blocking(std::move(read_run_json));
  if (!text) co_return runtime::fail(text.error().context("graph worker completed without run.json"));
  auto manifest = runtime::json::parse_value(*text);
  if (!manifest) co_return runtime::fail(manifest.error());
  auto normalized = co_await normalize_manifest_paths(layout->run_dir, *manifest);
  if (!normalized) co_return runtime::fail(normalized.error());
  auto artifacts = co_await collect_artifacts(layout->run_dir, *manifest);
  if (!artifacts) co_return runtime::fail(artifacts.error());

  const auto upload_start = env.clock->steady_now();
  auto counts = co_await upload_run(*client, upload_url_base, layout->run_dir, *artifacts, *manifest);
  if (!counts) co_return runtime::fail(counts.error());
  metrics.upload_ms = elapsed_ms(*env.clock, upload_start);
  metrics.total_ms = elapsed_ms(*env.clock, total_start);
  metrics.artifact_bytes_uploaded = counts->bytes_uploaded;
  metrics.artifact_parts_uploaded = counts->parts_uploaded;
  metrics.artifact_bytes_reused = counts->bytes_reused;
  metrics.artifact_parts_reused = counts->parts_reused;
  co_return GraphRunOutput{std::move(*manifest), std::move(*artifacts), metrics};
}

Task<Result<GraphRunOutput>> execute(const zivodov::Engine& engine, std::string job_id,
                                     std::vector<protocol::GraphBundleFile> bundle_files, std::string upload_url_base,
                                     runtime::CancelToken cancel, EventSender events,
                                     runtime::http::ClientOptions http) {
  RunEnvironment env;
  if (engine.work_root()) {
    auto dir = engine.work_subdir({"graphs"});
    if (!dir) co_return runtime::fail(dir.error());
    env.graphs_dir = std::move(*dir);
  }
  env.engine = co_await zivodov::resolve_vesk_run_binary(engine);
  env.engine_env = engine.env();
  env.asset_cache = asset_cache_root();
  env.http = std::move(http);
  co_return co_await execute_with_run_env(std::move(job_id), std::move(bundle_files), std::move(upload_url_base),
                                          std::move(cancel), std::move(env), std::move(events));
}

}  // namespace graph
