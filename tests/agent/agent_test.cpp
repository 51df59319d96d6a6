// The relay agent against the fake relay, over real loopback sockets. Time that the agent waits
// (the 3 s between connections, the ping interval) runs on a manual clock.
#include "agent/agent.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "agent/availability.hpp"
#include "agent/dispatch.hpp"
#include "agent/inventory.hpp"
#include "runtime/spawn.hpp"
#include "support/relay_fake.hpp"
#include "support/shell_recorder.hpp"
#include "support/test_ca.hpp"

namespace {

using nlohmann::json;
using test_support::RelayFake;
using test_support::ShellRecorder;
using namespace std::chrono_literals;

// Two random values go into the name so that test processes running at the same time get separate
// directories. The caller has to delete it, which the fixture's destructor does.
std::filesystem::path make_temp_dir() {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() /
             ("vesk-agent-test-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  return dir;
}

// With exceptions switched off, malformed text gives a discarded value, which is not an object.
// The helpers below can therefore check is_object() and need no try block.
json parse(const std::string& text) { return json::parse(text, nullptr, false); }

// The types of the texts received on one connection, pings left out.
std::vector<std::string> types_of(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    auto j = parse(t);
    // A text that is not an object, or has no type, is listed as "?", so a broken frame makes an
    // exact comparison fail instead of dropping out of the list. Pings are left out because their
    // number depends on timing.
    std::string type = j.is_object() && j.contains("type") ? j["type"].get<std::string>() : "?";
    if (type != "ping") out.push_back(type);
  }
  return out;
}

// Keeps the order of arrival, so [0] is the oldest match and back() the newest. The is_object()
// test must come first because value() throws on any other kind of JSON.
std::vector<json> of_type(const std::vector<std::string>& texts, std::string_view type) {
  std::vector<json> out;
  for (const auto& t : texts) {
    auto j = parse(t);
    if (j.is_object() && j.value("type", "") == type) out.push_back(j);
  }
  return out;
}

// Wraps the gate's acquire in a task so that a plain test thread can wait for the permit with
// block_on. The parameters are taken by value, so they live in the coroutine's frame while it is
// suspended. The tests release the gate by destroying the permit.
runtime::Task<work_gate::WorkPermit> take_gate(work_gate::DeviceWorkGate gate, std::string source, std::string label) {
  co_return co_await gate.acquire(std::move(source), std::move(label));
}

// Holds all that the agent under test shares with the test: the recorded shell, the manual clock,
// the gate and the engine. The agent runs on the threads of `rt`, which is declared first and so
// destroyed last, after the members that tasks on it may use.
struct AgentTest : ::testing::Test {
  runtime::Runtime rt{4};
  std::shared_ptr<ShellRecorder> shell = std::make_shared<ShellRecorder>();
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::filesystem::path dir = make_temp_dir();
  std::filesystem::path token_path = dir / "auth.json";
  // The tests take this gate themselves to play a job that is running on the device.
  work_gate::DeviceWorkGate gate;
  // Optional so that a test can use it in three ways: send(true) asks for a stop, reset() drops
  // the sender, and emplace(false) makes a new channel for another run after either of these.
  std::optional<runtime::WatchSender<bool>> stop{std::in_place, false};
  runtime::JoinHandle<void> agent_task;
  // Copied into the services by app(), so it has to be set before the agent is started.
  std::optional<std::string> trust;
  std::shared_ptr<zivodov::Engine> engine = std::make_shared<zivodov::Engine>();

