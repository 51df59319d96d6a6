/*
 * Runs real child processes, mostly small shell scripts, and checks how they are started, fed,
 * read, timed out and killed. Coroutines spawn the child on their own executor, read its pipes and
 * take its exit status, while the test blocks until the task's result arrives. Many cases turn on
 * the end of a pipe: a reader sees it only when every process holding the write end has closed it,
 * so surviving descendants matter as much as the child. The later cases cover limits on time, line
 * length and total output.
 */
#include "runtime/process.hpp"
#include "runtime/spawn.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "support/processes.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace {

using runtime::Task;
namespace proc = runtime::process;

// Both outputs are piped so that collect can read them. Arguments appended afterwards follow the
// script, and the shell takes the first of them as $0, not $1.
proc::Spec sh(std::string script) {
  proc::Spec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  spec.stdout_mode = proc::Stdio::Pipe;
  spec.stderr_mode = proc::Stdio::Pipe;
  return spec;
}

// The spec is taken by value because a coroutine keeps its parameters in its frame; a reference
// could outlive its object once the task is suspended. A failed start becomes an error result
// carrying the message, so callers check one result for both stages.
Task<runtime::Result<proc::Output>> run(proc::Spec spec) {
  auto child = proc::spawn(co_await boost::asio::this_coro::executor, spec);
  if (!child) co_return runtime::fail(child.error().message);
  co_return co_await proc::collect(*child);
}

// The program awaits collect from tasks, each on a strand (runtime::spawn); so do the tests.
template <class T>
T on_strand(runtime::Runtime& rt, Task<T> task) {
  // Blocks the test's own thread, so this mustn't be called from a task running on the same
  // runtime.
  return runtime::spawn(rt.executor(), std::move(task)).wait_blocking();
}

TEST(Process, ExitStatusTexts) {
  runtime::Runtime rt(2);
  struct Case {
    const char* script;
    const char* text;
    bool success;
  } cases[] = {
      {"exit 0", "exit status: 0", true},
      {"exit 3", "exit status: 3", false},
      {"kill -9 $$", "signal: 9 (SIGKILL)", false},
      {"kill -TERM $$", "signal: 15 (SIGTERM)", false},
      {"ulimit -c unlimited; kill -ABRT $$", "signal: 6 (SIGABRT) (core dumped)", false},
  };
  test_support::TempFolder cores("exit-status");  // where a core is written
  for (const auto& c : cases) {
    // The abort case raises the core limit first, since with a limit of zero the system reports no
    // dump and the text would lack its last part.
    auto spec = sh(c.script);
    spec.cwd = cores.path();
    auto out = on_strand(rt, run(spec));
    ASSERT_TRUE(out) << c.script;
    EXPECT_EQ(out->status.text(), c.text) << c.script;
    EXPECT_EQ(out->status.success(), c.success) << c.script;
  }
}

TEST(Process, MissingProgramIsToldApart) {
  boost::asio::io_context io;
  proc::Spec spec;
  spec.program = "/nonexistent/vesk.run";
  // The io_context is never run here, so a failure to start has to be reported by spawn itself
  // rather than later through the child.
  auto child = proc::spawn(io.get_executor(), spec);
  ASSERT_FALSE(child);
  EXPECT_TRUE(child.error().not_found());
  EXPECT_EQ(child.error().message, "No such file or directory");
  EXPECT_EQ(child.error().to_error(), runtime::Error(runtime::ErrorKind::not_found, "No such file or directory"));

  spec.program = "/etc/hostname";  // exists but is not executable
  child = proc::spawn(io.get_executor(), spec);
  ASSERT_FALSE(child);
  EXPECT_FALSE(child.error().not_found());
  EXPECT_TRUE(child.error().to_error().is(runtime::ErrorKind::general));
}

TEST(Process, BothStreamsAreReadWholeAtOnce) {
  runtime::Runtime rt(2);
  // 4 MiB on stderr and 1 MiB on stdout: a reader that took one stream after the other would stall.
  auto out = on_strand(rt, run(sh("head -c 4194304 /dev/zero >&2; head -c 1048576 /dev/zero")));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->status.success());
  EXPECT_EQ(out->err.size(), 4194304u);
  EXPECT_EQ(out->out.size(), 1048576u);
}

TEST(Process, ArgumentsEnvironmentAndWorkingFolder) {
  runtime::Runtime rt(2);
  auto dir = std::filesystem::temp_directory_path();
  // printf repeats its format for each argument, so every value ends in a bar and an empty one
  // would still show. The form ${GONE-unset} prints the fallback only when the variable doesn't
  // exist; set but empty, it would print nothing.
  auto spec = sh("printf '%s|' \"$0\" \"$1\" \"$KEEP\" \"${GONE-unset}\" \"$(pwd)\"");
  spec.args.push_back("a b");
  // These characters would be expanded if the arguments were joined into a command line. Coming
  // back unchanged proves that they travel as separate arguments.
  spec.args.push_back("*;$(x)");
  // An entry without a value removes the variable from the child's environment.
  spec.env = {{"KEEP", "kept value"}, {"GONE", std::nullopt}};
  spec.cwd = dir;
  // Puts the variable into the parent's environment before the spawn, so that there is something
  // to remove.
  test_support::ScopedEnv gone("GONE", "should not be seen");
  auto out = on_strand(rt, run(spec));
  ASSERT_TRUE(out);
  // The shell may report the folder with links resolved, hence the canonical path.
  EXPECT_EQ(out->out, "a b|*;$(x)|kept value|unset|" + std::filesystem::canonical(dir).string() + "|");
}

