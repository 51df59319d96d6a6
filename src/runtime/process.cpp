#include "runtime/process.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace runtime::process {

namespace {

using boost::asio::posix::stream_descriptor;

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  return std::string(strerror_r(err, buf, sizeof buf));
}

ExitStatus decode_status(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.exited = true;
    s.code = info.si_status;
  } else {
    s.exited = false;
    s.signal = info.si_status;
    s.core_dumped = info.si_code == CLD_DUMPED;
  }
  return s;
}

// Closes a descriptor unless it is -1.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reaps a child nobody waits for any more, so that it leaves no zombie.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

std::string ExitStatus::text() const {
  if (exited) return "exit status: " + std::to_string(code);
  const char* abbrev = sigabbrev_np(signal);
  std::string out = "signal: " + std::to_string(signal);
  if (abbrev) out += std::string(" (SIG") + abbrev + ")";
  if (core_dumped) out += " (core dumped)";
  return out;
}

bool SpawnError::not_found() const noexcept { return errno_value == ENOENT; }

Error SpawnError::to_error() const { return Error(not_found() ? ErrorKind::not_found : ErrorKind::general, message); }

namespace {
// Kills every other process of ours that still holds one of the pipes (a helper that left the
// child's process group, say with setsid). Only processes that were handed the pipe can hold it.
void kill_pipe_holders(const std::vector<ino_t>& pipes) {
  if (pipes.empty()) return;
  std::vector<std::string> names;
  for (ino_t ino : pipes) names.push_back("pipe:[" + std::to_string(ino) + "]");
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    const std::string fd_dir = std::string("/proc/") + entry->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());  // fails for other users' processes: they cannot hold ours
    if (!fds) continue;
    bool holds = false;
    while (const dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      char target[64];
      const std::string link = fd_dir + "/" + fd->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string_view text(target, static_cast<std::size_t>(n));
      if (std::find(names.begin(), names.end(), text) != names.end()) {
        holds = true;
        break;
      }
    }
    ::closedir(fds);
    if (holds) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  ::closedir(proc);
}
}  // namespace

namespace {
// Kills what is left of an exited child's group once the grace has passed. It runs on a strand of
// its own and touches only its own objects; `gone` tells it that the Child was dropped (and the
// zombie perhaps reaped, after which the group id may belong to somebody else).
struct ExitWatch {
  ExitWatch(Executor ex, pid_t p, int pidfd, std::chrono::milliseconds g, std::vector<ino_t> pipes)
      : strand(boost::asio::make_strand(ex)),
        pidwatch(strand, pidfd),
        timer(strand),
        pid(p),
        grace(g),
        output_pipes(std::move(pipes)) {}
  boost::asio::strand<Executor> strand;
  stream_descriptor pidwatch;
  boost::asio::steady_timer timer;
  pid_t pid;
  std::chrono::milliseconds grace;
  std::vector<ino_t> output_pipes;
  std::mutex mu;
  bool gone = false;

  void kill_group() {
    std::lock_guard lock(mu);
    if (!gone) ::kill(-pid, SIGKILL);
  }
  void release() {
    std::lock_guard lock(mu);
    gone = true;
  }
};

Task<void> watch_exit(std::shared_ptr<ExitWatch> w) {
  boost::system::error_code ec;
  co_await w->pidwatch.async_wait(stream_descriptor::wait_read,
                                  boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return;
  w->timer.expires_after(w->grace);
  co_await w->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return;
  w->kill_group();
  // A short scan of /proc, once, and only for a Child still kept this long after its exit.
  kill_pipe_holders(w->output_pipes);
}

// Ends the watch's waits, on its strand, so that a child left to run keeps no io_context busy.
struct StopWatch {
  std::shared_ptr<ExitWatch> w;
  void operator()() const {
    boost::system::error_code ignored;
    w->pidwatch.cancel(ignored);
    w->timer.cancel();
  }
};
}  // namespace

struct Child::State {
  Executor ex;
  pid_t pid = -1;
  int pidfd = -1;
  bool kill_on_drop = false;
  std::optional<ExitStatus> status;
  std::optional<stream_descriptor> in, out, err;
  std::shared_ptr<ExitWatch> watch;
  std::vector<ino_t> output_pipes;  // inode numbers of the stdout and stderr pipes