  AgentTest() {
    save_token("tok-123");
    // No engine unless a test names one: looking for it through a login shell would hold up
    // every inventory.
    engine->set_program((dir / "no-engine").string());
  }
  // A test may have dropped the stop sender already. Then there is nothing to send, and the wait
  // relies on the agent taking a lost sender for a stop. The task must be over before the
  // directory goes, because the agent reads its session file there.
  ~AgentTest() override {
    if (agent_task) {
      if (stop) stop->send(true);
      agent_task.wait_blocking();
    }
    // The overload with an error code is used because an exception leaving a destructor would
    // terminate the whole test program.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // ASSERT_TRUE needs a function that returns void, and on failure it leaves only this helper. The
  // caller carries on.
  void save_token(const std::string& token) {
    deviceauth::TokenSet set;
    set.access_token = token;
    ASSERT_TRUE(deviceauth::save(token_path, set));
  }

  // Builds a new set of services on each call around the same shell, clock and engine. A test can
  // change its own copy, such as the inventory limit, before run_agent gets it, while the shared
  // objects remain within its reach.
  agent::AgentServices app() {
    agent::AgentServices a;
    a.shell = shell;
    a.clock = clock;
    a.account.clock = clock;
    a.relay_trust_pem = trust;
    a.relay_host = "relay.example";
    a.engine = engine;
    return a;
  }

  agent::NodeConfig config(const std::string& url, std::string device_id = "dev-1") {
    return agent::NodeConfig{url, token_path, "My Box", std::move(device_id), {"m1"}};
  }

  // Subscribes to the current stop sender, so `stop` must hold one. After a stop or a reset a test
  // calls stop.emplace(false) first, otherwise the new run would begin already stopped or have
  // nothing to subscribe to.
  void start(const std::string& url, std::string device_id = "dev-1") {
    agent_task = runtime::spawn(rt.executor(),
                                agent::run_agent(app(), config(url, std::move(device_id)), stop->subscribe(), gate));
  }

  // Looks through the events recorded so far, so a status from an earlier attempt satisfies it at
  // once. Tests that need a later one clear the recorder first or wait for a count.
  bool wait_status(std::string_view message) {
    return shell->wait_for([&](const std::vector<test_support::RecordedEvent>& events) {
      for (const auto& e : events)
        if (e.name == "node:status" && e.json.value("message", "") == message) return true;
      return false;
    });
  }
  // Takes the events as a parameter so that the waiting version can count in the list its
  // predicate is given, and the plain count in a snapshot.
  static std::size_t count_status_in(const std::vector<test_support::RecordedEvent>& events, std::string_view message) {
    std::size_t n = 0;
    for (const auto& e : events)
      if (e.name == "node:status" && e.json.value("message", "") == message) ++n;
    return n;
  }
  std::size_t count_status(std::string_view message) const { return count_status_in(shell->events(), message); }
  // Waits until at least `n` statuses with `message` were emitted.
  bool wait_status_count(std::string_view message, std::size_t n) {
    return shell->wait_for([&](const auto& events) { return count_status_in(events, message) >= n; });
  }
  bool wait_log(std::string_view level, std::string_view message) {
    return shell->wait_for_event("node:log", json{{"level", level}, {"message", message}});
  }
  bool agent_ends() {
    // "stopped" is the agent's last act; the task ends right after it.
    if (!wait_status("stopped")) return false;
    agent_task.wait_blocking();
    return true;
  }
  // Returns the raw payload texts, not the parsed JSON, so that a search for the token covers
  // field names and nested values too.
  std::vector<std::string> all_payloads() const {
    std::vector<std::string> out;
    for (const auto& e : shell->events()) out.push_back(e.payload);
    return out;
  }
};

TEST_F(AgentTest, HelloOverTlsCarriesTheBearerTokenAuthFirstAndPingsOnTheClock) {
  test_support::TestPki pki;
  RelayFake relay(pki.loopback);
  // The relay's certificate comes from this private CA, so without the line the handshake would
  // fail as it does in the "other CA" case further down.
  trust = pki.ca.cert_pem();
  start(relay.url(), "  dev-1 ");
  ASSERT_TRUE(relay.wait_for_texts(0, [](const auto& t) { return t.size() >= 2; }));
  EXPECT_EQ(relay.upgrade_header(0, "Authorization"), "Bearer tok-123");

  const auto texts = relay.texts(0);
  auto auth = parse(texts[0]);
  EXPECT_EQ(auth["type"], "auth");
  // The padding is sent as configured. Only an ID that is blank throughout is replaced, as the
  // next test shows.
  EXPECT_EQ(auth["device_id"], "  dev-1 ");
  EXPECT_EQ(auth["device_name"], "My Box");
  EXPECT_EQ(auth["version"], "0.2.3");
  EXPECT_EQ(auth["capacity"], (json{{"max_concurrent_jobs", 1}, {"lease_protocol", true}}));
  EXPECT_EQ(auth["capabilities"]["max_resolution"], 2048);
  EXPECT_EQ(auth["capabilities"]["img2img"], true);
  // Checked on the raw text because parsing into nlohmann::json sorts the keys, and the order of
  // the fields would be lost.
  EXPECT_THAT(texts[0], ::testing::HasSubstr(R"("availability":{"status":"online","source":"node"})"));
  // An idle gate sends no update after the hello: the next frame is the first ping.
  EXPECT_EQ(parse(texts[1])["type"], "ping");
  EXPECT_TRUE(parse(texts[1])["telemetry"].contains("sampled_at"));

  // The next ping is due 20 s later on the agent's clock.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // The agent must already be asleep when the clock moves. If the clock jumped 20 s before the
  // sleep began, the deadline would be counted from the new time and the ping would come due only
  // at 40 s.
  clock->advance(20s);
  ASSERT_TRUE(relay.wait_for_texts(0, [](const auto& t) { return of_type(t, "ping").size() >= 2; }));
  EXPECT_EQ(count_status("connecting"), 1u);
}

TEST_F(AgentTest, BlankDeviceIdBecomesNodeAndTheHostName) {
  RelayFake relay;
  start(relay.url(), "   ");
  ASSERT_TRUE(relay.wait_for_frames(0, 1));
  auto auth = parse(relay.texts(0)[0]);
  // The expected name comes from the agent's own host_name(), with the same fallback, so the test
  // holds on any machine.
  EXPECT_EQ(auth["device_id"], "node-" + agent::host_name().value_or("unknown"));
}

TEST_F(AgentTest, BusyGateAtConnectIsReportedInTheHelloAndAgainRightAfter) {
  // Taken before the agent starts and held to the end of the test, so both looks at the gate, for
  // the hello and right after it, find it busy.
  auto permit = rt.block_on(take_gate(gate, "zundra", "zundra-cycle-7"));
  RelayFake relay;
  start(relay.url());
  ASSERT_TRUE(relay.wait_for_frames(0, 2));
  const auto texts = relay.texts(0);
  // A holder other than the relay is reported as "local:", its source and its label, here
  // "local:zundra:zundra-cycle-7". Jobs from the relay keep their bare ID, as "J" does in a later
  // test.
  EXPECT_THAT(
      texts[0],
      ::testing::HasSubstr(
          R"("availability":{"status":"busy","current_job_id":"local:zundra:zundra-cycle-7","source":"zundra"})"));
  EXPECT_EQ(
      texts[1],
      R"({"type":"availability_update","status":"busy","current_job_id":"local:zundra:zundra-cycle-7","source":"zundra"})");
}

TEST_F(AgentTest, ReleaseRightAfterTheBusyHelloIsStillReported) {
  // Optional so that the hook below can release the gate by resetting it, at a moment the test
  // thread could not hit by itself.
  std::optional<work_gate::WorkPermit> cycle(rt.block_on(take_gate(gate, "zundra", "zundra-cycle-2")));
  RelayFake relay;
  auto a = app();
  // Runs in the agent between queueing the hello and looking at the gate again. The hello
  // therefore still says busy, while the gate is already free at the second look.
  a.after_hello_queued = [&cycle] { cycle.reset(); };
  agent_task = runtime::spawn(rt.executor(), agent::run_agent(a, config(relay.url()), stop->subscribe(), gate));
  ASSERT_TRUE(relay.wait_for_texts(0, [](const auto& t) { return !of_type(t, "availability_update").empty(); }));
  const auto texts = relay.texts(0);
  EXPECT_THAT(texts[0], ::testing::HasSubstr(R"("status":"busy")"));
  // The second look found the gate free, so only the watcher can tell the relay.
  auto update = of_type(texts, "availability_update").back();
  EXPECT_EQ(update["status"], "online");
}

TEST_F(AgentTest, EveryGatePublicationReachesTheRelayAndBurstsMerge) {
  RelayFake relay;
  start(relay.url());
  ASSERT_TRUE(relay.wait_for_frames(0, 2));  // auth and the first ping
  auto updates = [&] { return of_type(relay.texts(0), "availability_update"); };
  auto wait_updates = [&](std::size_t n) {
    return relay.wait_for_texts(0, [n](const auto& t) { return of_type(t, "availability_update").size() >= n; });
  };

  {
    auto permit = rt.block_on(take_gate(gate, "relay", "J"));
    // Each update is awaited before the permit goes out of scope. Otherwise the busy and the idle
    // publication could merge into one update and the exact list below would not hold.
    ASSERT_TRUE(wait_updates(1));
  }
  ASSERT_TRUE(wait_updates(2));
  {
    auto permit = rt.block_on(take_gate(gate, "zundra", "zundra-cycle-1"));
    ASSERT_TRUE(wait_updates(3));
  }
  ASSERT_TRUE(wait_updates(4));
  // An idle gate has no holder, so the "online" updates repeat the job and source of the last one.
  // The release of J gives online with J and relay, and the release of the cycle gives online with
  // the zundra ID.
  const std::vector<json> expected{
      {{"type", "availability_update"}, {"status", "busy"}, {"current_job_id", "J"}, {"source", "relay"}},
      {{"type", "availability_update"}, {"status", "online"}, {"current_job_id", "J"}, {"source", "relay"}},
      {{"type", "availability_update"},
       {"status", "busy"},
       {"current_job_id", "local:zundra:zundra-cycle-1"},
       {"source", "zundra"}},
      {{"type", "availability_update"},
       {"status", "online"},
       {"current_job_id", "local:zundra:zundra-cycle-1"},
       {"source", "zundra"}},
  };
  EXPECT_EQ(updates(), expected);

  // Forty publications at once: at least one update, never more than publications, the last one
  // showing the final (idle) state.
  for (int i = 0; i < 20; ++i) {
    // The permit dies at the end of each pass, so one pass makes two publications, busy and idle,
    // and 20 passes make 40.
    auto permit = rt.block_on(take_gate(gate, "relay", "B" + std::to_string(i)));
  }
  ASSERT_TRUE(relay.wait_for_texts(0, [](const auto& t) {
    auto u = of_type(t, "availability_update");
    // The fourth update is already "online", so the status alone would match too early. Its source
    // is "zundra", which is why the count and the source "relay" are checked as well.
    return u.size() > 4 && u.back()["status"] == "online" && u.back()["source"] == "relay";
  }));
  // The wait above may end on a release in the middle of the burst, since those look the same as
  // the last one. So only the upper bound of 4 + 40 = 44 is checked here, not an exact number.
  EXPECT_LE(updates().size(), 4u + 40u);
}

TEST_F(AgentTest, RelayFramesAreDispatchedAndFailuresOnlyLogged) {
  RelayFake relay;
  start(relay.url());
  ASSERT_TRUE(relay.wait_for_frames(0, 2));

  // Three different failures: text that is not JSON, a known type without a required field, and a
  // well-formed frame of an unknown type. Only two errors are waited for.
  relay.send_text(0, "this is not json");
  relay.send_text(0, R"({"type":"chat_request"})");
  relay.send_text(0, R"({"type":"something_new","x":1})");
  ASSERT_TRUE(shell->wait_for([](const auto& events) {
    int errors = 0;
    for (const auto& e : events)
      if (e.name == "node:log" && e.json.value("level", "") == "error") ++errors;
    return errors >= 2;
  }));
  std::vector<std::string> logs;
  for (const auto& e : shell->events("node:log")) logs.push_back(e.json.value("message", ""));
  EXPECT_THAT(logs, ::testing::Contains(::testing::HasSubstr("missing field `chat_id`")));

  // The connection goes on: an inventory request is answered, cancels are logged.
  relay.send_text(0, R"({"type":"inventory_request"})");
  relay.send_text(0, R"({"type":"cancel","job_id":"j9"})");
  relay.send_text(0, R"({"type":"graph_cancel","job_id":"g1"})");
  relay.send_text(0, R"({"type":"model_plan_cancel","plan_id":"p1"})");
  ASSERT_TRUE(relay.wait_for_texts(0, [](const auto& t) { return !of_type(t, "inventory_update").empty(); }));
  auto inv = of_type(relay.texts(0), "inventory_update")[0];
  EXPECT_TRUE(inv.contains("capabilities") && inv.contains("system") && inv.contains("runtime") &&
              inv.contains("capacity"));
  EXPECT_TRUE(wait_log("info", "cancel requested for j9"));
  EXPECT_TRUE(wait_log("info", "graph cancel requested for g1"));
  EXPECT_TRUE(wait_log("info", "model plan cancel requested for p1"));
  // Nothing was sent for the failed or unknown frames.
  EXPECT_EQ(types_of(relay.texts(0)), (std::vector<std::string>{"auth", "inventory_update"}));
  // A reconnect would have raised this to 2, so the bad frames did not cost the session its
  // connection.
  EXPECT_EQ(relay.connection_count(), 1u);
}

TEST_F(AgentTest, AuthResultIsReportedAndARefusalOnlyLogged) {
  RelayFake relay;
  start(relay.url());
  ASSERT_TRUE(relay.wait_for_frames(0, 1));
  relay.send_text(0, R"({"type":"auth_result","success":true,"agent_id":"a1","user_id":"u1"})");
  ASSERT_TRUE(shell->wait_for_event(
      "node:status",
      json{{"connected", true}, {"running", true}, {"message", "online"}, {"agent_id", "a1"}, {"user_id", "u1"}}));
  // The refusal arrives on the connection that was accepted a moment ago. The status turns to not
  // connected, while "running" stays true because the agent does not end.
  relay.send_text(0, R"({"type":"auth_result","success":false,"agent_id":"a1","user_id":"u1"})");
  ASSERT_TRUE(shell->wait_for_event("node:status", json{{"connected", false},
                                                        {"running", true},
                                                        {"message", "auth failed"},
                                                        {"agent_id", "a1"},
                                                        {"user_id", "u1"}}));
  EXPECT_TRUE(wait_log("error", "auth_required: relay rejected this node; check its fleet access in relay.example"));
  // The session goes on and the saved session stays.
  relay.send_text(0, R"({"type":"inventory_request"})");
  ASSERT_TRUE(relay.wait_for_texts(0, [](const auto& t) { return !of_type(t, "inventory_update").empty(); }));
  EXPECT_TRUE(std::filesystem::exists(token_path));
  // This differs from a refusal at the upgrade with status 401, which ends the agent and deletes
  // the session file.
  EXPECT_FALSE(agent_task.finished());
}

TEST_F(AgentTest, JobsRunInTheFrameAndAnswerWithTheirKindsError) {
  // No engine (the fixture's): the text jobs fail to start it; the generation flow is not in this build and "pdf"
  // names no plug-in.
  RelayFake relay;
  start(relay.url());
  ASSERT_TRUE(relay.wait_for_frames(0, 2));
  relay.send_text(
      0,
      R"({"type":"chat_request","chat_id":"c1","client_id":"cl","messages":[{"role":"user","content":"hi"},{"role":"user","content":"last"}]})");
  // The answer is queued before the release, so an "online" update follows it.
  ASSERT_TRUE(relay.wait_for_texts(0, [](const auto& t) {
    // Searches for the update from the position of the answer onwards, so the busy update sent
    // when the job took the gate does not count. The last update must also be "online", which
    // shows the gate was released.
    auto types = types_of(t);
    auto answer = std::find(types.begin(), types.end(), "chat_error");
    return answer != types.end() && std::find(answer, types.end(), "availability_update") != types.end() &&
           of_type(t, "availability_update").back()["status"] == "online";
  }));
  auto err = of_type(relay.texts(0), "chat_error")[0];
  EXPECT_EQ(err["chat_id"], "c1");
  // The text of the system error for a missing file: the fixture points the engine at a path in
  // the temporary directory that it never creates.
  EXPECT_EQ(err["error"], "No such file or directory");
  auto jobs = shell->events("node:job");
  ASSERT_EQ(jobs.size(), 2u);
  // The prompt shown is the content of the last message, "last", and not the first one, "hi".
  EXPECT_EQ(jobs[0].json, (json{{"job_id", "c1"},
                                {"kind", "text"},
                                {"state", "started"},
                                {"client_id", "cl"},
                                {"prompt", "last"},
                                {"model", nullptr}}));
  EXPECT_EQ(jobs[1].json, (json{{"job_id", "c1"}, {"kind", "text"}, {"state", "failed"}}));

  // One request kind. `started` is the complete first node:job event, while `error` needs to be
  // only a part of the answer's error text.
  struct Case {
    std::string frame;
    std::string answer;
    json started;
    std::string error;
  };
  // The prompt of the started event depends on the kind: the number of texts for embed (three give
  // "3 text chunk(s)"), the audio URL for asr, plug-in and command for tool, and the request's own
  // prompt for a generation job. None of the frames names a client, so client_id is empty. A
  // generation job is answered by "result" and not by an error type of its own.
  const std::vector<Case> cases{
      {R"({"type":"embed_request","embed_id":"e1","owner_user_id":"o","request":{"texts":["a","b","c"],"model":"em"}})",
       "embed_error",
       {{"job_id", "e1"},
        {"kind", "embed"},
        {"state", "started"},
        {"client_id", ""},
        {"prompt", "3 text chunk(s)"},
        {"model", "em"}},
       "No such file or directory"},
      {R"({"type":"asr_request","asr_id":"s1","owner_user_id":"o","request":{"audio_url":"http://127.0.0.1:1/a.wav"}})",
       "asr_error",
       {{"job_id", "s1"},
        {"kind", "asr"},
        {"state", "started"},
        {"client_id", ""},
        {"prompt", "http://127.0.0.1:1/a.wav"},
        {"model", "vesk.run speech transcribe"}},
       "ASR download request failed"},
      {R"({"type":"tool_request","tool_id":"t1","owner_user_id":"o","upload_url_base":"u","request":{"plugin":"pdf","command":"split"}})",
       "tool_error",
       {{"job_id", "t1"},
        {"kind", "tool"},
        {"state", "started"},
        {"client_id", ""},
        {"prompt", "pdf split"},
        {"model", "pdf"}},
       "is not a plug-in program name"},
      {R"({"type":"job","job_id":"g1","owner_user_id":"o","upload_url":"u","request":{"kind":"video","prompt":"p","width":8,"height":8}})",
       "result",
       {{"job_id", "g1"},
        {"kind", "video"},
        {"state", "started"},
        {"client_id", ""},
        {"prompt", "p"},
        {"model", nullptr}},
       "No such file or directory"},
  };
  for (const auto& c : cases) {
    // Clearing makes event [0] below the start of this case's job.
    shell->clear();
    relay.send_text(0, c.frame);
    ASSERT_TRUE(relay.wait_for_texts(0, [&](const auto& t) { return !of_type(t, c.answer).empty(); })) << c.answer;
    // The relay's texts are not cleared between cases. [0] is still the right answer because each
    // answer type occurs in only one case.
    auto answer = of_type(relay.texts(0), c.answer)[0];
    EXPECT_EQ(answer.value("owner_user_id", ""), "o");
    EXPECT_THAT(answer["error"].get<std::string>(), ::testing::HasSubstr(c.error)) << c.answer;
    if (c.answer == "result") {
      EXPECT_EQ(answer["success"], false);
    }
    // Waits for the end of the job before the next pass clears the recorder. A late "failed" event
    // would otherwise land after that and be taken for the next job's first event.
    ASSERT_TRUE(shell->wait_for([&](const auto& ev) {
      for (const auto& e : ev)
        if (e.name == "node:job" && e.json.value("state", "") == "failed") return true;
      return false;
    }));
    EXPECT_EQ(shell->events("node:job")[0].json, c.started) << c.answer;
  }

  // Graph jobs and model plans answer from their own tasks.
  relay.send_text(
      0, R"({"type":"graph_request","job_id":"gr","owner_user_id":"o","bundle_files":[],"upload_url_base":"u"})");
  relay.send_text(0, R"({"type":"model_plan_request","plan_id":"p","attempt":2,"model_ids":["a","b"]})");
  ASSERT_TRUE(relay.wait_for_texts(0, [](const auto& t) {
    return !of_type(t, "graph_error").empty() && !of_type(t, "model_plan_result").empty();
  }));
  auto plan = of_type(relay.texts(0), "model_plan_result")[0];
  EXPECT_EQ(plan["attempt"], 2);
  // One result for each requested model: two IDs give two results, and the second fails like the
  // rest of the work here for want of an engine.
  ASSERT_EQ(plan["results"].size(), 2u);
  EXPECT_EQ(plan["results"][1]["state"], "failed");
  EXPECT_EQ(plan["installed_model_ids"], json::array());

  // Live transcription control is handled inline; a start that fails its checks is refused.
  relay.send_text(
      0,
      R"({"type":"asr_stream_start","session_id":"s","protocol":1,"sample_rate":16000,"input_format":"pcm-s16le/16000/mono"})");
  relay.send_binary(0, "ASR1 not a session");
  ASSERT_TRUE(relay.wait_for_texts(0, [](const auto& t) { return !of_type(t, "asr_stream_event").empty(); }));
  // The protocol and the sample rate sent above fit what the message asks for, so it is the
  // input_format text that is refused. The binary frame then arrived with no session open and did
  // not end the connection.
  EXPECT_EQ(of_type(relay.texts(0), "asr_stream_event")[0]["event"],
            (json{{"code", "unsupported_stream"},
                  {"message", "protocol v1 requires pcm-s16le at 16000 Hz"},
                  {"protocol", 1},
                  {"type", "error"}}));
}

TEST_F(AgentTest, RelayClosingMidJobReconnectsThreeSecondsAfterTheJobEnds) {
  // A Zundra cycle holds the gate, so the chat job waits for it while the relay goes away.
  std::optional<work_gate::WorkPermit> cycle(rt.block_on(take_gate(gate, "zundra", "zundra-cycle-1")));
  RelayFake relay;
  start(relay.url());
  ASSERT_TRUE(relay.wait_for_frames(0, 3));  // auth, busy update, ping
  relay.send_text(0, R"({"type":"chat_request","chat_id":"c1","messages":[]})");
  // The close frame follows the request, so the request is dispatched before the read loop ends.
  relay.close(0);
  // The relay's side of the connection is over here while the job still waits, because `cycle` has
  // not been released yet.
  ASSERT_TRUE(relay.wait_ended(0));
  // The teardown waits for the job, which waits for the gate.
  cycle.reset();
  ASSERT_TRUE(shell->wait_for_event("node:job", json{{"job_id", "c1"}, {"kind", "text"}, {"state", "failed"}}));
  ASSERT_TRUE(wait_status("reconnecting in 3s"));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // 2900 ms is just short of the 3 s wait, so the sleeper must still be there and no second
  // connection made. The further 100 ms complete the 3000 ms and start the new attempt.
  clock->advance(2900ms);
  EXPECT_EQ(clock->sleepers(), 1u);
  EXPECT_EQ(relay.connection_count(), 1u);
  clock->advance(100ms);
  // Index 1 is the new connection. It begins with its own auth message, as the first did.
  ASSERT_TRUE(relay.wait_for_frames(1, 1));
  EXPECT_EQ(parse(relay.texts(1)[0])["type"], "auth");
  EXPECT_EQ(count_status("connecting"), 2u);
}

// A job still waiting for the gate when the flush limit closes the queue: its message is dropped,
// but the page still learns how the job ended.
TEST_F(AgentTest, AJobThatOutlastsTheFlushLimitStillReportsItsEnd) {
  std::optional<work_gate::WorkPermit> cycle(rt.block_on(take_gate(gate, "zundra", "zundra-cycle-1")));
  RelayFake relay;
  auto c = config(relay.url());
  // This limit runs on real time: the test never advances the manual clock, and yet the agent gets
  // past the limit to the reconnect status.
  c.limits.flush = 300ms;
  agent_task = runtime::spawn(rt.executor(), agent::run_agent(app(), c, stop->subscribe(), gate));
  ASSERT_TRUE(relay.wait_for_frames(0, 3));  // auth, busy update, ping
  relay.send_text(0, R"({"type":"chat_request","chat_id":"c1","messages":[]})");
  relay.close(0);
  ASSERT_TRUE(wait_status("reconnecting in 3s"));  // the limit has passed; the job still waits
  // Only now does the job get the gate. It fails for lack of an engine, reports that to the shell,
  // and finds the queue for its answer closed, which gives the log line below.
  cycle.reset();
  ASSERT_TRUE(shell->wait_for_event("node:job", json{{"job_id", "c1"}, {"kind", "text"}, {"state", "failed"}}));
  EXPECT_TRUE(wait_log("error", "channel closed"));
}

TEST_F(AgentTest, RejectedSessionEndsTheAgentAndDeletesTheSessionFile) {
  RelayFake relay;
  // Set before the start so that the first attempt already meets it. A 401 ends the agent, while
  // the 403 used in other tests is retried.
  relay.set_upgrade_status(401);
  start(relay.url());
  ASSERT_TRUE(agent_ends());
  const std::string reason = "saved session was rejected; sign in with " + app().account.domain + " again";
  EXPECT_FALSE(std::filesystem::exists(token_path));
  auto statuses = shell->events("node:status");
  // One status from before the refusal, then the refusal and "stopped". A retry would have added a
  // "reconnecting" status.
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[1].json,
            (json{{"connected", false}, {"running", false}, {"message", reason}, {"authRequired", true}}));
  EXPECT_EQ(statuses[2].json, (json{{"connected", false}, {"running", false}, {"message", "stopped"}}));
  EXPECT_TRUE(wait_log("error", reason));
  EXPECT_EQ(relay.connection_count(), 1u);
}

TEST_F(AgentTest, MissingSessionEndsTheAgentAsRefused) {
  // The fixture's constructor has saved a session, so it must be removed before the agent first
  // looks for it.
  std::filesystem::remove(token_path);
  RelayFake relay;
  start(relay.url());
  ASSERT_TRUE(agent_ends());
  auto statuses = shell->events("node:status");
  ASSERT_GE(statuses.size(), 2u);
  // "stopped" is the last status, so the refusal is the one before it. Counting from the end
  // leaves open how many statuses came earlier.
  EXPECT_EQ(statuses[statuses.size() - 2].json.value("authRequired", false), true);
  // The missing session is noticed before any connection is made.
  EXPECT_EQ(relay.connection_count(), 0u);
}

// Runs the same check on two failures that must not end the agent: a refused upgrade, and a
// certificate signed by a CA that is not the trusted one.
TEST_F(AgentTest, OtherRefusalsAndBadCertificatesAreRetriedWithoutEnd) {
  test_support::TestPki pki;
  struct Case {
    std::string what;
    // Held by pointer so that a case can be moved within the vector while the running relay stays
    // in place.
    std::unique_ptr<RelayFake> relay;
    std::string log_part;
  };
  std::vector<Case> cases;
  cases.push_back({"403", std::make_unique<RelayFake>(), "HTTP status 403"});
  cases.back().relay->set_upgrade_status(403);
  cases.push_back({"other CA", std::make_unique<RelayFake>(pki.other_ca_loopback), "TLS handshake"});
  for (auto& c : cases) {
    shell->clear();
    trust = pki.ca.cert_pem();
    // The previous pass sent true on its channel. A new one is needed, otherwise this run would
    // see the stop at once.
    stop.emplace(false);
    start(c.relay->url());
    // The recorder keeps both attempts, so the count to wait for grows with the attempt. Two waits
    // of 3 s lead to a third "connecting", which shows that the retries go on after a repeated
    // failure.
    for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
      ASSERT_TRUE(wait_status_count("reconnecting in 3s", attempt)) << c.what;
      ASSERT_TRUE(clock->wait_for_sleepers(1));
      clock->advance(3s);
    }
    ASSERT_TRUE(wait_status_count("connecting", 3));
    bool logged = false;
    for (const auto& e : shell->events("node:log")) {
      const auto m = e.json.value("message", "");
      // Only the prefix and a characteristic part are compared, because the rest of the text can
      // depend on the TLS library.
      if (m.starts_with("connection ended: ") && m.find(c.log_part) != std::string::npos) logged = true;
    }
    EXPECT_TRUE(logged) << c.what;
    EXPECT_TRUE(std::filesystem::exists(token_path));
    // Whatever the failure, the bearer token never reaches an event.
    for (const auto& p : all_payloads()) EXPECT_EQ(p.find("tok-123"), std::string::npos) << p;
    // The handshake fails before an upgrade request is sent, so this relay counts no connection. A
    // refused upgrade does count as one, as the test with status 401 shows.
    if (c.what == "other CA") {
      EXPECT_EQ(c.relay->connection_count(), 0u);
    }
    stop->send(true);
    agent_task.wait_blocking();
    // An empty handle tells the fixture's destructor that there is no task left to stop.
    agent_task = {};
  }
}

