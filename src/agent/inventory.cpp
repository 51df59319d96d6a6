#include "agent/inventory.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "graph/graph.hpp"
#include "plugins/discovery.hpp"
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

runtime::Task<Inventory> collect_together(const zivodov::Engine& engine, std::vector<std::string> models,
                                          hardware::Machine machine) {
  using namespace boost::asio::experimental::awaitable_operators;
  // All six run at once (each waits on its own child programs); the call ends with the slowest.
  auto capabilities = zivodov::capability_models(engine, std::move(models));
  auto plugins = discover_plugins_source();
  auto installation = zivodov::runtime_inventory(engine);
  auto system = hardware::collect_system_info(std::move(machine));
  auto graph = graph_probe_source(engine);
  auto streaming = zivodov::asr_streaming_capabilities(engine);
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
  // The branches of the parallel wait may finish on different worker threads; on a strand they
  // never finish at the same time, which the wait's own bookkeeping needs.
  auto ex = co_await boost::asio::this_coro::executor;
  auto strand = boost::asio::make_strand(ex);
  auto together = collect_together(engine, std::move(models), std::move(machine));
  co_return co_await boost::asio::co_spawn(strand, std::move(together), boost::asio::use_awaitable);
}

runtime::Task<Inventory> inventory_of(const AgentServices& app, std::vector<std::string> models) {
  if (app.inventory) co_return co_await app.inventory(std::move(models));
  co_return co_await collect_inventory(zivodov::Engine::of(app.engine), std::move(models), app.machine);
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
