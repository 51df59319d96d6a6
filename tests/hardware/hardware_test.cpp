// The host description and the telemetry sample, read from fixture trees and fake probe programs
// (tests/fakes/hardware, first on PATH).
#include "hardware/hardware.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "runtime/json_write.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using protocol::AgentAcceleratorInfo;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct HardwareTest : ::testing::Test {
  runtime::Runtime rt{2};
  test_support::TempFolder tmp{"vesk-hw-test"};
  fs::path root = tmp.path();
  hardware::Machine machine;
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  test_support::ScopedEnv vars;

  HardwareTest() {
    fs::create_directories(root / "proc");
    fs::create_directories(root / "sys");
    machine.proc = root / "proc";
    machine.sys = root / "sys";
    vars.set("PATH", std::string(VESK_SOURCE_DIR) + "/tests/fakes/hardware:" + old_path);
  }
  ~HardwareTest() override { hardware::set_probe_time_limit(10s); }
  void env(const std::string& name, const std::string& value) { vars.set(name, value); }
  protocol::AgentSystemInfo system() { return rt.block_on(hardware::collect_system_info(machine)); }
};

TEST(HardwareRules, NumbersAndLines) {
  EXPECT_EQ(hardware::parse_unsigned("+42"), 42u);
  EXPECT_EQ(hardware::parse_unsigned("18446744073709551615"), UINT64_MAX);
  for (std::string_view bad : {"", "+", "-1", " 1", "1 ", "1,000", "18446744073709551616", "0x10"})
    EXPECT_EQ(hardware::parse_unsigned(bad), std::nullopt) << bad;
  EXPECT_EQ(hardware::parse_decimal("3.00"), 3.0);
  EXPECT_EQ(hardware::parse_decimal("-1.5e2"), -150.0);
  EXPECT_EQ(hardware::parse_decimal("+.5"), 0.5);
  EXPECT_TRUE(std::isinf(*hardware::parse_decimal("INFINITY")));
  EXPECT_TRUE(std::isnan(*hardware::parse_decimal("NaN")));
  for (std::string_view bad : {"", ".", "1e", "1,5", "abc", "0x1p3", " 1", "nan(1)"})
    EXPECT_EQ(hardware::parse_decimal(bad), std::nullopt) << bad;
  EXPECT_EQ(hardware::lines("a\r\nb\n\nc\n"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(hardware::lines(""), std::vector<std::string_view>{});
}

TEST(HardwareRules, CpuModelMemoryQuotaAndHostName) {
  EXPECT_EQ(hardware::cpu_model_from("processor\t: 0\nmodel name\t: Fast CPU @ 3GHz \nmodel name : other\n"),
            "Fast CPU @ 3GHz");
  EXPECT_EQ(hardware::cpu_model_from("Processor : ARMv8\n"), "ARMv8");
  EXPECT_EQ(hardware::cpu_model_from("model name:\n"), "");
  EXPECT_EQ(hardware::cpu_model_from("processor : 0\nflags : x\n"), std::nullopt);
  EXPECT_EQ(hardware::meminfo_value("MemTotal:       8192 kB\nMemAvailable: 4 kB\n", "MemTotal:"), 8388608u);
  EXPECT_EQ(hardware::meminfo_value("MemTotal: kB\nMemTotal: 5 kB\n", "MemTotal:"), std::nullopt);
  EXPECT_EQ(hardware::meminfo_value("MemFree: 1 kB\n", "MemAvailable:"), std::nullopt);
  EXPECT_EQ(hardware::cpu_max_quota("max 100000\n"), std::nullopt);
  EXPECT_EQ(hardware::cpu_max_quota("250000 100000\n"), 2u);
  EXPECT_EQ(hardware::cpu_max_quota("50000 100000\n"), 1u);
  EXPECT_EQ(hardware::hostname_from("box"), "box");
  EXPECT_EQ(hardware::hostname_from(""), "");
  EXPECT_EQ(hardware::hostname_from("bo\xffx"), std::nullopt);
}

TEST(HardwareRules, NvidiaInventoryLinesSplitAtTheLastComma) {
  using V = std::vector<AgentAcceleratorInfo>;
  auto entry = [](std::string name, std::optional<std::uint64_t> mem, std::uint32_t index) {
    return AgentAcceleratorInfo{"cuda", std::move(name), mem, index};
  };
  struct Case {
    std::string text;
    V expected;
  } cases[] = {
      {"Board X, 1024", {entry("Board X", 1073741824u, 0)}},
      {"A, 1\nB, 2", {entry("A", 1048576u, 0), entry("B", 2097152u, 1)}},
      {"Board A, rev 2, 8192", {entry("Board A, rev 2", 8589934592u, 0)}},
      {"Board, [N/A]", {entry("Board", std::nullopt, 0)}},
      {"no comma here\nBoard, 4", {entry("Board", 4194304u, 1)}},
      {"nothing\nat all", {}},
  };
  for (const auto& c : cases) {
    auto got = hardware::parse_nvidia_inventory(c.text);
    ASSERT_EQ(got.size(), c.expected.size()) << c.text;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].backend, c.expected[i].backend);
      EXPECT_EQ(got[i].name, c.expected[i].name) << c.text;
      EXPECT_EQ(got[i].memory_total_bytes, c.expected[i].memory_total_bytes) << c.text;
      EXPECT_EQ(got[i].index, c.expected[i].index) << c.text;
    }
  }
}

