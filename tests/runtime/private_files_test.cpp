/*
 * Exercises the file helpers against real files in temporary folders: recognising and sweeping
 * leftover temporaries, writing a file through a temporary and a rename, and reading a file that
 * has exactly one name. Leftovers are built from process ids, one ended and one still running, and
 * from back-dated file times. Failure cases arrange the folder so that a chosen step must fail,
 * then check the reported step and that earlier contents survived.
 */
#include "runtime/private_files.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace files = runtime::files;


// The stream is a temporary, so it is flushed and closed by the end of the statement and the file
// is complete when the caller goes on.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The id of a process that has ended (and been reaped).
pid_t dead_pid() {
  // The child leaves with _exit so that it doesn't run the test program's exit handlers or flush
  // its copied buffers. Waiting for it matters as well: an unreaped child is a zombie whose id
  // still counts as existing.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Sets both the access and the modification time ten minutes back, so age can be tested without
// sleeping.
void make_old(const fs::path& p) {
  struct timeval times[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
  ::utimes(p.c_str(), times);
}

TEST(PrivateFiles, TemporarySiblingNames) {
  const fs::path target = "/x/auth.json";
  // A match needs the target's stem, then .tmp-, a positive process id, a dash and a second number
  // made of digits alone. Zero is accepted as the second number but not as the id, and an id too
  // large for its type is refused rather than wrapped.
  struct Case {
    const char* name;
    bool sibling;
  } cases[] = {
      {"auth.tmp-41-1735500000", true},
      {"auth.tmp-41-0", true},
      {"auth.json", false},
      {"auth.tmp-41-", false},
      {"auth.tmp--5", false},
      {"auth.tmp-x-1", false},
      {"auth.tmp-41-12a", false},
      {"other.tmp-41-1", false},
      {"auth.tmp-0-1", false},
      {"xauth.tmp-41-1", false},
      {"auth.tmp-99999999999999999999-1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(files::is_temporary_sibling(target, c.name), c.sibling) << c.name;
}

// What a writer killed between creating its temporary file and the rename leaves behind is removed;
// what may still be written, or is not such a file, stays.
TEST(PrivateFiles, SweepRemovesOnlyLeftoversOfGoneWriters) {
  const test_support::TempFolder tmp("vesk-private-files");
  const auto& dir = tmp.path();
  const auto target = dir / "auth.json";
  const std::string dead = std::to_string(dead_pid());
  const std::string self = std::to_string(::getpid());
  write(target, "current");
  write(dir / ("auth.tmp-" + dead + "-1"), R"({"refresh_token":"rt"})");
  write(dir / ("auth.tmp-" + self + "-2"), "in progress");
  // The running test owns both of these files, so the process check spares both; age is what
  // separates -3 from the fresh -2.
  write(dir / ("auth.tmp-" + self + "-3"), "old");
  make_old(dir / ("auth.tmp-" + self + "-3"));
  write(dir / ("other.tmp-" + dead + "-4"), "another file's");
  write(dir / "auth.tmp-x-5", "not ours");
  // A matching name isn't enough for a folder: it stays, even though its process is gone.
  fs::create_directory(dir / ("auth.tmp-" + dead + "-6"));
  fs::create_symlink(target, dir / ("auth.tmp-" + dead + "-7"));

  // The three are the dead writer's file -1, the aged file -3 and the link -7.
  EXPECT_EQ(files::sweep_stale_temporaries(target), 3u);
  EXPECT_FALSE(fs::exists(dir / ("auth.tmp-" + dead + "-1")));
  EXPECT_TRUE(fs::exists(dir / ("auth.tmp-" + self + "-2")));
  EXPECT_FALSE(fs::exists(dir / ("auth.tmp-" + self + "-3")));
  EXPECT_TRUE(fs::exists(dir / ("other.tmp-" + dead + "-4")));
  EXPECT_TRUE(fs::exists(dir / "auth.tmp-x-5"));
  EXPECT_TRUE(fs::is_directory(dir / ("auth.tmp-" + dead + "-6")));
  // This looks at the link itself; fs::exists would follow it and report on the target.
  EXPECT_FALSE(fs::is_symlink(dir / ("auth.tmp-" + dead + "-7")));
  EXPECT_TRUE(fs::exists(target));  // a link is removed, never what it points to

  // A missing folder counts as nothing to sweep, not as an error.
  EXPECT_EQ(files::sweep_stale_temporaries(dir / "missing" / "auth.json"), 0u);
  EXPECT_TRUE(files::sync_parent_folder(target));
  EXPECT_FALSE(files::sync_parent_folder(dir / "missing" / "auth.json"));
}

// The private write names the step that failed and the operating system's error, and leaves the
// target as it was and no temporary file of its own.
TEST(PrivateFiles, PrivateWriteStepsAndFailures) {
  const test_support::TempFolder tmp("vesk-private-files");
  const auto& dir = tmp.path();
  using Step = files::WriteFailure::Step;
  const auto target = dir / "a" / "node-config.json";

  // With this umask a file created as 0600 would end up as 0400, so the check below passes only if
  // the mode is set explicitly as well. The umask belongs to the whole process, so it is put back
  // before an assertion can leave the test.
  const mode_t before = ::umask(0277);  // the mode is 0600 whatever the umask
  const auto written = files::write_private(target, "first");
  ::umask(before);
  ASSERT_TRUE(written);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry means that the temporary was renamed into place, not copied and left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);

  write(dir / "plain", "x");
  // A regular file stands where a folder is needed, so the write fails before any temporary can
  // exist.
  const auto no_folder = files::write_private(dir / "plain" / "sub" / "t.json", "data");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().step, Step::create_folder);
  EXPECT_EQ(no_folder.error().error, std::errc::not_a_directory);

  const auto taken = target.parent_path() / "node-config.tmp-1-2";
  write(taken, "not ours");
  // This variant takes the temporary's path from the caller, which lets the test force a name
  // clash. The file already there must be neither overwritten nor cleaned up, as the read of it
  // further down confirms.
  const auto exists = files::write_private_via(target, "second", taken);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().step, Step::create_temporary);
  EXPECT_EQ(exists.error().error, std::errc::file_exists);
  EXPECT_FALSE(exists.error().after_rename());

  const auto folder_target = dir / "folder.json";
  // A file can't be renamed over a folder, so here the temporary is fully written and the last
  // step fails.
  fs::create_directories(folder_target / "inside");
  const auto blocked = files::write_private(folder_target, "data");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().step, Step::rename);
  EXPECT_FALSE(blocked.error().after_rename());

  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first");
  std::ifstream kept(taken, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not ours");
  // The listing would show any temporary left beside folder.json after the failed rename.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "folder.json", "plain"}));
}

TEST(PrivateFiles, ReadWholeLoneFileRefusesLinksAndOtherKinds) {
  const test_support::TempFolder tmp("vesk-private-files");
  const auto& dir = tmp.path();
  write(dir / "run.json", "{\"a\":1}");
  write(dir / "twice.json", "x");
  // The second name raises the link count to two, so twice.json is refused although its contents
  // are perfectly readable.
  fs::create_hard_link(dir / "twice.json", dir / "twice-again.json");
  fs::create_symlink(dir / "run.json", dir / "link.json");
  fs::create_directory(dir / "folder");

  EXPECT_EQ(files::read_whole_lone_file(dir / "run.json"), "{\"a\":1}");
  // Each kind of refusal has its own errno, so a caller can tell an absent file from a link, a
  // file with several names or a folder.
  const std::pair<const char*, int> refused[] = {{"missing.json", ENOENT},
                                                 {"link.json", ELOOP},
                                                 {"twice.json", EMLINK},
                                                 {"folder", EINVAL}};
  for (const auto& [name, error] : refused) {
    const auto read = files::read_whole_lone_file(dir / name);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error(), error) << name;
  }
  EXPECT_EQ(files::errno_text(EMLINK), "Too many links");
}

}  // namespace