TEST_F(AgentTest, TokenThatCannotBeAHeaderIsAnOrdinaryFailureThatNeverShowsTheToken) {
  // A carriage return and line feed inside a header value would end the header and let the rest be
  // read as another one. The token must therefore be turned down as a header value.
  save_token("tok-123\r\nX-Evil: 1");
  RelayFake relay;
  start(relay.url());
  ASSERT_TRUE(wait_status("reconnecting in 3s"));
  for (const auto& p : all_payloads()) EXPECT_EQ(p.find("tok-123"), std::string::npos) << p;
  // The failure comes while the request is being prepared, so the relay sees nothing of it.
  EXPECT_EQ(relay.connection_count(), 0u);
}

TEST_F(AgentTest, StopDuringTheWaitEndsAtOnceAndAGoneStopSenderCountsAsStop) {
  RelayFake relay;
  relay.set_upgrade_status(403);
  start(relay.url());
  ASSERT_TRUE(wait_status("reconnecting in 3s"));
  // The manual clock is not advanced in this test, so the 3 s would never pass by themselves. The
  // agent can end only because the stop interrupts the wait.
  stop->send(true);
  ASSERT_TRUE(agent_ends());
  EXPECT_EQ(relay.connection_count(), 1u);
  EXPECT_EQ(shell->events("node:status").back().json.value("message", ""), "stopped");

  // The same when the stop signal's sending side is dropped: during the wait, and while connected.
  shell->clear();
  // A fresh channel for the second run. The recorder was cleared so that the wait below cannot be
  // satisfied by the first run's status.
  stop.emplace(false);
  start(relay.url());
  ASSERT_TRUE(wait_status("reconnecting in 3s"));
  stop.reset();
  ASSERT_TRUE(agent_ends());
  agent_task = {};

  RelayFake live;
  shell->clear();
  stop.emplace(false);
  start(live.url());
  ASSERT_TRUE(live.wait_for_frames(0, 1));
  // Drops the sender without sending anything. The agent has to close a live connection for this
  // and must not treat it as a failure to be retried, which the count of zero below confirms.
  stop.reset();
  ASSERT_TRUE(agent_ends());
  EXPECT_TRUE(live.wait_ended(0));
  EXPECT_EQ(count_status("reconnecting in 3s"), 0u);
  agent_task = {};
}

