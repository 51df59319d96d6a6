#include "zivodov/engine.hpp"

#include "runtime/text.hpp"
#include "runtime/utf8.hpp"
#include "runtime/workdir.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

namespace zivodov {

namespace {

namespace proc = runtime::process;

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Runs one lookup command; its trimmed standard output when it exited 0 within the limit.
runtime::Task<std::optional<std::string>> lookup(const Engine& engine, std::string program,
                                                 std::vector<std::string> args) {
  proc::Spec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.stdout_mode = proc::Stdio::Pipe;
  spec.stderr_mode = proc::Stdio::Pipe;
  engine.apply_env(spec);
  auto child = proc::spawn(co_await boost::asio::this_coro::executor, spec);
  if (!child) co_return std::nullopt;
  // A login shell whose profile waits for input would otherwise hold up every engine run.
  auto ended = co_await child->wait_for(engine.lookup_time_limit());
  if (!ended) {
    child->kill_group(SIGKILL);
    co_await child->wait();
    co_return std::nullopt;
  }
  auto out = co_await proc::collect(*child);
  if (!out || !out->status.success()) co_return std::nullopt;
  auto path = runtime::text::trimmed(runtime::utf8::lossy(out->out));
  if (path.empty()) co_return std::nullopt;
  co_return path;
}

std::optional<std::string> read(const Engine::Lookup& lookup, const char* name) {
  const char* raw = lookup ? lookup(name) : std::getenv(name);
  if (!raw) return std::nullopt;
  return std::string(raw);
}

}  // namespace

Engine Engine::from_environment(const Lookup& lookup) {
  Engine engine;
  engine.set_program(read(lookup, "ZIVODOV_BIN"));
  engine.set_home(read(lookup, "HOME"));
  engine.set_shell(read(lookup, "SHELL"));
  engine.set_keep_failed_asr(read(lookup, "ZIVODOV_NODE_KEEP_FAILED_ASR") == "1");
  return engine;
}

const Engine& Engine::of(const std::shared_ptr<const Engine>& engine) {
  static const Engine defaults;
  return engine ? *engine : defaults;
}

Engine& Engine::set_program(std::optional<std::string> raw) {
  program_.reset();
  if (raw && runtime::utf8::valid(*raw)) {
    auto value = runtime::text::trimmed(*raw);
    if (!value.empty()) program_ = std::move(value);
  }
  return *this;
}

Engine& Engine::set_home(std::optional<std::string> home) {
  home_ = std::move(home);
  return *this;
}

Engine& Engine::set_shell(std::optional<std::string> shell) {
  shell_.reset();
  if (shell && runtime::utf8::valid(*shell)) shell_ = std::move(shell);
  return *this;
}

Engine& Engine::set_lookup_time_limit(std::chrono::milliseconds limit) {
  lookup_limit_ = limit;
  return *this;
}

Engine& Engine::set_probe_time_limit(std::chrono::milliseconds limit) {
  probe_limit_ = limit;
  return *this;
}

Engine& Engine::set_help_probe_time_limit(std::chrono::milliseconds limit) {
  help_probe_limit_ = limit;
  return *this;
}

Engine& Engine::set_preflight_time_limit(std::chrono::milliseconds limit) {
  preflight_limit_ = limit;
  return *this;
}

Engine& Engine::set_env(std::string name, std::optional<std::string> value) {
  for (auto& [k, v] : env_)
    if (k == name) {
      v = std::move(value);
      return *this;
    }
  env_.emplace_back(std::move(name), std::move(value));
  return *this;
}

void Engine::apply_env(proc::Spec& spec) const { spec.env.insert(spec.env.end(), env_.begin(), env_.end()); }

Engine& Engine::set_keep_failed_asr(bool keep) {
  keep_failed_asr_ = keep;
  return *this;
}

Engine& Engine::set_work_root(std::optional<std::filesystem::path> root) {
  work_root_ = std::move(root);
  return *this;
}

runtime::Result<std::filesystem::path> Engine::work_subdir(std::initializer_list<std::string_view> parts) const {
  if (work_root_) return runtime::work_subdir(*work_root_, parts);
  return runtime::work_subdir(parts);
}

std::optional<std::string> configured_vesk_run_binary(const Engine& engine) { return engine.program(); }

std::vector<std::string> common_vesk_run_paths(const Engine& engine) {
  std::vector<std::string> paths{"/usr/local/bin/vesk.run", "/opt/homebrew/bin/vesk.run"};
  const auto& home = engine.home();
  if (home && !home->empty()) {
    std::string base(*home);
    if (base.back() != '/') base += '/';
    paths.push_back(base + ".local/bin/vesk.run");
    paths.push_back(base + "bin/vesk.run");
  }
  return paths;
}

runtime::Task<std::string> resolve_vesk_run_binary(const Engine& engine) {
  if (auto configured = configured_vesk_run_binary(engine)) co_return *configured;
  for (const auto& candidate : common_vesk_run_paths(engine))
    if (is_regular_file(candidate)) co_return candidate;
  // (Named argument lists and results: g++ 12 mishandles braced temporaries and awaits inside
  // conditions.)
  std::vector<std::string> which_args{"vesk.run"};
  auto by_which = co_await lookup(engine, "/usr/bin/which", std::move(which_args));
  if (by_which) co_return *by_which;
  std::string shell_path = engine.shell().value_or("/bin/zsh");
  std::vector<std::string> shell_args{"-lc", "command -v vesk.run"};
  auto by_shell = co_await lookup(engine, std::move(shell_path), std::move(shell_args));
  if (by_shell) co_return *by_shell;
  co_return std::string("vesk.run");
}

runtime::Task<proc::Spec> engine_spec(const Engine& engine, std::vector<std::string> arguments) {
  proc::Spec spec;
  spec.program = co_await resolve_vesk_run_binary(engine);
  spec.args = std::move(arguments);
  engine.apply_env(spec);
  co_return spec;
}

runtime::Task<runtime::Result<runtime::process::Output>> vesk_run_output(const Engine& engine,
                                                                         std::vector<std::string> arguments) {
  proc::Spec spec = co_await engine_spec(engine, std::move(arguments));
  spec.stdout_mode = proc::Stdio::Pipe;
  spec.stderr_mode = proc::Stdio::Pipe;
  auto child = proc::spawn(co_await boost::asio::this_coro::executor, spec);
  if (!child) co_return runtime::fail(child.error().to_error());
  // On a read failure collect has already killed and awaited the child: the run fails rather than
  // give an output nobody fully read.
  co_return co_await proc::collect(*child);
}

runtime::Task<bool> command_supports(const Engine& engine, std::vector<std::string> arguments) {
  auto out = co_await vesk_run_output(engine, std::move(arguments));
  co_return out && out->status.success();
}

}  // namespace zivodov