  explicit State(Executor e) : ex(std::move(e)) {}

  // Records the status when the child has ended. The child is not reaped here: its zombie keeps
  // the group id taken for as long as the Child exists, so group kills stay safe after the exit.
  std::optional<ExitStatus> poll() {
    if (status) return status;
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r == 0 && info.si_pid == pid) status = decode_status(info);
    return status;
  }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();  // the child held so far goes as if dropped
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() noexcept {
  if (!state_) return;
  state_->in.reset();
  state_->out.reset();
  state_->err.reset();
  if (state_->watch) {
    state_->watch->release();
    boost::asio::post(state_->watch->strand, StopWatch{state_->watch});
  }
  if (state_->poll()) {
    // Nothing of an ended child's group outlives it; then the zombie goes.
    ::kill(-state_->pid, SIGKILL);
    int raw = 0;
    while (::waitpid(state_->pid, &raw, 0) < 0 && errno == EINTR) {
    }
  } else {
    if (state_->kill_on_drop) ::kill(-state_->pid, SIGKILL);
    reap_in_background(state_->pid);
  }
  close_fd(state_->pidfd);
  state_.reset();
}

int Child::pid() const noexcept { return state_->pid; }

stream_descriptor* Child::stdin_pipe() { return state_->in ? &*state_->in : nullptr; }
stream_descriptor* Child::stdout_pipe() { return state_->out ? &*state_->out : nullptr; }
stream_descriptor* Child::stderr_pipe() { return state_->err ? &*state_->err : nullptr; }
void Child::close_stdin() { state_->in.reset(); }

std::optional<ExitStatus> Child::try_wait() { return state_->poll(); }

void Child::kill_group(int sig) {
  // Safe after the exit too: the unreaped child keeps its group id.
  ::kill(-state_->pid, sig);
}

Task<ExitStatus> Child::wait() {
  if (auto s = state_->poll()) co_return *s;
  if (state_->pidfd >= 0) {
    // A pidfd becomes readable when the process ends.
    stream_descriptor watch(state_->ex, ::dup(state_->pidfd));
    boost::system::error_code ec;
    while (!state_->poll()) {
      co_await watch.async_wait(stream_descriptor::wait_read,
                                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    }
  } else {
    // Kernels without pidfd: poll briefly.
    boost::asio::steady_timer timer(state_->ex);
    while (!state_->poll()) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }
  co_return *state_->status;
}

Task<Result<ExitStatus>> Child::wait(CancelToken cancel) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (auto s = state_->poll()) co_return *s;
  if (!cancel.cancelled()) {
    if (!cancel.cancellable()) co_return co_await wait();
    auto exited = wait();
    auto cancelled = cancel.wait();
    auto first = co_await (std::move(exited) || std::move(cancelled));
    if (first.index() == 0) co_return std::get<0>(first);
  }
  // The group too: what the child started must not outlive the cancel.
  ::kill(-state_->pid, SIGKILL);
  (void)co_await wait();
  co_return fail(ErrorKind::cancelled, std::string(kCancelled));
}

namespace {
Task<std::optional<ExitStatus>> wait_or_timeout(Child& child, std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto winner = co_await (child.wait() || timer.async_wait(boost::asio::use_awaitable));
  if (winner.index() == 0) co_return std::get<0>(winner);
  co_return std::nullopt;
}
}  // namespace

Task<std::optional<ExitStatus>> Child::wait_for(std::chrono::steady_clock::duration limit) {
  if (auto s = state_->poll()) co_return s;
  co_return co_await wait_or_timeout(*this, limit);
}

std::expected<Child, SpawnError> spawn(Executor ex, const Spec& spec) {
  // Parent and child ends of each stream; -1 = not used.
  std::array<int, 3> parent{-1, -1, -1};
  std::array<int, 3> childside{-1, -1, -1};
  auto cleanup = [&] {
    for (auto& fd : parent) close_fd(fd);
    for (auto& fd : childside) close_fd(fd);
  };
  const std::array<Stdio, 3> modes{spec.stdin_mode, spec.stdout_mode, spec.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Pipe) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) {
        int e = errno;
        cleanup();
        return std::unexpected(SpawnError{e, os_error_text(e)});
      }
      // For stdin the child reads fds[0]; for the outputs it writes fds[1].
      parent[i] = i == 0 ? fds[1] : fds[0];
      childside[i] = i == 0 ? fds[0] : fds[1];
    } else if (modes[i] == Stdio::Null) {
      childside[i] = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (childside[i] < 0) {
        int e = errno;
        cleanup();
        return std::unexpected(SpawnError{e, os_error_text(e)});
      }
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i)
    if (childside[i] >= 0) posix_spawn_file_actions_adddup2(&actions, childside[i], i);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The environment: the node's own, with the changes applied.
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  for (const auto& [k, v] : spec.env) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> env_strings;
  env_strings.reserve(env.size());
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings;
  argv_strings.push_back(spec.program);
  argv_strings.insert(argv_strings.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc;
  if (spec.program.find('/') != std::string::npos)
    rc = ::posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  else rc = ::posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  for (auto& fd : childside) close_fd(fd);
  if (rc != 0) {
    for (auto& fd : parent) close_fd(fd);
    return std::unexpected(SpawnError{rc, os_error_text(rc)});
  }

  auto state = std::make_unique<Child::State>(ex);
  state->pid = pid;
  state->kill_on_drop = spec.kill_on_drop;
  for (int i = 1; i < 3; ++i) {
    struct stat st {};
    if (parent[i] >= 0 && ::fstat(parent[i], &st) == 0) state->output_pipes.push_back(st.st_ino);
  }
  state->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (state->pidfd >= 0) {
    ::fcntl(state->pidfd, F_SETFD, FD_CLOEXEC);
    const int watch_fd = ::fcntl(state->pidfd, F_DUPFD_CLOEXEC, 0);
    if (watch_fd >= 0) {
      state->watch = std::make_shared<ExitWatch>(ex, pid, watch_fd, spec.exit_grace, state->output_pipes);
      boost::asio::co_spawn(state->watch->strand, watch_exit(state->watch), boost::asio::detached);
    }
  }
  std::array<std::optional<stream_descriptor>*, 3> slots{&state->in, &state->out, &state->err};
  for (int i = 0; i < 3; ++i) {
    if (parent[i] < 0) continue;
    ::fcntl(parent[i], F_SETFL, ::fcntl(parent[i], F_GETFL) | O_NONBLOCK);
    slots[i]->emplace(ex, parent[i]);
    parent[i] = -1;
  }
  return Child(std::move(state));
}

