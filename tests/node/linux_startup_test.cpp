/*
 * Runs the Linux start checks against a made-up machine: a test fills fake /proc and
 * /sys/class/drm trees, sets environment variables, calls `prepare` or one of the search
 * functions, then looks at the result, stderr, the environment and the files left by the fake
 * programs. The fixture's Machine carries the fake paths, so the seeding helpers and the code
 * under test read and write the same temporary folder. Entries must be seeded, and stderr capture
 * started, before `prepare` runs. Two tests work without the fixture: one feeds status text
 * straight to the parsers, the other searches the real /proc for a forked child.
 */
#include "node/linux_startup.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using linux_startup::ExistingNodeProcess;
using linux_startup::Machine;
using testing::HasSubstr;
using testing::Not;

namespace {

const fs::path kFakes = fs::path(VESK_SOURCE_DIR) / "tests/fakes";

void write(const fs::path& path, std::string_view text) {
  // Creates the parent folders first, so a test can seed a deep path such as card0/device/vendor
  // in one call. Writing the same path again replaces the old content.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that does not exist reads as an empty string, so a program that never ran shows up as a
// failed comparison and not as an exception.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// All four Uid columns get the same number, so entries built here cannot show which column is
// read. FieldsOfStatusText covers that with columns that differ.
std::string status_text(std::string_view name, std::uint32_t euid) {
  return "Name:\t" + std::string(name) + "\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t" + std::to_string(euid) + "\t" +
         std::to_string(euid) + "\t" + std::to_string(euid) + "\t" + std::to_string(euid) + "\n";
}

// Each NUL ends one item, so "a\0\0b\0" gives "a", "" and "b". Text after the last NUL is dropped,
// which means an argument counts only when its terminator was written too.
std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else cur.push_back(c);
  }
  return out;
}

// A fake machine in a fresh folder: /proc and /sys/class/drm trees, fake zenity and ldconfig.
class LinuxStartup : public testing::Test {
protected:
  // Only the folders are made here, with no process entry and no graphics card. Each test adds
  // just the entries its case needs.
  void SetUp() override {
    fs::create_directories(root_ / "record");
    fs::create_directories(root_ / "bin");
    machine_.proc = root_ / "proc";
    machine_.sys_class_drm = root_ / "sys/class/drm";
    machine_.zenity = (kFakes / "zenity").string();
    // Three links with different names lead to one fake program. Each link path has its own
    // ".out", ".status" and ".calls" files beside it, so a test can script and watch the three
    // separately. The order in this list is the order in which they are tried.
    machine_.ldconfig = {ldconfig("sbin-ldconfig"), ldconfig("usr-sbin-ldconfig"), ldconfig("path-ldconfig")};
    fs::create_directories(machine_.proc);
    env_.set("VESK_FAKE_RECORD", (root_ / "record").string());
    // The desktop that runs the tests may have these set. An inherited APPDIR would switch on the
    // Gio step, and an inherited renderer variable would count as the user's own choice.
    for (const char* v : {"APPDIR", "GIO_MODULE_DIR", "GIO_EXTRA_MODULES", "WEBKIT_DISABLE_DMABUF_RENDERER"})
      env_.unset(v);
  }

  std::string ldconfig(const std::string& name) {
    fs::path link = root_ / "bin" / name;
    fs::create_symlink(kFakes / "ldconfig", link);
    return link.string();
  }
  // Seeds the status of the process under test. A test that leaves this out gets the path where
  // the own user id is unknown.
  void self(std::uint32_t euid) { write(machine_.proc / "self/status", status_text("x", euid)); }
  // The folder name is text and not a number, so tests can also seed entries such as "+50" or
  // "notapid". A plain literal given as `cmdline` ends at its first NUL; a case that needs a
  // leading NUL must pass a string_view with an explicit length.
  void process(std::string_view dir, std::string_view name, std::uint32_t euid, std::string_view cmdline) {
    write(machine_.proc / dir / "status", status_text(name, euid));
    write(machine_.proc / dir / "cmdline", cmdline);
  }
  // Upper case and a line end are deliberate input: the vendor check has to accept both.
  void nvidia_card() { write(machine_.sys_class_drm / "card0/device/vendor", "0X10DE\n"); }
  // `n` counts the dialog runs from 0. A run that never happened gives an empty list.
  std::vector<std::string> zenity_args(int n = 0) {
    return split_nul(read(root_ / "record" / ("zenity." + std::to_string(n) + ".args")));
  }
  bool zenity_ran() { return fs::exists(root_ / "record/zenity.0.args"); }

