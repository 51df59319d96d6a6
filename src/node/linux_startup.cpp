#include "node/linux_startup.hpp"

#include "runtime/private_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

extern char** environ;

namespace linux_startup {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConsolePrefix = "vesk.run node: ";
constexpr std::string_view kDefaultCommand = "vesk.run-node";

std::optional<std::string> read_file(const fs::path& path) {
  auto text = runtime::files::read_whole(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The first line of a status text that starts with `key`, without its line end.
std::optional<std::string_view> status_line(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(key)) return line;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// An unsigned 32-bit decimal number, an optional leading "+" allowed.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t n = in.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      min = 0x10000;
    }
    bool ok = len != 0 && i + len <= n;
    std::uint32_t cp = ok ? (c & (0x7F >> len)) : 0;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

void console(std::string_view text) {
  std::string line;
  line.append(kConsolePrefix).append(text).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The process environment without the GIO variables set for the bundle.
std::vector<char*> dialog_environment() {
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("GIO_MODULE_DIR=") || entry.starts_with("GIO_EXTRA_MODULES=")) continue;
    env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Runs zenity and waits for the user to close it; a failure to start it is ignored.
void show_dialog(const Machine& machine, std::vector<std::string> args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(machine.zenity.c_str()));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env = dialog_environment();
  pid_t pid = 0;
  if (posix_spawnp(&pid, machine.zenity.c_str(), nullptr, nullptr, argv.data(), env.data()) != 0) return;
  wait_child(pid);
}

// Runs `program -p` and returns its standard output when it exits with status 0.
std::optional<std::string> library_cache(const std::string& program) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::string arg0 = program, arg1 = "-p";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got > 0) out.append(buf, static_cast<std::size_t>(got));
    else if (got < 0 && errno == EINTR) continue;
    else break;
  }
  close(fds[0]);
  int status = wait_child(pid);
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

bool nvidia_card_present(const Machine& machine) {
  std::error_code ec;
  fs::directory_iterator it(machine.sys_class_drm, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    std::string name = utf8_lossy(it->path().filename().native());
    if (!name.starts_with("card")) continue;
    auto vendor = read_file(it->path() / "device" / "vendor");
    if (vendor && iequals_ascii(trim(*vendor), "0x10de")) return true;
  }
  return false;
}

bool egl_gbm_bridge_present(const Machine& machine) {
  for (const auto& program : machine.ldconfig) {
    auto out = library_cache(program);
    if (out && utf8_lossy(*out).find("libnvidia-egl-gbm.so.1") != std::string::npos) return true;
  }
  return false;
}

bool drm_listable(const Machine& machine) {
  std::error_code ec;
  fs::directory_iterator it(machine.sys_class_drm, ec);
  return !ec;
}

// The whole content of a file below an open folder, or none.
std::optional<std::string> read_below(int dir_fd, const std::string& relative) {
  const int fd = ::openat(dir_fd, relative.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) out.append(buf, static_cast<std::size_t>(got));
    else if (got < 0 && errno == EINTR) continue;
    else {
      ::close(fd);
      if (got < 0) return std::nullopt;
      return out;
    }
  }
}

// A cheap first look at a process: its "comm" file holds the raw process name that "status"
// shows on its "Name:" line, so a name whose comm lacks both node names cannot match there and
// the larger "status" need not be read. Without a readable comm the full check decides.
bool may_be_node(int dir_fd, const std::string& pid) {
  auto comm = read_below(dir_fd, pid + "/comm");
  if (!comm) return true;
  return comm->find("vesk.run-node") != std::string::npos || comm->find("vesk-run-node") != std::string::npos;
}

}  // namespace

std::optional<std::string> process_name_from_status(std::string_view text) {
  auto line = status_line(text, "Name:");
  if (!line) return std::nullopt;
  auto w = words(*line);
  if (w.size() < 2) return std::nullopt;
  return std::string(w[1]);
}

std::optional<std::uint32_t> effective_uid_from_status(std::string_view text) {
  auto line = status_line(text, "Uid:");
  if (!line) return std::nullopt;
  auto w = words(*line);
  if (w.size() < 3) return std::nullopt;
  return parse_u32(w[2]);
}

std::optional<ExistingNodeProcess> existing_node_process(std::uint32_t own_euid) {
  return existing_node_process(own_euid, Machine{});
}

