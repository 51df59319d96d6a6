// The node's start, stop, drain and resume, driven through the page's commands.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "node/node_fixture.hpp"
#include "support/eventually.hpp"

namespace {

using node_test::Call;
using node_test::err;
using node_test::ok;
using node_test::read_file;
using node_test::write_file;
using Events = std::vector<std::pair<std::string, nlohmann::json>>;

// Event payloads are compared as whole JSON objects, so an added, missing or changed field fails
// the comparison, while the order of the keys does not matter.
const nlohmann::json kStopped = {{"connected", false}, {"message", "stopped"}, {"running", false}};
// A stop and a drain both announce phase "draining" with running still true; only the message
// tells them apart, so the two constants must not be swapped or merged.
const nlohmann::json kStopDraining = {{"message", "Stopping after current work"},
                                      {"pairedProjects", 0},
                                      {"phase", "draining"},
                                      {"running", true}};
const nlohmann::json kDrainDraining = {{"message", "Finishing active work; no new jobs will be claimed"},
                                       {"pairedProjects", 0},
                                       {"phase", "draining"},
                                       {"running", true}};
const nlohmann::json kResumeIdle = {{"message", "Waiting for work"},
                                    {"pairedProjects", 0},
                                    {"phase", "idle"},
                                    {"running", true}};

// The gate at rest has two forms: drained_idle is closed with no job holding it, idle is open with
// no job holding it. The tests compare the whole state, so a leftover job name would fail them
// too.
work_gate::WorkGateState drained() { return work_gate::WorkGateState::drained_idle(); }
work_gate::WorkGateState idle() { return work_gate::WorkGateState::idle(); }

// The text form looks for an exact, case-sensitive prefix at the very start, drops it and trims
// what follows: "auth_refresh_failed:  network down \n" becomes "network down". When nothing but
// white space would remain, the input comes back whole, so a message is never reduced to an empty
// line.
TEST(UserAuthError, RemovesTheSignInPrefixesWhenAReasonFollows) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"auth_required: sign in with example.test first", "sign in with example.test first"},
      {"auth_refresh_failed:  network down \n", "network down"},
      {"auth_required:reason", "reason"},
      {"auth_required:", "auth_required:"},            // no reason: the whole text
      {"auth_required:   \t", "auth_required:   \t"},  // only blanks: whole and untrimmed
      {"auth_refresh_failed:", "auth_refresh_failed:"},
      {" auth_required: x", " auth_required: x"},  // not a prefix
      {"Auth_required: x", "Auth_required: x"},
      {"disk full", "disk full"},
      {"", ""},
      {"auth_required: \u00a0why\u3000", "why"},  // Unicode white space
  };
  // The input is added to the failure text because all the cases share this one check.
  for (const auto& c : cases) EXPECT_EQ(node::user_auth_error(c.in), c.out) << c.in;
}

// For an Error the kind decides, not the text. The same prefix is cut from an auth_required error
// and kept in a general one.
TEST(UserAuthError, AnErrorLosesItsPrefixOnlyWhenItIsOfASignInKind) {
  using runtime::Error;
  using runtime::ErrorKind;
  EXPECT_EQ(node::user_auth_error(Error(ErrorKind::auth_required, "auth_required: sign in")), "sign in");
  EXPECT_EQ(node::user_auth_error(Error(ErrorKind::auth_refresh_failed, "auth_refresh_failed: later")), "later");
  // A general error keeps its whole text, whatever it begins with.
  EXPECT_EQ(node::user_auth_error(Error("auth_required: typed by someone")), "auth_required: typed by someone");
}

class NodeLifecycle : public node_test::NodeFixture {};