  test_support::TempFolder tmp_{"linux-startup"};
  // Must stay below `tmp_`, because members are initialized in the order of declaration and this
  // one reads the folder's path.
  const fs::path root_ = tmp_.path();
  test_support::ScopedEnv env_;  // prepare() changes the variables unset here: all are put back
  Machine machine_;
};

TEST(LinuxStartupStatus, FieldsOfStatusText) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
    std::optional<std::uint32_t> euid;
  };
  // The effective id is the second Uid column, so the first row gives 1001 and not 1000.
  // 4294967295 is the largest 32-bit value and is accepted, while 4294967296 is one too many and
  // gives no id. A plus sign and a carriage return at the line end are tolerated; a minus sign,
  // trailing letters, a missing second column or an indented key are not.
  const Case cases[] = {
      {"Name:\tvesk-run-node\nUid:\t1000\t1001\t1000\t1000\n", "vesk-run-node", 1001},
      {"Name:\tvesk.run-node\r\nUid:\t5\t+7\t5\t5\r\n", "vesk.run-node", 7},
      {"Name:\nName:\tlater\nUid:\t1\n", std::nullopt, std::nullopt},  // first line decides
      {"Uid:\t1\t-3\n", std::nullopt, std::nullopt},
      {"Uid:\t1\t4294967296\n", std::nullopt, std::nullopt},
      {"Uid:\t1\t4294967295\n", std::nullopt, 4294967295u},
      {"Uid:\t1\t12a\n", std::nullopt, std::nullopt},
      {"  Name:\tindented\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linux_startup::process_name_from_status(c.text), c.name) << c.text;
    EXPECT_EQ(linux_startup::effective_uid_from_status(c.text), c.euid) << c.text;
  }
}

TEST_F(LinuxStartup, GioModuleFolderOfTheBundle) {
  const fs::path app = root_ / "app";
  EXPECT_EQ(linux_startup::gio_module_dir(app), std::nullopt);
  // Folders are added from the least to the most preferred, so each new one must take over the
  // answer. Among other architecture folders the first by name wins: aarch-other beats zz-arch
  // although it was created later.
  fs::create_directories(app / "usr/lib/zz-arch/gio/modules");
  fs::create_directories(app / "usr/lib/aarch-other/gio/modules");
  EXPECT_EQ(linux_startup::gio_module_dir(app), app / "usr/lib/aarch-other/gio/modules");
  fs::create_directories(app / "usr/lib/gio/modules");
  EXPECT_EQ(linux_startup::gio_module_dir(app), app / "usr/lib/gio/modules");
  fs::create_directories(app / "usr/lib/x86_64-linux-gnu/gio/modules");
  EXPECT_EQ(linux_startup::gio_module_dir(app), app / "usr/lib/x86_64-linux-gnu/gio/modules");

  self(1000);
  env_.set("APPDIR", app.string());
  linux_startup::prepare(machine_);
  EXPECT_STREQ(std::getenv("GIO_MODULE_DIR"), (app / "usr/lib/x86_64-linux-gnu/gio/modules").c_str());
  EXPECT_STREQ(std::getenv("GIO_EXTRA_MODULES"), std::getenv("GIO_MODULE_DIR"));
}

TEST_F(LinuxStartup, NoAppdirSetsNoGioVariable) {
  self(1000);
  linux_startup::prepare(machine_);
  EXPECT_EQ(std::getenv("GIO_MODULE_DIR"), nullptr);
  EXPECT_EQ(std::getenv("GIO_EXTRA_MODULES"), nullptr);
  // No other process was seeded, so there is no running copy to warn about.
  EXPECT_FALSE(zenity_ran());
}

