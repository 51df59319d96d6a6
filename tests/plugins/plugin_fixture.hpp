// Shared pieces of the plug-in tests: copies of the fake plug-in under chosen names, and waiting for
// a process to be gone. Temporary folders and environment variables: tests/support.
#pragma once

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "support/processes.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace plugin_test {

namespace fs = std::filesystem;

inline const fs::path fake_plugin = VESK_SOURCE_DIR "/tests/fakes/vesk-fake-plugin";

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A copy of the fake plug-in named `name` in `folder`, executable unless told otherwise.
inline fs::path install_plugin(const fs::path& folder, const std::string& name, bool executable = true) {
  fs::create_directories(folder);
  const fs::path target = folder / name;
  fs::copy_file(fake_plugin, target, fs::copy_options::overwrite_existing);
  fs::permissions(target, executable ? fs::perms(0755) : fs::perms(0644));
  return target;
}

// Whether the process is gone (reaped, or never there), waiting up to `limit`.
inline ::testing::AssertionResult process_gone(pid_t pid,
                                               std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  return test_support::eventually([pid] { return test_support::process_gone(pid); }, limit,
                                  std::chrono::milliseconds(20));
}

}  // namespace plugin_test