// With a housekeeping executor, the supervisor runs there (off the workers) and a stop still ends
// both loops before "stopped".
TEST_F(NodeLifecycle, TheSupervisorRunsOnTheHousekeepingThreadAndStopsWithTheNode) {
  // The executor has to be in app_ before start_node, since the start is what launches the
  // supervisor.
  app_.housekeeping = rt_.housekeeping_executor();
  std::promise<std::thread::id> housekeeping;
  // A posted task reports the id of the thread it runs on, and get() blocks until it has run.
  // Comparing that id later works only because the housekeeping executor runs its tasks on a
  // single thread.
  boost::asio::post(*app_.housekeeping, [&housekeeping] { housekeeping.set_value(std::this_thread::get_id()); });
  const std::thread::id housekeeping_thread = housekeeping.get_future().get();
  sign_in();
  EXPECT_EQ(call("start_node", R"({"deviceName": "Desk", "models": []})").reply, ok("null"));
  // Both loops must be seen running before the stop; otherwise the zero counts checked afterwards
  // could simply mean that they had not begun yet.
  ASSERT_TRUE(probe_->wait([&] { return probe_->agents_running == 1 && probe_->supervisors_running == 1; }));
  {
    // The supervisor writes its thread id from another thread, so the probe is read under its
    // mutex.
    std::lock_guard lock(probe_->mutex);
    EXPECT_EQ(probe_->supervisor_thread, housekeeping_thread);
  }
  // Drops the events of the start, so that the list compared below holds those of the stop alone.
  shell_->clear();
  EXPECT_EQ(call("stop_node").reply, ok("null"));
  ASSERT_TRUE(wait_stopped());
  EXPECT_EQ(probe_->agents_running, 0);
  EXPECT_EQ(probe_->supervisors_running, 0);
  // The comparison covers order and count: the draining notice first, "stopped" last, and nothing
  // between or after them.
  EXPECT_EQ(event_list(), (Events{{"node:zundra-status", kStopDraining}, {"node:status", kStopped}}));
}

// One full cycle: start, stop, start again. The inputs carry stray blanks, a doubled model and
// trailing slashes on purpose, to show which side sees them raw and which side sees them cleaned.
TEST_F(NodeLifecycle, StartsTheLoopsWithItsSettingsAndStopsThemWithTheEventsInOrder) {
  sign_in();
  EXPECT_EQ(call("node_running").reply, ok("false"));
  EXPECT_EQ(call("start_node", R"({"deviceName": " Desk ", "models": ["b", " a", "b"],
                                   "relayUrl": "  wss://relay.test/agent//  "})")
                .reply,
            ok("null"));
  EXPECT_EQ(call("node_running").reply, ok("true"));
  ASSERT_TRUE(probe_->wait([&] { return probe_->agents_running == 1 && probe_->supervisors_running == 1; }));

  agent::NodeConfig config = probe_->agent_configs.at(0);
  // The agent gets the URL unchanged; the saved copy is normalized.
  EXPECT_EQ(config.relay_url, "  wss://relay.test/agent//  ");
  EXPECT_EQ(config.token_path, auth_file());
  // Name and models follow the same rule as the URL: the agent sees them as they were passed,
  // blanks, order and duplicates included.
  EXPECT_EQ(config.device_name, " Desk ");
  EXPECT_EQ(config.models, (std::vector<std::string>{"b", " a", "b"}));
  EXPECT_FALSE(config.device_id.empty());
  // The id given to the agent must be the one stored in the configuration folder.
  EXPECT_EQ(config.device_id, node_test::read_file(config_dir() / "device-id"));

  // The saved copy is cleaned field by field. The models "b", " a", "b" are trimmed, sorted and
  // stripped of duplicates, giving "a", "b"; the name loses its outer blanks; the URL loses its
  // blanks and both trailing slashes.
  auto saved = nlohmann::json::parse(read_file(prefs_file()));
  EXPECT_EQ(saved["relayUrl"], "wss://relay.test/agent");
  EXPECT_EQ(saved["deviceName"], "Desk");
  EXPECT_EQ(saved["models"], (nlohmann::json{"a", "b"}));
  EXPECT_EQ(app_.gate.current(), idle());

  shell_->clear();
  EXPECT_EQ(call("stop_node").reply, ok("null"));
  ASSERT_TRUE(wait_stopped());
  EXPECT_EQ(call("node_running").reply, ok("false"));
  EXPECT_EQ(probe_->agents_running, 0);
  EXPECT_EQ(probe_->supervisors_running, 0);
  EXPECT_EQ(event_list(), (Events{{"node:zundra-status", kStopDraining}, {"node:status", kStopped}}));
  // The gate stays closed until the next start or resume.
  EXPECT_EQ(app_.gate.current(), drained());
  // No stop sender may remain once the loops have ended, or the state would still look like that
  // of a node that can be stopped.
  EXPECT_FALSE(app_.node->has_stop_sender());

  // A new start reopens it.
  EXPECT_EQ(call("start_node", R"({"deviceName": "Desk", "models": []})").reply, ok("null"));
  EXPECT_EQ(app_.gate.current(), idle());
}