TEST_F(LinuxStartup, RunningCopySearch) {
  process("900", "vesk-run-node", 1000, "/opt/late\0--x\0");
  // The length 12 keeps both NULs: one, ten characters of path, one. The empty first argument is
  // skipped and the path after it is reported.
  process("400", "vesk-run-node", 1000, std::string_view("\0/opt/early\0", 12));
  process("300", "vesk-run-node", 2000, "/other/user");
  process("200", "vesk-run-nodes", 1000, "/not/us");
  // Our own id is seeded with a matching name and user. It has to be skipped, otherwise a test
  // process with an id below 400 would find itself.
  process(std::to_string(getpid()), "vesk-run-node", 1000, "/me");
  write(machine_.proc / "100/cmdline", "/no/status");
  process("notapid", "vesk-run-node", 1000, "/x");
  // Both 900 and 400 match, and the lower id wins whatever order the folder is listed in. 300
  // belongs to another user, 200 has one letter too many, 100 has no status and "notapid" is no
  // number.
  EXPECT_EQ(linux_startup::existing_node_process(1000, machine_), (ExistingNodeProcess{400, "/opt/early"}));
  EXPECT_EQ(linux_startup::existing_node_process(2000, machine_), (ExistingNodeProcess{300, "/other/user"}));
  EXPECT_EQ(linux_startup::existing_node_process(3000, machine_), std::nullopt);

  // The folder name "+50" is read as id 50. With nothing but empty arguments there is no path to
  // show, so the process name stands in for it.
  process("+50", "vesk.run-node", 3000, std::string_view("\0\0", 2));
  process("60", "vesk.run-node", 4000, "  \0/second");
  process("70", "vesk.run-node", 5000, "/bad\xff\0");
  EXPECT_EQ(linux_startup::existing_node_process(3000, machine_), (ExistingNodeProcess{50, "vesk.run-node"}));
  EXPECT_EQ(linux_startup::existing_node_process(4000, machine_), (ExistingNodeProcess{60, "vesk.run-node"}));
  // The byte 0xFF is not valid UTF-8 and comes back as the replacement character U+FFFD, which is
  // EF BF BD in UTF-8.
  EXPECT_EQ(linux_startup::existing_node_process(5000, machine_), (ExistingNodeProcess{70, "/bad\xEF\xBF\xBD"}));
}

// With "comm" files as the kernel writes them (the raw name and a line end), the search finds the
// same copies as from "status" alone, names that "status" splits at a blank included.
TEST_F(LinuxStartup, RunningCopySearchWithCommFiles) {
  auto with_comm = [&](std::string_view dir, std::string_view name, std::uint32_t euid) {
    // The path repeats the id, so a wrong match is easy to recognize in a failure message.
    process(dir, name, euid, std::string("/opt/") + std::string(dir));
    write(machine_.proc / dir / "comm", std::string(name) + "\n");
  };
  with_comm("10", "bash", 1000);
  with_comm("20", "vesk-run-nodes", 1000);
  with_comm("30", " vesk-run-node", 1000);   // status: "Name:\t vesk-run-node"
  with_comm("40", "vesk.run-node x", 2000);  // status: the second word is vesk.run-node
  with_comm("50", "x vesk-run-node", 3000);  // status: the second word is x
  with_comm("60", "vesk-run-node", 3000);
  EXPECT_EQ(linux_startup::existing_node_process(1000, machine_), (ExistingNodeProcess{30, "/opt/30"}));
  EXPECT_EQ(linux_startup::existing_node_process(2000, machine_), (ExistingNodeProcess{40, "/opt/40"}));
  // Entry 50 has the lower id and the right user, but its name does not match, so the search must
  // go on to 60.
  EXPECT_EQ(linux_startup::existing_node_process(3000, machine_), (ExistingNodeProcess{60, "/opt/60"}));
  // A comm that cannot be read leaves the decision to "status".
  process("5", "vesk-run-node", 1000, "/opt/5");
  // A folder in place of the file makes reading fail for root as well, which permission bits would
  // not do. Id 5 is below 30, so it wins only if its status is still consulted.
  fs::create_directories(machine_.proc / "5/comm");
  EXPECT_EQ(linux_startup::existing_node_process(1000, machine_), (ExistingNodeProcess{5, "/opt/5"}));
}