TEST(HardwareRules, NvidiaTelemetryFirstLineOnly) {
  auto t = hardware::parse_nvidia_telemetry("35, 1024, 8192\n99, 1, 1");
  EXPECT_EQ(t.utilization_percent, 35.0);
  EXPECT_EQ(t.memory_used_bytes, 1073741824u);
  EXPECT_EQ(t.memory_total_bytes, 8589934592u);
  t = hardware::parse_nvidia_telemetry("35, 1024");
  EXPECT_EQ(t.memory_total_bytes, std::nullopt);
  EXPECT_EQ(t.memory_used_bytes, 1073741824u);
  t = hardware::parse_nvidia_telemetry("[N/A], 1, 2");
  EXPECT_EQ(t.utilization_percent, std::nullopt);
  EXPECT_EQ(t.memory_total_bytes, 2097152u);
  t = hardware::parse_nvidia_telemetry("120.5, x, 3");
  EXPECT_EQ(t.utilization_percent, 120.5);  // not clamped
  EXPECT_EQ(t.memory_used_bytes, std::nullopt);
  // Non-finite readings are absent, never values the encoder must turn into null.
  EXPECT_EQ(hardware::parse_nvidia_telemetry("nan, 1, 1").utilization_percent, std::nullopt);
  EXPECT_EQ(hardware::parse_nvidia_telemetry("inf, 1, 1").utilization_percent, std::nullopt);
}

TEST(HardwareRules, LoadIsNormalisedAndClamped) {
  EXPECT_EQ(hardware::normalized_load_average(3.0, 4u), 75.0);
  EXPECT_EQ(hardware::normalized_load_average(8.0, 4u), 100.0);
  EXPECT_EQ(hardware::normalized_load_average(-1.0, 4u), 0.0);
  EXPECT_EQ(hardware::normalized_load_average(1.0, std::nullopt), std::nullopt);
  EXPECT_EQ(hardware::normalized_load_average(std::nan(""), 4u), std::nullopt);
  EXPECT_EQ(hardware::normalized_load_average(HUGE_VAL, 4u), 100.0);
  EXPECT_EQ(hardware::normalized_load_average(-HUGE_VAL, 4u), 0.0);
}

