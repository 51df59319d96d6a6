// Shared pieces of the plug-in tests: a private temporary folder, environment variables set for one
// test and put back afterwards, and copies of the fake plug-in under chosen names.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>

namespace plugin_test {

namespace fs = std::filesystem;

inline const fs::path fake_plugin = VESK_SOURCE_DIR "/tests/fakes/vesk-fake-plugin";

class EnvGuard {
public:
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

private:
  std::map<std::string, std::optional<std::string>> saved_;
};

struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("vesk-plugins-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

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
inline bool process_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A zombie still answers kill(0); its /proc entry says "Z".
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace plugin_test
