// The supervisor loop against the fake service and the fake executor, on a clock that runs fast.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <future>
#include <thread>

#include "support/eventually.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"
#include "zundra/zundra_fixture.hpp"
#include "zundra_supervisor/ticking_clock.hpp"
#include "zundra_supervisor/zundra_supervisor.hpp"

namespace {

using zundra_test::read_file;
using zundra_test::write_file;

struct Status {
  bool running;
  std::string phase, message;
  std::uint64_t paired;
  friend bool operator==(const Status&, const Status&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Status& s) {
    return o << s.running << " " << s.phase << " " << s.message << " " << s.paired;
  }
};

class Supervisor : public zundra_test::ZundraFixture {
protected:
  Supervisor() {
    env_.unset("ZUNDRA_EXECUTOR_BIN");
    app_.engine = std::make_shared<const zivodov::Engine>(zivodov::Engine().set_program("/opt/engine/vesk.run"));
    app_.supervisor.set_clock(clock_);
  }
  ~Supervisor() override {
    if (running_.valid()) {
      stop_.send(true);
      running_.wait_for(std::chrono::seconds(20));
    }
  }

  void start() {
    running_ = std::async(std::launch::async, [this] {
      rt_.block_on(zundra_supervisor::run_supervisor(app_, app_.supervisor, app_.gate, stop_.subscribe()));
    });
  }
  bool wait_stopped() { return running_.wait_for(std::chrono::seconds(20)) == std::future_status::ready; }

  void write_pairings(std::vector<std::string> statuses) {
    zundra::ExecutorCredentials record;
    record.base_url = origin();
    record.device_id = "device-7";
    int i = 0;
    for (auto& s : statuses) {
      ++i;
      record.pairings.push_back(
          {"id-" + std::to_string(i), "proj-" + std::to_string(i), "T", "secret-" + std::to_string(i), s, origin()});
    }
    write_file(credentials_file(), zundra::credentials_file_text(record));
  }

  static Status status_of(const test_support::RecordedEvent& e) {
    return {e.json["running"], e.json["phase"], e.json["message"], e.json["pairedProjects"]};
  }
  bool wait_status(const Status& s, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return shell_->wait_for(
        [&](const auto& events) {
          for (const auto& e : events)
            if (e.name == "node:zundra-status" && status_of(e) == s) return true;
          return false;
        },
        timeout);
  }
  bool wait_events(std::string_view name, std::size_t n) {
    return shell_->wait_for(
        [&](const auto& events) {
          std::size_t k = 0;
          for (const auto& e : events) k += e.name == name;
          return k >= n;
        },
        std::chrono::seconds(20));
  }
  std::filesystem::path workdir() const { return dir_ / "config" / "zundra-work"; }
  void serve_fake_executor() {
    const std::string bytes = read_file(std::filesystem::path(VESK_SOURCE_DIR) / "tests/fakes/zundra-executor");
    fake_.set_release(fake_.release_for("1.2.3", bytes));
  }

  std::shared_ptr<zundra_test::TickingClock> clock_ = std::make_shared<zundra_test::TickingClock>();
  test_support::ScopedEnv env_;  // put back once the supervisor's thread is gone
  runtime::WatchSender<bool> stop_{false};
  std::future<void> running_;
};

TEST_F(Supervisor, PassesBeforeAnyCycle) {
  fake_.set_release(nullptr);
  auto gate_rx = app_.gate.subscribe();
  // No file, and pairings that are only nearly enabled: nothing to do, the gate untouched.
  start();
  ASSERT_TRUE(wait_status({true, "idle", "No enabled Zundra projects", 0}));
  write_pairings({"Enabled", " enabled", "paused"});
  shell_->clear();
  ASSERT_TRUE(wait_status({true, "idle", "No enabled Zundra projects", 0}));
  EXPECT_FALSE(gate_rx.has_changed());

  write_file(credentials_file(), "{");
  ASSERT_TRUE(wait_status(
      {true, "credential-error", "Invalid Zundra credential file: EOF while parsing an object at line 1 column 1", 0}));
  auto lines = app_.supervisor.diagnostics();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Invalid Zundra credential file: EOF while parsing an object at line 1 column 1"),
            lines.end());

  write_pairings({"enabled", "paused", "enabled"});
  app_.gate.begin_drain();
  ASSERT_TRUE(wait_status({true, "draining", "Finishing active work; no new Zundra jobs will be claimed", 2}));
  app_.gate.resume();
  ASSERT_TRUE(wait_status({true, "runtime-check", "Checking the Zundra executor", 2}));
  ASSERT_TRUE(wait_status({true, "missing-runtime", "Zundra request failed (404 Not Found): no release", 2}));
  EXPECT_TRUE(shell_->events("node:zundra-runtime").empty());
  EXPECT_EQ(app_.supervisor.diagnostics().back(), "Zundra request failed (404 Not Found): no release");

