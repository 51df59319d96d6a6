// Graph requests from the fake relay, run by the agent on the fake graph worker under the work
// gate, with the bundle and the uploads on the loopback HTTPS relay endpoints.
#include "runtime/digest.hpp"
#include "agent/agent.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "graph/graph.hpp"
#include "runtime/spawn.hpp"
#include "flow_fixture.hpp"
#include "support/https_fake.hpp"
#include "support/relay_fake.hpp"
#include "support/shell_recorder.hpp"

namespace {

using nlohmann::json;
using test_support::RelayFake;
namespace fs = std::filesystem;

// Runs graph jobs end to end: request() publishes a bundle on the HTTPS server and returns the
// frame that names it, the agent fetches it and runs the worker, and the tests read the outcome
// from the relay's texts. Waiting comes before reading: wait_final_then_online() returns once a
// job has ended and the node has reported itself free, after which of_job() gives that job's
// messages in order. The relay keeps all texts of the test, so a job id used twice needs a
// different wait the second time.
json parse(const std::string& text) { return json::parse(text, nullptr, false); }

// Sets up the worker program, a cache folder inside the temp folder and the upload endpoints, all
// before start().
struct GraphFlow : test_support::AgentFlowFixture {
  GraphFlow() {
    engine->set_program(VESK_SOURCE_DIR "/tests/fakes/graph-worker");
    ::setenv("ZIVODOV_NODE_GRAPH_CACHE", (dir / "cache").c_str(), 1);
    // The second path ends in "out", the output's name in the test script, not its path "out.txt".
    // Both endpoints answer with a default response.
    for (std::string p : {"run-manifest", "artifacts/out"})
      https.on("PUT", "/up/" + p,
               [](const test_support::RecordedRequest&) { return test_support::ScriptedResponse{}; });
  }
  ~GraphFlow() override {
    // The environment belongs to the whole process and the agent runs on other threads, so the
    // agent must have ended before the variable is removed.
    stop_agent();
    ::unsetenv("ZIVODOV_NODE_GRAPH_CACHE");
  }

  // A "graph_request" whose job.json is the worker's script.
  std::string request(const std::string& job_id, const json& script) {
    json files = json::array();
    for (std::string name : {"job.json", "graph.json", "inputs.json", "assets.json"}) {
      // Only job.json varies; the other three files are the two-byte text "{}".
      const std::string body = name == "job.json" ? script.dump() : "{}";
      const std::string path = "/b/" + job_id + "/" + name;
      // The handler captures body by value because it runs after this loop iteration, when the
      // local string is gone.
      https.on("GET", path,
               [body](const test_support::RecordedRequest&) { return test_support::ScriptedResponse{.body = body}; });
      // Digest and size come from the same string the handler serves, so the bundle entry matches
      // the download.
      files.push_back({{"path", name},
                       {"url", https.origin() + path},
                       {"sha256", runtime::digest::sha256_hex(body)},
                       {"size_bytes", body.size()}});
    }
    return json{{"type", "graph_request"}, {"job_id", job_id},      {"client_id", "cl"},
                {"owner_user_id", "own"},  {"bundle_files", files}, {"upload_url_base", https.origin() + "/up"}}
        .dump();
  }
  // Leaves out pings and the auth message, but keeps availability reports, which the busy check
  // needs.
  std::vector<json> sent() {
    std::vector<json> out;
    for (const auto& t : relay.texts(0)) {
      auto j = parse(t);
      const auto type = j.value("type", "");
      if (type != "ping" && type != "auth") out.push_back(j);
    }
    return out;
  }
  // Waits for a final message of the job followed by an "online" availability report.
  bool wait_final_then_online(const std::string& job_id) {
    return relay.wait_for_texts(0, [&](const std::vector<std::string>& texts) {
      // Remembers that the job's final message was seen, so "online" reports from before it, such
      // as the one at startup, do not count.
      bool done = false;
      for (const auto& t : texts) {
        auto j = parse(t);
        const auto type = j.value("type", "");
        if ((type == "graph_result" || type == "graph_error") && j.value("job_id", "") == job_id) done = true;
        else if (done && type == "availability_update" && j.value("status", "") == "online") return true;
      }
      return false;
    });
  }
  std::vector<json> of_job(const std::string& job_id) {
    std::vector<json> out;
    // The prefix keeps events, results and errors of the job and drops anything else that carries
    // its id.
    for (auto& j : sent())
      if (j.value("job_id", "") == job_id && j.value("type", "").starts_with("graph_")) out.push_back(j);
    return out;
  }
};

TEST_F(GraphFlow, RequestRunsToAResultWithEventsInOrderAndFreesTheNode) {
  start();
  // The "@size:" and "@sha256:" entries are filled in from the named file on the way: the result
  // is expected to show 5 bytes and the digest of "hello".
  json script{{"events", json::array({json{{"n", 1}}, json{{"n", 2}}, json{{"n", 3}}})},
              {"files", {{"out.txt", "hello"}}},
              {"run_json",
               {{"outputs", json::array({json{{"path", "out.txt"},
                                              {"size_bytes", "@size:out.txt"},
                                              {"sha256", "@sha256:out.txt"},
                                              {"name", "out"},
                                              {"kind", "text"},
                                              {"content_type", "text/plain"}}})}}}};
  relay.send_text(0, request("g1", script));
  ASSERT_TRUE(wait_final_then_online("g1"));

  auto started = shell->events("node:job");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].json, (json{{"job_id", "g1"}, {"kind", "graph"}, {"state", "started"}, {"client_id", "cl"}}));

  auto msgs = of_job("g1");
  // Three events and one result.
  ASSERT_EQ(msgs.size(), 4u);
  // The script emitted n as 1, 2 and 3, so matching i + 1 at each position proves the order as
  // well as the content.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(msgs[i],
              (json{{"type", "graph_event"}, {"job_id", "g1"}, {"owner_user_id", "own"}, {"event", {{"n", i + 1}}}}));
  const json& result = msgs[3];
  EXPECT_EQ(result["type"], "graph_result");
  EXPECT_EQ(result["owner_user_id"], "own");
  EXPECT_EQ(result["run_manifest"]["outputs"][0]["path"], "out.txt");
  EXPECT_EQ(result["artifacts"], (json::array({json{{"name", "out"},
                                                    {"kind", "text"},
                                                    {"path", "out.txt"},
                                                    {"content_type", "text/plain"},
                                                    {"size_bytes", 5},
                                                    {"sha256", runtime::digest::sha256_hex("hello")}}})));
  // Five is the length of "hello", so the uploaded run manifest is not counted as artifact bytes.
  EXPECT_EQ(result["metrics"]["artifact_bytes_uploaded"], 5);
  EXPECT_EQ(result["metrics"]["artifact_parts_uploaded"], 1);
  // Fixes the number of metrics, so adding or removing one in the agent means changing this line
  // too.
  EXPECT_EQ(result["metrics"].size(), 9u);
  // The job folder is gone, the node was busy while it ran and the id may run again.
  std::size_t folders = 0;
  // Searches the whole work folder, since the job folder's exact place below it does not matter
  // here.
  for (auto& e : fs::recursive_directory_iterator(dir / "tmp"))
    if (e.path().filename() == "g1") ++folders;
  EXPECT_EQ(folders, 0u);
  bool busy = false;
  for (auto& j : sent())
    if (j.value("type", "") == "availability_update" && j.value("status", "") == "busy") busy = true;
  EXPECT_TRUE(busy);

  relay.send_text(0, request("g1", json{{"exit", 4}}));
  // wait_final_then_online("g1") would return at once on the first run's messages. The first run
  // ended in a result, so any graph_error here belongs to the second.
  ASSERT_TRUE(relay.wait_for_texts(0, [](const std::vector<std::string>& t) {
    for (auto& s : t)
      if (parse(s).value("type", "") == "graph_error") return true;
    return false;
  }));
  // The list also holds the first run's messages, so only the last entry is looked at.
  EXPECT_EQ(of_job("g1").back()["error"], "vesk.run graph worker failed with status exit status: 4");
}

