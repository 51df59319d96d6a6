/*
 * Creates and checks private folders, and clears away what ended processes left behind. Each
 * folder that work_root and work_subdir hand out has passed ensure_private_dir, from the root
 * down, so a part is created only inside a parent already checked. The two sweeps get a process id
 * from a marker file or from a file name, and remove the item only when kill reports that no such
 * process exists. No state is kept in memory: folders, markers and names are the whole record.
 */
#include "runtime/workdir.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

namespace runtime {

namespace {

// Whether `pid` names another process that has ended: a folder or file of this process, or of
// one we may not signal, is never taken for stale.
bool other_process_gone(long pid) {
  // Signal 0 delivers nothing and only tests whether the process exists. The id must be positive
  // because kill takes 0 and negative numbers as process groups. errno means something only after
  // a failed call, so it is read last; EPERM there means the process exists.
  return pid > 0 && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The writer's process id in a temporary download name, or 0 when `name` is not one.
long download_writer(std::string_view name) {
  constexpr std::string_view tag = ".download-";
  // For "model.bin.download-4321-7" the rest is "4321-7", which splits into process id 4321 and
  // suffix "7". A tag at position 0 has no target name before it and gives 0, which
  // other_process_gone turns down.
  const auto at = name.rfind(tag);
  if (at == std::string_view::npos || at == 0) return 0;
  std::string_view rest = name.substr(at + tag.size());
  const auto dash = rest.find('-');
  const std::string_view pid_text = rest.substr(0, dash);
  // At most nine digits keep the number below 1000000000, so stol cannot throw and the later cast
  // to pid_t loses nothing.
  if (!all_digits(pid_text) || pid_text.size() > 9) return 0;
  if (dash != std::string_view::npos && !all_digits(rest.substr(dash + 1))) return 0;
  return std::stol(std::string(pid_text));
}

}  // namespace

Result<void> ensure_private_dir(const std::filesystem::path& dir) {
  // EEXIST is accepted whatever holds the name, even a file or a link, so the checks below decide.
  // They use lstat because stat would follow a link and describe its target.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0)
    return fail(fmt::format("cannot examine {}: {}", dir.string(), std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a directory", dir.string()));
  if (st.st_uid != ::geteuid()) return fail(fmt::format("{} belongs to another user", dir.string()));
  // A mode of 0755 leaves 055 here and is tightened; 0700 leaves 0 and needs no chmod.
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
  return work_subdir(*dir, parts);
}

Result<std::filesystem::path> work_subdir(const std::filesystem::path& root,
                                          std::initializer_list<std::string_view> parts) {
  if (auto ok = ensure_private_dir(root); !ok) return fail(ok.error());
  Result<std::filesystem::path> dir = root;
  for (auto part : parts) {
    // A slash or ".." could lead out of the parent just checked, and a NUL would cut the name
    // short in the system calls.
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos ||
        part.find('\0') != std::string_view::npos)
      return fail(fmt::format("invalid folder name {:?}", std::string(part)));
    *dir /= std::string(part);
    if (auto ok = ensure_private_dir(*dir); !ok) return fail(ok.error());
  }
  return dir;
}

Result<void> mark_job_folder(const std::filesystem::path& folder) {
  std::ofstream out(folder / kJobMarker, std::ios::trunc);
  out << ::getpid() << '\n';
  out.close();
  // Tested after close, because buffered output may fail only when it is flushed there; a failed
  // open shows here as well.
  if (!out) return fail(fmt::format("cannot mark {}", folder.string()));
  return {};
}

void unmark_job_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove(folder / kJobMarker, ec);
}

std::size_t sweep_stale_job_folders(std::string_view subdir) {
  auto root = work_root();
  if (!root || subdir.empty() || subdir.find('/') != std::string_view::npos || subdir == "." || subdir == "..")
    return 0;
  const auto parent = *root / std::string(subdir);
  struct stat st;
  if (::lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return 0;
  std::size_t removed = 0;
  std::error_code ec;
  // An error while opening or advancing the iterator ends the loop, and the count so far is
  // returned.
  for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& folder = it->path();
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::ifstream marker(folder / kJobMarker);
    long pid = 0;
    // A folder with no marker, or with one that holds no number, stays.
    if (!(marker >> pid) || pid <= 0) continue;
    if (!other_process_gone(pid)) continue;
    std::error_code gone;
    std::filesystem::remove_all(folder, gone);
    if (!gone) ++removed;
  }
  return removed;
}

std::size_t sweep_stale_downloads(const std::filesystem::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& file = it->path();
    // An ordinary file name gives process id 0 and is skipped here, before its type is looked at.
    if (!other_process_gone(download_writer(file.filename().string()))) continue;
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) continue;
    if (::unlink(file.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace runtime
