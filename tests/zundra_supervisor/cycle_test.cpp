// Redaction, one executor cycle with the fake executor, and the activity poll.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "support/eventually.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"
#include "zundra/zundra_fixture.hpp"
#include "zundra_supervisor/zundra_supervisor.hpp"
#include "zundra_supervisor/ticking_clock.hpp"

#include <future>

namespace {

using zundra_test::read_file;
using zundra_test::write_file;

zundra::ExecutorCredentials with_secrets(std::vector<std::string> secrets) {
  zundra::ExecutorCredentials c;
  for (auto& s : secrets) c.pairings.push_back({"id", "p", "t", s, "enabled", "b"});
  return c;
}

TEST(Redact, ReplacesEveryCredentialThenCuts) {
  auto creds = with_secrets({"s3cret", "", "ab"});
  EXPECT_EQ(zundra_supervisor::redact("x s3cret y s3crets3cret ab", creds),
            "x [redacted] y [redacted][redacted] [redacted]");
  EXPECT_EQ(zundra_supervisor::redact("nothing here", creds), "nothing here");
  EXPECT_EQ(zundra_supervisor::redact(std::string(5000, 'x'), creds), std::string(2000, 'x'));
  // A credential across the 2000th character is still replaced whole.
  EXPECT_EQ(zundra_supervisor::redact(std::string(1998, 'x') + "s3cret", creds), std::string(1998, 'x') + "[r");
  std::string wide;
  for (int i = 0; i < 2100; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(zundra_supervisor::redact(wide, creds), wide.substr(0, 4000));
}

TEST(SupervisorStatus, CompactInKeyOrder) {
  zundra_supervisor::SupervisorStatus s{false, "idle", "m \"q\"", 3};
  EXPECT_EQ(runtime::json::compact_text(s),
            R"({"running":false,"phase":"idle","message":"m \"q\"","pairedProjects":3})");
}

class Cycle : public zundra_test::ZundraFixture {
protected:
  Cycle() {
    app_.engine = std::make_shared<const zivodov::Engine>(zivodov::Engine().set_program("/opt/engine/vesk.run"));
    record_.base_url = origin();
    record_.pairings = {{"p1", "proj", "T", "pair-secret", "enabled", origin()}};
    write_file(credentials_file(), zundra::credentials_file_text(record_));
  }

  runtime::Result<void> cycle(zundra_supervisor::RememberedExecutor exe) {
    return run(zundra_supervisor::run_companion_cycle(app_, app_.supervisor, exe, credentials_file(), record_));
  }
  zundra_supervisor::RememberedExecutor fake_executor() const {
    return {std::filesystem::path(VESK_SOURCE_DIR) / "tests/fakes/zundra-executor", "9.9.9", true};
  }
  std::filesystem::path workdir() const { return dir_ / "config" / "zundra-work"; }

