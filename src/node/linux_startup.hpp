// Preparing the Linux process before the window exists: GIO modules of the portable bundle, the
// refusal to run as root, the warning about a copy that already runs, and WebKit's renderer on
// NVIDIA machines without the EGL/GBM bridge. Free of GTK so that it runs headless in tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/version.hpp"

namespace linux_startup {

// Another running copy of the node.
struct ExistingNodeProcess {
  std::uint32_t pid = 0;
  std::string command;  // first non-empty argument of its command line, or "vesk.run-node"
  bool operator==(const ExistingNodeProcess&) const = default;
};

// Where the machine is read and which programs are run; tests replace each with fakes.
struct Machine {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys_class_drm = "/sys/class/drm";
  std::vector<std::string> ldconfig = {"/sbin/ldconfig", "/usr/sbin/ldconfig", "ldconfig"};
  std::string zenity = "zenity";
};

inline constexpr std::string_view kVersion = core::kVersion;
inline constexpr std::string_view kRootMessage =
    "vesk.run node must not be run with sudo.\n\nLaunch `vesk.run-node` as your signed-in desktop "
    "user.";
inline constexpr std::string_view kRendererNote =
    "vesk.run node: NVIDIA EGL/GBM bridge not found; using the compatible WebKit renderer.\n"
    "For accelerated rendering on Ubuntu, install: sudo apt install libnvidia-egl-gbm1\n";

// Runs every step; returns except when the effective user id is 0 (then `fatal`).
void prepare();
void prepare(const Machine& machine);

// Writes the message to standard error and in an error dialog, then exits with status 1.
[[noreturn]] void fatal(std::string_view message);
[[noreturn]] void fatal(std::string_view message, const Machine& machine);

std::optional<std::string> process_name_from_status(std::string_view text);
std::optional<std::uint32_t> effective_uid_from_status(std::string_view text);

std::optional<ExistingNodeProcess> existing_node_process(std::uint32_t own_euid);
std::optional<ExistingNodeProcess> existing_node_process(std::uint32_t own_euid, const Machine& machine);

// The running-copy warning, filled in.
std::string running_copy_message(const ExistingNodeProcess& process);

// The GIO module folder of a portable bundle rooted at `appdir`, if any.
std::optional<std::filesystem::path> gio_module_dir(const std::filesystem::path& appdir);

}  // namespace linux_startup
