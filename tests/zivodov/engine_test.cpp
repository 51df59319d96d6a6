#include "zivodov/engine.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Sets the variables for one test and restores them afterwards.
class Env {
public:
  void set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~Env() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class EngineLocation : public ::testing::Test {
protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("engine-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "home");
    fs::create_directories(root / "empty-path");
    env.set("ZIVODOV_BIN", nullptr);
    env.set("HOME", (root / "home").c_str());
    env.set("SHELL", "/nonexistent/shell");
    env.set("PATH", (root / "empty-path").c_str());
  }
  void TearDown() override { fs::remove_all(root); }

  void write_exe(const fs::path& p, const std::string& body = "#!/bin/sh\necho hi\n") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << body;
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string resolve() { return rt.block_on(zivodov::resolve_vesk_run_binary()); }

  runtime::Runtime rt{2};
  Env env;
  fs::path root;
};

TEST_F(EngineLocation, ConfiguredPathIsTrimmedAndNotChecked) {
  env.set("ZIVODOV_BIN", "  /opt/engine/vesk.run  ");
  EXPECT_EQ(resolve(), "/opt/engine/vesk.run");
  auto run = rt.block_on(zivodov::vesk_run_output({"--version"}));
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().not_found());
}

TEST_F(EngineLocation, BlankConfiguredPathFallsBackToCandidates) {
  env.set("ZIVODOV_BIN", " \t ");
  write_exe(root / "home/.local/bin/vesk.run");
  EXPECT_EQ(resolve(), (root / "home/.local/bin/vesk.run").string());
}

TEST_F(EngineLocation, CandidateListDependsOnHome) {
  env.set("HOME", nullptr);
  EXPECT_EQ(zivodov::common_vesk_run_paths(),
            (std::vector<std::string>{"/usr/local/bin/vesk.run", "/opt/homebrew/bin/vesk.run"}));
  // An empty HOME must not turn into candidates relative to the current folder.
  env.set("HOME", "");
  EXPECT_EQ(zivodov::common_vesk_run_paths().size(), 2u);
  env.set("HOME", "/home/u");
  EXPECT_EQ(zivodov::common_vesk_run_paths(),
            (std::vector<std::string>{"/usr/local/bin/vesk.run", "/opt/homebrew/bin/vesk.run",
                                      "/home/u/.local/bin/vesk.run", "/home/u/bin/vesk.run"}));
}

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
  env.set("PATH", (root / "path-bin").c_str());
  EXPECT_EQ(resolve(), (root / "path-bin/vesk.run").string());
  // With `which` failing, the login shell's answer is taken.
  env.set("PATH", (root / "empty-path").c_str());
  write_exe(root / "shell", "#!/bin/sh\n[ \"$1\" = -lc ] && [ \"$2\" = 'command -v vesk.run' ] && echo /from/shell\n");
  env.set("SHELL", (root / "shell").c_str());
  EXPECT_EQ(resolve(), "/from/shell");
}

TEST_F(EngineLocation, HangingLookupIsKilledAfterItsTimeLimit) {
  // A profile that waits forever (and a background child holding the pipe) must not hold up the run.
  write_exe(root / "shell", "#!/bin/sh\n/bin/sleep 30 &\n/bin/sleep 30\n");
  env.set("SHELL", (root / "shell").c_str());
  zivodov::set_lookup_time_limit(std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(resolve(), "vesk.run");
  zivodov::set_lookup_time_limit(std::chrono::seconds(10));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(EngineLocation, CommandSupportsFollowsTheExitCode) {
  EXPECT_FALSE(rt.block_on(zivodov::command_supports({"image", "generate", "--help"})));  // missing
  write_exe(root / "engine", "#!/bin/sh\n[ \"$3\" = --help ] && echo usage && exit 0\nexit 2\n");
  env.set("ZIVODOV_BIN", (root / "engine").c_str());
  EXPECT_TRUE(rt.block_on(zivodov::command_supports({"image", "generate", "--help"})));
  EXPECT_FALSE(rt.block_on(zivodov::command_supports({"image", "generate"})));
}

TEST_F(EngineLocation, LargeErrorOutputIsReturnedWhole) {
  write_exe(root / "engine", "#!/bin/sh\n/usr/bin/head -c 5000000 /dev/zero >&2\n");
  env.set("ZIVODOV_BIN", (root / "engine").c_str());
  auto run = rt.block_on(zivodov::vesk_run_output({}));
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(run->err.size(), 5000000u);
  EXPECT_TRUE(run->out.empty());
}

}  // namespace