namespace {
// Appends what the pipe gives to `data` until its end; `data` keeps what arrived even when the
// read is cancelled.
Task<Result<void>> read_into(stream_descriptor& pipe, std::string& data, std::size_t limit) {
  std::array<char, 65536> chunk;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(boost::asio::buffer(chunk),
                                                  boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (n > limit - std::min(limit, data.size())) co_return fail("output exceeds " + std::to_string(limit) + " bytes");
    data.append(chunk.data(), n);
    if (ec == boost::asio::error::eof) co_return Result<void>{};
    if (ec) co_return fail(ec.message());
  }
}
}  // namespace

Task<Result<std::string>> read_to_end(stream_descriptor& pipe, std::size_t limit) {
  std::string data;
  auto done = co_await read_into(pipe, data, limit);
  if (!done) co_return fail(done.error());
  co_return data;
}

Task<Result<std::string>> read_to_end(stream_descriptor& pipe) {
  co_return co_await read_to_end(pipe, std::numeric_limits<std::size_t>::max());
}

Task<Result<void>> write_all(stream_descriptor& pipe, std::string_view data) {
  boost::system::error_code ec;
  co_await boost::asio::async_write(pipe, boost::asio::buffer(data.data(), data.size()),
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return fail(ec.message());
  co_return Result<void>{};
}

Task<Result<std::optional<std::string>>> LineReader::next() {
  for (;;) {
    const auto nl = buffer_.find('\n', scanned_);
    if (nl != std::string::npos) {
      if (nl >= max_line_) co_return fail("line exceeds " + std::to_string(max_line_) + " bytes");
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return std::optional<std::string>(std::move(line));
    }
    scanned_ = buffer_.size();
    // Without its line feed the line is already too long: fail before holding more of it.
    if (buffer_.size() >= max_line_) co_return fail("line exceeds " + std::to_string(max_line_) + " bytes");
    if (eof_) {
      if (buffer_.empty()) co_return std::optional<std::string>();
      std::string rest = std::move(buffer_);
      buffer_.clear();
      scanned_ = 0;
      co_return std::optional<std::string>(std::move(rest));
    }
    std::array<char, 16384> chunk;
    boost::system::error_code ec;
    std::size_t n = co_await pipe_->async_read_some(boost::asio::buffer(chunk),
                                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    buffer_.append(chunk.data(), n);
    if (ec == boost::asio::error::eof) eof_ = true;
    else if (ec) co_return fail(ec.message());
  }
}

namespace {
// A failed read of one stream ends the read of the other: the exception makes the && below
// cancel it. The first failure is the one reported (the cancelled read fails too).
struct ReadFailed {};

Task<void> read_if_piped(stream_descriptor* pipe, std::string& data, std::size_t limit, std::optional<Error>& failure) {
  if (!pipe) co_return;
  auto done = co_await read_into(*pipe, data, limit);
  if (!done) {
    if (!failure) failure = std::move(done.error());
    throw ReadFailed{};
  }
}

Task<Result<void>> read_both(Child& child, std::string& out, std::string& err, std::size_t limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::optional<Error> failure;
  try {
    co_await (read_if_piped(child.stdout_pipe(), out, limit, failure) &&
              read_if_piped(child.stderr_pipe(), err, limit, failure));
  } catch (...) {
    if (!failure) failure = Error("read failed");
  }
  if (failure) co_return fail(std::move(*failure));
  co_return Result<void>{};
}

// The exit, then the grace period.
Task<ExitStatus> exit_then_grace(Child& child, std::chrono::milliseconds grace) {
  ExitStatus status = co_await child.wait();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, grace);
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return status;
}
}  // namespace


void Child::close_outputs_and_kill_group() {
  state_->out.reset();
  state_->err.reset();
  // The unreaped child keeps its group id taken, so this reaches only what it left behind.
  ::kill(-state_->pid, SIGKILL);
}

void Child::end_pipe_holders() {
  close_outputs_and_kill_group();
  kill_pipe_holders(state_->output_pipes);
}

namespace {
Task<Result<Output>> collect_all(Child& child, const CollectOptions& options) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::string out, err;
  auto first = co_await (read_both(child, out, err, options.output_limit) || exit_then_grace(child, options.grace));
  if (first.index() == 1) {
    // The child has ended but something it left behind still holds the pipes.
    child.end_pipe_holders();
    co_return Output{std::get<1>(first), std::move(out), std::move(err)};
  }
  auto& read = std::get<0>(first);
  if (!read) {
    // Never leave a child running behind a failed read.
    child.kill_group(SIGKILL);
    co_await child.wait();
    child.close_outputs_and_kill_group();
    co_return fail(read.error());
  }
  ExitStatus status = co_await child.wait();
  co_return Output{status, std::move(out), std::move(err)};
}
}  // namespace

Task<Result<Output>> collect(Child& child, CollectOptions options) { co_return co_await collect_all(child, options); }

Task<Result<Output>> collect(Child& child, CollectOptions options, CancelToken cancel) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!cancel.cancellable()) co_return co_await collect_all(child, options);
  if (!cancel.cancelled()) {
    auto collected = collect_all(child, options);
    auto cancelled = cancel.wait();
    auto first = co_await (std::move(collected) || std::move(cancelled));
    if (first.index() == 0) co_return std::move(std::get<0>(first));
  }
  // The reads have ended with the race; the group goes and the child is awaited.
  child.close_outputs_and_kill_group();
  (void)co_await child.wait();
  co_return fail(ErrorKind::cancelled, std::string(kCancelled));
}

}  // namespace runtime::process