  test_support::ScopedEnv env_{"ZIVODOV_BIN", "/opt/engine/vesk.run"};
  zundra::ExecutorCredentials record_;
};

TEST_F(Cycle, RunsTheExecutorWithItsContractAndRelaysItsOutput) {
  app_.supervisor.cycle_counter() = 7;
  auto r = cycle(fake_executor());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(app_.supervisor.cycle_counter(), 8u);
  EXPECT_EQ(read_file(workdir() / "cycle-7.txt"),
            "index=7\nversion=9.9.9\ncredentials=" + credentials_file().string() + "\nengine=/opt/engine/vesk.run\n");

  // Every line reached the page before the cycle ended, in order per stream; an activity record
  // as the executor wrote it, a credential in it included.
  auto activity = shell_->events("node:activity");
  ASSERT_EQ(activity.size(), 1u);
  EXPECT_EQ(activity[0].json,
            (nlohmann::json{{"schema", "zundra.executor.activity.v1"}, {"index", 7}, {"detail", "token pair-secret"}}));
  std::vector<nlohmann::json> logs;
  for (const auto& e : shell_->events("node:log")) logs.push_back(e.json);
  auto has = [&](const nlohmann::json& j) { return std::find(logs.begin(), logs.end(), j) != logs.end(); };
  EXPECT_TRUE(has({{"level", "error"}, {"message", "using credential [redacted] and [redacted] again"}}));
  EXPECT_TRUE(has({{"level", "warn"}, {"message", "Zundra executor emitted an unsupported event"}}));
  int malformed = 0;
  for (const auto& l : logs)
    malformed += l == nlohmann::json{{"level", "warn"}, {"message", "Zundra executor emitted malformed activity data"}};
  EXPECT_EQ(malformed, 2);  // "not json", and the line that was not UTF-8 (read on, not ended)
  for (const auto& e : shell_->events("node:log"))
    EXPECT_EQ(e.payload.find("pair-secret"), std::string::npos) << e.payload;
}

TEST_F(Cycle, FailuresAreTexts) {
  write_file(workdir() / "fail", "2");
  EXPECT_EQ(cycle(fake_executor()).error().message(), "Zundra executor exited with 2");
  std::filesystem::remove(workdir() / "fail");
  write_file(workdir() / "signal", "");
  EXPECT_EQ(cycle(fake_executor()).error().message(), "Zundra executor exited with a signal");
  auto missing = fake_executor();
  missing.path = dir_ / "no-such-executor";
  auto not_started = cycle(missing);
  EXPECT_EQ(not_started.error().message(), "Could not start Zundra executor: No such file or directory (os error 2)");
  EXPECT_TRUE(not_started.error().is(runtime::ErrorKind::not_found));
}

TEST_F(Cycle, AnInstalledExecutorRunsOnlyFromBelowTheRuntimeFolder) {
  const std::string bytes = read_file(fake_executor().path);
  const auto installed = dir_ / "config" / "runtime" / "1" / "zundra-executor";
  write_file(installed, bytes);
  std::filesystem::permissions(installed, std::filesystem::perms::owner_all);
  // Verified at its download, it is not hashed again before a run.
  zundra_supervisor::RememberedExecutor exe{installed, "1", false};
  ASSERT_TRUE(cycle(exe));

  const auto outside = dir_ / "outside-executor";
  write_file(outside, bytes);
  exe.path = outside;
  EXPECT_EQ(cycle(exe).error().message(), "Zundra executor is outside the runtime folder: " + outside.string());
}

TEST_F(Cycle, WhatTheExecutorLeavesOnItsPipesHoldsTheCycleOnlyForTheGrace) {
  write_file(workdir() / "leave-child", "");
  app_.supervisor.set_output_grace(std::chrono::milliseconds(300));
  auto result = std::async(std::launch::async, [this] { return cycle(fake_executor()); });
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = result.get();
  ASSERT_TRUE(r) << r.error().message();
  // The lines written before the exit were relayed, and the process left behind was ended.
  EXPECT_EQ(shell_->events("node:activity").size(), 1u);
  const pid_t left = std::stoi(read_file(workdir() / "left-child.pid"));
  EXPECT_TRUE(test_support::eventually([&] { return test_support::process_gone(left); }));
}

class Reconcile : public zundra_test::ZundraFixture {};

TEST_F(Reconcile, FollowsTheCursorAndLogsEachNewFailureOnce) {
  using test_support::ScriptedResponse;
  auto push = [&](int status, std::string body) {
    fake_.https.push("GET", "/api/node/activity", ScriptedResponse{.status = status, .body = std::move(body)});
  };
  push(200, R"({"activities":[],"cursor":42})");
  push(200, R"({"activities":[1]})");
  push(200, R"({"cursor":-1})");
  push(200, R"({"cursor":3.5})");
  push(200, R"({"cursor":"7"})");
  push(500, R"({"error":"down"})");
  push(500, R"({"error":"down"})");
  push(503, "other");
  push(500, R"({"error":"down"})");
  push(200, R"({"cursor":43})");
  push(500, R"({"error":"down"})");
  push(200, R"({"cursor":44})");

  auto clock = std::make_shared<zundra_test::TickingClock>();
  runtime::WatchSender<bool> stop(false);
  auto done = std::async(std::launch::async, [&] {
    rt_.block_on(zundra_supervisor::reconcile_activity(app_, origin(), stop.subscribe(), clock));
  });
  ASSERT_TRUE(fake_.https.wait_for_requests(13, std::chrono::seconds(20)));
  stop.send(true);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  auto requests = fake_.https.requests();
  EXPECT_EQ(requests[0].target, "/api/node/activity?limit=50");
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(requests[i].target, "/api/node/activity?updated_since=42&limit=50") << i;
  EXPECT_EQ(requests[10].target, "/api/node/activity?updated_since=43&limit=50");
  EXPECT_EQ(requests[11].target, "/api/node/activity?updated_since=43&limit=50");
  EXPECT_EQ(requests[12].target, "/api/node/activity?updated_since=44&limit=50");

  std::vector<std::string> warnings;
  for (const auto& e : shell_->events("node:log")) warnings.push_back(e.json["message"]);
  const std::string down = "Zundra activity reconciliation: Zundra request failed (500 Internal Server Error): down";
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                down, "Zundra activity reconciliation: Zundra request failed (503 Service Unavailable): other", down,
                down}));
  EXPECT_GE(shell_->events("node:activity-snapshot").size(), 7u);
  EXPECT_EQ(shell_->events("node:activity-snapshot")[0].json,
            (nlohmann::json{{"activities", nlohmann::json::array()}, {"cursor", 42}}));
}

}  // namespace