// An engine that never answers: the hello waits for the inventory's bound, not for every run's
// own limit, and a stop ends the collection, a hanging preflight and its hold of the gate at once.
TEST_F(AgentTest, AHungEngineHoldsNeitherTheHelloNorAStopNorTheGate) {
  engine->set_program(VESK_SOURCE_DIR "/tests/fakes/vesk.run");
  engine->set_env("FAKE_ENGINE_HANG", "--version status model image text music video speech");
  RelayFake relay;
  auto a = app();
  // Real time again, since the clock is not advanced. It is well below the 5 s allowed below, so a
  // hello that waited for a full 10 s engine run would fail the check.
  a.inventory_limit = 1000ms;  // every engine run alone may take 10 s
  const auto since = [](auto start) { return std::chrono::steady_clock::now() - start; };
  const auto began = std::chrono::steady_clock::now();
  agent_task = runtime::spawn(rt.executor(), agent::run_agent(a, config(relay.url()), stop->subscribe(), gate));
  ASSERT_TRUE(relay.wait_for_frames(0, 1));
  EXPECT_LT(since(began), 5s);  // the bound and a loaded machine, not the engine runs
  const auto auth = parse(relay.texts(0)[0]);
  // The hello goes out even when the collection was cut off. It carries an empty model list and
  // says that the inventory failed.
  EXPECT_EQ(auth["runtime"], (json{{"installed_models", json::array()},
                                   {"inventory_status", "failed"},
                                   {"diagnostic", "inventory_commands_failed"}}));
  EXPECT_EQ(auth["capabilities"]["models"], json::array());

  relay.send_text(0, R"({"type":"model_plan_request","plan_id":"p","attempt":1,"model_ids":["m-a"]})");
  ASSERT_TRUE(relay.wait_for_texts(0, [](const auto& t) { return !of_type(t, "model_plan_event").empty(); }));
  std::this_thread::sleep_for(200ms);  // the preflight is started and hangs
  // The plan holds the gate while its preflight hangs. This makes the later check that the gate is
  // free again meaningful.
  EXPECT_TRUE(gate.current().busy);
  const auto stopping = std::chrono::steady_clock::now();
  stop->send(true);
  ASSERT_TRUE(agent_ends());
  // Far less than the 10 s of a single engine run, so the hanging process is ended and not waited
  // for.
  EXPECT_LT(since(stopping), 2s);
  EXPECT_FALSE(gate.current().busy);

  // A stop while the hello's inventory is still collected.
  shell->clear();
  stop.emplace(false);
  // So long that the limit cannot be what ends the collection within the 2 s allowed below. Only
  // the stop can.
  a.inventory_limit = std::chrono::minutes(5);
  agent_task = runtime::spawn(rt.executor(), agent::run_agent(a, config(relay.url()), stop->subscribe(), gate));
  // Counts both runs, as the relay is the same. The connection is open while its hello still waits
  // for the inventory, so the test waits for the connection and not for a frame.
  ASSERT_TRUE(relay.wait_for_connections(2));
  std::this_thread::sleep_for(300ms);
  const auto stopping_again = std::chrono::steady_clock::now();
  stop->send(true);
  ASSERT_TRUE(agent_ends());
  EXPECT_LT(since(stopping_again), 2s);
  EXPECT_FALSE(gate.current().busy);
}

