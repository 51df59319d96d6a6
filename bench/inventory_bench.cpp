// The cost of one telemetry sample and of one inventory collection (fake engine and fake probe
// programs from tests/fakes), and, with --idle-seconds=N, the CPU time the agent's own process
// spends over N seconds connected to the fake relay with nothing to do but its pings.
//
//   inventory_bench                       # the two micro benchmarks
//   inventory_bench --idle-seconds=300    # the idle measurement (real clock, real 20 s pings)
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "agent/agent.hpp"
#include "agent/inventory.hpp"
#include "hardware/hardware.hpp"
#include "runtime/spawn.hpp"
#include "support/relay_fake.hpp"

namespace {

void use_fakes() {
  static bool done = false;
  if (done) return;
  done = true;
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (std::string(VESK_SOURCE_DIR) + "/tests/fakes/hardware:" + path).c_str(), 1);
  ::setenv("ZIVODOV_BIN", VESK_SOURCE_DIR "/tests/fakes/vesk.run", 1);
  ::setenv("FAKE_ENGINE_VERSION", "vesk.run 1.4.0", 1);
  ::setenv("FAKE_ENGINE_STATUS", R"({"installedModels":[{"id":"image-a","category":"image"}]})", 1);
  ::setenv("FAKE_ENGINE_HELP", "image-generate text-chat", 1);
  ::setenv("FAKE_UNAME_OUT", "6.1.0-bench", 1);
  ::setenv("FAKE_NVIDIA_SMI_OUT", "Board, 8192", 1);
  ::setenv("FAKE_NVIDIA_SMI_TELEMETRY_OUT", "35, 1024, 8192", 1);
}

runtime::Runtime& rt() {
  static runtime::Runtime r{2};
  return r;
}

void BM_TelemetrySample(benchmark::State& state) {
  use_fakes();
  for (auto _ : state) benchmark::DoNotOptimize(rt().block_on(hardware::collect_telemetry()));
}
BENCHMARK(BM_TelemetrySample)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_InventoryCollection(benchmark::State& state) {
  use_fakes();
  const auto engine = zivodov::Engine::from_environment();
  for (auto _ : state) benchmark::DoNotOptimize(rt().block_on(agent::collect_inventory(engine, {})));
}
BENCHMARK(BM_InventoryCollection)->Unit(benchmark::kMillisecond)->MinTime(3.0);

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int idle(int seconds) {
  use_fakes();
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("vesk-idle-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  deviceauth::TokenSet set;
  set.access_token = "bench";
  if (!deviceauth::save(dir / "auth.json", set)) return 1;
  int code = 0;
  {
    test_support::RelayFake relay;
    agent::AgentServices app;
    work_gate::DeviceWorkGate gate;
    runtime::WatchSender<bool> stop(false);
    agent::NodeConfig config{relay.url(), dir / "auth.json", "bench", "bench-1", {}};
    auto task = runtime::spawn(rt().executor(), agent::run_agent(app, config, stop.subscribe(), gate));
    if (!relay.wait_for_frames(0, 2)) {
      std::cerr << "no auth and first ping\n";
      code = 1;
    } else {
      // The relay fake runs in this process too; its share is measured with it.
      const double cpu0 = cpu_seconds();
      const auto t0 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      const double cpu = cpu_seconds() - cpu0;
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::cout << "idle agent over " << wall << " s: " << cpu * 1000 << " ms CPU = " << 100.0 * cpu / wall
                << " % of one core; frames received by the relay: " << relay.texts(0).size() << "\n";
    }
    stop.send(true);
    task.wait_blocking();
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--idle-seconds=", 15) == 0) return idle(std::atoi(argv[i] + 15));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
