// A live session registry on a manual clock with the fake streaming engine, and the relay's side
// of its outbound queue.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "asr_stream/live_sessions.hpp"
#include "runtime/async.hpp"
#include "runtime/clock.hpp"
#include "runtime/queue.hpp"
#include "config/work_gate.hpp"

namespace live_test {

using nlohmann::json;
using namespace std::chrono_literals;

inline const std::string kId = "0123abcd-4567-89ef-0123-456789abcdef";
inline const std::string kFakeEngine = std::string(VESK_SOURCE_DIR) + "/tests/fakes/engine_stream";

// An "ASR1" frame.
inline std::string frame(const std::string& id, std::uint32_t sequence, std::size_t payload_bytes, char fill = 'a') {
  std::string f = "ASR1" + id;
  for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>((sequence >> shift) & 0xff));
  f.append(payload_bytes, fill);
  return f;
}

struct LiveFixture : ::testing::Test {
  runtime::Runtime rt{4};
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  work_gate::DeviceWorkGate gate;
  std::optional<asr_stream::OutboundSender> outbound;
  std::optional<runtime::QueueReceiver<runtime::websocket::Frame>> relay;
  // The fake engine's script goes to it through its own environment; the sessions read the
  // engine only while `start` runs.
  std::shared_ptr<zivodov::Engine> engine = std::make_shared<zivodov::Engine>();
  std::optional<asr_stream::LiveAsrSessions> live;
  std::vector<std::string> texts;  // what reached the relay so far
  std::filesystem::path dir;

  LiveFixture() {
    auto [tx, rx] = runtime::unbounded_queue<runtime::websocket::Frame>();
    outbound.emplace(std::move(tx));
    relay.emplace(std::move(rx));
    live.emplace(gate, *outbound, clock, engine);
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("vesk-live-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    engine->set_program(kFakeEngine);
    engine->set_env("FAKE_STREAM_ARGS_FILE", (dir / "args").string());
    engine->set_env("FAKE_STREAM_MODE", std::nullopt);
  }
  ~LiveFixture() override {
    // Whatever still runs is cancelled and given time to end, so no engine outlives the test.
    rt.block_on(live->cancel_all());
    wait_until([&] { return session_count() == 0; }, true);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  void mode(const char* m) { engine->set_env("FAKE_STREAM_MODE", m); }

  void start(const std::string& id = kId, std::uint32_t protocol = 1, std::uint32_t rate = 16000,
             std::string format = "pcm-s16le", std::optional<std::string> language = std::nullopt) {
    rt.block_on(live->start(id, protocol, rate, std::move(format), std::move(language)));
  }
  void feed(std::string bytes) { rt.block_on(live->feed_binary(std::move(bytes))); }
  void control(asr_stream::SessionControl c, const std::string& id = kId) { rt.block_on(live->stop(id, std::move(c))); }
  void stop(const std::string& id = kId) {
    control(asr_stream::SessionControl{asr_stream::SessionControl::Stop{}}, id);
  }
  void cancel(const std::string& id = kId) {
    control(asr_stream::SessionControl{asr_stream::SessionControl::Cancel{}}, id);
  }

  std::size_t session_count() {
    std::lock_guard lock(live->sessions()->mu);
    return live->sessions()->sessions.size();
  }

  // Takes what the relay has received so far.
  void drain() {
    while (auto f = relay->try_recv()) texts.push_back(f->data);
  }
  // The "event" of every "asr_stream_event" so far.
  std::vector<json> events() {
    drain();
    std::vector<json> out;
    for (const auto& t : texts) {
      auto j = json::parse(t);
      EXPECT_EQ(j["type"], "asr_stream_event");
      out.push_back(j["event"]);
    }
    return out;
  }
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e["type"]);
    return out;
  }
  bool has_type(const std::string& type) {
    for (const auto& t : types())
      if (t == type) return true;
    return false;
  }

  // Waits (real time, 20 s at most) until `pred` holds. With `tick`, the session's clock moves on
  // by one tick whenever its runner sleeps, so that it notices the engine's exit.
  bool wait_until(const std::function<bool()>& pred, bool tick = false) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    auto next_tick = std::chrono::steady_clock::now();
    while (!pred()) {
      const auto now = std::chrono::steady_clock::now();
      if (now > end) return pred();
      std::this_thread::sleep_for(2ms);
      // About ten times real speed: an engine has seconds of its time to start and exit.
      if (tick && now >= next_tick && clock->sleepers() > 0) {
        clock->advance(100ms);
        next_tick = now + 10ms;
      }
    }
    return true;
  }
  bool wait_event(const std::string& type, bool tick = false) {
    return wait_until([&] { return has_type(type); }, tick);
  }
  // Moves the clock on by `d` in one step once the runner sleeps.
  void advance(runtime::Duration d) {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(d);
  }
  bool gate_free() { return !gate.current().busy; }

  std::vector<json> engine_args() {
    std::vector<json> out;
    std::ifstream in(dir / "args");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
};

inline json error_of(const std::string& code, const std::string& message) {
  return json{{"code", code}, {"message", message}, {"protocol", 1}, {"type", "error"}};
}

}  // namespace live_test
