// "job" messages from the fake relay, run by the agent on the fake generation engine; outputs are
// posted to the loopback HTTPS server or sent inline.
#include "agent/agent.hpp"
#include "agent/flows/generation.hpp"
#include "runtime/base64.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "runtime/spawn.hpp"
#include "runtime/workdir.hpp"
#include "flow_fixture.hpp"
#include "support/eventually.hpp"
#include "support/engine_script.hpp"
#include "support/https_fake.hpp"
#include "support/relay_fake.hpp"
#include "support/shell_recorder.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::RelayFake;

// Each flow test queues upload replies, calls start(), sends a job frame over the relay and then
// judges the job by what came out: relay messages, upload requests, shell events and leftover
// folders. The relay's text list is the shared record; run_to_result() waits on it and
// messages_of() filters it by job id, so every job in a test needs an id of its own. Shell events
// and folder removal can trail the result, so checks on them poll. The last test calls the upload
// reply reader directly, without an agent.
json parse(const std::string& text) { return json::parse(text, nullptr, false); }

// Starts with the eight-byte PNG signature. It holds no zero byte, so it survives being passed as
// a C string and as an environment value, and can be compared whole with the uploaded body.
constexpr const char* kPng = "\x89PNG\r\n\x1a\nimage bytes";

// Points the engine at the scripted program before any test calls start(). Tests then steer single
// jobs through the script while the agent is running.
struct GenerationFlow : test_support::AgentFlowFixture {
  // What changes between jobs goes through the script's file.
  std::optional<test_support::EngineScript> script;
  // Another name for the fixture's own server, not a second one, so request counts taken here
  // cover everything sent to it.
  test_support::HttpsFake& store = https;

  GenerationFlow() {
    script.emplace(dir, VESK_SOURCE_DIR "/tests/fakes/engine_generate");
    engine->set_program(script->program().string());
    // Values set on the engine here stay the same for the whole test, unlike those passed to
    // script->set().
    engine->set_env("FAKE_GEN_ARGS_FILE", (dir / "args.jsonl").string());
    engine->set_env("FAKE_GEN_OUTPUT", kPng);
  }
  // The script is a member of this struct and is destroyed before the base destructor runs, so the
  // agent has to be stopped here. The base's own stop_agent() call then finds no task and returns
  // at once.
  ~GenerationFlow() override { stop_agent(); }

  // Builds the frame from two layers: the request goes under "request", with width and height set
  // to 16 where the test gives none, while extra lands at the top level. So {"lease_id": "L"} ends
  // up beside "job_id", not inside the request.
  static std::string job_frame(const std::string& id, const json& request, const json& extra = json::object()) {
    json req = request;
    if (!req.contains("width")) req["width"] = 16;
    if (!req.contains("height")) req["height"] = 16;
    json frame{{"type", "job"}, {"job_id", id}, {"owner_user_id", "owner"}, {"request", req}};
    // Runs after the defaults are in place, so an extra key with the same name as a default field
    // replaces it.
    for (auto& [k, v] : extra.items()) frame[k] = v;
    return frame.dump();
  }
  std::string upload_url(const std::string& path) const { return store.origin() + path; }

