// The program's start and the routines the desktop shell calls back.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "node/node_lifecycle.hpp"
#include "core/version.hpp"
#include "runtime/async.hpp"

namespace node {

using core::kProductName;
using core::kVersion;

// The whole program's start; never returns.
[[noreturn]] void run(int argc, char** argv);

// What the first copy does before the shell is built, so that the relay connection never waits
// for GTK and the window: a start with the exact argument "--background" (in any position) whose
// saved preferences have both launchAtLogin and resumeZundraProjects set starts the node in the
// background; then the work folders that earlier runs left behind are swept.
void prepare_start(const App& app, std::span<const std::string> args);

// The shell's set-up hook, on the main thread once the window "main" exists, after
// prepare_start: a start with "--background" hides the window. Always succeeds.
bool setup_app(const App& app, std::span<const std::string> args);

// The window events the program handles; everything else is ignored.
enum class WindowEvent { kCloseRequested, kOther };

// Returns whether the window may close: while the node runs, a close request hides the window
// instead and the program goes on.
bool handle_window_event(const App& app, WindowEvent event);

// A second launch in the same desktop session: show and focus the window. Its arguments and
// working folder are dropped.
void show_main_window(const App& app, std::vector<std::string> args, std::string cwd);

// The start at login: `start_node` with the saved settings; a failure becomes one "node:log"
// error event.
runtime::Task<void> auto_start_node(App app, std::string relay_url, std::string device_name,
                                    std::vector<std::string> models);

}  // namespace node
