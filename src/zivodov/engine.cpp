#include "zivodov/engine.hpp"

#include "runtime/text.hpp"
#include "runtime/utf8.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

namespace zivodov {

namespace {

namespace proc = runtime::process;

// A login shell whose profile waits for input would otherwise hold up every engine run.
std::atomic<std::chrono::milliseconds::rep> lookup_limit_ms{10000};

const char* env(const char* name) { return std::getenv(name); }

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Runs one lookup command; its trimmed standard output when it exited 0 within the limit.
runtime::Task<std::optional<std::string>> lookup(std::string program, std::vector<std::string> args) {
  proc::Spec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.stdout_mode = proc::Stdio::Pipe;
  spec.stderr_mode = proc::Stdio::Pipe;
  auto child = proc::spawn(co_await boost::asio::this_coro::executor, spec);
  if (!child) co_return std::nullopt;
  auto ended = co_await child->wait_for(std::chrono::milliseconds(lookup_limit_ms.load()));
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

}  // namespace

void set_lookup_time_limit(std::chrono::milliseconds limit) { lookup_limit_ms = limit.count(); }

std::optional<std::string> configured_vesk_run_binary() {
  const char* raw = env("ZIVODOV_BIN");
  if (!raw || !runtime::utf8::valid(raw)) return std::nullopt;
  auto value = runtime::text::trimmed(raw);
  if (value.empty()) return std::nullopt;
  return value;
}

std::vector<std::string> common_vesk_run_paths() {
  std::vector<std::string> paths{"/usr/local/bin/vesk.run", "/opt/homebrew/bin/vesk.run"};
  const char* home = env("HOME");
  if (home && *home) {
    std::string base(home);
    if (base.back() != '/') base += '/';
    paths.push_back(base + ".local/bin/vesk.run");
    paths.push_back(base + "bin/vesk.run");
  }
  return paths;
}

runtime::Task<std::string> resolve_vesk_run_binary() {
  if (auto configured = configured_vesk_run_binary()) co_return *configured;
  for (const auto& candidate : common_vesk_run_paths())
    if (is_regular_file(candidate)) co_return candidate;
  // (Named argument lists and results: g++ 12 mishandles braced temporaries and awaits inside
  // conditions.)
  std::vector<std::string> which_args{"vesk.run"};
  auto by_which = co_await lookup("/usr/bin/which", std::move(which_args));
  if (by_which) co_return *by_which;
  const char* shell = env("SHELL");
  std::string shell_path = "/bin/zsh";
  if (shell && runtime::utf8::valid(shell)) shell_path = shell;
  std::vector<std::string> shell_args{"-lc", "command -v vesk.run"};
  auto by_shell = co_await lookup(shell_path, std::move(shell_args));
  if (by_shell) co_return *by_shell;
  co_return std::string("vesk.run");
}

runtime::Task<std::expected<runtime::process::Output, runtime::process::SpawnError>> vesk_run_output(
    std::vector<std::string> arguments) {
  proc::Spec spec;
  spec.program = co_await resolve_vesk_run_binary();
  spec.args = std::move(arguments);
  spec.stdout_mode = proc::Stdio::Pipe;
  spec.stderr_mode = proc::Stdio::Pipe;
  auto child = proc::spawn(co_await boost::asio::this_coro::executor, spec);
  if (!child) co_return std::unexpected(child.error());
  auto out = co_await proc::collect(*child);
  if (!out) {
    // collect has already killed and awaited the child; report the read failure as a start-level
    // failure of this run rather than as an output nobody fully read.
    co_return std::unexpected(proc::SpawnError{EIO, out.error().message()});
  }
  co_return std::move(*out);
}

runtime::Task<bool> command_supports(std::vector<std::string> arguments) {
  auto out = co_await vesk_run_output(std::move(arguments));
  co_return out && out->status.success();
}

}  // namespace zivodov