std::optional<ExistingNodeProcess> existing_node_process(std::uint32_t own_euid, const Machine& machine) {
  const auto own_pid = static_cast<std::uint32_t>(getpid());
  // One descriptor of the folder for every look below it: no path walk per file.
  DIR* dir = ::opendir(machine.proc.c_str());
  if (!dir) return std::nullopt;
  const int dir_fd = ::dirfd(dir);
  std::vector<std::pair<std::uint32_t, std::string>> pids;
  while (const dirent* entry = ::readdir(dir)) {
    auto pid = parse_u32(utf8_lossy(entry->d_name));
    if (pid && *pid != own_pid) pids.emplace_back(*pid, entry->d_name);
  }
  std::sort(pids.begin(), pids.end());
  std::optional<ExistingNodeProcess> found;
  for (const auto& [pid, name] : pids) {
    if (!may_be_node(dir_fd, name)) continue;
    auto status = read_below(dir_fd, name + "/status");
    if (!status) continue;
    auto process = process_name_from_status(*status);
    if (!process || (*process != "vesk.run-node" && *process != "vesk-run-node")) continue;
    auto euid = effective_uid_from_status(*status);
    if (!euid || *euid != own_euid) continue;
    found = ExistingNodeProcess{pid, std::string(kDefaultCommand)};
    if (auto cmdline = read_below(dir_fd, name + "/cmdline")) {
      std::string_view rest(*cmdline);
      while (!rest.empty()) {
        std::size_t zero = rest.find('\0');
        std::string_view piece = rest.substr(0, zero);
        if (!piece.empty()) {
          if (!trim(piece).empty()) found->command = utf8_lossy(piece);
          break;
        }
        if (zero == std::string_view::npos) break;
        rest.remove_prefix(zero + 1);
      }
    }
    break;
  }
  ::closedir(dir);
  return found;
}

std::string running_copy_message(const ExistingNodeProcess& process) {
  std::ostringstream text;
  text << "Another vesk.run node is already running (PID " << process.pid << "):\n"
       << process.command
       << "\n\nIts window will be brought forward. If no window appears or the running copy is "
          "older, stop it with:\n\npkill -x vesk.run-node\npkill -x vesk-run-node\n\nThen launch "
          "`vesk.run-node` "
       << kVersion << " again.";
  return text.str();
}

std::optional<fs::path> gio_module_dir(const fs::path& appdir) {
  const fs::path lib = appdir / "usr/lib";
  std::vector<fs::path> candidates = {lib / "x86_64-linux-gnu" / "gio/modules", lib / "gio/modules"};
  std::error_code ec;
  fs::directory_iterator it(lib, ec), end;
  if (!ec) {
    std::vector<fs::path> more;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      more.push_back(it->path() / "gio/modules");
    }
    std::sort(more.begin(), more.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    candidates.insert(candidates.end(), more.begin(), more.end());
  }
  for (const auto& candidate : candidates) {
    std::error_code dir_ec;
    if (fs::is_directory(candidate, dir_ec)) return candidate;
  }
  return std::nullopt;
}

void fatal(std::string_view message) { fatal(message, Machine{}); }

void fatal(std::string_view message, const Machine& machine) {
  console(message);
  show_dialog(machine, {"--error", "--no-markup", "--title=vesk.run node", "--text", std::string(message)});
  std::exit(1);
}

void prepare() { prepare(Machine{}); }

void prepare(const Machine& machine) {
  // Started from the portable bundle (APPDIR), GIO loads its modules from the bundle.
  if (const char* appdir = std::getenv("APPDIR")) {
    if (auto dir = gio_module_dir(appdir)) {
      setenv("GIO_MODULE_DIR", dir->c_str(), 1);
      setenv("GIO_EXTRA_MODULES", dir->c_str(), 1);
    }
  }

  // A run as root is refused, and a copy already running for the same user is pointed out; both
  // go by the effective user id.
  auto status = read_file(machine.proc / "self" / "status");
  if (auto euid = effective_uid_from_status(status ? *status : std::string())) {
    if (*euid == 0) fatal(kRootMessage, machine);
    if (auto other = existing_node_process(*euid, machine)) {
      std::string text = running_copy_message(*other);
      console(text);
      // The text carries another process's command line: never let zenity read it as markup.
      show_dialog(machine, {"--warning", "--no-markup", "--title=vesk.run node is already running", "--text", text});
    }
  }

  // WebKit's compatible renderer on NVIDIA machines without the EGL/GBM bridge, unless the user
  // has chosen already.
  if (!drm_listable(machine) || !nvidia_card_present(machine)) return;
  if (egl_gbm_bridge_present(machine)) return;
  if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr) return;
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  std::fwrite(kRendererNote.data(), 1, kRendererNote.size(), stderr);
  std::fflush(stderr);
}

}  // namespace linux_startup
