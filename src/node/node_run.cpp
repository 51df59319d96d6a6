#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "agent/node_agent.hpp"
#include "config/config.hpp"
#include "graph/graph.hpp"
#include "node/linux_startup.hpp"
#include "node/node.hpp"
#include "runtime/workdir.hpp"
#include "node/node_commands.hpp"
#include "runtime/json_write.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/desktop.hpp"
#include "shell/single_instance.hpp"

namespace node {

namespace {

constexpr std::string_view kBackground = "--background";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Ends the program the way a start-up failure that is not the user's does.
[[noreturn]] void die(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// The shell's application context: its configuration and the embedded page, checked once.
struct ContextJob {
  std::optional<shell::ShellConfig> config;
};

void* create_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  shell::ShellConfig config;
  config.assets = shell::embedded_assets();
  config.window.icons = shell::window_icons();
#ifdef VESK_SHELL_DEV_URL
  config.start_url = VESK_SHELL_DEV_URL;
  config.origin = VESK_SHELL_DEV_URL;
#else
  config.start_url = std::string(shell::kAppStartUrl);
  config.origin = std::string(shell::kAppOrigin);
#endif
  // The window opens the document: a table without a readable one is a broken build.
  if (!shell::serve_asset(config.assets, shell::kDocumentPath)) return nullptr;
  job->config = std::move(config);
  return nullptr;
}

shell::ShellConfig create_context_on_its_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  ContextJob job;
  pthread_t thread;
  if (pthread_create(&thread, &attr, create_context, &job) != 0)
    die("vesk.run node: unable to create thread with 8MiB stack");
  pthread_setname_np(thread, "gen-ctx");
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.config) die("vesk.run node: the generated application context failed during its creation");
  return std::move(*job.config);
}

// Stands for the desktop shell until it is built, so that the login start need not wait for
// GTK and the window: until then there is no page, and an event has no subscriber and is dropped
// as any such event is; showing or hiding a window that does not exist yet fails.
class LateShell final : public Shell {
public:
  void attach(std::shared_ptr<Shell> shell) {
    std::lock_guard lock(mutex_);
    shell_ = std::move(shell);
  }
  bool emit(std::string_view name, std::string_view payload) override {
    auto shell = get();
    return shell && shell->emit(name, payload);
  }
  bool show_main_window() override {
    auto shell = get();
    return shell && shell->show_main_window();
  }
  bool hide_main_window() override {
    auto shell = get();
    return shell && shell->hide_main_window();
  }

private:
  std::shared_ptr<Shell> get() {
    std::lock_guard lock(mutex_);
    return shell_;
  }
  std::mutex mutex_;
  std::shared_ptr<Shell> shell_;
};

bool background_start(std::span<const std::string> args) {
  bool background = false;
  for (const auto& a : args) background = background || a == kBackground;
  return background;
}

// The job folders the node's jobs work in (below the work folder), the executor downloads (beside
// the executor, one folder per release below the runtime folder) and the graph asset cache's
// downloads.
void sweep_leftovers(const App& app) {
  for (std::string_view jobs : {"asr", "generation", "graphs", "tools"}) runtime::sweep_stale_job_folders(jobs);
  if (auto releases = config::runtime_dir(app)) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(*releases, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec)) runtime::sweep_stale_downloads(it->path());
  }
  runtime::sweep_stale_downloads(graph::asset_cache_root());
}

std::string current_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

void prepare_start(const App& app, std::span<const std::string> args) {
  if (background_start(args)) {
    config::NodePreferences prefs = config::load_preferences(app);
    if (prefs.launchAtLogin && prefs.resumeZundraProjects)
      runtime::spawn_detached(app.executor, auto_start_node(app, prefs.relayUrl, prefs.deviceName, prefs.models));
  }
  // What earlier runs left behind when they ended mid-job; after the login start, which must not
  // wait for it. Nothing of this run is taken: its markers and temporary names carry this process.
  sweep_leftovers(app);
}

bool setup_app(const App& app, std::span<const std::string> args) {
  if (background_start(args) && app.shell) (void)app.shell->hide_main_window();
  return true;
}

