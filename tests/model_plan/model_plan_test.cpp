// Model plans against the fake engine (tests/fakes/vesk.run): the id rule, the failure texts, the
// preflight reading, the per-model phases and the cancel of a running pull.
#include "model_plan/model_plan.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "runtime/spawn.hpp"
#include "support/processes.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using protocol::ModelPlanApplyResult;

TEST(ModelPlanRules, ModelIdRule) {
  const std::string max(128, 'a');
  for (const std::string& ok :
       {std::string("a"), std::string("7"), std::string("a-b.c_d9"), max, std::string("9model")})
    EXPECT_TRUE(model_plan::valid_model_id(ok)) << ok;
  for (const std::string& bad : {std::string(""), max + "a", std::string("-a"), std::string(".a"), std::string("_a"),
                                 std::string("Abc"), std::string("a b"), std::string("a/b"), std::string("é")})
    EXPECT_FALSE(model_plan::valid_model_id(bad)) << bad;
}

TEST(ModelPlanRules, FailureTexts) {
  struct Case {
    std::string out, err, expected;
  } cases[] = {
      {"", "  disk full\n", "disk full"},
      {R"({"summary":"no such model"})", " \n\t", "no such model"},
      {R"( {"summary":""} )", "", ""},
      {R"({"summary":5})", "", "fallback"},
      {"not json", "", "fallback"},
      {R"(["summary"])", "", "fallback"},
      {"", "bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(model_plan::diagnostic(c.out, c.err, "fallback"), c.expected) << c.out << c.err;

  // 2000 characters, not bytes: a long text of two-byte characters is cut at 2000 of them.
  std::string long_err;
  for (int i = 0; i < 2500; ++i) long_err += "\xC3\xA9";
  EXPECT_EQ(model_plan::diagnostic("", long_err, "x"), long_err.substr(0, 4000));
  const std::string summary(2500, 's');
  EXPECT_EQ(model_plan::diagnostic(R"({"summary":")" + summary + "\"}", "", "x"), summary.substr(0, 2000));
}

TEST(ModelPlanRules, PreflightInstalled) {
  auto doc = [](std::string models) { return R"({"result":{"models":)" + models + "}}"; };
  EXPECT_TRUE(model_plan::preflight_installed(doc(R"([{"id":"a","installed":true}])"), "a"));
  EXPECT_TRUE(
      model_plan::preflight_installed(doc(R"([5,{"id":"a","installed":false},{"id":"a","installed":true}])"), "a"));
  EXPECT_FALSE(model_plan::preflight_installed(doc(R"([{"id":"a","installed":"true"}])"), "a"));
  EXPECT_FALSE(model_plan::preflight_installed(doc(R"([{"id":"b","installed":true}])"), "a"));
  EXPECT_FALSE(model_plan::preflight_installed(doc(R"({"id":"a","installed":true})"), "a"));
  EXPECT_FALSE(model_plan::preflight_installed(R"({"models":[{"id":"a","installed":true}]})", "a"));
  EXPECT_FALSE(model_plan::preflight_installed("garbage", "a"));
}

struct Item {
  std::string model, state;
  std::optional<std::string> message;
  friend bool operator==(const Item&, const Item&) = default;
};
std::ostream& operator<<(std::ostream& os, const Item& i) {
  return os << i.model << ":" << i.state << ":" << i.message.value_or("-");
}
std::string describe(const ModelPlanApplyResult& r) { return r.model_id + ":" + r.state + ":" + r.error.value_or("-"); }

struct ModelPlanTest : ::testing::Test {
  runtime::Runtime rt{3};
  fs::path dir;
  fs::path pids;
  zivodov::Engine engine;
  runtime::WatchSender<bool> cancel{false};

  ModelPlanTest() {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("vesk-plan-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir);
    pids = dir / "pids";
    engine.set_program(VESK_SOURCE_DIR "/tests/fakes/vesk.run");
    env("FAKE_ENGINE_ARGS_FILE", (dir / "args").string());
    env("FAKE_ENGINE_PULL_PIDS", pids.string());
  }
  ~ModelPlanTest() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  // The fake engine's script goes to it through its own environment.
  void env(const std::string& name, const std::string& value) { engine.set_env(name, value); }

  struct Run {
    std::vector<ModelPlanApplyResult> results;
    std::vector<Item> items;
  };
  // The run keeps its own copy of the engine.
  static runtime::Task<Run> run(zivodov::Engine engine, std::vector<std::string> ids, bool licenses,
                                runtime::CancelToken flag) {
    auto [tx, rx] = runtime::unbounded_queue<model_plan::ModelPlanProgress>();
    Run out;
    auto work = model_plan::execute(engine, std::move(ids), licenses, std::move(flag), std::move(tx));
    out.results = co_await std::move(work);
    while (auto item = rx.try_recv()) out.items.push_back({item->model_id.value_or("?"), item->state, item->message});
    co_return out;
  }
  Run execute(std::vector<std::string> ids, bool licenses = false) {
    return rt.block_on(run(engine, std::move(ids), licenses, runtime::CancelToken(cancel.subscribe())));
  }
  std::vector<std::string> engine_runs() const {
    std::vector<std::string> out;
    std::ifstream in(dir / "args");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The pids a sleeping pull recorded (the engine's own and its child's).
  std::vector<int> pull_pids() const {
    std::ifstream in(pids);
    std::vector<int> out;
    for (int p; in >> p;) out.push_back(p);
    return out;
  }
};

bool gone(int pid) { return test_support::process_gone(pid); }

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

TEST_F(ModelPlanTest, EachCaseGetsItsPhasesAndResult) {
  env("FAKE_ENGINE_PULLS", R"({
    "have": {"preflight": {"stdout": "{\"result\":{\"models\":[{\"id\":\"have\",\"installed\":true}]}}"}},
    "prefail": {"preflight": {"exit": 2, "stdout": "{\"summary\":\"unknown model\"}"}},
    "prefail-plain": {"preflight": {"exit": 1}},
    "pullfail": {"pull": {"exit": 3, "stderr": "disk full\n"}},
    "pullfail-plain": {"pull": {"exit": 3}},
    "noisy": {"pull": {"stderr": "progress 100%\n"}},
    "killed": {"pull": {"signal": 15}}
  })");
  auto r = execute({"have", "Bad id", "prefail", "prefail-plain", "new", "pullfail", "pullfail-plain", "noisy",
                    "killed", "new"},
                   true);
  const std::vector<Item> items{
      {"have", "preflighting", {}},
      {"have", "already_installed", {}},
      {"prefail", "preflighting", {}},
      {"prefail", "failed", "unknown model"},
      {"prefail-plain", "preflighting", {}},
      {"prefail-plain", "failed", "Model pull preflight failed"},
      {"new", "preflighting", {}},
      {"new", "pulling", {}},
      {"new", "installed", {}},
      {"pullfail", "preflighting", {}},
      {"pullfail", "pulling", {}},
      {"pullfail", "failed", "disk full"},
      {"pullfail-plain", "preflighting", {}},
      {"pullfail-plain", "pulling", {}},
      {"pullfail-plain", "failed", "Model pull failed"},
      {"noisy", "preflighting", {}},
      {"noisy", "pulling", {}},
      {"noisy", "installed", {}},
      {"killed", "preflighting", {}},
      {"killed", "pulling", {}},
      {"killed", "failed", "Model pull failed"},
      {"new", "preflighting", {}},
      {"new", "pulling", {}},
      {"new", "installed", {}},
  };
  EXPECT_EQ(r.items, items);
  const std::vector<ModelPlanApplyResult> results{
      {"have", "already_installed", {}},
      {"Bad id", "failed", "Invalid model id"},
      {"prefail", "failed", "unknown model"},
      {"prefail-plain", "failed", "Model pull preflight failed"},
      {"new", "installed", {}},
      {"pullfail", "failed", "disk full"},
      {"pullfail-plain", "failed", "Model pull failed"},
      {"noisy", "installed", {}},
      {"killed", "failed", "Model pull failed"},
      {"new", "installed", {}},
  };
  ASSERT_EQ(r.results.size(), results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(r.results[i].model_id, results[i].model_id) << i;
    EXPECT_EQ(r.results[i].state, results[i].state) << describe(r.results[i]);
    EXPECT_EQ(r.results[i].error, results[i].error) << describe(r.results[i]);
  }
  // The command lines, one argument each; the license flag only on pulls.
  const auto runs = engine_runs();
  ASSERT_GE(runs.size(), 2u);
  EXPECT_EQ(runs[0], R"(["model", "pull", "have", "--preflight", "--json"])");
  EXPECT_NE(std::find(runs.begin(), runs.end(), R"(["model", "pull", "new", "--quiet", "--accept-model-license"])"),
            runs.end());
}

TEST_F(ModelPlanTest, MissingEngineAndAnEmptyPlan) {
  engine.set_program((dir / "absent").string());
  auto r = execute({"a"});
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].error, "Model pull preflight could not start: No such file or directory");
  EXPECT_EQ(r.items,
            (std::vector<Item>{{"a", "preflighting", {}},
                               {"a", "failed", "Model pull preflight could not start: No such file or directory"}}));
  r = execute({});
  EXPECT_TRUE(r.results.empty());
  EXPECT_TRUE(r.items.empty());
}

