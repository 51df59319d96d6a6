// What the fuzzers that resolve paths need of a folder on disk: a fresh private folder to lay out
// their fixed files in, and a way to write one.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace fuzz_folder {

// Writes `bytes` to `path`, making its parent folders.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A new folder "<tmp>/<prefix>-XXXXXX", by its real path (links resolved, so paths compare).
inline std::filesystem::path make_root(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return std::filesystem::canonical(pattern);
}

}  // namespace fuzz_folder