Task<std::string> echo_through_stdin() {
  auto spec = sh("cat");
  spec.stdin_mode = proc::Stdio::Pipe;
  auto child = proc::spawn(co_await boost::asio::this_coro::executor, spec);
  EXPECT_TRUE(child);
  // All input is written before anything is read. That can't deadlock here because 23 bytes fit in
  // the pipes; larger data would need reading and writing side by side.
  auto w = co_await proc::write_all(*child->stdin_pipe(), "line one\r\nline two\nlast");
  EXPECT_TRUE(w);
  // cat ends only at the end of its input, so without this close the loop below would wait
  // forever.
  child->close_stdin();
  proc::LineReader lines(*child->stdout_pipe());
  std::string joined;
  for (;;) {
    auto line = co_await lines.next();
    // A failed result is a read error, and a successful but empty optional is the end of the
    // stream. An empty line is neither and would be kept.
    if (!line || !*line) break;
    joined += "[" + **line + "]";
  }
  co_await child->wait();
  co_return joined;
}

TEST(Process, StdinAndLineReading) {
  runtime::Runtime rt(2);
  // The line ending is stripped in both forms, \r\n and \n, and the last line is delivered
  // although nothing ends it.
  EXPECT_EQ(on_strand(rt, echo_through_stdin()), "[line one][line two][last]");
}

Task<std::pair<bool, std::string>> kill_group_with_grandchild() {
  // The grandchild holds stdout open; killing only the child would leave the pipe open forever.
  auto spec = sh("sleep 30 & wait");
  auto child = proc::spawn(co_await boost::asio::this_coro::executor, spec);
  // Running out of time leaves the child alive and still usable, so it can be killed and collected
  // afterwards.
  auto early = co_await child->wait_for(std::chrono::milliseconds(50));
  // The signal reaches the shell and its sleep together, which closes the last copies of the pipe
  // and lets collect finish.
  child->kill_group(SIGKILL);
  auto out = co_await proc::collect(*child);
  co_return std::pair{early.has_value(), out ? out->status.text() : out.error().message()};
}

TEST(Process, WaitForTimesOutAndKillGroupEndsGrandchildren) {
  runtime::Runtime rt(2);
  auto [ended_early, status] = on_strand(rt, kill_group_with_grandchild());
  EXPECT_FALSE(ended_early);
  EXPECT_EQ(status, "signal: 9 (SIGKILL)");
}

TEST(Process, DroppedChildWithKillOnDropIsKilled) {
  runtime::Runtime rt(2);
  int pid = 0;
  {
    // Declared before the child so that it is destroyed after it: the child's executor stays valid
    // while its destructor does the killing.
    boost::asio::io_context io;
    auto spec = sh("sleep 30");
    spec.kill_on_drop = true;
    auto child = proc::spawn(io.get_executor(), spec);
    ASSERT_TRUE(child);
    // Copied out because the child object is gone by the time the process is checked.
    pid = child->pid();
  }
  // The background reaper collects it; until then it may linger as a zombie for a moment.
  EXPECT_TRUE(test_support::eventually([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(2),
                                       std::chrono::milliseconds(10)));
}

}  // namespace

const char* const kLeaver = VESK_SOURCE_DIR "/tests/fakes/leave-descendant";

struct Leftover {
  runtime::Result<proc::Output> out;
  std::chrono::steady_clock::duration took;
};

// Reads the child's stdout the plain way, a line at a time to its end, then waits for the exit:
// the reader knows nothing of the child, so only the layer's own rule can end its read.
Task<runtime::Result<proc::Output>> read_lines_then_wait(proc::Spec spec) {
  // No grace is passed here; the spec's exit_grace is what bounds the read if something else still
  // holds the pipe.
  auto child = proc::spawn(co_await boost::asio::this_coro::executor, spec);
  if (!child) co_return runtime::fail(child.error().message);
  proc::LineReader lines(*child->stdout_pipe());
  proc::Output out;
  for (;;) {
    auto line = co_await lines.next();
    if (!line) co_return runtime::fail(line.error());
    if (!*line) break;
    // The reader strips the line feed, so it is put back to make the text comparable with what
    // collect returns.
    out.out += **line + "\n";
  }
  out.status = co_await child->wait();
  co_return out;
}

// Same outcome as the line reader, but through collect, with the grace given in its own options.
Task<runtime::Result<proc::Output>> collect_with_short_grace(proc::Spec spec) {
  auto child = proc::spawn(co_await boost::asio::this_coro::executor, spec);
  if (!child) co_return runtime::fail(child.error().message);
  co_return co_await proc::collect(*child, proc::CollectOptions{.grace = std::chrono::milliseconds(300)});
}

