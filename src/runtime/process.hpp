// Child processes: posix_spawn, each child in its own process group, pipes awaited through Asio.
//
//   runtime::process::Spec spec{.program = "vesk.run", .args = {"text", "chat"}};
//   spec.stdout_mode = spec.stderr_mode = runtime::process::Stdio::Pipe;
//   auto child = runtime::process::spawn(ex, spec);          // Result<Child>, errno kept
//   auto out = co_await runtime::process::collect(*child);   // both streams whole + exit status
//
// A running child dropped without being waited for is either killed with its group (kill_on_drop)
// or left to run on; in both cases it is reaped in the background so that no zombie stays behind.
// A child that has ended takes what is left of its group with it when it is dropped.
//
// One rule holds for every child: once it has exited, whatever reads its pipes gets `exit_grace`
// more, then what is left of its process group and every process still holding its stdout or
// stderr pipe (a helper it backgrounded, which would keep the pipes open and so hold any reader)
// are killed. The layer does this itself, whether or not the caller waits or reads; `collect`
// also closes the pipes then. The exited child stays a zombie until the Child goes, so that its
// group id cannot be taken by another process meanwhile.
#pragma once

#include "runtime/async.hpp"
#include "runtime/cancel.hpp"
#include "runtime/error.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace runtime::process {

enum class Stdio { Inherit, Pipe, Null };

// How long an exited child's descendants may still hold its pipes (see the rule above).
inline constexpr std::chrono::milliseconds kExitGrace{2000};

struct Spec {
  // A path, or a bare name looked up in the node's own PATH.
  std::string program;
  // Arguments after the program name, each passed as one argument, never through a shell.
  std::vector<std::string> args;
  // Environment changes over the node's own environment: a value sets, nullopt removes.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::optional<std::filesystem::path> cwd;
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  bool kill_on_drop = false;
  // After the child's exit, how long its descendants may still hold its pipes.
  std::chrono::milliseconds exit_grace = kExitGrace;
};

// How a child ended.
struct ExitStatus {
  bool exited = true;  // false: killed by `signal`
  int code = 0;
  int signal = 0;
  bool core_dumped = false;

  bool success() const noexcept { return exited && code == 0; }
  // "exit status: 3", "signal: 9 (SIGKILL)" or "signal: 6 (SIGABRT) (core dumped)".
  std::string text() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// A start failure keeps the operating system's error number, so callers can tell a missing
// program (ENOENT) from other failures.
struct SpawnError {
  int errno_value = 0;
  std::string message;  // the operating system's text, e.g. "No such file or directory"
  bool not_found() const noexcept;
  // `message` as an Error, of kind not_found when the program is missing.
  Error to_error() const;
};

class Child {
public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  int pid() const noexcept;

  // The parent's ends of the pipes asked for (null when not piped or already closed).
  boost::asio::posix::stream_descriptor* stdin_pipe();
  boost::asio::posix::stream_descriptor* stdout_pipe();
  boost::asio::posix::stream_descriptor* stderr_pipe();
  void close_stdin();

  // Waits for the child to end (suspends only the calling coroutine).
  Task<ExitStatus> wait();
  // Waits for the child to end unless `cancel` comes first: then the child's whole process group
  // is killed (SIGKILL), the child is awaited, and the wait fails with runtime::kCancelled
  // (kind cancelled).
  Task<Result<ExitStatus>> wait(CancelToken cancel);
  // Waits at most `limit`; nullopt when the child is still running afterwards.
  Task<std::optional<ExitStatus>> wait_for(std::chrono::steady_clock::duration limit);
  // Non-blocking poll.
  std::optional<ExitStatus> try_wait();
  // Sends `sig` to the child's whole process group, also after the child itself has exited (what
  // it left behind goes).
  void kill_group(int sig = 9);
  // Closes the parent's ends of stdout and stderr and kills what is left of the process group,
  // also after the child itself has ended (grandchildren holding the pipes).
  void close_outputs_and_kill_group();
  // The same, and every process that still holds the child's stdout or stderr pipe is killed too,
  // wherever it went (a helper that left the group). It scans /proc: meant for after the grace.
  void end_pipe_holders();

  struct State;

private:
  friend std::expected<Child, SpawnError> spawn(Executor ex, const Spec& spec);
  explicit Child(std::unique_ptr<State> state);
  void release() noexcept;
  std::unique_ptr<State> state_;
};

// Starts the child. On failure `SpawnError` tells why.
std::expected<Child, SpawnError> spawn(Executor ex, const Spec& spec);

// Reads a pipe to its end. Fails with the read error's text.
Task<Result<std::string>> read_to_end(boost::asio::posix::stream_descriptor& pipe);

// The most one piped stream may hold in memory by default (64 MiB).
inline constexpr std::size_t kDefaultOutputLimit = std::size_t{64} << 20;

// The same, failing with "output exceeds {limit} bytes" once more than `limit` bytes arrived.
Task<Result<std::string>> read_to_end(boost::asio::posix::stream_descriptor& pipe, std::size_t limit);

// Writes all of `data` to a pipe.
Task<Result<void>> write_all(boost::asio::posix::stream_descriptor& pipe, std::string_view data);

// Reads lines (without the line break) from a pipe; nullopt at the end of the stream. With a
// `max_line`, a line longer than that many bytes (line feed included) fails with "line exceeds
// {max_line} bytes" before more than one read beyond it is held.
class LineReader {
public:
  explicit LineReader(boost::asio::posix::stream_descriptor& pipe) : pipe_(&pipe) {}
  LineReader(boost::asio::posix::stream_descriptor& pipe, std::size_t max_line) : pipe_(&pipe), max_line_(max_line) {}
  Task<Result<std::optional<std::string>>> next();

private:
  boost::asio::posix::stream_descriptor* pipe_;
  std::size_t max_line_ = std::numeric_limits<std::size_t>::max();
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
  bool eof_ = false;
};

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

struct CollectOptions {
  // After the child has exited, how long the pipes are still read: a grandchild that inherited
  // them (a daemonized helper, a backgrounded command) would otherwise keep them open for ever.
  // When it passes, the pipes are closed and what is left of the child's process group is killed.
  std::chrono::milliseconds grace = kExitGrace;
  // The most each stream may hold; more is a failure (the child's group is killed).
  std::size_t output_limit = kDefaultOutputLimit;
};

// Reads stdout and stderr (those that are piped) at the same time to their ends and waits for
// the exit. After a read failure the child's group is killed and awaited before the error returns,
// so a failed read never leaves the child running. The output read within the grace period after
// the exit is kept. Await it from a task on a strand (runtime::spawn): its reads and waits race
// each other, and Asio's cancellation between them is not thread-safe.
Task<Result<Output>> collect(Child& child, CollectOptions options = {});
// The same, unless `cancel` comes first: then the child's process group is killed, the child is
// awaited and `collect` fails with runtime::kCancelled. (The token is not a member of
// CollectOptions: g++ 12 destroys a defaulted `= {}` argument of an awaited call twice, which
// only trivially destructible options survive.)
Task<Result<Output>> collect(Child& child, CollectOptions options, CancelToken cancel);

}  // namespace runtime::process