TEST_F(AgentTest, ManyProducersShareTheOneWriter) {
  RelayFake relay;
  start(relay.url());
  ASSERT_TRUE(relay.wait_for_frames(0, 2));
  // Being constexpr, it can be used in the lambda below without a capture.
  constexpr int kRequests = 40;
  for (int i = 0; i < kRequests; ++i) relay.send_text(0, R"({"type":"inventory_request"})");
  // Gate changes bring in the watcher as a second source of messages while the inventory answers
  // are being sent.
  for (int i = 0; i < 10; ++i) {
    auto permit = rt.block_on(take_gate(gate, "relay", "j" + std::to_string(i)));
  }
  ASSERT_TRUE(
      relay.wait_for_texts(0, [](const auto& t) { return of_type(t, "inventory_update").size() >= kRequests; }));
  // Two writers mixing their bytes would show up as a text that does not parse.
  for (const auto& t : relay.texts(0)) EXPECT_FALSE(parse(t).is_discarded()) << t;
}

// ---- Hung and hostile relays ---------------------------------------------------------------------

// A relay on loopback that accepts TCP and then misbehaves: it never answers the upgrade, or it
// answers it, sends the frames it is given (after `quiet` without a word) and never reads again.
// Its receive buffer is kept small so that what the node writes backs up quickly.
class RawRelay {
public:
  // `silent` leaves even the upgrade request unread. `never_reads` reads that request, answers it,
  // and takes nothing more from the socket.
  enum class Mode { silent, never_reads };
  explicit RawRelay(Mode mode, std::vector<std::string> frames = {}, std::chrono::milliseconds quiet = {})
      : mode_(mode), frames_(std::move(frames)), quiet_(quiet) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set on the listener before it listens, because accepted sockets inherit the size from it.
    int small = 4096;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // The zeroed address leaves the port at 0, which asks the system for a free one. It is read
    // back below, after the bind.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is listening and every member the thread uses has been set up.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters. Shutting the listener down wakes the blocked accept, and joining that
  // thread ends all changes to accepted_ and writers_, so no lock is needed afterwards. The
  // descriptors are closed only after the writers are joined, because a closed number could be
  // reused while a writer still sends to it.
  ~RawRelay() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    for (int fd : accepted_) ::shutdown(fd, SHUT_RDWR);  // ends the writers' blocked sends
    for (auto& w : writers_) w.join();
    for (int fd : accepted_) ::close(fd);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/relay"; }
  std::size_t connections() const { return count_.load(); }
  bool wait_connections(std::size_t n) const {
    // Gives up after 2000 rounds of 10 ms, about 20 s of real time, so a failed test ends instead
    // of hanging.
    for (int i = 0; i < 2000 && count_.load() < n; ++i) std::this_thread::sleep_for(10ms);
    return count_.load() >= n;
  }
  // Whether the node has closed connection `i` (seen without reading any of its data).
  bool closed_by_node(std::size_t i) const {
    // Copied under the lock because the accepting thread may be adding to the vector, which can
    // move its elements. at() throws if connection `i` has not been accepted yet.
    int fd;
    {
      std::lock_guard lock(mu_);
      fd = accepted_.at(i);
    }
    // A timeout of 0 makes this a look at the present state, not a wait. POLLRDHUP reports the
    // peer's close even while unread data is queued, which a read would reach only after all that
    // data. POLLHUP and POLLERR are reported without being asked for and cover a reset.
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }

private:
  // Computes the handshake answer the WebSocket standard asks for: the client's key with a fixed
  // GUID appended, hashed with SHA-1 and encoded in base64. A client that checks it would refuse
  // the upgrade otherwise.
  static std::string accept_key(const std::string& key) {
    const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
    // The 20 bytes of the digest become 28 characters and a terminating zero, which fit easily.
    // The returned length leaves out the zero.
    unsigned char out[64];
    const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), n);
  }
  static std::string text_frame(const std::string& payload) {
    // The first byte marks a final text frame. Frames from a server are not masked, so the length
    // and the payload follow directly.
    std::string f(1, '\x81');
    // Lengths below 126 fit in one byte: the 28 characters of an inventory request give a length
    // byte of 28. Longer payloads put 126 there and the length in two bytes, high byte first, so
    // 300 is sent as 126, 1, 44. This form reaches up to 65535 bytes.
    if (payload.size() < 126) {
      f += static_cast<char>(payload.size());
    } else {
      f += static_cast<char>(126);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size() & 0xff);
    }
    return f + payload;
  }
  static void write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error, where a SIGPIPE would kill the test program.
      const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // Runs on one thread: it accepts, answers the upgrade itself and gives the frames to a writer
  // thread of their own. A connection whose writes are blocked thus does not keep the next one
  // from being accepted.
  void serve() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // Shutting the listener down in the destructor makes the accept fail, and that ends the
      // thread.
      if (fd < 0) return;
      {
        std::lock_guard lock(mu_);
        accepted_.push_back(fd);
      }
      // Raised after the descriptor is stored, so once wait_connections(n) succeeds,
      // closed_by_node(n - 1) finds its entry. It does not mean that the upgrade has been
      // answered.
      ++count_;
      if (mode_ == Mode::silent) continue;
      std::string request;
      char buf[4096];
      // A request may arrive in several pieces, so it reads until the empty line that ends the
      // headers.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string key;
      // 19 is the length of "Sec-WebSocket-Key: ". The key runs from there to the end of that
      // line.
      if (auto at = request.find("Sec-WebSocket-Key: "); at != std::string::npos)
        key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
      write_all(fd,
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " +
                    accept_key(key) + "\r\n\r\n");
      // The thread gets its own copies of the frames and the pause, so it reads no members while
      // the accepting thread goes on.
      writers_.emplace_back([fd, frames = frames_, quiet = quiet_] {
        std::this_thread::sleep_for(quiet);
        for (const auto& f : frames) write_all(fd, text_frame(f));
      });
    }
  }

  Mode mode_;
  std::vector<std::string> frames_;
  std::chrono::milliseconds quiet_;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> count_{0};
  // Guards accepted_ while the accepting thread runs. Mutable because closed_by_node is const and
  // has to lock it.
  mutable std::mutex mu_;
  // Stay open until the destructor, so that a connection the node has closed can still be
  // examined.
  std::vector<int> accepted_;
  std::vector<std::thread> writers_;  // used by the accepting thread, then by the destructor
  std::thread thread_;
};

