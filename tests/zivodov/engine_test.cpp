/*
 * Checks how the engine binary is found, run and configured, with small shell scripts standing in
 * for the engine and the login shell. The fixture starts from an empty home, an empty PATH folder
 * and a missing shell, and a test then adds the one source it wants to answer. That answer can be
 * a configured path, a common folder, the which command, the login shell or, failing those, the
 * bare name. The last tests need no fixture: they read settings through a lookup function and
 * merge environment changes.
 */
#include "zivodov/engine.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace {

namespace fs = std::filesystem;

class EngineLocation : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart. The folder is still cleared
    // first, since a process id can come round again after a run that never reached TearDown.
    root = fs::temp_directory_path() / ("engine-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "home");
    fs::create_directories(root / "empty-path");
    engine.set_home((root / "home").string());
    engine.set_shell("/nonexistent/shell");
    // The lookup children get their PATH through the engine's environment changes.
    engine.set_env("PATH", (root / "empty-path").string());
  }
  void TearDown() override { fs::remove_all(root); }

  // Creates the parent folders too, and makes the file executable for its owner, so that it can be
  // run as well as found.
  void write_exe(const fs::path& p, const std::string& body = "#!/bin/sh\necho hi\n") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << body;
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string resolve() { return rt.block_on(zivodov::resolve_vesk_run_binary(engine)); }

  runtime::Runtime rt{2};
  zivodov::Engine engine;
  fs::path root;
};

// A configured path is returned even though nothing exists there. The mistake shows up only when
// the engine is started, as a not_found error.
TEST_F(EngineLocation, ConfiguredPathIsTrimmedAndNotChecked) {
  engine.set_program("  /opt/engine/vesk.run  ");
  EXPECT_EQ(resolve(), "/opt/engine/vesk.run");
  auto run = rt.block_on(zivodov::vesk_run_output(engine, {"--version"}));
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().is(runtime::ErrorKind::not_found));
}

TEST_F(EngineLocation, BlankConfiguredPathFallsBackToCandidates) {
  engine.set_program(" \t ");
  write_exe(root / "home/.local/bin/vesk.run");
  EXPECT_EQ(resolve(), (root / "home/.local/bin/vesk.run").string());
}

TEST_F(EngineLocation, CandidateListDependsOnHome) {
  engine.set_home(std::nullopt);
  EXPECT_EQ(zivodov::common_vesk_run_paths(engine),
            (std::vector<std::string>{"/usr/local/bin/vesk.run", "/opt/homebrew/bin/vesk.run"}));
  // An empty HOME must not turn into candidates relative to the current folder.
  engine.set_home("");
  // Two is the count of fixed system paths. An empty home that was joined anyway would give four
  // entries.
  EXPECT_EQ(zivodov::common_vesk_run_paths(engine).size(), 2u);
  engine.set_home("/home/u");
  EXPECT_EQ(zivodov::common_vesk_run_paths(engine),
            (std::vector<std::string>{"/usr/local/bin/vesk.run", "/opt/homebrew/bin/vesk.run",
                                      "/home/u/.local/bin/vesk.run", "/home/u/bin/vesk.run"}));
}

// The folder sits at the earlier of the two home candidates, so the search has to pass over it to
// reach home/bin. The result is the path of the link, not of its target.
TEST_F(EngineLocation, DirectoryIsSkippedAndSymlinkIsTaken) {
  fs::create_directories(root / "home/.local/bin/vesk.run");  // a folder of that name
  write_exe(root / "real/engine");
  fs::create_directories(root / "home/bin");
  fs::create_symlink(root / "real/engine", root / "home/bin/vesk.run");
  EXPECT_EQ(resolve(), (root / "home/bin/vesk.run").string());
}

TEST_F(EngineLocation, LookupCommandsThenBareName) {
  // Nothing anywhere: `which` fails, the shell is missing, the bare name remains.
  EXPECT_EQ(resolve(), "vesk.run");
  // `which` finds it on PATH and its line break is trimmed.
  write_exe(root / "path-bin/vesk.run");
  engine.set_env("PATH", (root / "path-bin").string());
  EXPECT_EQ(resolve(), (root / "path-bin/vesk.run").string());
  // With `which` failing, the login shell's answer is taken.
  engine.set_env("PATH", (root / "empty-path").string());
  // The script answers only when called with exactly -lc and the command -v text, so this also
  // fixes how the shell is invoked.
  write_exe(root / "shell", "#!/bin/sh\n[ \"$1\" = -lc ] && [ \"$2\" = 'command -v vesk.run' ] && echo /from/shell\n");
  engine.set_shell((root / "shell").string());
  EXPECT_EQ(resolve(), "/from/shell");
}