  stop_.send(true);
  ASSERT_TRUE(wait_stopped());
  EXPECT_EQ(status_of(shell_->events("node:zundra-status").back()),
            (Status{false, "stopped", "Zundra executor stopped", 0}));
  EXPECT_FALSE(app_.supervisor.supervisor_running());
}

TEST_F(Supervisor, CyclesPauseAfterAFailureAndResumeAfterARestart) {
  serve_fake_executor();
  write_pairings({"enabled"});
  app_.supervisor.cycle_counter() = 0;
  start();
  ASSERT_TRUE(wait_events("node:zundra-runtime", 1));
  auto runtime_event = shell_->events("node:zundra-runtime")[0].json;
  EXPECT_EQ(runtime_event["source"], "downloaded");
  EXPECT_EQ(runtime_event["version"], "1.2.3");
  EXPECT_EQ(shell_->events("node:zundra-runtime")[0].payload, R"({"installed":true,"version":"1.2.3","sha256":")" +
                                                                  runtime_event["sha256"].get<std::string>() +
                                                                  R"(","source":"downloaded","updateWarning":null})");
  ASSERT_TRUE(wait_events("node:activity", 2));
  ASSERT_TRUE(wait_status({true, "idle", "Waiting for Zundra work", 1}));
  auto activity = shell_->events("node:activity");
  EXPECT_EQ(activity[0].json["index"], 0);
  EXPECT_EQ(activity[1].json["index"], 1);
  EXPECT_EQ(activity[0].json["detail"], "token secret-1");
  EXPECT_TRUE(std::filesystem::exists(workdir() / "cycle-0.txt"));
  EXPECT_NE(read_file(workdir() / "cycle-0.txt").find("version=1.2.3"), std::string::npos);

  // Its own release of the gate does not end the pause after a cycle: with the clock held, no
  // next cycle starts.
  clock_->pause(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto cycles_then = app_.supervisor.cycle_counter().load();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(app_.supervisor.cycle_counter().load(), cycles_then);
  clock_->pause(false);

  // A failing cycle pauses the supervisor.
  write_file(workdir() / "fail", "3");
  ASSERT_TRUE(shell_->wait_for_event("node:log", {{"level", "error"}, {"message", "Zundra executor exited with 3"}}));
  ASSERT_TRUE(wait_status({true, "executor-error", "Zundra execution paused after an executor failure", 1}));
  ASSERT_TRUE(
      wait_status({true, "executor-error",
                   "Zundra execution is paused after an executor failure; restart after reviewing diagnostics", 0}));
  EXPECT_TRUE(app_.supervisor.paused_after_failure());
  EXPECT_EQ(app_.supervisor.diagnostics().back(), "Zundra executor exited with 3");
  const auto paused_at = app_.supervisor.cycle_counter().load();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(app_.supervisor.cycle_counter().load(), paused_at);

  // The restart command's two steps: the installation is checked again, then cycles resume.
  std::filesystem::remove(workdir() / "fail");
  shell_->clear();
  app_.supervisor.paused_after_failure() = false;
  app_.supervisor.restart_requested() = true;
  ASSERT_TRUE(wait_status({true, "runtime-check", "Checking the Zundra executor", 1}));
  ASSERT_TRUE(wait_events("node:zundra-runtime", 1));
  EXPECT_EQ(shell_->events("node:zundra-runtime")[0].json["source"], "installed");
  ASSERT_TRUE(wait_events("node:activity", 1));
  EXPECT_EQ(shell_->events("node:activity")[0].json["index"], paused_at);
  ASSERT_TRUE(wait_status({true, "idle", "Waiting for Zundra work", 1}));

  stop_.send(true);
  ASSERT_TRUE(wait_stopped());
}