// A pull that a cancel ends, or whose engine is missing, says so in its kind.
TEST_F(ModelPlanTest, APullFailureCarriesItsKind) {
  env("FAKE_ENGINE_PULLS", R"({"slow": {"pull": {"sleep": 60}}})");
  cancel.send(true);
  auto cancelled = rt.block_on(model_plan::run_pull(engine, "slow", false, runtime::CancelToken(cancel.subscribe())));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), runtime::Error(runtime::ErrorKind::cancelled, "model plan cancelled"));
  engine.set_program((dir / "absent").string());
  auto missing = rt.block_on(model_plan::run_pull(engine, "slow", false, runtime::CancelToken(cancel.subscribe())));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to start vesk.run model pull");
  EXPECT_TRUE(missing.error().is(runtime::ErrorKind::not_found));
  for (int pid : pull_pids()) EXPECT_TRUE(eventually([pid] { return gone(pid); })) << pid;
}

TEST_F(ModelPlanTest, CancelDuringAPullKillsTheEngineAndItsGroup) {
  env("FAKE_ENGINE_PULLS", R"({"slow": {"pull": {"sleep": 60}}})");
  runtime::CancelToken flag(cancel.subscribe());
  auto task = runtime::spawn(rt.executor(), run(engine, {"slow", "later", "other"}, false, flag));
  ASSERT_TRUE(eventually([&] { return pull_pids().size() == 2; }));
  const auto started = std::chrono::steady_clock::now();
  cancel.send(true);
  auto r = rt.block_on(task.join());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_EQ(r.results.size(), 3u);
  EXPECT_EQ(r.results[0].state, "cancelled");
  EXPECT_EQ(r.results[0].error, "model plan cancelled");
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(r.results[i].state, "cancelled");
    EXPECT_EQ(r.results[i].error, "Model plan cancelled");
  }
  EXPECT_EQ(r.items,
            (std::vector<Item>{{"slow", "preflighting", {}}, {"slow", "pulling", {}}, {"slow", "cancelled", {}}}));
  for (int pid : pull_pids()) EXPECT_TRUE(eventually([pid] { return gone(pid); })) << pid;
}

TEST_F(ModelPlanTest, AFlagWhoseSenderIsGoneLetsThePullFinish) {
  env("FAKE_ENGINE_PULLS", R"({"slow": {"pull": {"sleep": 0.3}}})");
  std::optional<runtime::WatchSender<bool>> sender(std::in_place, false);
  runtime::CancelToken flag(sender->subscribe());
  sender.reset();
  auto r = rt.block_on(run(engine, {"slow"}, false, flag));
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].state, "installed");
}

TEST_F(ModelPlanTest, AHungPreflightIsCutOff) {
  engine.set_preflight_time_limit(300ms);
  env("FAKE_ENGINE_PULLS", R"({"stuck": {"preflight": {"sleep": 60}}})");
  auto r = execute({"stuck"});
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].state, "failed");
  EXPECT_TRUE(r.results[0].error->starts_with("Model pull preflight could not start: ")) << *r.results[0].error;
  for (int pid : pull_pids()) EXPECT_TRUE(eventually([pid] { return gone(pid); })) << pid;
}

}  // namespace
