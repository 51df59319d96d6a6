// What machine the node runs on (the host description of the inventory) and how it fares (the
// telemetry sample of every ping).
//
// Nothing here fails or logs: an unreadable file, a missing or failing program or a value that is
// no number leaves only that value absent. Nothing is cached; every call reads the machine again.
// The "/proc" and "/sys" files are small and read directly in the calling task; the calling task
// suspends only while a probe program runs. Every probe program runs under a time limit
// (`set_probe_time_limit`) and is killed with its process group when it overruns, so that a hung
// driver tool can hold up neither the node's announcement nor its pings.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/records.hpp"
#include "runtime/async.hpp"
#include "runtime/clock.hpp"

namespace hardware {

// Where the machine is read; tests point it at fixture trees. The probe programs ("uname",
// "nvidia-smi", "rocminfo") are looked up on the executable search path.
struct Machine {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
};

// The time a probe program may take (10 s by default).
void set_probe_time_limit(std::chrono::milliseconds limit);

// --- text and number rules ---
// Lines split at "\n", a "\r" before it dropped; an empty remainder after a final "\n" is no line.
std::vector<std::string_view> lines(std::string_view text);
// ASCII digits with an optional leading "+", at most 2^64 - 1.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
// Sign, digits with an optional point and fraction, an optional exponent; inf, infinity and nan
// in any case. Non-finite values are numbers here; callers that report them drop them.
std::optional<double> parse_decimal(std::string_view text);
// MiB to bytes, saturating.
std::optional<std::uint64_t> mib_to_bytes(std::optional<std::uint64_t> mib);

// --- host description ---
// The trimmed standard output of a successful run, or nothing (start failure, failed exit,
// signal, overrun, blank output). Standard error is discarded.
runtime::Task<std::optional<std::string>> command_output(std::string program, std::vector<std::string> args);

// One "/proc/meminfo" value in bytes ("MemTotal:", "MemAvailable:").
std::optional<std::uint64_t> linux_memory(const std::string& key);
std::optional<std::uint64_t> linux_memory(const Machine& machine, const std::string& key);
std::optional<std::uint64_t> meminfo_value(std::string_view meminfo, std::string_view key);

// The processor model of a "/proc/cpuinfo" text.
std::optional<std::string> cpu_model_from(std::string_view cpuinfo);

// The host name as given when it is valid UTF-8 (an empty name stays empty).
std::optional<std::string> hostname_from(std::string_view raw);

// The processors this process may run on at once: its affinity mask, capped by a control-group
// CPU quota (read under `machine.proc` and `machine.sys`).
std::optional<std::uint32_t> logical_cores(const Machine& machine);
// The quota of a cgroup v2 "cpu.max" text in whole processors (at least 1), or nothing for "max".
std::optional<std::uint32_t> cpu_max_quota(std::string_view cpu_max);

std::vector<protocol::AgentAcceleratorInfo> parse_nvidia_inventory(std::string_view text);

runtime::Task<protocol::AgentSystemInfo> collect_system_info();
runtime::Task<protocol::AgentSystemInfo> collect_system_info(Machine machine);

// --- telemetry ---
struct PowerState {
  std::string power_source;
  std::optional<double> battery_percent;
  std::optional<bool> low_power_mode;
};

struct NvidiaTelemetry {
  std::optional<double> utilization_percent;
  std::optional<std::uint64_t> memory_used_bytes;
  std::optional<std::uint64_t> memory_total_bytes;
};

NvidiaTelemetry parse_nvidia_telemetry(std::string_view text);
PowerState power_state();
PowerState linux_power_state(const std::filesystem::path& folder);
std::optional<std::string> linux_thermal_state();
std::optional<std::string> linux_thermal_state(const std::filesystem::path& folder);
std::optional<double> cpu_load_percent();
std::optional<double> cpu_load_percent(const Machine& machine);
std::optional<double> normalized_load_average(double load);
std::optional<double> normalized_load_average(double load, std::optional<std::uint32_t> processors);

// The current UTC time as RFC 3339 text with a "+00:00" offset and a fraction of 3, 6 or 9
// digits, the fewest that show the sub-second part exactly (none when it is zero).
std::string rfc3339_utc(runtime::SystemTime t);

runtime::Task<protocol::AgentTelemetry> collect_telemetry();
// `clock` gives `sampled_at`.
runtime::Task<protocol::AgentTelemetry> collect_telemetry(Machine machine, std::shared_ptr<runtime::Clock> clock);

}  // namespace hardware