TEST_F(Supervisor, AStopWaitsForTheExecutorsOwnEndAndNotForWhatItLeavesBehind) {
  serve_fake_executor();
  write_pairings({"enabled"});
  app_.supervisor.cycle_counter() = 40;
  app_.supervisor.set_output_grace(std::chrono::milliseconds(300));
  write_file(workdir() / "hold", "");
  write_file(workdir() / "leave-child", "");
  start();
  ASSERT_TRUE(wait_events("node:activity", 1));
  EXPECT_EQ(app_.gate.current(), (work_gate::WorkGateState{"zundra", "zundra-cycle-40", true, true}));

  app_.node->store_stop_sender(std::move(stop_));
  stop_ = runtime::WatchSender<bool>(false);
  auto stopped = std::async(std::launch::async, [this] { rt_.block_on(node::stop_node(app_)); });
  // The executor runs on for as long as it needs.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);

  // Its own end ends the stop, although the process it left keeps its pipes open for 30 s.
  write_file(workdir() / "release", "");
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(wait_stopped());
  running_ = {};
  auto activity = shell_->events("node:activity");
  ASSERT_EQ(activity.size(), 2u);
  EXPECT_EQ(activity[1].json["detail"], "released");
  EXPECT_EQ(status_of(shell_->events("node:zundra-status").back()),
            (Status{false, "stopped", "Zundra executor stopped", 0}));
  // No failure: nothing asked the executor to end.
  for (const auto& e : shell_->events("node:log"))
    EXPECT_EQ(e.json["message"].get<std::string>().find("exited with"), std::string::npos) << e.payload;
  EXPECT_FALSE(app_.supervisor.paused_after_failure());
  const pid_t left = std::stoi(read_file(workdir() / "left-child.pid"));
  EXPECT_TRUE(test_support::eventually([&] { return test_support::process_gone(left); }));
}

TEST_F(Supervisor, TheInstallationIsCheckedAgainAfterAnHour) {
  serve_fake_executor();
  write_pairings({"enabled"});
  // The activity poll fails at once and sleeps: with the supervisor's pause, two sleepers.
  write_file(dir_ / "config" / "node-config.json", R"({"zundraUrl": "not a url"})");
  clock_->pause(true);
  start();
  ASSERT_TRUE(wait_events("node:zundra-runtime", 1));
  ASSERT_TRUE(wait_status({true, "idle", "Waiting for Zundra work", 1}));
  ASSERT_TRUE(test_support::eventually([&] { return clock_->sleepers() == 2; }));
  // A pass within the hour runs the remembered executor without a check.
  shell_->clear();
  clock_->advance(std::chrono::seconds(3599));
  ASSERT_TRUE(wait_status({true, "idle", "Waiting for Zundra work", 1}));
  ASSERT_TRUE(test_support::eventually([&] { return clock_->sleepers() == 2; }));
  EXPECT_EQ(shell_->events("node:activity").size(), 1u);
  EXPECT_TRUE(shell_->events("node:zundra-runtime").empty());
  // The first pass after it checks again.
  clock_->advance(std::chrono::seconds(3));
  ASSERT_TRUE(wait_events("node:zundra-runtime", 1));
  EXPECT_EQ(shell_->events("node:zundra-runtime")[0].json["source"], "installed");
  clock_->pause(false);
}

TEST_F(Supervisor, AGateClosedWhileItWaitsForThePermitIsGivenBackAtOnce) {
  serve_fake_executor();
  write_pairings({"enabled"});
  app_.supervisor.cycle_counter() = 5;
  std::optional<work_gate::WorkPermit> held;
  held.emplace(rt_.block_on(app_.gate.acquire("relay", "job-1")));
  start();
  ASSERT_TRUE(wait_events("node:zundra-runtime", 1));
  ASSERT_TRUE(test_support::eventually([&] { return app_.gate.waiting() == 1; }));
  app_.gate.begin_drain();
  shell_->clear();
  held.reset();
  ASSERT_TRUE(wait_status({true, "draining", "Finishing active work; no new Zundra jobs will be claimed", 1}));
  auto statuses = shell_->events("node:zundra-status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(status_of(statuses.front()).phase, "draining");
  EXPECT_TRUE(shell_->events("node:activity").empty());
  EXPECT_EQ(app_.supervisor.cycle_counter().load(), 5u);
  EXPECT_FALSE(std::filesystem::exists(workdir() / "cycle-5.txt"));
  EXPECT_NE(app_.gate.current().source, "zundra");
}

TEST_F(Supervisor, AStopDuringASlowActivityRequestEndsAtOnce) {
  fake_.set_release(nullptr);
  write_file(dir_ / "config" / "node-config.json", nlohmann::json{{"zundraUrl", origin()}}.dump());
  fake_.https.push("GET", "/api/node/activity", test_support::ScriptedResponse{.stall = true});
  start();
  ASSERT_TRUE(test_support::eventually([&] {
    for (const auto& r : fake_.https.requests())
      if (r.path == "/api/node/activity") return true;
    return false;
  }));
  const auto asked = std::chrono::steady_clock::now();
  stop_.send(true);
  ASSERT_TRUE(wait_status({false, "stopped", "Zundra executor stopped", 0}));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  ASSERT_TRUE(wait_stopped());
}

}  // namespace