// An absent relayUrl and a null one mean the same thing: use the default. The URL already in the
// preferences is not taken over.
TEST_F(NodeLifecycle, WithoutRelayUrlTheDefaultIsSavedAndUsed) {
  sign_in();
  // The stored URL differs from the default, so the first pass can tell a saved default from a
  // file left as it was.
  write_file(prefs_file(), R"({"schema": "vesk.run.node.config.v1", "relayUrl": "wss://other.test/agent",
                               "launchAtLogin": true})");
  for (std::string_view args :
       {R"({"deviceName": "D", "models": []})", R"({"deviceName": "D", "models": [], "relayUrl": null})"}) {
    // Without this the wait below would be satisfied at once by the configuration of the pass
    // before, and at(0) would read that old one.
    probe_->update([](node_test::LoopProbe& p) { p.agent_configs.clear(); });
    ASSERT_EQ(call("start_node", args).reply, ok("null")) << args;
    ASSERT_TRUE(probe_->wait([&] { return !probe_->agent_configs.empty(); }));
    auto saved = nlohmann::json::parse(read_file(prefs_file()));
    EXPECT_EQ(saved["relayUrl"], config::default_relay_url());
    EXPECT_EQ(saved["launchAtLogin"], true);  // the other fields keep their loaded values
    EXPECT_EQ(probe_->agent_configs.at(0).relay_url, config::default_relay_url());
    // The node must be fully stopped before the next pass, because a start while it runs is
    // refused.
    call("stop_node");
    ASSERT_TRUE(wait_stopped());
    shell_->clear();
  }
}

