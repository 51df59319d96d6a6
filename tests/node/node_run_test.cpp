/*
 * Exercises the program's start and window handling against a recorded shell, and checks the sweep
 * of leftovers and the single-instance claim against real child processes. The NodeRun tests share
 * a fixture that joins an App to a temporary folder, a shell recorder and a small runtime; they
 * write the preferences first and then run the start steps in the program's order. The other tests
 * build their own surroundings and redirect environment variables before the code under test reads
 * them. Child processes come from spawn and have to be given to end, which kills and reaps them.
 */
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "graph/graph.hpp"
#include "node/node.hpp"
#include "runtime/workdir.hpp"
#include "shell/single_instance.hpp"
#include "support/scoped_env.hpp"
#include "support/shell_recorder.hpp"
#include "support/temp_folder.hpp"

// Given to posix_spawn, so the children inherit the environment as it stands at that moment,
// overrides made by ScopedEnv included.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Reads the bytes unchanged; a file that cannot be opened gives an empty string, not an error.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is flushed and closed by the end of this statement and
  // can be read right after.
  std::ofstream(p, std::ios::binary) << text;
}

// Starts `argv` with its standard output on a pipe (read end in `out`, -1 when not wanted).
pid_t spawn(const std::vector<std::string>& argv, int* out = nullptr) {
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out) {
    // O_CLOEXEC keeps both pipe ends from leaking into children. The duplicate that dup2 puts on
    // descriptor 1 does not carry the flag, so the child keeps just its standard output.
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  }
  std::vector<char*> raw;
  // The pointers borrow from the strings in `argv`, which outlive the call. The cast is there
  // because posix_spawn takes non-const pointers.
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  // The argument array must end with a null pointer.
  raw.push_back(nullptr);
  pid_t pid = -1;
  // The program is given as a path and PATH is not searched, so callers pass absolute paths. Any
  // failure becomes -1, which the callers' ASSERT_GT checks catch.
  if (::posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its copy of the write end; if it stayed open, a reader would never see the
  // end of the output after the child has gone.
  if (out) {
    ::close(fds[1]);
    *out = fds[0];
  }
  return pid;
}

// SIGKILL leaves the child no chance to tidy up, and waitpid reaps it so that its process id no
// longer exists afterwards. The id must be positive: kill with -1 would signal every process the
// user may signal.
void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Polls up to 1000 times with 10 ms between, so it gives up after about ten seconds.
bool wait_for_file(const fs::path& p) {
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Preferences as the program stores them, with two switches left open. The services point at the
// local machine, and the device name is two blanks, which the login start has to replace.
std::string prefs(bool launch_at_login, bool resume) {
  return std::string(
             "{\n  \"schema\": \"vesk.run.node.config.v1\",\n  \"relayUrl\": "
             "\"ws://127.0.0.1:9/agent\",\n  \"zundraUrl\": \"http://127.0.0.1:9\",\n  "
             "\"deviceName\": \"  \",\n  \"models\": [\"m1\"],\n  \"installedModels\": [],\n  "
             "\"launchAtLogin\": ") +
         (launch_at_login ? "true" : "false") + ",\n  \"resumeZundraProjects\": " + (resume ? "true" : "false") + "\n}";
}

class NodeRun : public testing::Test {
protected:
  void SetUp() override {
    app_.shell = recorder_;
    app_.executor = runtime_.executor();
    app_.config_dir = dir_;
  }
  // A node still running is stopped while the runtime and the folder exist, since its loops use
  // both.
  void TearDown() override {
    if (app_.node->running()) runtime_.block_on(node::stop_node(app_));
  }
  std::vector<std::string> args(std::initializer_list<const char*> a) { return {a.begin(), a.end()}; }
  // What the program does at start, in its order: the start before the shell exists, then the
  // shell's set-up hook once the window does.
  void start_up(const std::vector<std::string>& a) {
    // Has to come first: the start must work without the window that setup_app deals with.
    node::prepare_start(app_, a);
    EXPECT_TRUE(node::setup_app(app_, a));
  }

  // The order of the members matters: dir_ is built from tmp_, and app_, declared last, is
  // destroyed first, while the runtime behind its executor is still there.
  test_support::TempFolder tmp_{"node-run"};
  const fs::path dir_ = tmp_.path();
  std::shared_ptr<test_support::ShellRecorder> recorder_ = std::make_shared<test_support::ShellRecorder>();
  runtime::Runtime runtime_{2};
  node::App app_;
};

// The argument must match "--background" exactly, in case and length, but may stand at any
// position.
TEST_F(NodeRun, OnlyTheExactBackgroundArgumentHidesTheWindow) {
  write(dir_ / "node-config.json", prefs(false, true));
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {args({"/opt/vesk-run-node"}), false},
      {args({"/opt/vesk-run-node", "--background"}), true},
      {args({"/opt/vesk-run-node", "-x", "--background", "y"}), true},
      {args({"--background"}), true},  // the program's own name counts as an argument
      {args({"/opt/vesk-run-node", "--backgrounded"}), false},
      {args({"/opt/vesk-run-node", "--BACKGROUND"}), false},
      {args({"/opt/vesk-run-node", "--background=1"}), false},
  };
  for (const auto& [a, hides] : cases) {
    // All the cases run on the same App, so the recorder is emptied to keep the requests of one
    // start out of the next.
    recorder_->clear();
    start_up(a);
    // When the argument is absent, no request at all is expected, not even a "show".
    EXPECT_EQ(recorder_->window_requests(), hides ? std::vector<std::string>{"hide"} : std::vector<std::string>{});
  }
  // launchAtLogin is false: nothing is started.
  EXPECT_FALSE(app_.node->running());
  EXPECT_FALSE(fs::exists(dir_ / "device-id"));
  EXPECT_TRUE(recorder_->events().empty());
}

