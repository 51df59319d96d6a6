// Chat, embedding and transcription requests from the fake relay, run by the agent on the fake
// engine under the work gate; the audio comes from the loopback HTTPS server.
#include "agent/agent.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "runtime/spawn.hpp"
#include "flow_fixture.hpp"
#include "support/https_fake.hpp"
#include "support/relay_fake.hpp"
#include "support/shell_recorder.hpp"

namespace {

using nlohmann::json;
using test_support::RelayFake;

json parse(const std::string& text) { return json::parse(text, nullptr, false); }

std::string riff_wav(std::uint32_t total) {
  std::string p = "RIFF";
  for (int i = 0; i < 4; ++i) p += static_cast<char>(((total - 8) >> (8 * i)) & 0xFF);
  p += "WAVEfmt ";
  p.resize(total, '\0');
  return p;
}

struct TextFlows : test_support::AgentFlowFixture {
  test_support::HttpsFake& audio = https;

  TextFlows() {
    // The fake engine's script goes to it through its environment.
    engine->set_program(VESK_SOURCE_DIR "/tests/fakes/vesk.run");
    engine->set_env("FAKE_ENGINE_ARGS_FILE", (dir / "args.jsonl").string());
    // The plug-ins' work folder.
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    json script{
        {"text chat", {{"stdout", "  the answer \n"}}},
        {"text embed",
         {{"stdout", R"({"model":"e5","data":[{"index":0,"embedding":[1,0.5]},{"index":1,"embedding":[2,3]}]})"}}},
        {"speech transcribe", {{"stdout", R"({"text":"hallo welt","language":"de"})"}}},
    };
    engine->set_env("FAKE_ENGINE_SCRIPT", script.dump());
  }
  ~TextFlows() override {
    stop_agent();
    ::unsetenv("TMPDIR");
  }

  // The texts after the hello, without pings.
  std::vector<json> sent() {
    std::vector<json> out;
    for (const auto& t : relay.texts(0)) {
      auto j = parse(t);
      if (j.value("type", "") != "ping" && j.value("type", "") != "auth") out.push_back(j);
    }
    return out;
  }
  // Waits for a message of `type` followed by an availability update that reports the node free.
  bool wait_answer_then_online(const std::string& type) {
    return relay.wait_for_texts(0, [&](const std::vector<std::string>& texts) {
      bool answered = false;
      for (const auto& t : texts) {
        auto j = parse(t);
        if (j.value("type", "") == type) answered = true;
        else if (answered && j.value("type", "") == "availability_update" && j.value("status", "") == "online")
          return true;
      }
      return false;
    });
  }
  json first(const std::string& type) {
    for (auto& j : sent())
      if (j.value("type", "") == type) return j;
    return nullptr;
  }
};

TEST_F(TextFlows, ChatEmbeddingAndTranscriptionAnswerTheRelayBeforeTheNodeIsFreeAgain) {
  audio.push("GET", "/clip.wav", {.body = riff_wav(500), .content_type = "audio/wav"});
  start();

  relay.send_text(
      0, R"({"type":"chat_request","chat_id":"c1","client_id":"cl","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(wait_answer_then_online("chat_response"));
  EXPECT_EQ(first("chat_response"), (json{{"type", "chat_response"}, {"chat_id", "c1"}, {"response", "the answer"}}));

  relay.send_text(
      0, R"({"type":"embed_request","embed_id":"e1","owner_user_id":"","request":{"texts":["a","b"],"model":"e5"}})");
  ASSERT_TRUE(wait_answer_then_online("embed_response"));
  EXPECT_EQ(first("embed_response"), (json{{"type", "embed_response"},
                                           {"embed_id", "e1"},
                                           {"owner_user_id", ""},
                                           {"model", "e5"},
                                           {"dimensions", 2},
                                           {"data", json::array({json{{"index", 0}, {"embedding", {1.0, 0.5}}},
                                                                 json{{"index", 1}, {"embedding", {2.0, 3.0}}}})}}));

  relay.send_text(0, R"({"type":"asr_request","asr_id":"s1","owner_user_id":"u","request":{"audio_url":")" +
                         audio.origin() + R"(/clip.wav","language":"de"}})");
  ASSERT_TRUE(wait_answer_then_online("asr_response"));
  EXPECT_EQ(first("asr_response"), (json{{"type", "asr_response"},
                                         {"asr_id", "s1"},
                                         {"owner_user_id", "u"},
                                         {"text", "hallo welt"},
                                         {"language", "de"}}));

  // Each job was announced and ended on the page, and held the gate: the relay saw the node busy.
  auto jobs = shell->events("node:job");
  ASSERT_EQ(jobs.size(), 6u);
  for (std::size_t i = 0; i < jobs.size(); i += 2) {
    EXPECT_EQ(jobs[i].json["state"], "started");
    EXPECT_EQ(jobs[i + 1].json["state"], "done");
  }
  std::size_t busy = 0;
  for (auto& j : sent())
    if (j.value("type", "") == "availability_update" && j.value("status", "") == "busy") ++busy;
  EXPECT_EQ(busy, 3u);
}