// The test fixes the order of the checks in a start: the session first, then whether a node runs,
// and the saving of preferences only after both have passed.
TEST_F(NodeLifecycle, NoSessionIsReportedBeforeAlreadyRunningAndNothingChanges) {
  // Not signed in: the sign-in error without its prefix; nothing saved, nothing started.
  Call first = call("start_node", R"({"deviceName": "D", "models": [], "relayUrl": "wss://r.test"})");
  ASSERT_FALSE(first.reply.ok);
  EXPECT_EQ(first.reply.json.find("auth_required"), std::string::npos) << first.reply.json;
  EXPECT_NE(first.reply.json.find("sign in"), std::string::npos) << first.reply.json;
  EXPECT_FALSE(std::filesystem::exists(prefs_file()));
  EXPECT_FALSE(app_.node->running());
  EXPECT_FALSE(app_.node->has_stop_sender());

  sign_in();
  ASSERT_EQ(call("start_node", R"({"deviceName": "D", "models": [], "relayUrl": "wss://r.test"})").reply, ok("null"));
  // A snapshot of the file; the refused starts below pass the name "E" and the model "m", which
  // must not show up in it.
  const std::string saved = read_file(prefs_file());

  // Running, but the session is gone: the sign-in error still comes first.
  std::filesystem::remove(auth_file());
  // Comparing with the very first reply shows that a running node does not alter the answer when
  // the session is missing.
  EXPECT_EQ(call("start_node", R"({"deviceName": "E", "models": ["m"]})").reply, first.reply);

  // Signed in again while running: refused, the preferences are not saved.
  sign_in();
  EXPECT_EQ(call("start_node", R"({"deviceName": "E", "models": ["m"]})").reply, err("node already running"));
  EXPECT_EQ(read_file(prefs_file()), saved);
  // One recorded configuration in total means that the refused starts launched no second agent.
  EXPECT_EQ(probe_->agent_configs.size(), 1u);
}

// The gate is closed beforehand, so that a start that fails on its URL scheme can be seen to leave
// it closed. A start that opened the gate before saving would show up here as idle.
TEST_F(NodeLifecycle, AFailedSaveLeavesStateAndGateAsTheyWere) {
  sign_in();
  call("drain_node");
  EXPECT_EQ(call("start_node", R"({"deviceName": "D", "models": [], "relayUrl": "https://r.test"})").reply,
            err("Relay URL must use ws or wss"));
  EXPECT_FALSE(app_.node->running());
  EXPECT_FALSE(app_.node->has_stop_sender());
  EXPECT_EQ(app_.gate.current(), drained());
  EXPECT_FALSE(std::filesystem::exists(prefs_file()));
  EXPECT_TRUE(probe_->agent_configs.empty());
}

// Six starts race for the same node. One must win and the other five must get the ordinary
// refusal, so checking for a running node and claiming the place have to act as one step.
TEST_F(NodeLifecycle, OverlappingStartsStartOneNode) {
  sign_in();
  constexpr int kCalls = 6;
  std::vector<std::future<node::CommandReply>> replies;
  for (int i = 0; i < kCalls; ++i)
    replies.push_back(call_async("start_node", R"({"deviceName": "D", "models": ["m"]})"));
  int started = 0, refused = 0;
  for (auto& r : replies) {
    ASSERT_EQ(r.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto reply = r.get();
    if (reply == ok("null")) ++started;
    else if (reply == err("node already running")) ++refused;
    else ADD_FAILURE() << reply.json;
  }
  EXPECT_EQ(started, 1);
  EXPECT_EQ(refused, kCalls - 1);
  // Waits on the count of supervisors ever started, not on those running now, and then checks that
  // a single agent was launched.
  ASSERT_TRUE(probe_->wait([&] { return probe_->supervisors_started == 1; }));
  EXPECT_EQ(probe_->agent_configs.size(), 1u);
}

TEST_F(NodeLifecycle, StopRepliesOnlyAfterTheRunningJobReleasesTheGate) {
  sign_in();
  ASSERT_EQ(call("start_node", R"({"deviceName": "D", "models": []})").reply, ok("null"));
  ASSERT_TRUE(probe_->wait([&] { return probe_->agents_running == 1 && probe_->supervisors_running == 1; }));
  // The test takes the permit itself, as a job would, and keeps it. As long as `job` holds a
  // value, the stop cannot finish.
  std::optional<work_gate::WorkPermit> job = rt_.block_on(app_.gate.acquire("relay", "job-1"));
  shell_->clear();

  auto stopped = call_async("stop_node");
  ASSERT_TRUE(shell_->wait_for_event("node:zundra-status", kStopDraining));
  // Closed to new work, still held by the job; the loops go on.
  EXPECT_EQ(app_.gate.current(), (work_gate::WorkGateState{"relay", "job-1", true, false}));
  // A timeout is the wanted result: the stop has announced itself but must not reply while the
  // permit is held.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(probe_->agents_running, 1);
  EXPECT_TRUE(app_.node->running());

  // Giving up the permit is what lets the stop go on to end the loops and reply.
  job.reset();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(stopped.get(), ok("null"));
  ASSERT_TRUE(wait_stopped());
  EXPECT_FALSE(app_.node->running());
  EXPECT_EQ(app_.gate.current(), drained());
  EXPECT_EQ(event_list(), (Events{{"node:zundra-status", kStopDraining}, {"node:status", kStopped}}));
}

// Without a node, a stop still closes the gate and announces the draining. No "node:status" event
// follows, because no loops were there to end, and the gate can be opened again by a resume alone.
TEST_F(NodeLifecycle, StopWhileNothingRunsDrainsTheGate) {
  EXPECT_EQ(call("stop_node").reply, ok("null"));
  EXPECT_EQ(app_.gate.current(), drained());
  EXPECT_FALSE(app_.node->running());
  EXPECT_EQ(event_list(), (Events{{"node:zundra-status", kStopDraining}}));
  EXPECT_EQ(call("resume_node").reply, ok("null"));
  EXPECT_EQ(app_.gate.current(), idle());
}

TEST_F(NodeLifecycle, AnAgentThatEndedKeepsTheNodeRunningUntilStop) {
  sign_in();
  probe_->agent_ends_at_once = true;
  ASSERT_EQ(call("start_node", R"({"deviceName": "D", "models": []})").reply, ok("null"));
  // The configuration count is part of the condition because agents_running is also 0 before the
  // agent has begun; the count shows that it ran and ended.
  ASSERT_TRUE(probe_->wait([&] {
    return probe_->agent_configs.size() == 1 && probe_->agents_running == 0 && probe_->supervisors_running == 1;
  }));
  EXPECT_EQ(call("node_running").reply, ok("true"));
  EXPECT_EQ(call("start_node", R"({"deviceName": "D", "models": []})").reply, err("node already running"));
  EXPECT_TRUE(shell_->events("node:status").empty());  // "stopped" waits for the supervisor too

  EXPECT_EQ(call("stop_node").reply, ok("null"));
  ASSERT_TRUE(wait_stopped());
  EXPECT_EQ(call("node_running").reply, ok("false"));
  EXPECT_EQ(call("start_node", R"({"deviceName": "D", "models": []})").reply, ok("null"));
}

// The permit held by the test stands for a job in progress. A drain keeps its name in the gate's
// state and only bars new work; the end of the job then leaves the gate closed until the resume.
TEST_F(NodeLifecycle, DrainAndResumeAnnounceTheirStepAndLeaveTheJobAlone) {
  std::optional<work_gate::WorkPermit> job = rt_.block_on(app_.gate.acquire("relay", "job-7"));
  EXPECT_EQ(call("drain_node").reply, ok("null"));
  EXPECT_EQ(app_.gate.current(), (work_gate::WorkGateState{"relay", "job-7", true, false}));
  job.reset();
  EXPECT_EQ(app_.gate.current(), drained());  // stays closed after the job
  EXPECT_EQ(call("resume_node").reply, ok("null"));
  EXPECT_EQ(app_.gate.current(), idle());

  // Exactly two events: the job giving up its permit emits none of its own.
  EXPECT_EQ(event_list(), (Events{{"node:zundra-status", kDrainDraining}, {"node:zundra-status", kResumeIdle}}));

  // A failed emission changes nothing.
  shell_->set_emit_result(false);
  EXPECT_EQ(call("drain_node").reply, ok("null"));
  EXPECT_EQ(app_.gate.current(), drained());
}

// The condition for wait_for: the wait ends once the value of the stop signal is true.
bool stop_is_set(bool value) { return value; }

// Both parameters are taken by value, so the coroutine keeps its own copies for as long as it is
// suspended. The agent callback below is a plain lambda that returns this task; were the lambda
// itself the coroutine, its captures would be tied to the life of the lambda object.
runtime::Task<void> agent_until_stop(std::shared_ptr<std::atomic<bool>> started, node::StopReceiver stop) {
  started->store(true);
  co_await stop.wait_for(&stop_is_set);
}

TEST_F(NodeLifecycle, DefaultLoopsEndOnTheStopSignal) {
  // Only the agent is replaced below; the supervisor stays the one that NodeServices brings along.
  auto services = std::make_shared<node::NodeServices>();  // the default supervisor
  auto agent_started = std::make_shared<std::atomic<bool>>(false);
  services->agent = [agent_started](node::App, agent::NodeConfig, work_gate::DeviceWorkGate, node::StopReceiver stop) {
    return agent_until_stop(agent_started, std::move(stop));
  };
  app_.services = services;
  sign_in();
  ASSERT_EQ(call("start_node", R"({"deviceName": "D", "models": []})").reply, ok("null"));
  // The agent has to be waiting on its receiver's side before the stop is worth testing, hence the
  // flag it sets first.
  ASSERT_TRUE(test_support::eventually([&] { return agent_started->load(); }));
  EXPECT_EQ(call("stop_node").reply, ok("null"));
  ASSERT_TRUE(wait_stopped());
  // The default supervisor reports its own end on "node:zundra-status", apart from the
  // "node:status" event of the node as a whole.
  EXPECT_TRUE(shell_->wait_for_event(
      "node:zundra-status",
      {{"message", "Zundra executor stopped"}, {"pairedProjects", 0}, {"phase", "stopped"}, {"running", false}}));
  EXPECT_FALSE(app_.node->running());
}

}  // namespace
