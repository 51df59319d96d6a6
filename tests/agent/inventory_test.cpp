// What the node tells the relay about itself: the "auth" message and "inventory_update" built from
// the fake engine, the fake probe programs and a fixture machine tree, and the ping task's
// schedule and samples on a manual clock.
#include "agent/inventory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "agent/agent.hpp"
#include "runtime/spawn.hpp"
#include "support/relay_fake.hpp"
#include "support/shell_recorder.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

fs::path make_temp_dir() {
  std::random_device rd;
  auto dir = fs::temp_directory_path() / ("vesk-agent-inv-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(dir);
  return dir;
}

struct InventoryTest : ::testing::Test {
  runtime::Runtime rt{4};
  fs::path dir = make_temp_dir();
  hardware::Machine machine{dir / "proc", dir / "sys"};
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  std::vector<std::string> env_set;
  // The fake engine's script goes to it through its own environment.
  std::shared_ptr<zivodov::Engine> engine = std::make_shared<zivodov::Engine>();

  InventoryTest() {
    write(dir / "proc/cpuinfo", "processor\t: 0\nmodel name\t: Fixture CPU 9000\n");
    write(dir / "proc/meminfo", "MemTotal:       16384 kB\nMemFree: 1 kB\nMemAvailable:    8192 kB\n");
    write(dir / "proc/loadavg", "0.00 0.00 0.00 1/1 1\n");
    write(dir / "sys/class/power_supply/BAT0/type", "Battery\n");
    write(dir / "sys/class/power_supply/BAT0/capacity", "57\n");
    write(dir / "sys/class/thermal/thermal_zone0/temp", "45000\n");
    ::setenv("PATH", (std::string(VESK_SOURCE_DIR) + "/tests/fakes/hardware:" + old_path).c_str(), 1);
    engine->set_program(VESK_SOURCE_DIR "/tests/fakes/vesk.run");
    engine->set_env("FAKE_ENGINE_ARGS_FILE", (dir / "engine.args").string());
    engine->set_env("FAKE_ENGINE_VERSION", "vesk.run 1.4.0\n");
    engine->set_env(
        "FAKE_ENGINE_STATUS",
        R"({"installedModels":[{"id":"image-sd","category":"image"},{"id":"whisper","category":"speech"}],)"
        R"("capabilities":{"asrStreamingProtocols":[1],"asrStreamingInputFormats":["pcm-s16le/16000/mono"]}})");
    engine->set_env("FAKE_ENGINE_HELP", "image-generate text-chat");
    env("FAKE_UNAME_OUT", "6.1.0-fixture\n");
    env("FAKE_NVIDIA_SMI_OUT", "Board A, rev 2, 8192\n");
    env("FAKE_NVIDIA_SMI_TELEMETRY_OUT", "35, 1024, 8192\n");
  }
  ~InventoryTest() override {
    ::setenv("PATH", old_path.c_str(), 1);
    for (const auto& name : env_set) ::unsetenv(name.c_str());
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  void env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    env_set.push_back(name);
  }
  std::size_t engine_runs(const std::string& line) const {
    std::ifstream in(dir / "engine.args");
    std::size_t n = 0;
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
  }

  // The records every collection of this fixture gives, in the order the encoder writes them.
  ojson expected_capabilities() const {
    return ojson{{"models", {"text-chat-local", "image", "text"}},
                 {"max_resolution", 2048},
                 {"controlnet", false},
                 {"lora", false},
                 {"img2img", true},
                 {"asr_streaming",
                  {{"protocols", {1}}, {"input_formats", {"pcm-s16le/16000/mono"}}, {"max_sessions", 1}}}};
  }
  ojson expected_system() const {
    ojson system{{"platform", "linux"}, {"architecture", "x86_64"}, {"os_version", "6.1.0-fixture"}};
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    system["hostname"] = host;
    system["cpu_model"] = "Fixture CPU 9000";
    system["logical_cores"] = *hardware::logical_cores(machine);
    system["memory_total_bytes"] = 16777216u;
    system["accelerators"] = {
        {{"backend", "cuda"}, {"name", "Board A, rev 2"}, {"memory_total_bytes", 8589934592u}, {"index", 0}}};
    return system;
  }
  ojson expected_runtime() const {
    return ojson{{"vesk_run_version", "vesk.run 1.4.0"},
                 {"installed_models", {"image-sd", "whisper"}},
                 {"inventory_status", "reported"}};
  }
};

TEST_F(InventoryTest, AuthAndInventoryUpdateCarryTheWholeInventory) {
  test_support::RelayFake relay;
  auto shell = std::make_shared<test_support::ShellRecorder>();
  auto clock = std::make_shared<runtime::ManualClock>();
  const fs::path token = dir / "auth.json";
  deviceauth::TokenSet set;
  set.access_token = "tok";
  ASSERT_TRUE(deviceauth::save(token, set));
  agent::AgentServices app;
  app.shell = shell;
  app.clock = clock;
  app.account.clock = clock;
  app.machine = machine;
  app.engine = engine;
  work_gate::DeviceWorkGate gate;
  runtime::WatchSender<bool> stop(false);
  agent::NodeConfig config{relay.url(), token, "Box", "dev-9", {"text-embed-x", " text-chat-local "}};
  auto task = runtime::spawn(rt.executor(), agent::run_agent(app, config, stop.subscribe(), gate));

  ASSERT_TRUE(relay.wait_for_texts(0, [](const auto& t) { return t.size() >= 2; }));
  const auto auth = ojson::parse(relay.texts(0)[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : auth.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "device_id", "device_name", "version", "capabilities", "system",
                                            "runtime", "capacity", "availability"}));
  EXPECT_EQ(auth["type"], "auth");
  EXPECT_EQ(auth["device_id"], "dev-9");
  EXPECT_EQ(auth["capabilities"], expected_capabilities());
  EXPECT_EQ(auth["system"], expected_system());
  EXPECT_EQ(auth["runtime"], expected_runtime());
  EXPECT_EQ(auth["capacity"], (ojson{{"max_concurrent_jobs", 1}, {"lease_protocol", true}}));
  EXPECT_EQ(auth["availability"], (ojson{{"status", "online"}, {"source", "node"}}));

  const auto ping = ojson::parse(relay.texts(0)[1]);
  EXPECT_EQ(ping["type"], "ping");
  const auto& telemetry = ping["telemetry"];
  const std::string sampled_at = telemetry["sampled_at"];
  EXPECT_TRUE(sampled_at.ends_with("+00:00")) << sampled_at;
  EXPECT_EQ(telemetry["cpu_load_percent"], 0.0);
  EXPECT_EQ(telemetry["memory_available_bytes"], 8388608u);
  EXPECT_EQ(telemetry["accelerator_utilization_percent"], 35.0);
  EXPECT_EQ(telemetry["accelerator_memory_used_bytes"], 1073741824u);
  EXPECT_EQ(telemetry["accelerator_memory_total_bytes"], 8589934592u);
  EXPECT_EQ(telemetry["power_source"], "battery");
  EXPECT_EQ(telemetry["battery_percent"], 57.0);
  EXPECT_EQ(telemetry["thermal_state"], "nominal");
  EXPECT_FALSE(telemetry.contains("low_power_mode"));

  // Each request collects afresh: two requests, two more complete collections.
  EXPECT_EQ(engine_runs(R"(["--version"])"), 1u);
  relay.send_text(0, R"({"type":"inventory_request"})");
  relay.send_text(0, R"({"type":"inventory_request"})");
  auto updates_of = [](const std::vector<std::string>& texts) {
    std::vector<ojson> out;
    for (const auto& t : texts) {
      auto j = ojson::parse(t);
      if (j["type"] == "inventory_update") out.push_back(j);
    }
    return out;
  };
  ASSERT_TRUE(relay.wait_for_texts(0, [&](const auto& t) { return updates_of(t).size() >= 2; }));
  for (const auto& update : updates_of(relay.texts(0))) {
    EXPECT_EQ(update["capabilities"], expected_capabilities());
    EXPECT_EQ(update["system"], expected_system());
    EXPECT_EQ(update["runtime"], expected_runtime());
  }
  EXPECT_EQ(engine_runs(R"(["--version"])"), 3u);

  stop.send(true);
  task.wait_blocking();
}