TEST_F(NodeRun, LoginStartWithoutSessionLogsTheErrorWithoutItsPrefix) {
  write(dir_ / "node-config.json", prefs(true, true));
  // Only the first start step is run: the error has to be logged without waiting for the window's
  // set-up hook.
  node::prepare_start(app_, args({"/opt/vesk-run-node", "--background"}));
  // The login start runs on the executor, so its log entry may come after prepare_start has
  // returned.
  ASSERT_TRUE(recorder_->wait_for([](const auto& events) { return !events.empty(); }));
  auto events = recorder_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "node:log");
  EXPECT_EQ(events[0].json["level"], "error");
  EXPECT_EQ(events[0].json["message"], "sign in with account.vesk.run first");
  EXPECT_FALSE(app_.node->running());
}

TEST_F(NodeRun, LoginStartWithAnEmptyDeviceNameStartsAsTheProduct) {
  write(dir_ / "node-config.json", prefs(true, true));
  // A session without an expiry counts as fresh; no account service is needed.
  write(dir_ / "auth.json",
        "{\n  \"access_token\": \"t\",\n  \"refresh_token\": null,\n  \"token_type\": null,\n  "
        "\"expires_in\": null,\n  \"obtained_at_epoch_seconds\": null\n}");
  fs::permissions(dir_ / "auth.json", fs::perms::owner_read | fs::perms::owner_write);
  node::prepare_start(app_, args({"/opt/vesk-run-node", "--background"}));
  // The start saves the preferences it started with before marking the node running.
  for (int i = 0; i < 1000 && !app_.node->running(); ++i)
    recorder_->wait_for([](const auto&) { return false; }, std::chrono::milliseconds(10));
  ASSERT_TRUE(app_.node->running()) << read(dir_ / "node-config.json");
  // Because of that order the file can be read as soon as running() is true. The two blanks of the
  // stored name have become the product's name, in the file as well.
  EXPECT_NE(read(dir_ / "node-config.json").find("\"deviceName\": \"vesk.run node\""), std::string::npos);
}

