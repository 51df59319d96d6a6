/*
 * Turns launch at login on and off by writing or removing one desktop entry file under the home
 * folder. The file's existence is the only state: is_enabled tests for it, enable replaces it
 * whole and disable deletes it. home_dir and program_path return an empty value when they find
 * nothing, and enable refuses either one.
 */
#include "shell/autostart.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace shell::autostart {
namespace fs = std::filesystem;

// Two layers of escaping, inner one first. The argument a$b is quoted as "a\$b", and the string
// escape then doubles the backslash, giving "a\\$b" in the file. Reversing the order would leave
// the quoting backslashes undoubled.
std::string exec_argument(std::string_view arg) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  // An empty argument is quoted too, or it would vanish from the command line.
  const bool needs_quotes = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  if (needs_quotes) quoted.push_back('"');
  for (char c : arg) {
    if (c == '%') {
      quoted += "%%";  // a literal percent sign, not a field code
    } else if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      quoted.push_back('\\');
      quoted.push_back(c);
    } else {
      quoted.push_back(c);
    }
  }
  if (needs_quotes) quoted.push_back('"');
  // The value of the key is a string: its own escapes apply on top of the quoting.
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      // A raw line feed would end the Exec line early and start a new one in the entry.
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value.push_back(c);
    }
  }
  return value;
}

std::string desktop_entry(std::string_view program, std::span<const std::string> args) {
  std::string exec = exec_argument(program);
  for (const auto& a : args) exec += " " + exec_argument(a);
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.0\n";
  text += "Name=" + std::string(kProductName) + "\n";
  text += "Comment=" + std::string(kProductName) + "startup script\n";
  text += "Exec=" + exec + "\n";
  text += "StartupNotify=false\n";
  text += "Terminal=false\n";
  return text;
}

fs::path entry_path(const fs::path& home) {
  return home / ".config" / "autostart" / (std::string(kProductName) + ".desktop");
}

std::string program_path() {
  // A portable package runs from a temporary mount, so the path of the running executable would
  // not outlast this session.
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) return appimage;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

fs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

bool is_enabled(const fs::path& home) {
  std::error_code ec;
  return !home.empty() && fs::exists(entry_path(home), ec);
}

runtime::Result<void> enable(const fs::path& home, std::string_view program, std::span<const std::string> args) {
  if (home.empty()) return runtime::fail("unknown home folder");
  if (program.empty()) return runtime::fail("unknown program path");
  const fs::path path = entry_path(home);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return runtime::fail("cannot create " + path.parent_path().string() + ": " + ec.message());
  // Written beside the target and then renamed over it, so a reader finds the old entry or the new
  // one, never half of one. The process id keeps two processes from writing the same temporary
  // file.
  const fs::path tmp = path.string() + ".tmp-" + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << desktop_entry(program, args);
    // The flush brings out write errors before the rename, and a failed open fails here too. The
    // block closes the stream before the file is moved.
    if (!out.flush()) {
      fs::remove(tmp, ec);
      return runtime::fail("cannot write " + path.string());
    }
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    // A separate code, so that the cleanup does not overwrite the rename error reported below.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return runtime::fail("cannot write " + path.string() + ": " + ec.message());
  }
  return {};
}

runtime::Result<void> disable(const fs::path& home) {
  if (home.empty()) return runtime::fail("unknown home folder");
  std::error_code ec;
  // Removing a file that does not exist is no error, so disabling twice succeeds.
  fs::remove(entry_path(home), ec);
  if (ec) return runtime::fail("cannot remove " + entry_path(home).string() + ": " + ec.message());
  return {};
}

}  // namespace shell::autostart