// Sources that hang end with the collection's bound, not each after its own limit: what answered
// in time is kept, the rest reads as a failed source.
TEST_F(InventoryTest, HungSourcesEndWithTheBoundAndTheOthersAreKept) {
  engine->set_env("FAKE_ENGINE_HANG", "status model");
  const auto began = std::chrono::steady_clock::now();
  // The bound leaves the sources that answer room on a loaded machine; one hung engine run alone
  // would take 10 s.
  auto inv = rt.block_on(agent::collect_inventory(*engine, {"text-chat-local"}, machine, {}, 3000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 6s);
  EXPECT_EQ(inv.capabilities.models, (std::vector<std::string>{"text-chat-local", "image", "text"}));
  EXPECT_FALSE(inv.capabilities.asr_streaming);
  EXPECT_EQ(inv.runtime.vesk_run_version, "vesk.run 1.4.0");
  EXPECT_EQ(inv.runtime.inventory_status, protocol::ModelInventoryStatus::failed);
  EXPECT_EQ(inv.runtime.diagnostic, protocol::RuntimeDiagnostic::inventory_commands_failed);
  EXPECT_EQ(inv.system.os_version, "6.1.0-fixture");
}

TEST_F(InventoryTest, NoEngineStillAnswers) {
  engine->set_program((dir / "absent").string());
  ::unsetenv("FAKE_NVIDIA_SMI_OUT");
  auto inv = rt.block_on(agent::collect_inventory(*engine, {}, machine));
  EXPECT_EQ(inv.capabilities.models, std::vector<std::string>{});
  EXPECT_TRUE(inv.capabilities.plugins.empty());
  EXPECT_FALSE(inv.capabilities.graph_worker);
  EXPECT_FALSE(inv.capabilities.asr_streaming);
  EXPECT_EQ(inv.runtime.installed_models, std::vector<std::string>{});
  EXPECT_EQ(inv.runtime.inventory_status, protocol::ModelInventoryStatus::unavailable);
  EXPECT_EQ(inv.runtime.diagnostic, protocol::RuntimeDiagnostic::vesk_run_not_found);
  EXPECT_EQ(inv.capabilities.max_resolution, 2048u);
  EXPECT_TRUE(inv.capabilities.img2img);
  EXPECT_EQ(inv.capacity.max_concurrent_jobs, 1u);
  ASSERT_EQ(inv.system.accelerators.size(), 1u);
  EXPECT_EQ(inv.system.accelerators[0].backend, "cpu");
  EXPECT_EQ(inv.system.accelerators[0].name, "Fixture CPU 9000");
}

// The ping task alone, on a manual clock: a ping at once, then one per 20 s of a fixed schedule.
TEST_F(InventoryTest, PingScheduleCatchesUpOverdueTicksAndNonFiniteReadingsAreLeftOut) {
  write(dir / "proc/loadavg", "nan 0 0 1/1 1\n");
  write(dir / "sys/class/power_supply/BAT0/capacity", "inf\n");
  env("FAKE_NVIDIA_SMI_TELEMETRY_OUT", "NaN, 1, 2\n");
  auto clock = std::make_shared<runtime::ManualClock>();
  auto [tx, rx] = runtime::unbounded_queue<agent::Frame>();
  auto task = runtime::spawn(rt.executor(), agent::send_pings(tx, clock, machine));
  { auto drop = std::move(tx); }
  auto received = [&rx]() {
    std::vector<ojson> out;
    while (auto f = rx.try_recv()) out.push_back(ojson::parse(f->data));
    return out;
  };
  std::vector<ojson> pings;
  auto settle = [&](std::size_t expected) {
    // The task has finished its passes once it sleeps again.
    EXPECT_TRUE(clock->wait_for_sleepers(1));
    for (auto& p : received()) pings.push_back(std::move(p));
    EXPECT_EQ(pings.size(), expected);
  };
  settle(1);
  const auto first_ms = pings[0]["timestamp_ms"].get<std::uint64_t>();
  clock->advance(19s);
  settle(1);
  // A late wake-up at 45 s: the ticks of 20 s and 40 s fire back to back, the next is at 60 s.
  clock->advance(26s);
  settle(3);
  clock->advance(14s);
  settle(3);
  clock->advance(1s);
  settle(4);
  EXPECT_EQ(pings[3]["timestamp_ms"].get<std::uint64_t>() - first_ms, 60000u);
  for (const auto& p : pings) {
    const auto& t = p["telemetry"];
    EXPECT_FALSE(t.contains("cpu_load_percent")) << t.dump();
    EXPECT_FALSE(t.contains("battery_percent")) << t.dump();
    EXPECT_FALSE(t.contains("accelerator_utilization_percent")) << t.dump();
    EXPECT_EQ(t["accelerator_memory_total_bytes"], 2097152u);
    EXPECT_EQ(t["power_source"], "battery");
  }

  // The queue's receiving side gone: the next pass ends the task.
  rx.close();
  clock->advance(20s);
  task.wait_blocking();
}

}  // namespace
