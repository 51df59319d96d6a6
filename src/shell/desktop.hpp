// The desktop webview shell on GTK 3 and WebKitGTK: the window "main", the app's URL scheme
// serving the compiled-in assets, the command and event bridge (protocol in bridge.hpp), the
// URL opener and the autostart calls. Implements core::Shell for the backend.
//
// Threads: everything GTK runs on the main thread; emit, show and hide may be called from any
// thread and only post to the main loop; command replies may be resolved from any thread and are
// handed to the page on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/shell.hpp"
#include "runtime/error.hpp"
#include "shell/assets.hpp"

namespace shell {

struct WindowConfig {
  std::string label = "main";
  std::string title = "vesk.run node";
  int width = 920, height = 760;
  int min_width = 720, min_height = 600;
  int max_width = 1280;  // no maximum height
  // The window's icon list: PNG entries (of window_icons()), each one size of the same icon.
  std::span<const AssetEntry> icons;
};

struct ShellConfig {
  WindowConfig window;
  std::span<const AssetEntry> assets;
  // Where the window opens and the only origin whose page may use the bridge: the app's scheme,
  // or the development server in development builds.
  std::string start_url;
  std::string origin;
  std::vector<std::string> autostart_args = {"--background"};
};

struct ShellHooks {
  // A backend command (one of the 20 names) with its argument object; answers exactly once
  // through the resolver. Returns false when the name is not handled. Main thread.
  std::function<bool(const std::string& name, const nlohmann::json& args, core::Resolver)> dispatch;
  // Called once, after the window exists and before it is shown. Main thread.
  std::function<void()> setup;
  // A close request for the window: true lets it close (the program then ends), false keeps the
  // program running with the window hidden. Main thread.
  std::function<bool()> close_requested;
};

// Opens the display (gtk_init); fails when there is none.
runtime::Result<void> init_display(int& argc, char**& argv);

class DesktopShell : public core::Shell {
public:
  // Needs gtk_init first. Nothing of WebKit is set up here: the web context and the view are made
  // when the window is first shown (a window started hidden starts no web or network process).
  static runtime::Result<std::shared_ptr<DesktopShell>> create(ShellConfig config);
  ~DesktopShell() override;

  // Creates the window (without its web view), runs the set-up hook, shows the window unless the
  // hook hid it, and runs the main loop until the window has closed.
  void run(ShellHooks hooks);

  bool emit(std::string_view name, std::string_view payload) override;
  bool show_main_window() override;
  bool hide_main_window() override;

  struct Impl;

private:
  explicit DesktopShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