TEST_F(TextFlows, FailuresBecomeTheKindsErrorMessages) {
  json script{{"text chat", {{"stderr", "model not found\n"}, {"exit", 2}}}};
  engine->set_env("FAKE_ENGINE_SCRIPT", script.dump());
  audio.push("GET", "/page", {.body = "<html>oops</html>", .content_type = "text/html"});
  start();

  relay.send_text(0, R"({"type":"chat_request","chat_id":"c2","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(wait_answer_then_online("chat_error"));
  EXPECT_EQ(first("chat_error"),
            (json{{"type", "chat_error"}, {"chat_id", "c2"}, {"error", "vesk.run text chat failed: model not found"}}));

  relay.send_text(0, R"({"type":"asr_request","asr_id":"s2","owner_user_id":"u","request":{"audio_url":")" +
                         audio.origin() + R"(/page"}})");
  ASSERT_TRUE(wait_answer_then_online("asr_error"));
  auto err = first("asr_error");
  EXPECT_EQ(err["owner_user_id"], "u");
  EXPECT_TRUE(err["error"].get<std::string>().starts_with(
      "unsupported_audio_container: downloaded payload was text data; status=200 OK"))
      << err;

  relay.send_text(
      0,
      R"({"type":"tool_request","tool_id":"t1","owner_user_id":"o","upload_url_base":"u","request":{"plugin":"pdf","command":"split"}})");
  ASSERT_TRUE(wait_answer_then_online("tool_error"));
  auto texts = sent();
  auto progress = std::find_if(texts.begin(), texts.end(),
                               [](const json& j) { return j.value("type", "") == "tool_progress"; });
  auto error = std::find_if(texts.begin(), texts.end(),
                            [](const json& j) { return j.value("type", "") == "tool_error"; });
  ASSERT_NE(progress, texts.end());
  EXPECT_LT(progress - texts.begin(), error - texts.begin());
  EXPECT_EQ(*progress, (json{{"type", "tool_progress"},
                             {"tool_id", "t1"},
                             {"step", 0},
                             {"total_steps", 1},
                             {"message", "running plugin"}}));
  EXPECT_EQ((*error)["error"], "`pdf` is not a plug-in program name (a file name beginning with \"vesk-\")");

  auto jobs = shell->events("node:job");
  ASSERT_FALSE(jobs.empty());
  EXPECT_EQ(jobs.back().json["state"], "failed");
}

TEST_F(TextFlows, ToolRequestRunsThePluginAndAnswersWithItsUploadedArtifacts) {
  ::setenv("VESK_FAKE_PLUGIN_BIN", VESK_SOURCE_DIR "/tests/fakes/vesk-fake-plugin", 1);
  audio.push("POST", "/up/t2/notes.md", {.body = R"({"url":"https://cdn/notes.md"})"});
  start();

  relay.send_text(0,
                  R"({"type":"tool_request","tool_id":"t2","client_id":"cl","owner_user_id":"o","upload_url_base":")" +
                      audio.origin() + R"(/up/t2","request":{"plugin":"vesk-fake-plugin","command":"runjson"}})");
  const bool answered = wait_answer_then_online("tool_result");
  ::unsetenv("VESK_FAKE_PLUGIN_BIN");
  ASSERT_TRUE(answered);
  auto texts = sent();
  auto progress = std::find_if(texts.begin(), texts.end(),
                               [](const json& j) { return j.value("type", "") == "tool_progress"; });
  auto result = std::find_if(texts.begin(), texts.end(),
                             [](const json& j) { return j.value("type", "") == "tool_result"; });
  ASSERT_NE(progress, texts.end());
  EXPECT_LT(progress - texts.begin(), result - texts.begin());
  const json manifest{{"artifacts", {{"items", json::array({json{{"path", "notes.md"}}})}}}};
  EXPECT_EQ(*result, (json{{"type", "tool_result"},
                           {"tool_id", "t2"},
                           {"owner_user_id", "o"},
                           {"artifacts", json::array({json{{"name", "notes.md"},
                                                           {"kind", "file"},
                                                           {"content_type", "text/markdown"},
                                                           {"url", "https://cdn/notes.md"},
                                                           {"bytes", 8}}})},
                           {"run_manifest", manifest}}));
  auto posted = audio.requests();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body, "notes.md");

  auto jobs = shell->events("node:job");
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].json, (json{{"job_id", "t2"},
                                {"kind", "tool"},
                                {"state", "started"},
                                {"client_id", "cl"},
                                {"prompt", "vesk-fake-plugin runjson"},
                                {"model", "vesk-fake-plugin"}}));
  EXPECT_EQ(jobs[1].json["state"], "done");
}

// Nothing cancels a running tool run: the cancel is logged and the run reports as usual.
TEST_F(TextFlows, ToolCancelIsOnlyLoggedAndTheRunReportsItsResult) {
  ::setenv("VESK_FAKE_PLUGIN_BIN", VESK_SOURCE_DIR "/tests/fakes/vesk-fake-plugin", 1);
  audio.push("POST", "/up/t3/notes.md", {.body = R"({"url":"https://cdn/notes.md"})"});
  start();
  relay.send_text(0, R"({"type":"tool_request","tool_id":"t3","owner_user_id":"o","upload_url_base":")" +
                         audio.origin() + R"(/up/t3","request":{"plugin":"vesk-fake-plugin","command":"slow"}})");
  // The fake writes its pid into the run folder once it runs.
  bool running = false;
  for (int i = 0; i < 500 && !running; ++i) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir / "tmp", ec))
      running = running || std::filesystem::exists(e.path() / "tools/t3/plugin.pid");
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(running);
  relay.send_text(0, R"({"type":"tool_cancel","tool_id":"t3"})");
  EXPECT_TRUE(shell->wait_for_event("node:log", json{{"level", "info"}, {"message", "tool cancel requested for t3"}}));
  const bool answered = wait_answer_then_online("tool_result");
  ::unsetenv("VESK_FAKE_PLUGIN_BIN");
  ASSERT_TRUE(answered);
  EXPECT_EQ(first("tool_result")["artifacts"][0]["url"], "https://cdn/notes.md");
  EXPECT_EQ(shell->events("node:job").back().json["state"], "done");
}

}  // namespace
