// One graph run: job folder, bundle, the graph worker with its event stream and cancel path,
// artifacts, uploads and metrics.
#include "graph/graph.hpp"

#include <csignal>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "runtime/json_read.hpp"
#include "runtime/process.hpp"
#include "runtime/select.hpp"
#include "runtime/spawn.hpp"
#include "runtime/utf8.hpp"
#include "runtime/workdir.hpp"
#include "zivodov/engine.hpp"

namespace graph {

namespace {

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto d = std::chrono::steady_clock::now() - since;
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

Task<void> wait_for_cancel(runtime::WatchReceiver<bool> cancel) {
  for (;;) {
    if (cancel.borrow_and_update()) co_return;
    const bool more = co_await cancel.changed();
    if (!more && !cancel.borrow()) {
      // The sender is gone: no cancel can come any more.
      runtime::WatchSender<bool> never(false);
      auto rx = never.subscribe();
      for (;;) (void)co_await rx.changed();
    }
  }
}

namespace {

Task<Result<std::string>> read_stderr(boost::asio::posix::stream_descriptor* pipe) {
  auto text = co_await runtime::process::read_to_end(*pipe);
  if (!text) co_return text;
  // The text only decorates a failure message: bytes that are not UTF-8 must not fail a good run.
  co_return runtime::utf8::lossy(*text);
}

Task<Result<std::optional<std::string>>> next_line(runtime::process::LineReader* reader) {
  co_return co_await reader->next();
}

// The end of the worker phase: the exit status and the error text, or an error.
Task<Result<void>> run_worker(const std::string& engine, const zivodov::Engine::EnvChanges& engine_env,
                              const JobLayout& layout, runtime::WatchReceiver<bool> cancel, const EventSender& events) {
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
  auto err_task = runtime::spawn(ex, read_stderr(child->stderr_pipe()));
  runtime::process::LineReader reader(*child->stdout_pipe());

  bool cancelled = false;
  std::optional<runtime::Error> failure;
  for (;;) {
    auto step = co_await runtime::select(next_line(&reader), wait_for_cancel(cancel));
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
    if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) continue;
    auto value = runtime::json::parse_value(text);
    if (!value) {
      failure = value.error().context(fmt::format("graph worker emitted invalid JSON: {}", text));
      break;
    }
    if (!events.send(std::move(*value))) {
      failure = runtime::Error("graph event receiver closed");
      break;
    }
  }

  if (cancelled || failure) {
    if (cancelled) co_await request_worker_cancel(engine, layout.run_dir, engine_env);
    child->kill_group(SIGKILL);
    (void)co_await child->wait();
    // The reader uses the child's pipe: it must end before the child goes.
    try {
      (void)co_await err_task.join();
    } catch (...) {
    }
    if (cancelled) co_return runtime::fail(runtime::ErrorKind::cancelled, "graph job cancelled");
    co_return runtime::fail(std::move(*failure));
  }