  // The "progress" and "result" messages of one job, in the order the relay got them.
  std::vector<json> messages_of(const std::string& id) {
    std::vector<json> out;
    for (const auto& t : relay.texts(0)) {
      auto j = parse(t);
      const std::string type = j.value("type", "");
      // Messages without a type or job id read as empty text here and drop out, so other traffic
      // from the agent does not disturb the counts.
      if ((type == "progress" || type == "result") && j.value("job_id", "") == id) out.push_back(j);
    }
    return out;
  }
  // Sends the frame, or with an empty frame only waits for a job already sent, and returns the
  // job's last message. If the wait fails, the test is marked failed but goes on with the last
  // progress message, or with null when there is none.
  json run_to_result(const std::string& id, const std::string& frame) {
    if (!frame.empty()) relay.send_text(0, frame);
    // The whole list is searched on each check, so a result that came in before this call also
    // counts.
    EXPECT_TRUE(relay.wait_for_texts(0, [&](const std::vector<std::string>& texts) {
      for (const auto& t : texts) {
        auto j = parse(t);
        if (j.value("type", "") == "result" && j.value("job_id", "") == id) return true;
      }
      return false;
    })) << id;
    // Takes the last message rather than searching for the result, so a progress message sent
    // after the result would show up as a wrong value in the caller.
    auto all = messages_of(id);
    return all.empty() ? json() : all.back();
  }
  fs::path generation_root() { return dir / "tmp" / "generation"; }
  // The folder goes right after the result is queued, which may be a moment after the relay has it.
  bool job_folders_removed() {
    // Polls every 10 ms for at most 10 seconds, so a folder that is never removed gives false
    // instead of a hang.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::error_code ec;
      // A missing root sets ec and does not count as empty: the root itself has to exist with
      // nothing in it.
      if (fs::is_empty(generation_root(), ec) && !ec) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

TEST_F(GenerationFlow, ImageJobSendsEveryStepThenTheUploadedResult) {
  // Three steps at 0.1 seconds each give the lower bound of 300 ms checked below.
  script->set("FAKE_GEN_STEP_DELAY", "0.1");
  store.push("POST", "/up/1", {.body = R"({"image_url":"https://cdn/i.png","media_url":"https://cdn/m.png"})"});
  start();
  // Taken before the frame is sent, and the end is taken after the result has arrived, so this
  // span encloses the agent's own measurement and can serve as its upper bound.
  const auto before = std::chrono::steady_clock::now();
  json result = run_to_result(
      "j1",
      job_frame("j1", {{"kind", "image"}, {"prompt", "a cat"}, {"width", 8}, {"height", 8}, {"steps", 3}, {"seed", 42}},
                {{"lease_id", "L"}, {"upload_url", upload_url("/up/1")}}));
  const auto elapsed = std::chrono::steady_clock::now() - before;
  auto all = messages_of("j1");
  // First progress is step 0; then one per engine step; the result comes last.
  ASSERT_EQ(all.size(), 5u);
  // Steps 0, 1, 2 and 3 make four progress messages for a three-step job; with the result that is
  // the five asserted above.
  for (std::uint32_t k = 0; k <= 3; ++k)
    EXPECT_EQ(all[k],
              (json{{"type", "progress"}, {"job_id", "j1"}, {"lease_id", "L"}, {"step", k}, {"total_steps", 3}}));
  const auto ms = result["generation_time_ms"].get<std::uint64_t>();
  EXPECT_GE(ms, 300u);
  EXPECT_LE(ms, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  // The time differs from run to run. With it removed the rest can be compared as one object,
  // which also catches fields that should not be there. Both URLs are the reply's media_url; its
  // image_url is not passed on.
  result.erase("generation_time_ms");
  EXPECT_EQ(result, (json{{"type", "result"},
                          {"job_id", "j1"},
                          {"lease_id", "L"},
                          {"owner_user_id", "owner"},
                          {"success", true},
                          {"image_url", "https://cdn/m.png"},
                          {"media_url", "https://cdn/m.png"},
                          {"content_type", "image/png"},
                          {"output_kind", "image"},
                          {"seed", 42}}));
  // The file went as the body, with its content type and nothing else of ours.
  auto posted = store.requests();
  // Must stop the test on a mismatch, since the lines below index the first request.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].method, "POST");
  EXPECT_EQ(posted[0].body, kPng);
  EXPECT_EQ(posted[0].header("Content-Type"), "image/png");
  EXPECT_FALSE(posted[0].header("Authorization"));
  // "done" is emitted right after the result is queued, so it may trail the result's arrival.
  ASSERT_TRUE(shell->wait_for_event("node:job", json{{"job_id", "j1"}, {"kind", "image"}, {"state", "done"}}));
  auto jobs = shell->events("node:job");
  ASSERT_EQ(jobs.size(), 2u);
  // The frame names neither a client nor a model: the event carries the first as empty text and
  // the second as null.
  EXPECT_EQ(jobs[0].json, (json{{"job_id", "j1"},
                                {"kind", "image"},
                                {"state", "started"},
                                {"client_id", ""},
                                {"prompt", "a cat"},
                                {"model", nullptr}}));
  EXPECT_EQ(jobs[1].json, (json{{"job_id", "j1"}, {"kind", "image"}, {"state", "done"}}));
  // The job's folder is gone once its result is queued.
  ASSERT_FALSE(generation_root().empty());
  EXPECT_TRUE(job_folders_removed());
}

// Runs one music job per row against the same agent, so a failed delivery must also leave the
// agent able to take the next job.
TEST_F(GenerationFlow, UploadRepliesDecideTheResult) {
  struct Case {
    test_support::ScriptedResponse reply;
    std::optional<std::string> url;  // none: a delivery failure with this error
    // Compared as a prefix, so the message may go on with further detail.
    std::string error;
  };
  // A non-empty media_url wins, and image_url stands in when it is absent or empty. An unknown key
  // may hold null, but a null or repeated media_url fails the decoding. A 503 fails even though
  // its body names a URL. Three rows succeed and six fail.
  const std::vector<Case> cases{
      {{.body = R"({"image_url":"I","media_url":"M"})"}, "M", ""},
      {{.body = R"({"image_url":"I","other":null})"}, "I", ""},
      {{.body = R"({"image_url":"I","media_url":""})"}, "I", ""},
      {{.body = R"({"media_url":""})"}, std::nullopt, "post-generation: upload reply names no URL"},
      {{.body = "{}"}, std::nullopt, "post-generation: upload reply names no URL"},
      {{.body = R"({"media_url":null})"}, std::nullopt, "post-generation: error decoding response body"},
      {{.body = R"({"media_url":"a","media_url":"b"})"}, std::nullopt, "post-generation: error decoding response body"},
      {{.body = ""}, std::nullopt, "post-generation: error decoding response body"},
      {{.status = 503, .body = R"({"media_url":"M"})"},
       std::nullopt,
       "post-generation: upload failed: 503 Service Unavailable"},
  };
  start();
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "u" + std::to_string(n++);
    store.push("POST", "/" + id, c.reply);
    // The frame asks for direct_image as well, yet music is still uploaded: the request count
    // after the loop equals the number of rows.
    json result = run_to_result(id, job_frame(id, {{"kind", "music"}, {"prompt", "song"}, {"seed", 1}},
                                              {{"upload_url", upload_url("/" + id)}, {"direct_image", true}}));
    EXPECT_FALSE(result.contains("lease_id")) << id;
    EXPECT_EQ(result["output_kind"], "music") << id;
    if (c.url) {
      EXPECT_EQ(result["success"], true) << id;
      EXPECT_EQ(result["image_url"], *c.url) << id;
      EXPECT_EQ(result["media_url"], *c.url) << id;
      EXPECT_EQ(result["content_type"], "audio/wav") << id;
    } else {
      EXPECT_EQ(result["success"], false) << id;
      EXPECT_TRUE(result["error"].get<std::string>().starts_with(c.error)) << id << ": " << result["error"];
      // A failed result must not carry leftovers of a success, not even the seed that the job was
      // given.
      for (const char* absent : {"content_type", "seed", "generation_time_ms", "image_url", "media_url", "image_data"})
        EXPECT_FALSE(result.contains(absent)) << id << " " << absent;
    }
    // Music reports no progress of its own: only the first message.
    EXPECT_EQ(messages_of(id).size(), 2u) << id;
  }
  // One request per job, including the one answered with 503, so a failed upload is not tried
  // again.
  EXPECT_EQ(store.request_count(), cases.size());
  // The last job's "failed" is emitted right after its result is queued, so it may trail it.
  auto failed = [&] {
    // Adds one for each event whose state is "failed", as the comparison yields 0 or 1.
    std::size_t n = 0;
    for (const auto& e : shell->events("node:job")) n += e.json.value("state", "") == "failed";
    return n;
  };
  EXPECT_TRUE(test_support::eventually([&] { return failed() >= 6u; }));
  // The wait above ends as soon as six are there; this also rules out a seventh at that moment.
  EXPECT_EQ(failed(), 6u);
}

// Covers three endings without an upload: an inline image, an engine that exits with an error, and
// a request that is refused.
TEST_F(GenerationFlow, DirectImageComesInlineAndEngineFailuresAreResults) {
  start();
  json inline_result = run_to_result("d1",
                                     job_frame("d1", {{"kind", "image"}, {"prompt", "p"}, {"width", 4}, {"height", 4}},
                                               {{"upload_url", upload_url("/never")}, {"direct_image", true}}));
  inline_result.erase("generation_time_ms");
  const std::string b64 = runtime::base64::encode(kPng);
  // The job gave no seed and no lease, and the result has neither field. The same base64 text
  // appears under both data keys.
  EXPECT_EQ(inline_result, (json{{"type", "result"},
                                 {"job_id", "d1"},
                                 {"owner_user_id", "owner"},
                                 {"success", true},
                                 {"image_data", b64},
                                 {"media_data", b64},
                                 {"content_type", "image/png"},
                                 {"output_kind", "image"}}));
  // The frame did carry an upload_url, so this shows that the inline path leaves it unused.
  EXPECT_EQ(store.request_count(), 0u);
  // A job without steps starts at 0 of 1.
  EXPECT_EQ(messages_of("d1")[0]["total_steps"], 1);

  // Takes effect for the jobs that follow, without restarting the agent.
  script->set("FAKE_GEN_EXIT", "3");
  script->set("FAKE_GEN_STDERR", "no GPU\n");
  json failed = run_to_result("e1", job_frame("e1", {{"kind", "video"}, {"prompt", "p"}, {"seed", 5}},
                                              {{"lease_id", "L2"}, {"upload_url", upload_url("/never")}}));
  // What the engine wrote to stderr ends up in the error, without its final line break. The lease
  // is echoed, while the seed 5 is not.
  EXPECT_EQ(failed, (json{{"type", "result"},
                          {"job_id", "e1"},
                          {"lease_id", "L2"},
                          {"owner_user_id", "owner"},
                          {"success", false},
                          {"output_kind", "video"},
                          {"error", "vesk.run video generate failed: notice\nno GPU"}}));
  // The engine is still set to exit with 3, but the error is about the prompt, so the prompt check
  // decides this result.
  json refused = run_to_result("e2", job_frame("e2", {{"kind", "music"}, {"prompt", "-rf"}}, {{"upload_url", "u"}}));
  EXPECT_EQ(refused["error"], "music prompt must not begin with \"-\"");
  EXPECT_TRUE(job_folders_removed());
}

TEST_F(GenerationFlow, ACancelOnlyLogsAndTheJobRunsOn) {
  const fs::path pid_file = dir / "pids";
  script->set("FAKE_GEN_PID_FILE", pid_file.string());
  script->set("FAKE_GEN_HOLD", "0.5");
  store.push("POST", "/c1", {.body = R"({"media_url":"M"})"});
  start();
  relay.send_text(0, job_frame("c1", {{"kind", "image"}, {"prompt", "p"}}, {{"upload_url", upload_url("/c1")}}));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The pid file shows that the engine has started, so the cancel below reaches a job that is
  // already running. The deadline keeps the test from hanging if the file never appears.
  while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  relay.send_text(0, R"({"type":"cancel","job_id":"c1"})");
  // The frame went out earlier, so this only waits.
  json result = run_to_result("c1", "");
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["media_url"], "M");
  bool logged = false;
  for (const auto& e : shell->events("node:log")) logged |= e.json.value("message", "") == "cancel requested for c1";
  EXPECT_TRUE(logged);
  // Both start at 0, so if the file cannot be read nothing is killed; kill() with pid 0 would
  // signal the test's own process group.
  pid_t engine = 0, helper = 0;
  std::ifstream(pid_file) >> engine >> helper;
  if (helper > 0) ::kill(helper, SIGKILL);
}

// Absent fields read as empty text, which is how a reply of {} gets as far as the "names no URL"
// error instead of failing to decode.
TEST(UploadResponse, ReadsOnlyAnObjectOfTexts) {
  EXPECT_EQ(agent::read_upload_response(R"({"image_url":"a","x":[1]})")->image_url, "a");
  EXPECT_EQ(agent::read_upload_response("{}")->media_url, "");
  // Besides broken JSON this covers valid JSON of the wrong shape: an array holding the two texts
  // by position, a known field that is not text, and an object with more text after it.
  for (const char* bad : {"", "[]", R"(["a","b"])", R"({"image_url":1})", R"({"image_url":null})", "{} x", "nope"})
    EXPECT_FALSE(agent::read_upload_response(bad)) << bad;
}

}  // namespace
