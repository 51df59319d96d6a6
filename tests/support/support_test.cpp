/*
 * Checks the folder, environment and waiting helpers that other tests rely on, including what they
 * leave behind when their scope ends.
 */
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TestSupport, TempFolderIsPrivateAndRemovedWithItsContent) {
  fs::path kept;
  {
    test_support::TempFolder tmp("support-test");
    kept = tmp.path();
    EXPECT_TRUE(kept.filename().string().starts_with("support-test-"));
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    // st_mode also carries the file type, so the mask keeps just the permission bits; 0700 means
    // access for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::create_directories(tmp / "a" / "b");
    std::ofstream(tmp / "a" / "b" / "f") << "x";
    test_support::TempFolder other("support-test");
    // Both folders have the same prefix and exist together, so only the generated suffix can tell
    // them apart.
    EXPECT_NE(other.path(), kept);
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TestSupport, ScopedEnvPutsBackSetAndUnsetVariables) {
  ::setenv("VESK_SUPPORT_A", "before", 1);
  ::unsetenv("VESK_SUPPORT_B");
  {
    test_support::ScopedEnv env("VESK_SUPPORT_A", "one");
    env.set("VESK_SUPPORT_A", "two");  // the first value is the one put back
    env.set("VESK_SUPPORT_B", "new");
    EXPECT_STREQ(std::getenv("VESK_SUPPORT_A"), "two");
    EXPECT_STREQ(std::getenv("VESK_SUPPORT_B"), "new");
    env.unset("VESK_SUPPORT_A");
    EXPECT_EQ(std::getenv("VESK_SUPPORT_A"), nullptr);
  }
  // A went through "one", "two" and unset, yet its first value returns. B did not exist before, so
  // it must be absent again rather than empty.
  EXPECT_STREQ(std::getenv("VESK_SUPPORT_A"), "before");
  EXPECT_EQ(std::getenv("VESK_SUPPORT_B"), nullptr);
  ::unsetenv("VESK_SUPPORT_A");
}

TEST(TestSupport, EventuallyWaitsForAnotherThreadAndSaysWhenItTimesOut) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    done = true;
  });
  // The limit of 5 s is far above the 20 ms sleep, so a slow machine does not fail the test.
  EXPECT_TRUE(test_support::eventually([&] { return done.load(); }, 5s, 1ms));
  t.join();

  const auto start = std::chrono::steady_clock::now();
  const auto never = test_support::eventually([] { return false; }, 50ms, 10ms);
  EXPECT_FALSE(never);
  // The clock was read before the call, so giving up earlier than the timeout would fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_THAT(never.message(), ::testing::StartsWith("the condition did not hold within 50 ms ("));
}

}  // namespace