// Stands in for the real inventory. The host name of 60000 characters makes every answer large, so
// 400 requests call for about 24 MB, far more than the socket buffers are meant to take.
runtime::Task<agent::Inventory> big_inventory(std::vector<std::string>) {
  agent::Inventory inventory;
  inventory.system.platform = "linux";
  inventory.system.architecture = "x86_64";
  inventory.system.hostname = std::string(60000, 'h');
  co_return inventory;
}

struct HostileRelayTest : AgentTest {
  // Replaces the whole set of limits. Those a test does not name keep their defaults.
  agent::NodeConfig limited(const std::string& url, agent::ConnectionLimits limits) {
    auto c = config(url);
    c.limits = limits;
    return c;
  }
  void start_with(const agent::NodeConfig& c) {
    auto a = app();
    a.inventory = big_inventory;
    agent_task = runtime::spawn(rt.executor(), agent::run_agent(a, c, stop->subscribe(), gate));
  }
  // Measures in real time how long the agent takes to end after a stop. It uses EXPECT_TRUE
  // because ASSERT_TRUE cannot be used in a function that returns a value.
  std::chrono::milliseconds time_to_stop() {
    const auto started = std::chrono::steady_clock::now();
    stop->send(true);
    EXPECT_TRUE(agent_ends());
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  }
  static std::vector<std::string> flood(std::size_t n) {
    return std::vector<std::string>(n, R"({"type":"inventory_request"})");
  }
};

