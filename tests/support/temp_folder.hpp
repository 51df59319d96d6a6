// A fresh folder for one test, removed with everything in it at the end.
//
//   test_support::TempFolder tmp("vesk-config-test");
//   write(tmp / "node-config.json", "{}");
#pragma once

#include <filesystem>
#include <string>

namespace test_support {

class TempFolder {
public:
  // Creates "{prefix}-XXXXXX" (mode 0700, a unique name) in the system's temporary folder ($TMPDIR
  // when it is set). Throws std::filesystem::filesystem_error when it cannot.
  explicit TempFolder(const std::string& prefix = "vesk-test");
  // Removes the folder and all in it; failures are ignored.
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

}  // namespace test_support
