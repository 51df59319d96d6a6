// One live transcription through the relay agent: the fake relay starts a session, streams 10 s of
// PCM in "ASR1" frames and stops it; the fake streaming engine answers. The agent's clock is a
// manual one that a helper thread moves on at about ten times real speed.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "runtime/spawn.hpp"
#include "support/relay_fake.hpp"
#include "support/shell_recorder.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kId = "7d3c2b1a-0f9e-4d8c-b7a6-5f4e3d2c1b0a";

std::string frame(std::uint32_t sequence, const std::string& payload) {
  std::string f = "ASR1" + kId;
  for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>((sequence >> shift) & 0xff));
  return f + payload;
}

// The relay messages of one connection, pings left out.
std::vector<json> messages(const std::vector<std::string>& texts) {
  std::vector<json> out;
  for (const auto& t : texts) {
    auto j = json::parse(t);
    if (j["type"] != "ping") out.push_back(std::move(j));
  }
  return out;
}

bool has_event(const std::vector<json>& all, const std::string& type) {
  for (const auto& m : all)
    if (m["type"] == "asr_stream_event" && m["event"]["type"] == type) return true;
  return false;
}

TEST(LiveEndToEnd, TenSecondsOfAudioComeBackAsReadyPartialCommitFinalThenTheNodeIsFree) {
  runtime::Runtime rt{4};
  auto shell = std::make_shared<test_support::ShellRecorder>();
  auto clock = std::make_shared<runtime::ManualClock>();
  std::random_device rd;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("vesk-live-e2e-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  deviceauth::TokenSet token;
  token.access_token = "tok";
  ASSERT_TRUE(deviceauth::save(dir / "auth.json", token));

  test_support::RelayFake relay;
  work_gate::DeviceWorkGate gate;
  runtime::WatchSender<bool> stop(false);
  agent::AgentServices app;
  app.shell = shell;
  app.clock = clock;
  app.account.clock = clock;
  app.relay_host = "relay.example";
  app.engine = std::make_shared<const zivodov::Engine>(
      zivodov::Engine()
          .set_program(std::string(VESK_SOURCE_DIR) + "/tests/fakes/engine_stream")
          .set_env("FAKE_STREAM_MODE", std::nullopt));
  auto agent_task =
      runtime::spawn(rt.executor(),
                     agent::run_agent(app, agent::NodeConfig{relay.url(), dir / "auth.json", "Box", "dev-1", {}},
                                      stop.subscribe(), gate));
  std::atomic<bool> pumping{true};
  std::thread pump([&] {
    while (pumping) {
      std::this_thread::sleep_for(10ms);
      clock->advance(100ms);
    }
  });

  ASSERT_TRUE(relay.wait_for_frames(0, 1));
  relay.send_text(0, R"({"type":"asr_stream_start","session_id":")" + kId +
                         R"(","protocol":1,"sample_rate":16000,"input_format":"pcm-s16le","language":"en"})");
  ASSERT_TRUE(relay.wait_for_texts(0, [](const auto& t) { return has_event(messages(t), "ready"); }));

  // 10 s of a 440 Hz tone in 100 frames of 100 ms, at a little more than real speed.
  for (std::uint32_t seq = 1; seq <= 100; ++seq) {
    std::string payload;
    for (int i = 0; i < 1600; ++i) {
      const auto sample = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * ((seq - 1) * 1600 + i) / 16000.0));
      payload.push_back(static_cast<char>(sample & 0xff));
      payload.push_back(static_cast<char>((sample >> 8) & 0xff));
    }
    relay.send_binary(0, frame(seq, payload));
    std::this_thread::sleep_for(2ms);
  }
  relay.send_text(0, R"({"type":"asr_stream_stop","session_id":")" + kId + R"("})");

  // The final is followed by the report that the node is free again.
  auto final_then_online = [](const std::vector<std::string>& t) {
    auto all = messages(t);
    bool final_seen = false;
    for (const auto& m : all) {
      if (m["type"] == "asr_stream_event" && m["event"]["type"] == "final") final_seen = true;
      if (final_seen && m["type"] == "availability_update" && m["status"] == "online") return true;
    }
    return false;
  };
  ASSERT_TRUE(relay.wait_for_texts(0, final_then_online));

  std::vector<std::string> kinds;
  std::vector<json> events;
  for (const auto& m : messages(relay.texts(0))) {
    if (m["type"] == "asr_stream_event") {
      EXPECT_EQ(m["session_id"], kId);
      events.push_back(m["event"]);
      kinds.push_back(m["event"]["type"]);
    } else if (m["type"] == "availability_update") {
      kinds.push_back("availability_update:" + m["status"].get<std::string>());
    }
  }
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds.front(), "availability_update:busy");  // the session took the gate
  EXPECT_EQ(kinds[1], "ready");
  EXPECT_EQ(kinds.back(), "availability_update:online");
  EXPECT_EQ(kinds[kinds.size() - 2], "final");
  std::size_t partials = 0, commits = 0;
  json last_commit;
  for (const auto& e : events) {
    if (e["type"] == "partial") ++partials;
    if (e["type"] == "commit") {
      ++commits;
      last_commit = e;
    }
  }
  EXPECT_EQ(partials, 20u);
  EXPECT_EQ(commits, 5u);
  EXPECT_EQ(last_commit["endMs"], 10000);  // every byte reached the engine
  EXPECT_FALSE(gate.current().busy);

  stop.send(true);
  agent_task.wait_blocking();
  pumping = false;
  pump.join();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