TEST_F(HostileRelayTest, StopEndsAnUpgradeThatIsNeverAnswered) {
  RawRelay relay(RawRelay::Mode::silent);
  start_with(config(relay.url()));
  // The TCP connection exists and the upgrade has no answer, so the stop below arrives while the
  // agent waits for one.
  ASSERT_TRUE(relay.wait_connections(1));
  ASSERT_TRUE(wait_status("connecting"));
  EXPECT_LT(time_to_stop(), 5s);
  EXPECT_EQ(count_status("reconnecting in 3s"), 0u);
  // The stop ended the attempt; no failure is reported for it.
  for (const auto& e : shell->events("node:log"))
    EXPECT_EQ(e.json.value("message", "").find("connection ended"), std::string::npos) << e.payload;
}

TEST_F(HostileRelayTest, AnUnansweredUpgradeFailsAfterItsLimitAndIsRetried) {
  RawRelay relay(RawRelay::Mode::silent);
  start_with(config(relay.url()));
  ASSERT_TRUE(relay.wait_connections(1));
  // The sleeper is the time limit on the upgrade, which runs on the manual clock.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(29s);
  // Gives the agent real time in which a limit that ended too early would show. At 29 s nothing
  // may have happened, and one more second makes the 30 s of the message.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count_status("reconnecting in 3s"), 0u);
  clock->advance(1s);
  ASSERT_TRUE(wait_log("error", "connection ended: WebSocket connect failed: no answer to the upgrade within 30 s"));
  ASSERT_TRUE(wait_status("reconnecting in 3s"));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(3s);
  ASSERT_TRUE(relay.wait_connections(2));
}

TEST_F(HostileRelayTest, ARelayThatNeverReadsIsDroppedWhenWritesStall) {
  RawRelay relay(RawRelay::Mode::never_reads, flood(400));
  // The queue limit of 2^40 bytes is out of reach for this flood, so only the stalled write can
  // end the connection. The shift needs std::size_t, as 1 << 40 would overflow an int.
  start_with(limited(relay.url(), {.write_stall = 1000ms, .outbound_bytes = std::size_t{1} << 40}));
  ASSERT_TRUE(wait_log("error", "connection ended: WebSocket send failed: the peer took no data for 1 s"));
  ASSERT_TRUE(wait_status("reconnecting in 3s"));
  EXPECT_TRUE(relay.closed_by_node(0));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(3s);
  ASSERT_TRUE(relay.wait_connections(2));
}

// The same after the connection has been idle for longer than the limit: the write that backs up
// comes after a stretch with nothing in flight.
TEST_F(HostileRelayTest, AStallAfterAnIdleStretchIsDroppedToo) {
  // The pause of 2000 ms before the first frame is longer than the write limit of 1000 ms used
  // below.
  RawRelay relay(RawRelay::Mode::never_reads, flood(400), 2000ms);
  start_with(limited(relay.url(), {.write_stall = 1000ms, .outbound_bytes = std::size_t{1} << 40}));
  ASSERT_TRUE(relay.wait_connections(1));
  // After 1500 ms the limit of 1000 ms has passed without traffic, while the flood is still to
  // come at 2000 ms. The connection must be alive at this point.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(count_status("reconnecting in 3s"), 0u) << "an idle connection was taken for a stalled one";
  ASSERT_TRUE(wait_log("error", "connection ended: WebSocket send failed: the peer took no data for 1 s"));
  EXPECT_TRUE(relay.closed_by_node(0));
}

TEST_F(HostileRelayTest, ARelayThatNeverReadsIsDroppedWhenTheQueueIsFull) {
  RawRelay relay(RawRelay::Mode::never_reads, flood(400));
  // 2 << 20 is the 2097152 of the expected message. At 60000 characters or more each, 35 waiting
  // answers exceed it, and the flood asks for 400.
  start_with(limited(relay.url(), {.outbound_bytes = std::size_t{2} << 20}));
  ASSERT_TRUE(wait_log("error", "connection ended: outbound queue exceeds 2097152 bytes"));
  ASSERT_TRUE(wait_status("reconnecting in 3s"));
  EXPECT_TRUE(relay.closed_by_node(0));
}

TEST_F(HostileRelayTest, StopDoesNotWaitOnABlockedWrite) {
  RawRelay relay(RawRelay::Mode::never_reads, flood(400));
  start_with(limited(relay.url(), {.flush = 1000ms}));
  ASSERT_TRUE(relay.wait_connections(1));
  std::this_thread::sleep_for(1500ms);  // the flood is answered and the writes back up
  // Confirms that the connection has not been given up yet, so the stop really meets a blocked
  // write.
  EXPECT_EQ(count_status("reconnecting in 3s"), 0u);
  EXPECT_LT(time_to_stop(), 5s);
}