runtime::Task<void> auto_start_node(App app, std::string relay_url, std::string device_name,
                                    std::vector<std::string> models) {
  if (device_name.empty()) device_name = kProductName;
  auto started = co_await start_node(app, std::move(device_name), std::move(models),
                                     std::optional<std::string>(std::move(relay_url)));
  if (!started && app.shell) (void)core::emit_log(*app.shell, "error", started.error().message());
}

bool handle_window_event(const App& app, WindowEvent event) {
  if (event != WindowEvent::kCloseRequested) return true;
  if (!app.node->running()) return true;  // the only window closes and the program ends
  if (app.shell) (void)app.shell->hide_main_window();
  return false;
}

void show_main_window(const App& app, std::vector<std::string>, std::string) {
  if (app.shell) (void)app.shell->show_main_window();
}

void run(int argc, char** argv) {
  // The process first, before GTK or WebKit read the environment: the variables they read at start
  // are set here, and a run as root ends here.
  linux_startup::prepare();

  // What the shell is built with: the program's arguments and the state its commands share.
  const std::vector<std::string> args(argv, argv + argc);
  // Lives until the program ends; never destroyed, so that exit does not wait for its workers.
  auto* runtime = new runtime::Runtime();
  auto app = std::make_shared<App>();
  app->executor = runtime->executor();
  app->housekeeping = runtime->housekeeping_executor();
  app->config_dir = config::find_config_dir();
  app->engine = std::make_shared<const zivodov::Engine>(zivodov::Engine::from_environment());
  // The node task runs the relay agent; the companion supervisor is its module's own loop.
  auto services = std::make_shared<NodeServices>();
  services->agent = agent::run_node_agent;
  app->services = services;
  // The shell the backend reaches, set once before any thread can read it; the desktop shell
  // joins it when built.
  auto late_shell = std::make_shared<LateShell>();
  app->shell = late_shell;

  // The shell's configuration and its embedded page, made on a thread of its own with a large
  // stack; a build whose page cannot be read ends here, before any window.
  shell::ShellConfig config = create_context_on_its_thread();

  // The single-instance guard before the shell is built, so that a second copy hands over before
  // any window exists.
  auto role = shell::claim_single_instance(VESK_APP_IDENTIFIER, args, current_dir(),
                                           [app](std::vector<std::string> second_args, std::string cwd) {
                                             show_main_window(*app, std::move(second_args), std::move(cwd));
                                           });
  if (!role) {
    std::fprintf(stderr, "vesk.run node: running without the single-instance guard: %s\n",
                 role.error().message().c_str());
  } else if (role->role == shell::InstanceRole::kHandedOver) {
    std::exit(0);
  } else if (role->role == shell::InstanceRole::kHandOverFailed) {
    // Going on as a first copy would run two nodes on one device id and one set of files.
    std::fprintf(stderr, "vesk.run node: another copy is running but could not be reached, ending: %s\n",
                 role->failure.c_str());
    std::exit(0);
  }
  // The first copy: the login start goes ahead at once, while GTK and the window are built (the
  // relay connection never waits for the shell); the window's own set-up follows below.
  prepare_start(*app, args);
  if (auto display = shell::init_display(argc, argv); !display)
    die("error while running vesk.run node application: " + display.error().message());
  auto desktop = shell::DesktopShell::create(std::move(config));
  if (!desktop) die("error while running vesk.run node application: " + desktop.error().message());
  late_shell->attach(*desktop);

  // The event loop runs on this thread until the window has closed; then the program ends.
  shell::ShellHooks hooks;
  hooks.dispatch = [app](const std::string& name, const nlohmann::json& call_args, Resolver resolve) {
    return dispatch_command(*app, name, runtime::json::compact(call_args), std::move(resolve));
  };
  hooks.setup = [app, args] { (void)setup_app(*app, args); };
  hooks.close_requested = [app] { return handle_window_event(*app, WindowEvent::kCloseRequested); };
  (*desktop)->run(std::move(hooks));
  std::exit(0);
}

}  // namespace node