// The real /proc: a process of ours renamed to the node's name is found (or one with a lower id).
TEST(LinuxStartupProc, FindsARenamedChildOfOurs) {
  // The pipe orders the two processes: the child writes its byte after the rename, so once the
  // parent's read returns the new name is already visible in /proc.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child makes only direct system calls and leaves through `_exit`, so it never runs the test
  // framework's code or exit handlers a second time.
  if (child == 0) {
    ::prctl(PR_SET_NAME, "vesk-run-node");
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const auto found = linux_startup::existing_node_process(static_cast<std::uint32_t>(::geteuid()));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // Checked only after the child is killed and reaped, because a failing ASSERT leaves the test at
  // once and would leave the child sleeping.
  ASSERT_TRUE(found);
  // Not an exact match, since a real node with a lower id may be running on this computer and
  // would be found first.
  EXPECT_LE(found->pid, static_cast<std::uint32_t>(child));
  EXPECT_NE(found->pid, static_cast<std::uint32_t>(::getpid()));
}

TEST_F(LinuxStartup, RunningCopyIsWarnedWithoutMarkupAndWithoutGioVariables) {
  const fs::path app = root_ / "app";
  fs::create_directories(app / "usr/lib/gio/modules");
  env_.set("APPDIR", app.string());
  self(1000);
  // The path holds markup characters on purpose. They must reach the dialog unchanged, with
  // `--no-markup` keeping them from being interpreted.
  process("400", "vesk-run-node", 1000, "/opt/<b>node</b>&\0");
  testing::internal::CaptureStderr();
  linux_startup::prepare(machine_);
  std::string err = testing::internal::GetCapturedStderr();

  std::string text = linux_startup::running_copy_message({400, "/opt/<b>node</b>&"});
  EXPECT_EQ(text,
            "Another vesk.run node is already running (PID 400):\n/opt/<b>node</b>&\n\nIts window "
            "will be brought forward. If no window appears or the running copy is older, stop it "
            "with:\n\npkill -x vesk.run-node\npkill -x vesk-run-node\n\nThen launch "
            "`vesk.run-node` 0.2.3 again.");
  EXPECT_EQ(err, "vesk.run node: " + text + "\n");
  // The whole message, blank lines included, has to arrive as one argument after `--text`.
  EXPECT_EQ(zenity_args(), (std::vector<std::string>{"--warning", "--no-markup",
                                                     "--title=vesk.run node is already running", "--text", text}));
  std::string env = read(root_ / "record/zenity.0.env");
  // GLib reads these variables to find modules, so a dialog program that inherited them would look
  // in the bundle's folder.
  EXPECT_THAT(env, Not(HasSubstr("GIO_MODULE_DIR=")));
  EXPECT_THAT(env, Not(HasSubstr("GIO_EXTRA_MODULES=")));
  // Also proves that the environment was recorded at all; the two negative checks above would pass
  // on an empty file.
  EXPECT_THAT(env, HasSubstr("VESK_FAKE_RECORD="));
  // The process itself keeps them.
  EXPECT_NE(std::getenv("GIO_MODULE_DIR"), nullptr);
}

TEST_F(LinuxStartup, MissingDialogProgramStillWarnsOnTheConsole) {
  // Nothing exists at this path, so the dialog cannot start. The console text must not depend on
  // it.
  machine_.zenity = (root_ / "bin/no-such-zenity").string();
  self(1000);
  process("400", "vesk-run-node", 1000, "/opt/node");
  testing::internal::CaptureStderr();
  linux_startup::prepare(machine_);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("already running (PID 400)"));
}

TEST_F(LinuxStartup, RootIsRefusedWithADialogAndStatusOne) {
  self(0);
  // A running copy of the same user and a card without the bridge are both present, so a check
  // that went on after the refusal would leave traces.
  process("400", "vesk-run-node", 0, "/opt/node");
  nvidia_card();
  // The call runs in a child process, since it ends the process. Its environment changes are lost,
  // but the files it records stay on disk for the checks below.
  EXPECT_EXIT(linux_startup::prepare(machine_), testing::ExitedWithCode(1),
              "^vesk\\.run node: vesk\\.run node must not be run with sudo\\.\n\nLaunch "
              "`vesk\\.run-node` as your signed-in desktop user\\.\n$");
  EXPECT_EQ(zenity_args(), (std::vector<std::string>{"--error", "--no-markup", "--title=vesk.run node", "--text",
                                                     std::string(linux_startup::kRootMessage)}));
  EXPECT_FALSE(fs::exists(root_ / "record/zenity.1.args"));     // no running-copy warning
  EXPECT_FALSE(fs::exists(root_ / "bin/sbin-ldconfig.calls"));  // no renderer probe
}

