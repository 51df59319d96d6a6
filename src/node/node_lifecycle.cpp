#include "node/node_lifecycle.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <exception>
#include <utility>

#include "config/config.hpp"
#include "deviceauth/deviceauth.hpp"
#include "runtime/spawn.hpp"
#include "runtime/text.hpp"
#include "zundra/zundra.hpp"

namespace node {

namespace {

constexpr std::string_view kAuthRequired = "auth_required:";
constexpr std::string_view kAuthRefreshFailed = "auth_refresh_failed:";

void emit_zundra_status(const App& app, std::string_view phase, std::string_view message) {
  // Same four keys as the supervisor's own status; always "running" and no paired projects.
  emit_json(*app.shell, "node:zundra-status",
            {{"message", message}, {"pairedProjects", 0}, {"phase", phase}, {"running", true}});
}

// Runs one loop to its end; a loop that throws after all must not end its neighbour or the task.
runtime::Task<void> guarded(runtime::Task<void> loop) {
  try {
    co_await std::move(loop);
  } catch (...) {
  }
}

// Runs `task` on `ex` and waits for its end.
runtime::Task<void> run_on(runtime::Executor ex, runtime::Task<void> task) {
  auto handle = runtime::spawn(std::move(ex), std::move(task));
  co_await handle.join();
}

runtime::Task<void> start_agent(const App& app, agent::NodeConfig config, work_gate::DeviceWorkGate gate,
                                StopReceiver stop) {
  if (app.services && app.services->agent)
    return app.services->agent(app, std::move(config), std::move(gate), std::move(stop));
  return standin_agent(app, std::move(config), std::move(gate), std::move(stop));
}

runtime::Task<void> start_supervisor(const App& app, zundra_supervisor::ZundraSupervisorState state,
                                     work_gate::DeviceWorkGate gate, StopReceiver stop) {
  if (app.services && app.services->supervisor)
    return app.services->supervisor(app, std::move(state), std::move(gate), std::move(stop));
  return zundra_supervisor::run_supervisor(app, std::move(state), std::move(gate), std::move(stop));
}

// What the synchronous part of a start hands to the node task.
struct Started {
  agent::NodeConfig config;
  std::optional<StopReceiver> stop;  // optional only because the pool's result must default-construct
};

// Steps from the "already running" check to reopening the gate: file work only, no waiting, run
// on the blocking pool under the start lock so that overlapping starts are taken one at a time.
runtime::Result<Started> claim_and_prepare(const App& app, const std::filesystem::path& token, std::string device_name,
                                           std::vector<std::string> models, std::optional<std::string> relay_url) {
  auto start_lock = app.node->lock_start();
  if (app.node->running()) return runtime::fail("node already running");

  config::NodePreferences prefs = config::load_preferences(app);
  prefs.deviceName = device_name;
  prefs.models = models;
  std::string agent_url = relay_url ? std::move(*relay_url) : std::string(config::default_relay_url());
  prefs.relayUrl = agent_url;
  auto saved = config::save_preferences(app, std::move(prefs));
  if (!saved) return runtime::fail(saved.error().message());

  if (auto refreshed = zundra::refresh_credential_inventory(app); !refreshed)
    return runtime::fail(refreshed.error().message());

  std::string device_id = load_or_create_device_id(app);

  StopSender sender(false);
  StopReceiver stop = sender.subscribe();
  app.node->store_stop_sender(std::move(sender));
  app.node->set_running(true);
  app.gate.resume();

  // The agent gets the URL as given; only the saved copy is normalized.
  agent::NodeConfig config{std::move(agent_url), token, std::move(device_name), std::move(device_id),
                           std::move(models)};
  return Started{std::move(config), std::move(stop)};
}

}  // namespace

std::string user_auth_error(const runtime::Error& error) {
  if (!error.is(runtime::ErrorKind::auth_required) && !error.is(runtime::ErrorKind::auth_refresh_failed))
    return error.message();
  return user_auth_error(error.message());
}

std::string user_auth_error(std::string_view text) {
  std::optional<std::string_view> rest;
  if (text.starts_with(kAuthRequired)) rest = text.substr(kAuthRequired.size());
  else if (text.starts_with(kAuthRefreshFailed)) rest = text.substr(kAuthRefreshFailed.size());
  if (rest) {
    std::string_view reason = runtime::text::trim(*rest);
    if (!reason.empty()) return std::string(reason);
  }
  return std::string(text);
}

runtime::Task<runtime::Result<void>> start_node(App app, std::string device_name, std::vector<std::string> models,
                                                std::optional<std::string> relay_url) {
  auto token = token_path(app);
  if (!token) co_return runtime::fail(token.error().message());

  // Only whether a usable session exists matters; the agent loads its own at every connection.
  auto session = co_await deviceauth::load_fresh(*token, app.account);
  if (!session) co_return runtime::fail(user_auth_error(session.error()));

  // Named, not a temporary of the co_await expression: g++ 12 miscompiles capturing lambdas there.
  auto prepare = [&app, &token, &device_name, &models, &relay_url]() {
    return claim_and_prepare(app, *token, std::move(device_name), std::move(models), std::move(relay_url));
  };
  auto started = co_await runtime::blocking(std::move(prepare));
  if (!started) co_return runtime::fail(std::move(started.error()));

  runtime::spawn_detached(app.executor, run_node(app, std::move(started->config), app.gate, std::move(*started->stop),
                                                 app.supervisor));
  co_return runtime::Result<void>{};
}

runtime::Task<void> stop_node(App app) {
  app.gate.begin_drain();
  emit_zundra_status(app, "draining", "Stopping after current work");
  {
    // Returns once the job holding the gate has released it: a running executor is waited for,
    // never ended.
    auto permit = co_await app.gate.acquire("node-control", "stop-after-current");
    if (auto sender = app.node->take_stop_sender()) sender->send(true);
    // Dropping the permit while the gate is closed leaves it drained by "node-control".
  }
}

void drain_node(const App& app) {
  app.gate.begin_drain();
  emit_zundra_status(app, "draining", "Finishing active work; no new jobs will be claimed");
}

void resume_node(const App& app) {
  app.gate.resume();
  emit_zundra_status(app, "idle", "Waiting for work");
}

bool node_running(const App& app) { return app.node->running(); }

runtime::Task<void> run_node(App app, agent::NodeConfig config, work_gate::DeviceWorkGate gate, StopReceiver stop,
                             zundra_supervisor::ZundraSupervisorState supervisor) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Both run to their own end: neither waits for nor ends the other.
  auto agent_loop = guarded(start_agent(app, std::move(config), gate, stop));
  auto supervising = start_supervisor(app, std::move(supervisor), gate, stop);
  auto supervisor_loop = guarded(app.housekeeping ? run_on(*app.housekeeping, std::move(supervising))
                                                  : std::move(supervising));
  co_await (std::move(agent_loop) && std::move(supervisor_loop));
  app.node->set_running(false);
  emit_json(*app.shell, "node:status", {{"connected", false}, {"message", "stopped"}, {"running", false}});
}

runtime::Task<void> standin_agent(App app, agent::NodeConfig, work_gate::DeviceWorkGate, StopReceiver stop) {
  core::emit_log(*app.shell, "warn", "relay agent not available in this build");
  co_await stop.wait_for([](bool v) { return v; });
}

}  // namespace node
