/*
 * Checks the runtime's work folder and its cleaning of leftovers against a real file system. The
 * fixture points TMPDIR at a fresh temporary folder, so the root that work_root creates lands
 * there. The job-folder test runs outside the fixture and keeps apart by a subfolder named after
 * its own pid. Both sweep tests get the pid of a finished process by forking a child that exits at
 * once and reaping it, then compare what the sweep took with what it left.
 */
#include "runtime/workdir.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;

class WorkDir : public ::testing::Test {
protected:
  // Declaration order matters: tmp reads folder, and env reads tmp. Destruction runs the other
  // way, so env goes before the folder it names.
  test_support::TempFolder folder{"workdir-test"};
  const fs::path tmp = folder.path();
  test_support::ScopedEnv env{"TMPDIR", tmp.string()};
};

TEST_F(WorkDir, CreatedPrivateAndReused) {
  auto root = runtime::work_root();
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(root->parent_path(), tmp);
  struct stat st;
  // lstat reports on the entry itself, so a link in this place could not pass with its target's
  // mode.
  ASSERT_EQ(::lstat(root->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An existing folder that others can enter is closed again.
  ::chmod(root->c_str(), 0755);
  // Asking for a subfolder checks the root again; that call turns 0755 back into 0700.
  auto sub = runtime::work_subdir({"asr"});
  ASSERT_TRUE(sub);
  ASSERT_EQ(::lstat(root->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*sub, *root / "asr");
}

TEST_F(WorkDir, PlantedLinkOrFileIsRefused) {
  // This must equal the name work_root builds, for example "vesk-run-node-1000" for effective user
  // 1000. With another name nothing would be in the way and the call would succeed.
  auto name = tmp / ("vesk-run-node-" + std::to_string(::geteuid()));
  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", name);
  auto root = runtime::work_root();
  ASSERT_FALSE(root);
  EXPECT_NE(root.error().message().find("is not a directory"), std::string::npos);
  fs::remove(name);
  {
    // A plain file now takes the place of the link, which had to be removed first: fopen would
    // have followed it.
    std::FILE* f = std::fopen(name.c_str(), "w");
    std::fclose(f);
  }
  EXPECT_FALSE(runtime::work_root());
}

TEST_F(WorkDir, SubfolderNamesMustBeSingleNames) {
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(runtime::work_subdir({bad})) << bad;
}

}  // namespace

// A job folder left marked by a process that is gone is swept; a running job's folder and a folder
// kept on purpose (unmarked) stay.
TEST(WorkDirJobs, StaleJobFoldersAreSweptAtStart) {
  const std::string sub = "sweep-test-" + std::to_string(::getpid());
  auto parent = runtime::work_subdir({sub});
  ASSERT_TRUE(parent) << parent.error().message();
  // The child leaves through _exit, so it runs none of the test program's exit handlers. Until
  // waitpid reaps it, it would remain a zombie whose pid still exists.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  int status = 0;
  ::waitpid(dead, &status, 0);
  for (const char* name : {"left", "running", "kept"}) std::filesystem::create_directories(*parent / name / "sub");
  std::ofstream(*parent / "left" / "input.wav") << "audio";
  // Written by hand, because the marker has to name the dead child and not this process.
  std::ofstream(*parent / "left" / std::string(runtime::kJobMarker)) << dead << "\n";
  ASSERT_TRUE(runtime::mark_job_folder(*parent / "running"));
  ASSERT_TRUE(runtime::mark_job_folder(*parent / "kept"));
  runtime::unmark_job_folder(*parent / "kept");
  EXPECT_FALSE(std::filesystem::exists(*parent / "kept" / std::string(runtime::kJobMarker)));

  EXPECT_EQ(runtime::sweep_stale_job_folders(sub), 1u);
  EXPECT_FALSE(std::filesystem::exists(*parent / "left"));
  EXPECT_TRUE(std::filesystem::exists(*parent / "running"));
  EXPECT_TRUE(std::filesystem::exists(*parent / "kept"));
  EXPECT_EQ(runtime::sweep_stale_job_folders("missing-" + sub), 0u);
  std::filesystem::remove_all(*parent);
}

// Only a download's temporary name whose process is gone is removed: not this process's, not a
// running one's, not a name of another form, not a folder, and a link without its target.
TEST_F(WorkDir, StaleDownloadsAreSweptByTheirWritersPid) {
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  int status = 0;
  ::waitpid(dead, &status, 0);
  // The parent's pid stands for a running process other than this one.
  const std::string d = std::to_string(dead), self = std::to_string(::getpid()), live = std::to_string(::getppid());
  const fs::path dir = tmp / "cache";
  fs::create_directories(dir);
  std::ofstream(tmp / "elsewhere") << "kept";
  // The flag says whether the sweep should remove the file. The two removed names show the form: a
  // non-empty prefix, ".download-", the pid and optionally "-" with digits.
  const std::pair<std::string, bool> cases[] = {
      {"zundra-executor.download-" + d, true},
      {"ab12.download-" + d + "-1735500000123", true},
      {"zundra-executor.download-" + self, false},
      {"ab12.download-" + live + "-1", false},
      {"zundra-executor", false},
      {".download-" + d, false},
      {"ab12.download-" + d + "-", false},
      {"ab12.download-" + d + "-x1", false},
      {"ab12.download-x" + d, false},
      {"ab12.download-" + d + ".part", false},
  };
  for (const auto& [name, _] : cases) std::ofstream(dir / name) << "partial";
  fs::create_directory(dir / ("folder.download-" + d));
  fs::create_symlink(tmp / "elsewhere", dir / ("link.download-" + d));

  // Three are the two files flagged true and the link; the folder has a matching name but is not
  // counted.
  EXPECT_EQ(runtime::sweep_stale_downloads(dir), 3u);
  for (const auto& [name, removed] : cases) EXPECT_EQ(fs::exists(dir / name), !removed) << name;
  EXPECT_TRUE(fs::is_directory(dir / ("folder.download-" + d)));
  // is_symlink looks at the link itself, while exists would follow it to the target.
  EXPECT_FALSE(fs::is_symlink(dir / ("link.download-" + d)));
  EXPECT_TRUE(fs::exists(tmp / "elsewhere"));
  EXPECT_EQ(runtime::sweep_stale_downloads(tmp / "missing"), 0u);
}