TEST_F(NodeRun, CloseRequestHidesWhileRunningAndClosesWhenStopped) {
  // The result says whether the event may take its usual course: true lets the window close, false
  // means that it was hidden instead.
  EXPECT_TRUE(node::handle_window_event(app_, node::WindowEvent::kCloseRequested));
  EXPECT_TRUE(recorder_->window_requests().empty());
  // Only the flag is set; no loops exist behind it. It has to be cleared again below, or TearDown
  // would try to stop a node that was never started.
  app_.node->set_running(true);
  EXPECT_TRUE(node::handle_window_event(app_, node::WindowEvent::kOther));
  EXPECT_TRUE(recorder_->window_requests().empty());
  EXPECT_FALSE(node::handle_window_event(app_, node::WindowEvent::kCloseRequested));
  EXPECT_EQ(recorder_->window_requests(), std::vector<std::string>{"hide"});
  app_.node->set_running(false);

  // "--background" among these arguments does not turn the request into a hide; the window is
  // shown.
  node::show_main_window(app_, {"/opt/vesk-run-node", "--background"}, "/tmp");
  EXPECT_EQ(recorder_->window_requests(), (std::vector<std::string>{"hide", "show"}));
}

// What a run killed mid-job leaves behind (downloads beside the executor and in the asset cache,
// marked job folders) is gone after the next start; what a running process writes stays, and so
// do the finished files and the folders kept on purpose.
TEST(NodeStart, StraysOfAKilledRunAreSweptAtStart) {
  const test_support::TempFolder tmp("node-strays");
  const fs::path root = tmp.path();
  fs::create_directories(root / "tmp");
  // Both variables must be set before work_root and asset_cache_root are asked, so that the sweep
  // works inside the test's folder and not on the user's own files.
  test_support::ScopedEnv env("TMPDIR", (root / "tmp").string());
  env.set("ZIVODOV_NODE_GRAPH_CACHE", (root / "graph").string());
  node::App app;
  app.config_dir = root / "config";
  const auto work = runtime::work_root();
  ASSERT_TRUE(work) << work.error().message();
  const fs::path release = root / "config" / "runtime" / "1.4.0";
  const fs::path cache = graph::asset_cache_root();
  fs::create_directories(release);
  fs::create_directories(cache);
  // These two finished files and the "kept" folder lack what marks a leftover, a download suffix
  // or a job mark, and so have to survive the sweep.
  std::ofstream(release / "zundra-executor") << "installed";
  std::ofstream(cache / "ab12") << "cached";
  fs::create_directories(*work / "generation" / "kept");

  // Each writer leaves what a killed download and a killed job leave, named by its process id.
  const std::string writer =
      "printf partial > \"$1/zundra-executor.download-$$\"; "
      "printf partial > \"$2/ab12.download-$$-1735500000123\"; "
      "for j in asr generation graphs tools; do mkdir -p \"$3/$j/job-$$\"; echo $$ > \"$3/$j/job-$$/.job-running\"; "
      "done; : > \"$4\"; exec sleep 60";
  // After `-c` and the script, the word "writer" becomes $0, so the four paths arrive as $1 to $4.
  // The final `exec` turns the shell into sleep under the same process id, so $$ in the names
  // equals the id that spawn returns and stays alive.
  const auto start_writer = [&](const std::string& ready) {
    return spawn(
        {"/bin/sh", "-c", writer, "writer", release.string(), cache.string(), work->string(), (root / ready).string()});
  };
  const pid_t killed = start_writer("killed-ready");
  const pid_t running = start_writer("running-ready");
  ASSERT_GT(killed, 0);
  ASSERT_GT(running, 0);
  // The script creates the ready file last, so once it exists the partial downloads and job
  // folders do too.
  ASSERT_TRUE(wait_for_file(root / "killed-ready"));
  ASSERT_TRUE(wait_for_file(root / "running-ready"));
  // The process is killed and reaped before the start, so its id belongs to no living process when
  // the sweep looks at the names.
  end(killed);

  // The checks below follow without a wait, so the sweep must be complete when this returns.
  node::prepare_start(app, std::vector<std::string>{"/opt/vesk-run-node"});

  // Rebuilds the six paths that the script made for one process. For id 4242 they are
  // zundra-executor.download-4242, ab12.download-4242-1735500000123 and a job-4242 folder under
  // each of the four job kinds.
  const auto strays = [&](pid_t pid) {
    const std::string id = std::to_string(pid);
    std::vector<fs::path> paths{release / ("zundra-executor.download-" + id),
                                cache / ("ab12.download-" + id + "-1735500000123")};
    for (const char* jobs : {"asr", "generation", "graphs", "tools"}) paths.push_back(*work / jobs / ("job-" + id));
    return paths;
  };
  for (const auto& p : strays(killed)) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : strays(running)) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(release / "zundra-executor"));
  EXPECT_TRUE(fs::exists(cache / "ab12"));
  EXPECT_TRUE(fs::exists(*work / "generation" / "kept"));
  end(running);
}

