#include "agent/inventory.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "graph/graph.hpp"
#include "plugins/discovery.hpp"
#include "runtime/select.hpp"
#include "runtime/spawn.hpp"
#include "runtime/utf8.hpp"
#include "zivodov/inventory.hpp"

namespace agent {

namespace {

// The sources that belong to the graph and plug-in modules.
runtime::Task<std::vector<protocol::PluginCapability>> discover_plugins_source() {
  co_return co_await plugins::discover_plugins();
}
runtime::Task<std::optional<protocol::GraphWorkerCapabilities>> graph_probe_source(const zivodov::Engine& engine) {
  co_return co_await graph::probe(engine);
}

}  // namespace

std::optional<std::string> host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  std::string name(buf);
  if (name.empty() || !runtime::utf8::valid(name)) return std::nullopt;
  return name;
}

namespace {

// How long a source may still take once the collection is over: the engine's own sources end
// their runs at once and keep what they learnt; a source that is still busy gives its fallback.
constexpr auto kLateGrace = std::chrono::milliseconds(250);

runtime::Task<void> late_by(runtime::CancelToken late, runtime::Duration grace) {
  co_await late.wait();
  co_await runtime::sleep(grace);
}

// `source`, or `fallback` once `late` is cancelled and `grace` has passed.
template <class T>
runtime::Task<T> unless_late(runtime::Task<T> source, runtime::CancelToken late, runtime::Duration grace, T fallback) {
  auto first = co_await runtime::select(std::move(source), late_by(std::move(late), grace));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::move(fallback);
}

// Ends the collection: once `bound` has passed or `stop` is cancelled.
runtime::Task<void> end_collection(runtime::CancelSource late, runtime::CancelToken stop, runtime::Duration bound) {
  (void)co_await runtime::sleep(bound, std::move(stop));
  late.cancel();
}

runtime::Task<Inventory> collect_together(const zivodov::Engine& engine, std::vector<std::string> models,
                                          hardware::Machine machine, runtime::CancelToken late) {
  using namespace boost::asio::experimental::awaitable_operators;
  // A source that is late gives what a source that failed gives: the configured ids, no plug-in,
  // an inventory that failed, the fixed host values, no graph worker, no live transcription.
  auto configured = zivodov::configured_capability_models(models);
  zivodov::RuntimeInventory failed;
  failed.status = protocol::ModelInventoryStatus::failed;
  failed.diagnostic = protocol::RuntimeDiagnostic::inventory_commands_failed;
  protocol::AgentSystemInfo host;
  host.platform = "linux";
  host.architecture = "x86_64";
  using Plugins = std::vector<protocol::PluginCapability>;
  using Worker = std::optional<protocol::GraphWorkerCapabilities>;
  using Streaming = std::optional<protocol::AsrStreamingCapabilities>;
  const runtime::Duration none{0};

  // All six run at once (each waits on its own child programs); the call ends with the slowest,
  // or when the collection is over.
  auto capabilities = unless_late(zivodov::capability_models(engine, std::move(models), late), late, kLateGrace,
                                  std::move(configured));
  auto plugins = unless_late(discover_plugins_source(), late, none, Plugins{});
  auto installation = unless_late(zivodov::runtime_inventory(engine, late), late, kLateGrace, std::move(failed));
  auto system = unless_late(hardware::collect_system_info(std::move(machine)), late, none, std::move(host));
  auto graph = unless_late(graph_probe_source(engine), late, none, Worker{});
  auto streaming = unless_late(zivodov::asr_streaming_capabilities(engine, late), late, kLateGrace, Streaming{});
  auto [model_ids, plugin_list, runtime_inv, system_info, graph_worker,
        asr] = co_await (std::move(capabilities) && std::move(plugins) && std::move(installation) &&
                         std::move(system) && std::move(graph) && std::move(streaming));

  Inventory inv;
  inv.capabilities.models = std::move(model_ids);
  inv.capabilities.max_resolution = 2048;
  inv.capabilities.controlnet = false;
  inv.capabilities.lora = false;
  inv.capabilities.img2img = true;
  inv.capabilities.plugins = std::move(plugin_list);
  inv.capabilities.graph_worker = std::move(graph_worker);
  inv.capabilities.asr_streaming = std::move(asr);
  inv.system = std::move(system_info);
  inv.runtime = zivodov::to_runtime_info(std::move(runtime_inv));
  inv.capacity.max_concurrent_jobs = 1;
  inv.capacity.lease_protocol = true;
  co_return inv;
}

}  // namespace

runtime::Task<Inventory> collect_inventory(const zivodov::Engine& engine, std::vector<std::string> models,
                                           hardware::Machine machine) {
  co_return co_await collect_inventory(engine, std::move(models), std::move(machine), runtime::CancelToken(),
                                       kInventoryLimit);
}

runtime::Task<Inventory> collect_inventory(const zivodov::Engine& engine, std::vector<std::string> models,
                                           hardware::Machine machine, runtime::CancelToken stop,
                                           std::chrono::milliseconds limit) {
  // The branches of the parallel wait may finish on different worker threads; on a strand they
  // never finish at the same time, which the wait's own bookkeeping needs.
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::CancelSource late;
  auto ending = runtime::spawn(ex, end_collection(late, std::move(stop), limit));
  auto strand = boost::asio::make_strand(ex);
  auto together = collect_together(engine, std::move(models), std::move(machine), late.token());
  Inventory inventory = co_await boost::asio::co_spawn(strand, std::move(together), boost::asio::use_awaitable);
  ending.abort();
  co_await ending.wait();
  co_return inventory;
}

runtime::Task<Inventory> inventory_of(const AgentServices& app, std::vector<std::string> models,
                                      runtime::CancelToken stop) {
  if (app.inventory) co_return co_await app.inventory(std::move(models));
  co_return co_await collect_inventory(zivodov::Engine::of(app.engine), std::move(models), app.machine, std::move(stop),
                                       app.inventory_limit);
}

std::string rfc3339_utc(runtime::SystemTime t) { return hardware::rfc3339_utc(t); }

runtime::Task<void> send_pings(OutboundSender outbound, std::shared_ptr<runtime::Clock> clock,
                               hardware::Machine machine) {
  constexpr auto kInterval = std::chrono::seconds(20);
  const auto start = clock->steady_now();
  // Tick k is due at start + k * 20 s: a slow pass makes the overdue ticks fire back to back.
  for (std::uint64_t tick = 0;; ++tick) {
    const auto due = runtime::saturating_add(start, std::chrono::duration_cast<runtime::Duration>(
                                                        kInterval * static_cast<std::int64_t>(tick)));
    co_await clock->sleep_until(due);
    const auto since_epoch = clock->now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    protocol::AgentMessage::Ping ping;
    ping.timestamp_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    ping.telemetry = co_await hardware::collect_telemetry(machine, clock);
    if (!queue_message(outbound, protocol::AgentMessage{std::move(ping)})) co_return;
  }
}

}  // namespace agent