// A cancelled job and a refused id both end in a graph_error followed by an "online" report, so
// neither leaves the node busy.
TEST_F(GraphFlow, CancelWhileTheWorkerBlocksAndAnInvalidId) {
  start();
  relay.send_text(0, request("g2", json{{"events", json::array({json{{"up", true}}})}, {"block", true}}));
  // The event proves the worker is running, so the cancel meets a blocked worker rather than a job
  // still being prepared.
  ASSERT_TRUE(relay.wait_for_texts(0, [](const std::vector<std::string>& t) {
    for (auto& s : t)
      if (parse(s).value("type", "") == "graph_event") return true;
    return false;
  }));
  relay.send_text(0, R"({"type":"graph_cancel","job_id":"g2"})");
  ASSERT_TRUE(wait_final_then_online("g2"));
  auto msgs = of_job("g2");
  // One event and one error: the cancel must not add a second final message.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(
      msgs[1],
      (json{{"type", "graph_error"}, {"job_id", "g2"}, {"owner_user_id", "own"}, {"error", "graph job cancelled"}}));

  relay.send_text(0, request("bad_id", json::object()));
  ASSERT_TRUE(wait_final_then_online("bad_id"));
  EXPECT_EQ(of_job("bad_id").back()["error"], "invalid graph job id");
  EXPECT_EQ(shell->events("node:job").size(), 2u);
}

TEST_F(GraphFlow, StoppingTheAgentEndsWhileAGraphJobWaitsForTheGate) {
  start();
  // The test takes the gate first and keeps it, which forces the job below to wait.
  auto permit = rt.block_on(gate.acquire("zundra", "cycle"));
  relay.send_text(0, request("g3", json{{"run_json", json::object()}}));
  // The waiting job sends nothing that could be awaited, so a fixed pause gives it time to reach
  // the gate.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The waiting job holds a copy of the outbound sender; the connection still closes its queue.
  stop->send(true);
  bool ended = false;
  // Polls for about 5 seconds at most, so an agent that does not end fails the expectation below
  // instead of blocking here.
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = agent_task.finished();
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended);
  { auto released = std::move(permit); }
  // Clearing the handle makes stop_agent() in the destructor return at once. If the agent has not
  // ended, the handle stays and the teardown still waits for it.
  if (ended) agent_task = {};
  // The job still runs once it has the gate, with nowhere to send its result; taking the gate
  // after it waits for its end.
  { auto after = rt.block_on(gate.acquire("test", "after")); }
  // Read only after the gate was taken again, so the job has had its turn and a message from it
  // would be a real failure.
  EXPECT_TRUE(of_job("g3").empty());
}

}  // namespace