// A later copy that finds the name taken but cannot call its owner is told to end (it would
// otherwise run as a second node on the same device id and files).
TEST(SingleInstance, AnOwnerThatCannotBeCalledEndsTheLaterCopy) {
  int out = -1;
  // A private bus for this test. `--nofork` keeps the daemon under the id that spawn returned, so
  // that end reaches it, and the address is printed on descriptor 1, which is the pipe.
  const pid_t daemon = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, &out);
  ASSERT_GT(daemon, 0);
  std::string address;
  // The address is read byte by byte up to the newline, with at most ten seconds for each byte,
  // because the daemon keeps the pipe open and no end of file would come.
  pollfd pfd{out, POLLIN, 0};
  char c = 0;
  while (::poll(&pfd, 1, 10000) == 1 && ::read(out, &c, 1) == 1 && c != '\n') address.push_back(c);
  ::close(out);
  ASSERT_FALSE(address.empty());
  // Must be in place before the claim, which would otherwise look for the name on the user's own
  // session bus.
  test_support::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", address);

  // The owner holds the name and serves nothing: every call to it fails.
  GError* error = nullptr;
  // A connection of its own, not GLib's shared one, so that the bus sees the owner and the later
  // copy as two different clients.
  GDBusConnection* owner = g_dbus_connection_new_for_address_sync(address.c_str(),
                                                                  static_cast<GDBusConnectionFlags>(
                                                                      G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                                  nullptr, nullptr, &error);
  ASSERT_NE(owner, nullptr) << error->message;
  const auto names = shell::single_instance_names("run.vesk.guardtest");
  GVariant* owned = g_dbus_connection_call_sync(owner, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", names.bus_name.c_str(), 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  ASSERT_NE(owned, nullptr) << error->message;
  g_variant_unref(owned);

  bool called = false;
  // The claim itself succeeds as a call; the outcome is in its role and its failure text. The
  // callback must stay unused, because this copy never became the owner.
  const auto claim = shell::claim_single_instance("run.vesk.guardtest", {"/opt/vesk-run-node"}, "/",
                                                  [&](std::vector<std::string>, std::string) { called = true; });
  ASSERT_TRUE(claim) << claim.error().message();
  EXPECT_EQ(claim->role, shell::InstanceRole::kHandOverFailed);
  EXPECT_FALSE(claim->failure.empty());
  EXPECT_FALSE(called);

  // The bus goes away with the test: the shared connection must not end the test program then.
  GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // g_bus_get_sync gives a further reference to the process-wide connection, so it is released
  // here after its exit flag has been cleared.
  if (shared) {
    g_dbus_connection_set_exit_on_close(shared, FALSE);
    g_object_unref(shared);
  }
  g_dbus_connection_close_sync(owner, nullptr, nullptr);
  g_object_unref(owner);
  // The daemon ends last, once the owner's connection is closed and the shared one can outlive the
  // loss of the bus.
  end(daemon);
}

// Dots become slashes in the object path, and dashes become underscores because D-Bus allows no
// dash there. The bus name may hold dashes and keeps them: "com.my-app.x-y" gives
// "/com/my_app/x_y" but "com.my-app.x-y.SingleInstance".
TEST(SingleInstance, BusNameAndObjectPathOfTheIdentifier) {
  auto names = shell::single_instance_names("run.vesk.node");
  EXPECT_EQ(names.bus_name, "run.vesk.node.SingleInstance");
  EXPECT_EQ(names.object_path, "/run/vesk/node");
  names = shell::single_instance_names("com.my-app.x-y");
  EXPECT_EQ(names.bus_name, "com.my-app.x-y.SingleInstance");
  EXPECT_EQ(names.object_path, "/com/my_app/x_y");
}

}  // namespace
