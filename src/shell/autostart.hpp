// Launch at login: a desktop autostart entry in ~/.config/autostart that starts the program with
// the given arguments.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/version.hpp"
#include "runtime/error.hpp"

namespace shell::autostart {

inline constexpr std::string_view kProductName = core::kProductName;

// One argument of an "Exec=" line: quoted when it holds a reserved character, "%" doubled, and
// the whole value escaped as a desktop-entry string.
std::string exec_argument(std::string_view arg);

// The entry's whole text, one line each, each ending in a line feed.
std::string desktop_entry(std::string_view program, std::span<const std::string> args);

// "<home>/.config/autostart/vesk.run node.desktop".
std::filesystem::path entry_path(const std::filesystem::path& home);

// The path the entry starts: the portable package ($APPIMAGE) when running from one, else this
// executable.
std::string program_path();

// The user's home folder ($HOME, else the password database).
std::filesystem::path home_dir();

bool is_enabled(const std::filesystem::path& home);
runtime::Result<void> enable(const std::filesystem::path& home, std::string_view program,
                             std::span<const std::string> args);
runtime::Result<void> disable(const std::filesystem::path& home);

}  // namespace shell::autostart
