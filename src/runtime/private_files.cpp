/*
 * Replaces files by writing a temporary sibling and renaming it over the target, and reads files
 * whole. write_private makes the folder, sweeps leftovers and hands over to write_private_via,
 * which creates, writes, syncs, renames, sets the mode and closes in that order and reports the
 * step that failed. temporary_sibling builds the names that writer_pid parses, so the two must
 * change together: the sweep learns a leftover's writer from its name alone.
 */
#include "runtime/private_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace runtime::files {

namespace fs = std::filesystem;

std::expected<std::string, int> read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string data;
  char buf[65536];  // an artifact of a few MiB is read in few calls
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

std::expected<std::string, int> read_whole_lone_file(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. O_NOFOLLOW covers only the
  // last part of the path; links among its folders are still followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  int err = 0;
  // Checked on the open descriptor, so the answers hold for the very file that is read, even if
  // the path is given to another one meanwhile.
  if (::fstat(fd, &st) != 0) err = errno;
  else if (!S_ISREG(st.st_mode)) err = EINVAL;
  else if (st.st_nlink != 1) err = EMLINK;
  std::string out;
  char buf[65536];
  while (err == 0) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop at the next line; what was read until then is dropped.
    if (n < 0) err = errno;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (err != 0) return std::unexpected(err);
  return out;
}

std::string errno_text(int code) { return std::generic_category().message(code); }

std::string os_error_text(int code) {
  return std::generic_category().message(code) + " (os error " + std::to_string(code) + ")";
}

namespace {

// The writer's process id of a temporary sibling name, or 0 when the name is not one.
long writer_pid(const fs::path& target, std::string_view name) {
  // For target auth.json the prefix is "auth.tmp-". The name auth.tmp-41-1735500000 leaves
  // "41-1735500000", the dash is at 2, and the result is 41.
  const std::string prefix = target.stem().string() + ".tmp-";
  if (!name.starts_with(prefix)) return 0;
  name.remove_prefix(prefix.size());
  const auto dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return 0;
  for (char c : name.substr(dash + 1))
    if (c < '0' || c > '9') return 0;
  long pid = 0;
  const auto digits = name.substr(0, dash);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // "41x" stops before its end and a number too large for long sets ec; neither counts as a
  // process id. Zero and negative ids are refused because kill would take them for process groups.
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return 0;
  return pid;
}

// Signal 0 sends nothing and only asks whether the process exists. EPERM means it runs under
// another user, so only ESRCH counts as gone.
bool process_gone(long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace

bool is_temporary_sibling(const fs::path& target, const std::string& name) { return writer_pid(target, name) != 0; }

std::size_t sweep_stale_temporaries(const fs::path& target, std::chrono::seconds age) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  const auto now = std::chrono::system_clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const long pid = writer_pid(target, name);
    if (pid == 0) continue;
    struct stat st {};
    // lstat judges a link itself, not the file it points to.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    const auto modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // With the default of 60 seconds, a file 61 seconds old goes even if its process id is in use,
    // and one 10 seconds old goes only when the process is gone. A time in the future gives a
    // negative age, which leaves the decision to the process id.
    const bool old = now - modified > age;
    if (!old && !process_gone(pid)) continue;  // possibly a write in progress
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

fs::path temporary_sibling(const fs::path& target) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  fs::path temp = target;
  // replace_extension supplies the dot. A clock before the epoch gives 0 instead of a minus sign,
  // since writer_pid accepts only digits there.
  temp.replace_extension("tmp-" + std::to_string(static_cast<long>(::getpid())) + "-" +
                         std::to_string(ns > 0 ? static_cast<std::uint64_t>(ns) : 0));
  return temp;
}

std::expected<void, WriteFailure> write_private(const fs::path& target, std::string_view bytes) {
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(WriteFailure{WriteFailure::Step::create_folder, ec});
  }
  // The count is ignored: leftovers that cannot be removed do not stop the write.
  sweep_stale_temporaries(target);
  return write_private_via(target, bytes, temporary_sibling(target));
}

std::expected<void, WriteFailure> write_private_via(const fs::path& target, std::string_view bytes,
                                                    const fs::path& temp) {
  using Step = WriteFailure::Step;
  const auto failure = [](Step step, int code) {
    return std::unexpected(WriteFailure{step, std::error_code(code, std::generic_category())});
  };
  // O_EXCL fails with EEXIST when the name is taken, be it by a link, so nothing existing is
  // opened or truncated.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A temporary file that could not be created is not ours: it is left alone.
  if (fd < 0) return failure(Step::create_temporary, errno);
  bool renamed = false;
  // For use while fd is open. The callers' errno is passed by value, so the close and unlink here
  // cannot change it. After the rename the temporary name is no longer this file's, hence the
  // flag.
  const auto fail_at = [&](Step step, int code) {
    ::close(fd);
    if (!renamed) ::unlink(temp.c_str());
    return failure(step, code);
  };
  std::size_t done = 0;
  // write may take only part of the bytes, so the loop goes on from `done`. Empty input skips it
  // and gives an empty file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_at(Step::write, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so that the target's name does not reach the disk ahead of the
  // content.
  if (::fsync(fd) != 0) return fail_at(Step::sync, errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail_at(Step::rename, errno);
  renamed = true;
  // The descriptor is the file now at the target: no path lookup between rename and chmod.
  if (::fchmod(fd, 0600) != 0) return fail_at(Step::set_mode, errno);
  // Uses failure, not fail_at, because the descriptor must not be closed a second time.
  if (::close(fd) != 0) return failure(Step::close, errno);
  // Best effort: some file systems cannot sync a folder, and the new content is in place anyway.
  (void)sync_parent_folder(target);
  return {};
}

Result<void> sync_parent_folder(const fs::path& path) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(std::error_code(errno, std::generic_category()).message());
  const int rc = ::fsync(fd);
  // Read straight after fsync, as close may change errno; it only matters when rc is not 0.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(std::error_code(err, std::generic_category()).message());
  return {};
}

}  // namespace runtime::files
