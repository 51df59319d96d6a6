#include "runtime/workdir.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace runtime {

Result<void> ensure_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return fail(fmt::format("cannot examine {}: {}", dir.string(), std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a directory", dir.string()));
  if (st.st_uid != ::geteuid()) return fail(fmt::format("{} belongs to another user", dir.string()));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return fail(fmt::format("cannot make {} private: {}", dir.string(), std::strerror(errno)));
  return {};
}

Result<std::filesystem::path> work_root() {
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  auto root = tmp / fmt::format("vesk-run-node-{}", ::geteuid());
  if (auto ok = ensure_private_dir(root); !ok) return fail(ok.error());
  return root;
}

Result<std::filesystem::path> work_subdir(std::initializer_list<std::string_view> parts) {
  auto dir = work_root();
  if (!dir) return dir;
  for (auto part : parts) {
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos ||
        part.find('\0') != std::string_view::npos)
      return fail(fmt::format("invalid folder name {:?}", std::string(part)));
    *dir /= std::string(part);
    if (auto ok = ensure_private_dir(*dir); !ok) return fail(ok.error());
  }
  return dir;
}

}  // namespace runtime