// With PATH empty, which fails and the shell is asked. Killing the shell alone would leave the
// background sleep holding the output pipe for 30 seconds, so the 5-second bound fails if the
// lookup waits for the pipe to close.
TEST_F(EngineLocation, HangingLookupIsKilledAfterItsTimeLimit) {
  // A profile that waits forever (and a background child holding the pipe) must not hold up the run.
  write_exe(root / "shell", "#!/bin/sh\n/bin/sleep 30 &\n/bin/sleep 30\n");
  engine.set_shell((root / "shell").string());
  engine.set_lookup_time_limit(std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(resolve(), "vesk.run");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(EngineLocation, CommandSupportsFollowsTheExitCode) {
  EXPECT_FALSE(rt.block_on(zivodov::command_supports(engine, {"image", "generate", "--help"})));  // missing
  // Exits with 0 only if the third argument is --help, and with 2 otherwise. Dropping that
  // argument below therefore turns the answer to no.
  write_exe(root / "engine", "#!/bin/sh\n[ \"$3\" = --help ] && echo usage && exit 0\nexit 2\n");
  engine.set_program((root / "engine").string());
  EXPECT_TRUE(rt.block_on(zivodov::command_supports(engine, {"image", "generate", "--help"})));
  EXPECT_FALSE(rt.block_on(zivodov::command_supports(engine, {"image", "generate"})));
}

// Five million bytes are far more than a pipe holds, so the script could not finish unless its
// standard error were read while it runs.
TEST_F(EngineLocation, LargeErrorOutputIsReturnedWhole) {
  write_exe(root / "engine", "#!/bin/sh\n/usr/bin/head -c 5000000 /dev/zero >&2\n");
  engine.set_program((root / "engine").string());
  auto run = rt.block_on(zivodov::vesk_run_output(engine, {}));
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(run->err.size(), 5000000u);
  EXPECT_TRUE(run->out.empty());
}

// The start-up reading of the variables: the same rules as before, without touching the process
// environment.
TEST(EngineFromEnvironment, ReadsItsVariablesThroughTheLookup) {
  std::map<std::string, std::string> vars{{"ZIVODOV_BIN", " /opt/e/vesk.run\n"},
                                          {"HOME", "/home/u"},
                                          {"SHELL", "/bin/bash"},
                                          {"ZIVODOV_NODE_KEEP_FAILED_ASR", "1"}};
  // Captures the map by reference, so assigning new contents to vars changes what the next
  // from_environment call sees. The returned pointers belong to the map and last only until that
  // assignment.
  auto lookup = [&vars](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
  auto engine = zivodov::Engine::from_environment(lookup);
  EXPECT_EQ(engine.program(), "/opt/e/vesk.run");
  EXPECT_EQ(engine.home(), "/home/u");
  EXPECT_EQ(engine.shell(), "/bin/bash");
  EXPECT_TRUE(engine.keep_failed_asr());
  EXPECT_TRUE(engine.env().empty());
  EXPECT_FALSE(engine.work_root());

  // Blank and missing variables both end up unset, and the keep flag is on for "1" but not for
  // "true".
  vars = {{"ZIVODOV_BIN", "  "}, {"SHELL", "\xff"}, {"ZIVODOV_NODE_KEEP_FAILED_ASR", "true"}};
  engine = zivodov::Engine::from_environment(lookup);
  EXPECT_EQ(engine.program(), std::nullopt);
  EXPECT_EQ(engine.home(), std::nullopt);
  EXPECT_EQ(engine.shell(), std::nullopt);  // not valid text: the default shell
  EXPECT_FALSE(engine.keep_failed_asr());
  vars = {{"ZIVODOV_BIN", "\xff/vesk.run"}};
  EXPECT_EQ(zivodov::Engine::from_environment(lookup).program(), std::nullopt);
}

// A keeps its first position but takes its last value, giving A=2 before B. The entry already in
// the spec stays in front, and B is handed on with no value rather than being dropped.
TEST(EngineEnvironment, LaterChangesReplaceEarlierOnesOfTheSameName) {
  zivodov::Engine engine;
  engine.set_env("A", "1").set_env("B", std::nullopt).set_env("A", "2");
  runtime::process::Spec spec;
  spec.env = {{"X", "0"}};
  engine.apply_env(spec);
  EXPECT_EQ(spec.env, (zivodov::Engine::EnvChanges{{"X", "0"}, {"A", "2"}, {"B", std::nullopt}}));
}

}  // namespace