TEST_F(LinuxStartup, UnreadableOwnStatusSkipsUserChecksButNotTheRenderer) {
  // `self` is not called, so the own user id is unknown. The copy belongs to user 0 to catch a
  // failed read being taken for id 0, which would bring up a dialog.
  process("400", "vesk-run-node", 0, "/opt/node");
  nvidia_card();
  testing::internal::CaptureStderr();
  linux_startup::prepare(machine_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), linux_startup::kRendererNote);
  EXPECT_FALSE(zenity_ran());
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
}

TEST_F(LinuxStartup, RendererRule) {
  self(1000);
  struct Case {
    const char* what;
    bool nvidia;
    std::string vendor_name;  // card folder name
    bool bridge_in_second;    // "/usr/sbin/ldconfig" lists the library
    const char* preset;       // WEBKIT_DISABLE_DMABUF_RENDERER before, or null
    const char* after;        // expected afterwards, or null
    bool note;
  };
  // The variable becomes "1" only when a card entry has the vendor, no program lists the bridge
  // and the variable was not set before. An empty preset counts as set and stays empty.
  const Case cases[] = {
      {"no nvidia", false, "card0", false, nullptr, nullptr, false},
      {"nvidia, bridge listed by the second program", true, "card0", true, nullptr, nullptr, false},
      {"nvidia, no bridge, preset 0", true, "card0", false, "0", "0", false},
      {"nvidia, no bridge, preset empty", true, "card0", false, "", "", false},
      {"nvidia, no bridge", true, "card1", false, nullptr, "1", true},
      {"nvidia on an entry not named card", true, "renderD128", false, nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All rows share one fixture, so cards, scripted output and call records of the row before
    // must go first.
    fs::remove_all(machine_.sys_class_drm);
    // These three entries are present in every row and must not count: a card without a vendor
    // file, a plain file among the folders and a card of another vendor.
    fs::create_directories(machine_.sys_class_drm / "card9/device");  // no vendor file
    write(machine_.sys_class_drm / "version", "drm 1.1.0");
    write(machine_.sys_class_drm / "card8/device/vendor", "0x8086\n");
    if (c.nvidia) write(machine_.sys_class_drm / c.vendor_name / "device/vendor", " 0X10dE\n");
    for (auto& p : machine_.ldconfig) {
      fs::remove(p + ".out");
      fs::remove(p + ".calls");
    }
    // A failing first program must not end the search, so the second one's output decides.
    write(machine_.ldconfig[0] + ".status", "1");  // the first fails
    write(machine_.ldconfig[1] + ".out", c.bridge_in_second
                                             ? "\tlibnvidia-egl-gbm.so.1 (libc6,x86-64) => /usr/lib/x.so.1\n"
                                             : "\tlibc.so.6 (libc6,x86-64) => /lib/libc.so.6\n");
    // An empty optional unsets the variable. Without this, the "1" left by the fifth row would
    // look like a preset in the sixth.
    env_.set("WEBKIT_DISABLE_DMABUF_RENDERER", c.preset ? std::optional<std::string>(c.preset) : std::nullopt);

    testing::internal::CaptureStderr();
    linux_startup::prepare(machine_);
    std::string err = testing::internal::GetCapturedStderr();
    const char* now = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    if (c.after) EXPECT_STREQ(now, c.after);
    else EXPECT_EQ(now, nullptr);
    EXPECT_EQ(err, c.note ? std::string(linux_startup::kRendererNote) : "");
    bool probed = fs::exists(machine_.ldconfig[0] + ".calls");
    // The rows with a preset are probed too: only the card decides whether ldconfig runs, not the
    // variable.
    EXPECT_EQ(probed, c.nvidia && c.vendor_name.starts_with("card"));
    if (probed) {
      EXPECT_EQ(read(machine_.ldconfig[0] + ".calls"), "-p\n");
      // The search stops at the first program that lists the library.
      EXPECT_EQ(fs::exists(machine_.ldconfig[2] + ".calls"), !c.bridge_in_second);
    }
  }
}

TEST_F(LinuxStartup, UnlistableDrmFolderChangesNothing) {
  self(1000);
  // This path is never created, so listing it fails. That counts as no card: no note and no
  // variable.
  machine_.sys_class_drm = root_ / "missing";
  testing::internal::CaptureStderr();
  linux_startup::prepare(machine_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), nullptr);
}

}  // namespace