TEST_F(HardwareTest, PowerSupplies) {
  struct Supply {
    std::string name, type;
    std::optional<std::string> online, capacity;
  };
  struct Case {
    std::string what;
    std::vector<Supply> supplies;
    std::string source;
    std::optional<double> percent;
  } cases[] = {
      {"empty folder", {}, "external", std::nullopt},
      {"mains on, battery", {{"AC", "Mains\n", "1\n", {}}, {"BAT0", "Battery\n", {}, "57\n"}}, "external", 57},
      {"mains off, battery", {{"AC", "Mains", "0", {}}, {"BAT0", "Battery", {}, "57"}}, "battery", 57},
      {"battery without capacity", {{"BAT0", "Battery", {}, {}}}, "battery", std::nullopt},
      {"mains off alone", {{"AC", "Mains", "0", {}}}, "external", std::nullopt},
      {"mains without online file", {{"AC", "USB_PD", {}, {}}}, "external", std::nullopt},
      {"only other types", {{"x", "UPS", {}, {}}, {"y", "", {}, {}}}, "unknown", std::nullopt},
      {"only blank types", {{"y", "  \n", {}, {}}}, "external", std::nullopt},
      {"battery capacity nan", {{"BAT0", "Battery", {}, "nan"}}, "battery", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path folder = root / ("ps" + std::to_string(n++));
    fs::create_directories(folder);
    for (const auto& s : c.supplies) {
      write(folder / s.name / "type", s.type);
      if (s.online) write(folder / s.name / "online", *s.online);
      if (s.capacity) write(folder / s.name / "capacity", *s.capacity);
    }
    auto state = hardware::linux_power_state(folder);
    EXPECT_EQ(state.power_source, c.source) << c.what;
    EXPECT_EQ(state.battery_percent, c.percent) << c.what;
    EXPECT_EQ(state.low_power_mode, std::nullopt);
  }
  EXPECT_EQ(hardware::linux_power_state(root / "missing").power_source, "external");
}

TEST_F(HardwareTest, ThermalZones) {
  struct Case {
    std::vector<std::string> temps;  // one zone each; "-" leaves the zone without a temp file
    std::optional<std::string> state;
  } cases[] = {
      {{"45000\n", "72000\n"}, "fair"},
      {{"85"}, "serious"},
      {{"1000"}, "critical"},
      {{"-", "hot"}, "nominal"},
      {{"69999"}, "nominal"},
      {{"nan", "80000"}, "serious"},
      {{"inf"}, "critical"},
      {{"45000", "Infinity"}, "critical"},
      {{"-inf"}, "nominal"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path folder = root / ("th" + std::to_string(n++));
    fs::create_directories(folder);
    for (std::size_t i = 0; i < c.temps.size(); ++i) {
      fs::create_directories(folder / ("thermal_zone" + std::to_string(i)));
      if (c.temps[i] != "-") write(folder / ("thermal_zone" + std::to_string(i)) / "temp", c.temps[i]);
    }
    EXPECT_EQ(hardware::linux_thermal_state(folder), c.state) << c.temps[0];
  }
  EXPECT_EQ(hardware::linux_thermal_state(root / "missing"), std::nullopt);
}

TEST_F(HardwareTest, NvidiaBoardsAreReportedWithTheHostFields) {
  write(root / "proc/cpuinfo", "processor : 0\nmodel name : Test CPU\n");
  write(root / "proc/meminfo", "MemTotal: 16 kB\n");
  env("FAKE_UNAME_OUT", "6.1.0-test\n");
  env("FAKE_NVIDIA_SMI_OUT", "GPU One, 1024\n");
  env("FAKE_ROCMINFO_OUT", "agent");
  const fs::path calls = root / "nvidia.calls";
  env("FAKE_NVIDIA_SMI_ARGS", calls.string());
  auto info = system();
  EXPECT_EQ(info.platform, "linux");
  EXPECT_EQ(info.architecture, "x86_64");
  EXPECT_EQ(info.os_version, "6.1.0-test");
  EXPECT_EQ(info.cpu_model, "Test CPU");
  EXPECT_EQ(info.memory_total_bytes, 16384u);
  ASSERT_TRUE(info.logical_cores.has_value());
  EXPECT_GE(*info.logical_cores, 1u);
  EXPECT_TRUE(info.hostname.has_value());
  ASSERT_EQ(info.accelerators.size(), 1u);  // rocminfo is not consulted
  EXPECT_EQ(info.accelerators[0].backend, "cuda");
  EXPECT_EQ(info.accelerators[0].memory_total_bytes, 1073741824u);
  std::ifstream in(calls);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "--query-gpu=name,memory.total --format=csv,noheader,nounits");
}

TEST_F(HardwareTest, RocmThenCpuAsFallbacks) {
  write(root / "proc/meminfo", "MemTotal:  8192 kB\n");
  env("FAKE_NVIDIA_SMI_OUT", "no boards");  // success, but no line with a comma
  env("FAKE_ROCMINFO_OUT", "ROCk module loaded");
  auto info = system();
  ASSERT_EQ(info.accelerators.size(), 1u);
  EXPECT_EQ(info.accelerators[0].backend, "rocm");
  EXPECT_EQ(info.accelerators[0].name, "AMD ROCm accelerator");
  EXPECT_EQ(info.accelerators[0].memory_total_bytes, std::nullopt);
  EXPECT_EQ(info.accelerators[0].index, 0u);

  vars.unset("FAKE_ROCMINFO_OUT");
  env("FAKE_NVIDIA_SMI_EXIT", "3");
  env("FAKE_UNAME_OUT", " \n\n");  // blank output counts as nothing
  info = system();
  EXPECT_EQ(info.os_version, std::nullopt);
  EXPECT_EQ(info.cpu_model, std::nullopt);  // no cpuinfo
  EXPECT_EQ(info.memory_total_bytes, 8388608u);
  ASSERT_EQ(info.accelerators.size(), 1u);
  EXPECT_EQ(info.accelerators[0].backend, "cpu");
  EXPECT_EQ(info.accelerators[0].name, "CPU");
  EXPECT_EQ(info.accelerators[0].memory_total_bytes, 8388608u);
}

TEST_F(HardwareTest, ProbeOutputIsLossyUtf8AndAHungProbeIsCutOff) {
  env("FAKE_UNAME_OUT", "6.1\xff-x");
  auto out = rt.block_on(hardware::command_output("uname", {"-r"}));
  EXPECT_EQ(out, "6.1\xEF\xBF\xBD-x");

  hardware::set_probe_time_limit(1s);
  env("FAKE_NVIDIA_SMI_HANG", "1");
  env("FAKE_ROCMINFO_OUT", "ok");
  const auto started = std::chrono::steady_clock::now();
  auto info = system();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_EQ(info.accelerators.size(), 1u);
  EXPECT_EQ(info.accelerators[0].backend, "rocm");
}

TEST_F(HardwareTest, CgroupQuotaCapsTheProcessorCount) {
  write(root / "proc/self/cgroup", "0::/user.slice/app\n");
  write(root / "sys/fs/cgroup/user.slice/cpu.max", "100000 100000\n");
  write(root / "sys/fs/cgroup/user.slice/app/cpu.max", "max 100000\n");
  EXPECT_EQ(hardware::logical_cores(machine), 1u);
}

TEST_F(HardwareTest, TelemetrySampleFromTheMachine) {
  write(root / "proc/loadavg", "0.00 0.01 0.05 1/100 42\n");
  write(root / "proc/meminfo", "MemTotal: 8 kB\nMemAvailable:   2048 kB\n");
  write(root / "sys/class/power_supply/AC/type", "Mains\n");
  write(root / "sys/class/power_supply/AC/online", "1\n");
  write(root / "sys/class/thermal/thermal_zone0/temp", "91000\n");
  env("FAKE_NVIDIA_SMI_OUT", "35, 1024, 8192\n");
  auto clock = std::make_shared<runtime::ManualClock>(runtime::SystemTime(std::chrono::milliseconds(1700000000120)));
  auto t = rt.block_on(hardware::collect_telemetry(machine, clock));
  EXPECT_EQ(t.sampled_at, "2023-11-14T22:13:20.120+00:00");
  EXPECT_EQ(t.cpu_load_percent, 0.0);
  EXPECT_EQ(t.memory_available_bytes, 2097152u);
  EXPECT_EQ(t.accelerator_utilization_percent, 35.0);
  EXPECT_EQ(t.accelerator_memory_used_bytes, 1073741824u);
  EXPECT_EQ(t.accelerator_memory_total_bytes, 8589934592u);
  EXPECT_EQ(t.power_source, "external");
  EXPECT_EQ(t.battery_percent, std::nullopt);
  EXPECT_EQ(t.low_power_mode, std::nullopt);
  EXPECT_EQ(t.thermal_state, "critical");

  // Nothing readable and no nvidia-smi: only the time and the power source remain.
  vars.unset("FAKE_NVIDIA_SMI_OUT");
  hardware::Machine empty{root / "nothing", root / "nothing"};
  t = rt.block_on(hardware::collect_telemetry(empty, clock));
  EXPECT_EQ(t.cpu_load_percent, std::nullopt);
  EXPECT_EQ(t.memory_available_bytes, std::nullopt);
  EXPECT_EQ(t.accelerator_utilization_percent, std::nullopt);
  EXPECT_EQ(t.power_source, "external");
  EXPECT_EQ(t.thermal_state, std::nullopt);
}

}  // namespace

namespace {

// The entry points without arguments read this machine; they never fail.
TEST_F(HardwareTest, ThisMachineCanBeDescribedAndSampled) {
  auto info = rt.block_on(hardware::collect_system_info());
  EXPECT_EQ(info.platform, "linux");
  EXPECT_FALSE(info.accelerators.empty());
  auto t = rt.block_on(hardware::collect_telemetry());
  EXPECT_TRUE(t.sampled_at.ends_with("+00:00")) << t.sampled_at;
  EXPECT_TRUE(t.power_source.has_value());
}

}  // namespace