// ---- Pure rules ----------------------------------------------------------------------------------

TEST(AgentRules, RefusalReason) {
  EXPECT_EQ(agent::refusal_reason("auth_required: session gone "), "session gone");
  EXPECT_EQ(agent::refusal_reason("auth_required:   "), std::nullopt);
  EXPECT_EQ(agent::refusal_reason("auth_required:"), std::nullopt);
  EXPECT_EQ(agent::refusal_reason("auth_refresh_failed: later"), std::nullopt);
  EXPECT_EQ(agent::refusal_reason("WebSocket upgrade refused with HTTP status 403"), std::nullopt);
  // An error ends the agent by its kind; the reason is still its text's rest.
  using runtime::ErrorKind;
  EXPECT_EQ(agent::refusal_reason(runtime::Error(ErrorKind::auth_required, "auth_required: gone ")), "gone");
  EXPECT_EQ(agent::refusal_reason(runtime::Error(ErrorKind::auth_required, "auth_required:")), std::nullopt);
  // The text is right but the error was not given the kind, so it does not end the agent.
  EXPECT_EQ(agent::refusal_reason(runtime::Error("auth_required: only the text")), std::nullopt);
  EXPECT_EQ(agent::refusal_reason(runtime::Error(ErrorKind::auth_refresh_failed, "auth_refresh_failed: later")),
            std::nullopt);
}

TEST(AgentRules, LiveControlClassifier) {
  EXPECT_TRUE(agent::is_live_asr_control(R"({"type":"asr_stream_stop","session_id":"x"})"));
  EXPECT_TRUE(agent::is_live_asr_control(R"({"session_id":"x","type":"asr_stream_start"})"));
  EXPECT_TRUE(agent::is_live_asr_control(R"({"type":"asr_stream_cancel"})"));
  // None of these is an object with a matching type text: another type, a number as type, an
  // array, plain text, a cut-off object and a bare string.
  for (const char* text : {R"({"type":"chat_request"})", R"({"type":5})", "[\"asr_stream_stop\"]", "not json",
                           R"({"type":"asr_stream_stop")", R"("asr_stream_stop")"})
    EXPECT_FALSE(agent::is_live_asr_control(text)) << text;
  // A frame nested far too deep is refused without exhausting the stack.
  EXPECT_FALSE(agent::is_live_asr_control(std::string(1'000'000, '[')));
  // The read loop branches on the decoded kind, whichever form the frame had.
  for (auto [text, live] : std::vector<std::pair<const char*, bool>>{
           {R"({"type":"asr_stream_stop","session_id":"x"})", true},
           {R"(["asr_stream_cancel","x"])", true},
           {R"({"type":"asr_stream_start","session_id":"x","protocol":1,"sample_rate":16000,"input_format":"pcm"})",
            true},
           {R"({"type":"cancel","job_id":"j"})", false},
           {R"({"type":"something_new"})", false}}) {
    auto decoded = protocol::decode_server_message(text);
    ASSERT_TRUE(decoded) << text << ": " << decoded.error().message();
    // The array form counts as live here although the check on raw text above refuses an array.
    // The decoder accepts both forms, and this overload sees only the decoded message.
    EXPECT_EQ(agent::is_live_asr_control(*decoded), live) << text;
  }
}

TEST(AgentRules, WatcherUpdatesFollowTheGateAndRememberTheLastHolder) {
  using S = work_gate::WorkGateState;
  struct Row {
    S state;
    std::string status;
    std::optional<std::string> job;
    std::string source;
  };
  const std::string drain = "local:node-control:draining";
  // The rows are one sequence and their order matters: an idle row repeats the job and source of
  // the row before it, so "J" in the third comes from the second. The first has nothing to repeat.
  // Labels from the relay pass unchanged, other sources get the "local:" form, and an empty relay
  // label gives no job.
  const std::vector<Row> rows{
      {{"", "", false, true}, "online", std::nullopt, ""},
      {{"relay", "J", true, true}, "busy", "J", "relay"},
      {{"", "", false, true}, "online", "J", "relay"},
      {{"zundra", "L", true, true}, "busy", "local:zundra:L", "zundra"},
      {{"", "", false, true}, "online", "local:zundra:L", "zundra"},
      {{"node-control", "draining", true, false}, "busy", drain, "node-control"},
      {{"", "", false, true}, "online", drain, "node-control"},
      {{"relay", "model-plan:P", true, true}, "busy", "model-plan:P", "relay"},
      {{"relay", "", true, true}, "busy", std::nullopt, "relay"},
  };
  // Shared by all rows, since it carries the last holder from one update to the next.
  agent::WatcherMemory memory;
  for (const auto& r : rows) {
    auto u = agent::watcher_update(r.state, memory);
    EXPECT_EQ(u.status, r.status);
    EXPECT_EQ(u.current_job_id, r.job);
    EXPECT_EQ(u.source, r.source);
  }
  // The hello has no memory to draw on and names "node" for an idle gate, where the watcher's
  // first row gives an empty source.
  EXPECT_EQ(agent::hello_availability({"", "", false, true}).source, "node");
}

TEST(AgentRules, CancelRegistry) {
  agent::CancelRegistry graphs("graph job");
  auto flag = graphs.register_job("g1");
  ASSERT_TRUE(flag);
  // A second registration under a running ID is refused and leaves the first one's flag untouched,
  // as the check that it is not cancelled shows.
  auto again = graphs.register_job("g1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "graph job g1 is already running");
  EXPECT_FALSE(flag->cancelled());
  EXPECT_FALSE(graphs.cancel("other"));
  EXPECT_TRUE(graphs.cancel("g1"));
  EXPECT_TRUE(flag->cancelled());
  // Cancelling only sets the flag. The ID stays taken until remove() is called, after which it can
  // be registered again.
  EXPECT_TRUE(graphs.contains("g1"));
  auto second = graphs.register_job("g2");
  graphs.cancel_all();
  EXPECT_TRUE(second->cancelled());
  graphs.remove("g1");
  EXPECT_FALSE(graphs.contains("g1"));
  EXPECT_TRUE(graphs.register_job("g1"));
  // The text given to the constructor begins the error message, so each registry names its own
  // kind of work.
  agent::CancelRegistry plans("model plan");
  ASSERT_TRUE(plans.register_job("p"));
  EXPECT_EQ(plans.register_job("p").error().message(), "model plan p is already running");
}

TEST(AgentRules, SampleTimeText) {
  using namespace std::chrono;
  const runtime::SystemTime t0{seconds(1700000000)};
  // Whole seconds have no fraction. Otherwise it takes as many groups of three digits as are
  // needed: 120 ms gives .120, 5 µs gives .000005 and 7 ns gives all nine digits.
  EXPECT_EQ(agent::rfc3339_utc(t0), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(agent::rfc3339_utc(t0 + milliseconds(120)), "2023-11-14T22:13:20.120+00:00");
  EXPECT_EQ(agent::rfc3339_utc(t0 + microseconds(5)), "2023-11-14T22:13:20.000005+00:00");
  EXPECT_EQ(agent::rfc3339_utc(t0 + nanoseconds(7)), "2023-11-14T22:13:20.000000007+00:00");
}

}  // namespace
