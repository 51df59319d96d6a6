#include "agent/inventory.hpp"

#include <fmt/format.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <ctime>

#include "runtime/utf8.hpp"

namespace agent {

std::optional<std::string> host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  std::string name(buf);
  if (name.empty() || !runtime::utf8::valid(name)) return std::nullopt;
  return name;
}

runtime::Task<Inventory> collect_inventory(std::vector<std::string>) {
  Inventory inv;
  inv.capabilities.max_resolution = 2048;
  inv.capabilities.controlnet = false;
  inv.capabilities.lora = false;
  inv.capabilities.img2img = true;
  inv.system.platform = "linux";
  struct utsname u {};
  inv.system.architecture = uname(&u) == 0 ? std::string(u.machine) : "x86_64";
  inv.system.hostname = host_name();
  inv.runtime.inventory_status = protocol::ModelInventoryStatus::unavailable;
  inv.capacity.max_concurrent_jobs = 1;
  inv.capacity.lease_protocol = true;
  co_return inv;
}

runtime::Task<Inventory> inventory_of(const AppHandle& app, std::vector<std::string> models) {
  if (app.inventory) co_return co_await app.inventory(std::move(models));
  co_return co_await collect_inventory(std::move(models));
}

std::string rfc3339_utc(runtime::SystemTime t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = floor<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    if (nanos % 1000000 == 0) out += fmt::format(".{:03}", nanos / 1000000);
    else if (nanos % 1000 == 0) out += fmt::format(".{:06}", nanos / 1000);
    else out += fmt::format(".{:09}", nanos);
  }
  out += "+00:00";
  return out;
}

runtime::Task<void> send_pings(OutboundSender outbound, std::shared_ptr<runtime::Clock> clock) {
  constexpr auto kInterval = std::chrono::seconds(20);
  const auto start = clock->steady_now();
  for (std::uint64_t tick = 0;; ++tick) {
    const auto due = runtime::saturating_add(
        start, std::chrono::duration_cast<runtime::Duration>(kInterval * static_cast<std::int64_t>(tick)));
    co_await clock->sleep_until(due);
    const auto since_epoch = clock->now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    protocol::AgentMessage::Ping ping;
    ping.timestamp_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    // Host telemetry beyond the sample time is not collected by this build.
    protocol::AgentTelemetry telemetry;
    telemetry.sampled_at = rfc3339_utc(clock->now());
    ping.telemetry = std::move(telemetry);
    if (!queue_message(outbound, protocol::AgentMessage{std::move(ping)})) co_return;
  }
}

}  // namespace agent
