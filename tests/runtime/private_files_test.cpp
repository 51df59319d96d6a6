#include "runtime/private_files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace files = runtime::files;

fs::path make_temp_dir() {
  std::random_device rd;
  auto dir = fs::temp_directory_path() / ("vesk-private-files-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(dir);
  return dir;
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The id of a process that has ended (and been reaped).
pid_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

void make_old(const fs::path& p) {
  struct timeval times[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
  ::utimes(p.c_str(), times);
}

TEST(PrivateFiles, TemporarySiblingNames) {
  const fs::path target = "/x/auth.json";
  struct Case {
    const char* name;
    bool sibling;
  } cases[] = {
      {"auth.tmp-41-1735500000", true}, {"auth.tmp-41-0", true},     {"auth.json", false},
      {"auth.tmp-41-", false},          {"auth.tmp--5", false},      {"auth.tmp-x-1", false},
      {"auth.tmp-41-12a", false},       {"other.tmp-41-1", false},   {"auth.tmp-0-1", false},
      {"xauth.tmp-41-1", false},        {"auth.tmp-99999999999999999999-1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(files::is_temporary_sibling(target, c.name), c.sibling) << c.name;
}

// What a writer killed between creating its temporary file and the rename leaves behind is removed;
// what may still be written, or is not such a file, stays.
TEST(PrivateFiles, SweepRemovesOnlyLeftoversOfGoneWriters) {
  const auto dir = make_temp_dir();
  const auto target = dir / "auth.json";
  const std::string dead = std::to_string(dead_pid());
  const std::string self = std::to_string(::getpid());
  write(target, "current");
  write(dir / ("auth.tmp-" + dead + "-1"), R"({"refresh_token":"rt"})");
  write(dir / ("auth.tmp-" + self + "-2"), "in progress");
  write(dir / ("auth.tmp-" + self + "-3"), "old");
  make_old(dir / ("auth.tmp-" + self + "-3"));
  write(dir / ("other.tmp-" + dead + "-4"), "another file's");
  write(dir / "auth.tmp-x-5", "not ours");
  fs::create_directory(dir / ("auth.tmp-" + dead + "-6"));
  fs::create_symlink(target, dir / ("auth.tmp-" + dead + "-7"));

  EXPECT_EQ(files::sweep_stale_temporaries(target), 3u);
  EXPECT_FALSE(fs::exists(dir / ("auth.tmp-" + dead + "-1")));
  EXPECT_TRUE(fs::exists(dir / ("auth.tmp-" + self + "-2")));
  EXPECT_FALSE(fs::exists(dir / ("auth.tmp-" + self + "-3")));
  EXPECT_TRUE(fs::exists(dir / ("other.tmp-" + dead + "-4")));
  EXPECT_TRUE(fs::exists(dir / "auth.tmp-x-5"));
  EXPECT_TRUE(fs::is_directory(dir / ("auth.tmp-" + dead + "-6")));
  EXPECT_FALSE(fs::is_symlink(dir / ("auth.tmp-" + dead + "-7")));
  EXPECT_TRUE(fs::exists(target));  // a link is removed, never what it points to

  EXPECT_EQ(files::sweep_stale_temporaries(dir / "missing" / "auth.json"), 0u);
  EXPECT_TRUE(files::sync_parent_folder(target));
  EXPECT_FALSE(files::sync_parent_folder(dir / "missing" / "auth.json"));
  fs::remove_all(dir);
}

}  // namespace
