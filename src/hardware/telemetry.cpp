#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <system_error>

#include "hardware/hardware.hpp"
#include "hardware/read_file.hpp"
#include "runtime/text.hpp"

namespace hardware {

namespace {

// A reading that is infinite or not a number is reported as absent, never as a value the relay
// cannot use.
std::optional<double> finite(std::optional<double> v) {
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}

std::optional<double> read_decimal_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  return parse_decimal(runtime::text::trim(*text));
}

}  // namespace

NvidiaTelemetry parse_nvidia_telemetry(std::string_view text) {
  NvidiaTelemetry t;
  const auto all = lines(text);
  const std::string_view first = all.empty() ? std::string_view() : all.front();
  std::vector<std::string_view> parts;
  for (std::size_t pos = 0;;) {
    const auto comma = first.find(',', pos);
    parts.push_back(
        runtime::text::trim(first.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos)));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (parts.size() > 0) t.utilization_percent = finite(parse_decimal(parts[0]));
  if (parts.size() > 1) t.memory_used_bytes = mib_to_bytes(parse_unsigned(parts[1]));
  if (parts.size() > 2) t.memory_total_bytes = mib_to_bytes(parse_unsigned(parts[2]));
  return t;
}

PowerState linux_power_state(const std::filesystem::path& folder) {
  PowerState state;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) {
    state.power_source = "external";
    return state;
  }
  bool any = false, external_seen = false, external_on = false, battery = false;
  std::optional<double> percent;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto dir = it->path();
    auto type_text = read_file(dir / "type");
    const std::string type = type_text ? runtime::text::trimmed(*type_text) : std::string();
    if (type.empty()) continue;
    any = true;
    if (type == "Mains" || type == "USB" || type == "USB_C" || type == "USB_PD" || type == "USB_PD_DRP" ||
        type == "Wireless") {
      external_seen = true;
      auto online = read_file(dir / "online");
      if (online && runtime::text::trim(*online) == "1") external_on = true;
    } else if (type == "Battery") {
      battery = true;
      percent = finite(read_decimal_file(dir / "capacity"));
    }
  }
  if (external_on) state.power_source = "external";
  else if (battery) state.power_source = "battery";
  else if (!any || external_seen) state.power_source = "external";
  else state.power_source = "unknown";
  state.battery_percent = percent;
  return state;
}

PowerState power_state() { return linux_power_state("/sys/class/power_supply"); }

std::optional<std::string> linux_thermal_state(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  double highest = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // An infinite reading is still a number (and the hottest possible); only NaN is no reading.
    auto value = read_decimal_file(it->path() / "temp");
    if (!value || std::isnan(*value)) continue;
    double v = *value;
    if (v > 1000) v /= 1000;  // millidegrees
    highest = std::max(highest, v);
  }
  if (highest >= 90) return "critical";
  if (highest >= 80) return "serious";
  if (highest >= 70) return "fair";
  return "nominal";
}

std::optional<std::string> linux_thermal_state() { return linux_thermal_state("/sys/class/thermal"); }

std::optional<double> normalized_load_average(double load, std::optional<std::uint32_t> processors) {
  // An infinite load clamps like any other value out of range; only NaN has no place in it.
  if (!processors || *processors == 0 || std::isnan(load)) return std::nullopt;
  return std::clamp(load / static_cast<double>(*processors) * 100.0, 0.0, 100.0);
}

std::optional<double> normalized_load_average(double load) {
  return normalized_load_average(load, logical_cores(Machine{}));
}

std::optional<double> cpu_load_percent(const Machine& machine) {
  auto text = read_file(machine.proc / "loadavg");
  if (!text) return std::nullopt;
  const auto p = split_white(*text);
  if (p.empty()) return std::nullopt;
  auto load = parse_decimal(p[0]);
  if (!load) return std::nullopt;
  return normalized_load_average(*load, logical_cores(machine));
}

std::optional<double> cpu_load_percent() { return cpu_load_percent(Machine{}); }

std::string rfc3339_utc(runtime::SystemTime t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = floor<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    if (nanos % 1000000 == 0) out += fmt::format(".{:03}", nanos / 1000000);
    else if (nanos % 1000 == 0) out += fmt::format(".{:06}", nanos / 1000);
    else out += fmt::format(".{:09}", nanos);
  }
  out += "+00:00";
  return out;
}

runtime::Task<protocol::AgentTelemetry> collect_telemetry(Machine machine, std::shared_ptr<runtime::Clock> clock) {
  protocol::AgentTelemetry t;
  std::vector<std::string> query{"--query-gpu=utilization.gpu,memory.used,memory.total",
                                 "--format=csv,noheader,nounits"};
  auto nvidia = co_await command_output("nvidia-smi", std::move(query));
  if (nvidia) {
    auto gpu = parse_nvidia_telemetry(*nvidia);
    t.accelerator_utilization_percent = gpu.utilization_percent;
    t.accelerator_memory_used_bytes = gpu.memory_used_bytes;
    t.accelerator_memory_total_bytes = gpu.memory_total_bytes;
  }
  auto power = linux_power_state(machine.sys / "class" / "power_supply");
  t.sampled_at = rfc3339_utc(clock->now());
  t.cpu_load_percent = cpu_load_percent(machine);
  t.memory_available_bytes = linux_memory(machine, "MemAvailable:");
  t.thermal_state = linux_thermal_state(machine.sys / "class" / "thermal");
  t.power_source = std::move(power.power_source);
  t.battery_percent = power.battery_percent;
  t.low_power_mode = power.low_power_mode;
  co_return t;
}

runtime::Task<protocol::AgentTelemetry> collect_telemetry() {
  Machine machine;
  auto clock = runtime::system_clock();
  co_return co_await collect_telemetry(std::move(machine), std::move(clock));
}

}  // namespace hardware