// A child that exits leaving a helper on its stdout and stderr (in its process group, or in a
// session of its own): whoever reads the pipes gets the exit grace, no more, with what the child
// wrote, and the helper is killed.
TEST(Process, AHelperLeftOnThePipesIsEndedAfterTheGrace) {
  runtime::Runtime rt(2);
  test_support::TempFolder tmp("leftover");
  // The variables must be set before the spawn, as the child receives its environment when it
  // starts.
  test_support::ScopedEnv script("LEAVE_THEN", "/bin/sh");
  test_support::ScopedEnv pid_file("LEAVE_PID_FILE", (tmp / "pid").string());
  // Four rounds: the helper in the child's group or in its own session, each read by lines and by
  // collect. A helper in its own session isn't reached by a signal to the child's group, so that
  // case needs more than a group kill.
  for (const bool own_session : {false, true}) {
    test_support::ScopedEnv setsid("LEAVE_SETSID", own_session ? "1" : "0");
    for (const bool plain_reader : {true, false}) {
      SCOPED_TRACE(std::string(own_session ? "own session, " : "same group, ") + (plain_reader ? "lines" : "collect"));
      proc::Spec spec;
      spec.program = kLeaver;
      spec.args = {"-c", "echo done; echo note >&2; exit 4"};
      spec.stdout_mode = spec.stderr_mode = proc::Stdio::Pipe;
      spec.exit_grace = std::chrono::milliseconds(300);
      const auto started = std::chrono::steady_clock::now();
      auto out = on_strand(rt, plain_reader ? read_lines_then_wait(spec) : collect_with_short_grace(spec));
      const auto took = std::chrono::steady_clock::now() - started;
      ASSERT_TRUE(out) << out.error().message();
      // The bound is far above the 300 ms grace, to tolerate a slow machine, yet well below the
      // helper's life, so waiting for the helper to end by itself would fail.
      EXPECT_LT(took, std::chrono::seconds(10));  // the helper lives 40 s
      EXPECT_EQ(out->status.text(), "exit status: 4");
      EXPECT_EQ(out->out, "done\n");
      // The line reader takes stdout alone, so there is no stderr text to compare in its rounds.
      if (!plain_reader) EXPECT_EQ(out->err, "note\n");
      std::ifstream in(tmp / "pid");
      pid_t helper = 0;
      in >> helper;
      // A missing or unreadable id leaves zero, and stopping here keeps the check below from
      // running on a meaningless id.
      ASSERT_GT(helper, 0);
      const auto gone = [&] { return test_support::process_gone(helper); };
      EXPECT_TRUE(test_support::eventually(gone, std::chrono::seconds(2), std::chrono::milliseconds(10)));
    }
  }
}

Task<std::string> read_long_line(proc::Spec spec) {
  auto child = proc::spawn(co_await boost::asio::this_coro::executor, spec);
  // The cap counts the line feed too: 65535 bytes plus the feed make exactly 65536 and pass.
  proc::LineReader lines(*child->stdout_pipe(), 65536);
  std::string seen;
  for (;;) {
    auto line = co_await lines.next();
    if (!line) {
      seen += "[" + line.error().message() + "]";
      break;
    }
    if (!*line) break;
    seen += std::to_string((*line)->size()) + " ";
  }
  // After a refused line the writer may still be running with no end of its own, so it has to be
  // killed before the wait.
  child->kill_group(SIGKILL);
  co_await child->wait();
  co_return seen;
}

TEST(Process, ALineReaderWithACapRefusesALongerLine) {
  runtime::Runtime rt(2);
  // 65535 bytes and the line feed fit; the next line has no end in sight.
  auto spec = sh("head -c 65535 /dev/zero | tr '\\0' x; echo; echo short; yes | tr -d '\\n'");
  // The sizes leave out the line feed. The short line in between shows that the cap applies to
  // each line, not to the sum of them.
  EXPECT_EQ(on_strand(rt, read_long_line(spec)), "65535 5 [line exceeds 65536 bytes]");
}

TEST(Process, OutputAboveTheLimitIsAClearError) {
  runtime::Runtime rt(2);
  // The sleep keeps stdout open after the data, so the error must come as soon as the limit is
  // passed, without waiting for the end of the pipe or for the exit.
  auto spec = sh("head -c 3000000 /dev/zero; sleep 300");
  // The lambda captures nothing and takes the spec as a parameter, so the coroutine's frame owns
  // it instead of relying on the closure object.
  auto out = on_strand(rt, [](proc::Spec spec) -> Task<runtime::Result<proc::Output>> {
    auto child = proc::spawn(co_await boost::asio::this_coro::executor, spec);
    if (!child) co_return runtime::fail(child.error().message);
    co_return co_await proc::collect(*child, proc::CollectOptions{.output_limit = 1000000});
  }(spec));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "output exceeds 1000000 bytes");
}
