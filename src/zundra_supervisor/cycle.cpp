// One executor cycle: the command line, environment and working folder the executor gets, its two
// output readers and the end of the run.
#include <fmt/format.h>

#include <system_error>

#include "runtime/json_read.hpp"
#include "runtime/private_files.hpp"
#include "runtime/process.hpp"
#include "runtime/select.hpp"
#include "runtime/spawn.hpp"
#include "runtime/utf8.hpp"
#include "zivodov/engine.hpp"
#include "zundra_supervisor/zundra_supervisor.hpp"

namespace zundra_supervisor {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLogChars = 2000;
constexpr std::string_view kActivitySchema = "zundra.executor.activity.v1";
constexpr std::string_view kRedacted = "[redacted]";

std::string replace_credentials(std::string_view line, const zundra::ExecutorCredentials& credentials) {
  std::string text(line);
  for (const auto& pairing : credentials.pairings) {
    const std::string& secret = pairing.credential;
    if (secret.empty()) continue;
    std::string out;
    std::size_t from = 0;
    for (;;) {
      const std::size_t at = text.find(secret, from);
      if (at == std::string::npos) break;
      out.append(text, from, at - from);
      out += kRedacted;
      from = at + secret.size();
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
  }
  return text;
}

runtime::Task<void> read_stdout(core::Services app, boost::asio::posix::stream_descriptor* pipe) {
  runtime::process::LineReader lines(*pipe);
  for (;;) {
    auto next = co_await lines.next();
    if (!next || !*next) break;
    // A line that is not UTF-8 is read with replacement characters; the reader goes on.
    const std::string line = runtime::utf8::lossy(**next);
    auto value = runtime::json::parse_value(line);
    if (!value) {
      emit_log(app, "warn", "Zundra executor emitted malformed activity data");
      continue;
    }
    auto schema = value->is_object() ? value->find("schema") : value->end();
    if (value->is_object() && schema != value->end() && schema->is_string() &&
        schema->get_ref<const std::string&>() == kActivitySchema) {
      // The record goes to the user's own page as the executor wrote it.
      core::emit_json(*app.shell, "node:activity", *value);
    } else {
      emit_log(app, "warn", "Zundra executor emitted an unsupported event");
    }
  }
}

runtime::Task<void> read_stderr(core::Services app, boost::asio::posix::stream_descriptor* pipe,
                                zundra::ExecutorCredentials credentials) {
  runtime::process::LineReader lines(*pipe);
  for (;;) {
    auto next = co_await lines.next();
    if (!next || !*next) break;
    emit_log(app, "error", redact(runtime::utf8::lossy(**next), credentials));
  }
}

runtime::Task<void> readers_end(runtime::JoinHandle<void>* out, runtime::JoinHandle<void>* err) {
  try {
    co_await out->wait();
    co_await err->wait();
  } catch (...) {
  }
}

runtime::Task<void> grace_over(std::chrono::milliseconds grace) { co_await runtime::sleep(grace); }

}  // namespace

std::string redact(std::string_view line, const zundra::ExecutorCredentials& credentials) {
  return runtime::utf8::first_chars(replace_credentials(line, credentials), kLogChars);
}

runtime::Task<runtime::Result<void>> run_companion_cycle(core::Services app, ZundraSupervisorState state,
                                                         RememberedExecutor executor, fs::path credential_path,
                                                         zundra::ExecutorCredentials credentials) {
  const std::uint64_t start_index = state.cycle_counter().fetch_add(1);

  // An installed executor runs only from below the runtime folder (the record could be edited).
  if (!executor.from_environment && !zundra::inside_runtime_folder(app, executor.path))
    co_return runtime::fail(
        fmt::format("Zundra executor is outside the runtime folder: {}", runtime::utf8::lossy(executor.path.native())));

  const fs::path workdir = credential_path.parent_path() / "zundra-work";
  std::error_code ec;
  fs::create_directories(workdir, ec);
  if (ec) co_return runtime::fail(runtime::files::os_error_text(ec.value()));

  const std::string engine = co_await zivodov::resolve_vesk_run_binary(zivodov::Engine::of(app.engine));

  runtime::process::Spec spec;
  spec.program = executor.path.string();
  spec.args = {"--credential-file", credential_path.string(),    "--once",    "--max-jobs",    "1",
               "--start-index",     std::to_string(start_index), "--version", executor.version};
  spec.env = {{"ZUNDRA_EXECUTOR_WORKDIR", workdir.string()}, {"VESK_RUN_BIN", engine}};
  spec.cwd = workdir;
  spec.stdin_mode = runtime::process::Stdio::Null;
  spec.stdout_mode = runtime::process::Stdio::Pipe;
  spec.stderr_mode = runtime::process::Stdio::Pipe;
  spec.kill_on_drop = false;

  auto ex = co_await boost::asio::this_coro::executor;
  auto child = runtime::process::spawn(ex, spec);
  if (!child)
    co_return runtime::fail(child.error().not_found() ? runtime::ErrorKind::not_found : runtime::ErrorKind::general,
                            fmt::format("Could not start Zundra executor: {} (os error {})", child.error().message,
                                        child.error().errno_value));
  auto* out_pipe = child->stdout_pipe();
  auto* err_pipe = child->stderr_pipe();
  if (!out_pipe) co_return runtime::fail("Zundra executor stdout was unavailable");
  if (!err_pipe) co_return runtime::fail("Zundra executor stderr was unavailable");

  auto out_reader = runtime::spawn(ex, read_stdout(app, out_pipe));
  auto err_reader = runtime::spawn(ex, read_stderr(app, err_pipe, credentials));

  // The executor is never stopped from here: a node stop waits, through the gate, for its end.
  const runtime::process::ExitStatus status = co_await child->wait();

  // Every line of the cycle reaches the page before its outcome, unless something the executor
  // left behind keeps its pipes open: then the readers get a short grace, and what is left of the
  // executor's process group ends with its pipes.
  {
    auto ended = readers_end(&out_reader, &err_reader);
    auto late = grace_over(state.output_grace());
    auto first = co_await runtime::select(std::move(ended), std::move(late));
    if (first.index() == 1) {
      out_reader.abort();
      err_reader.abort();
      co_await readers_end(&out_reader, &err_reader);
      child->close_outputs_and_kill_group();
    }
  }

  if (status.success()) co_return runtime::Result<void>{};
  if (status.exited) co_return runtime::fail(fmt::format("Zundra executor exited with {}", status.code));
  co_return runtime::fail("Zundra executor exited with a signal");
}

}  // namespace zundra_supervisor