  const auto status = co_await child->wait();
  Result<std::string> err_text = runtime::fail("");
  std::string task_failure;
  try {
    err_text = co_await err_task.join();
  } catch (const std::exception& e) {
    task_failure = e.what();
  }
  if (!task_failure.empty()) co_return runtime::fail(fmt::format("graph stderr task failed: {}", task_failure));
  if (!err_text) co_return runtime::fail(err_text.error());
  if (!status.success()) {
    std::string_view trimmed = *err_text;
    const auto first = trimmed.find_first_not_of(" \t\r\n\f\v");
    trimmed = first == std::string_view::npos ? std::string_view() : trimmed.substr(first);
    const auto last = trimmed.find_last_not_of(" \t\r\n\f\v");
    trimmed = last == std::string_view::npos ? std::string_view() : trimmed.substr(0, last + 1);
    co_return runtime::fail(fmt::format("vesk.run graph worker failed with status {}{}", status.text(),
                                        trimmed.empty() ? std::string() : ": " + std::string(trimmed)));
  }
  co_return Result<void>{};
}

Task<Result<std::string>> read_whole(fs::path path) {
  auto work = [path = std::move(path)]() -> Result<std::string> {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return runtime::fail(std::error_code(errno, std::generic_category()).message());
    std::string out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    const bool bad = std::ferror(f);
    std::fclose(f);
    if (bad) return runtime::fail("read error");
    return out;
  };
  co_return co_await runtime::blocking(std::move(work));
}

}  // namespace

Task<Result<GraphRunOutput>> execute_with_runtime(std::string job_id,
                                                  std::vector<protocol::GraphBundleFile> bundle_files,
                                                  std::string upload_url_base, runtime::WatchReceiver<bool> cancel,
                                                  RunEnvironment env, EventSender events) {
  // Dropped last, on every path: the channel closes once the run has ended.
  EventSender own_events = std::move(events);
  const auto total_start = std::chrono::steady_clock::now();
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

  if (auto ok = validate_bundle_capacity(bundle_files, layout->bundle_dir); !ok) co_return runtime::fail(ok.error());
  auto client = relay_client(env.http);
  if (!client) co_return runtime::fail(client.error());

  protocol::GraphExecutionMetrics metrics;
  // A cancel during the download ends the transfer in progress at once.
  auto watch = std::make_shared<runtime::WatchReceiver<bool>>(cancel);
  CancelCheck cancelled = [watch] { return watch->borrow(); };
  const auto download_start = std::chrono::steady_clock::now();
  auto downloaded = co_await download_bundle(*client, std::move(bundle_files), layout->bundle_dir, env.asset_cache,
                                             std::move(cancelled));
  if (!downloaded) co_return runtime::fail(downloaded.error());
  metrics.bundle_bytes_downloaded = *downloaded;
  metrics.download_ms = elapsed_ms(download_start);

  const auto exec_start = std::chrono::steady_clock::now();
  auto worked = co_await run_worker(env.engine, env.engine_env, *layout, std::move(cancel), own_events);
  if (!worked) co_return runtime::fail(worked.error());
  metrics.execution_ms = elapsed_ms(exec_start);

  auto text = co_await read_whole(layout->run_dir / "run.json");
  if (!text) co_return runtime::fail(text.error().context("graph worker completed without run.json"));
  auto manifest = runtime::json::parse_value(*text);
  if (!manifest) co_return runtime::fail(manifest.error());
  auto normalized = co_await normalize_manifest_paths(layout->run_dir, *manifest);
  if (!normalized) co_return runtime::fail(normalized.error());
  auto artifacts = co_await collect_artifacts(layout->run_dir, *manifest);
  if (!artifacts) co_return runtime::fail(artifacts.error());

  const auto upload_start = std::chrono::steady_clock::now();
  auto counts = co_await upload_run(*client, upload_url_base, layout->run_dir, *artifacts, *manifest);
  if (!counts) co_return runtime::fail(counts.error());
  metrics.upload_ms = elapsed_ms(upload_start);
  metrics.total_ms = elapsed_ms(total_start);
  metrics.artifact_bytes_uploaded = counts->bytes_uploaded;
  metrics.artifact_parts_uploaded = counts->parts_uploaded;
  metrics.artifact_bytes_reused = counts->bytes_reused;
  metrics.artifact_parts_reused = counts->parts_reused;
  co_return GraphRunOutput{std::move(*manifest), std::move(*artifacts), metrics};
}

Task<Result<GraphRunOutput>> execute(const zivodov::Engine& engine, std::string job_id,
                                     std::vector<protocol::GraphBundleFile> bundle_files, std::string upload_url_base,
                                     runtime::WatchReceiver<bool> cancel, EventSender events,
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
  co_return co_await execute_with_runtime(std::move(job_id), std::move(bundle_files), std::move(upload_url_base),
                                          std::move(cancel), std::move(env), std::move(events));
}

}  // namespace graph
