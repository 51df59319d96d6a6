// Whole graph runs on the fake graph worker, against the loopback relay.
#include "runtime/digest.hpp"
#include "graph/graph_fixture.hpp"

#include <sys/resource.h>

#include <thread>

#include "support/eventually.hpp"
#include "support/processes.hpp"

#include "runtime/spawn.hpp"
#include "runtime/workdir.hpp"

namespace {

using namespace graph_test;
using nlohmann::json;

const char* const kWorker = VESK_SOURCE_DIR "/tests/fakes/graph-worker";

struct Run : GraphFixture {
  runtime::WatchSender<bool> cancel{false};
  std::string upload_base() { return relay.origin() + "/up/" + job_id; }
  std::string job_id = "job-1";

  Run() {
    relay.on("GET", "/any",
             [](const test_support::RecordedRequest&) { return test_support::ScriptedResponse{.status = 404}; });
  }

  graph::RunEnvironment env(std::string engine = kWorker) {
    graph::RunEnvironment e;
    e.engine = std::move(engine);
    e.engine_env = {{"FAKE_GRAPH_LOG", (dir / "worker.jsonl").string()}};
    e.asset_cache = dir / "cache";
    e.graphs_dir = dir / "graphs";
    e.http.trust_anchors_pem = pki.ca.cert_pem();
    return e;
  }
  // The bundle's four documents, job.json carrying the worker's script.
  std::vector<protocol::GraphBundleFile> bundle(const json& script) {
    std::vector<protocol::GraphBundleFile> files;
    for (std::string name : {"job.json", "graph.json", "inputs.json", "assets.json"}) {
      const std::string body = name == "job.json" ? script.dump() : "{}";
      const std::string path = "/b/" + job_id + "/" + name;
      relay.on("GET", path,
               [body](const test_support::RecordedRequest&) { return test_support::ScriptedResponse{.body = body}; });
      files.push_back({name, relay.origin() + path, runtime::digest::sha256_hex(body), body.size()});
    }
    relay.on("GET", "/up/" + job_id + "/artifact-uploads/",
             [](const test_support::RecordedRequest&) { return test_support::ScriptedResponse{.status = 404}; });
    return files;
  }
  struct Outcome {
    runtime::Result<graph::GraphRunOutput> result;
    std::vector<json> events;
  };
  Outcome execute(const json& script, graph::RunEnvironment e) {
    auto files = bundle(script);
    auto [tx, rx] = runtime::unbounded_queue<json>();
    auto r = run(graph::execute_with_run_env(job_id, files, upload_base(), runtime::CancelToken(cancel.subscribe()),
                                             std::move(e), std::move(tx)));
    Outcome out{std::move(r), {}};
    while (auto v = rx.try_recv()) out.events.push_back(*v);
    return out;
  }
  Outcome execute(const json& script) { return execute(script, env()); }
  void accept_uploads() {
    relay.on("PUT", "/up/" + job_id + "/run-manifest",
             [](const test_support::RecordedRequest&) { return test_support::ScriptedResponse{}; });
    relay.on("PUT", "/up/" + job_id + "/artifacts/out",
             [](const test_support::RecordedRequest&) { return test_support::ScriptedResponse{}; });
    relay.on("PUT", "/up/" + job_id + "/artifacts/_report-events",
             [](const test_support::RecordedRequest&) { return test_support::ScriptedResponse{}; });
  }
};

TEST_F(Run, ASuccessfulRunStreamsEventsVerifiesUploadsAndRemovesTheJobFolder) {
  accept_uploads();
  for (std::string p : {"/up/job-1/artifact-uploads/" + runtime::digest::sha256_hex("result"),
                        "/up/job-1/artifact-uploads/" + runtime::digest::sha256_hex("{}\n")})
    relay.push("GET", p, {.status = 404});
  json script{{"events", json::array({json{{"step", 1}}, json{{"raw", "   \n"}}, json{{"raw", "{\"step\":2}\r\n"}}, 7,
                                      json::array({1, 2})})},
              {"files", {{"out/result.txt", "result"}, {"events.jsonl", "{}\n"}}},
              {"stderr_hex", "ff fe 0a"},  // not UTF-8: harmless on a good run
              {"run_json",
               {{"outputs", json::array({json{{"path", (dir / "graphs/job-1/run/out/result.txt").string()},
                                              {"size_bytes", "@size:out/result.txt"},
                                              {"sha256", "@sha256:out/result.txt"},
                                              {"name", "out"},
                                              {"kind", "text"},
                                              {"content_type", "text/plain"}}})}}}};
  auto out = execute(script);
  ASSERT_TRUE(out.result) << out.result.error().full();
  EXPECT_EQ(out.events, (std::vector<json>{json{{"step", 1}}, json{{"step", 2}}, 7, json::array({1, 2})}));
  EXPECT_EQ(out.result->run_manifest["outputs"][0]["path"], "out/result.txt");
  ASSERT_EQ(out.result->artifacts.size(), 2u);
  EXPECT_EQ(out.result->artifacts[1].name, "_report-events");
  const auto& m = out.result->metrics;
  EXPECT_EQ(m.bundle_bytes_downloaded, script.dump().size() + 6);
  EXPECT_EQ(m.artifact_bytes_uploaded, 9u);
  EXPECT_EQ(m.artifact_parts_uploaded, 2u);
  EXPECT_GE(m.total_ms, m.execution_ms);
  EXPECT_FALSE(fs::exists(dir / "graphs/job-1"));
  EXPECT_TRUE(fs::is_directory(dir / "graphs"));
  auto reqs = relay.requests();
  EXPECT_EQ(reqs.back().path, "/up/job-1/run-manifest");
  EXPECT_EQ(json::parse(reqs.back().body), out.result->run_manifest);
  // The worker was given the bundle and the run folder.
  auto args = json::parse(read_file(dir / "worker.jsonl"));
  EXPECT_EQ(args, (json{"graph", "worker", "execute", "--bundle", (dir / "graphs/job-1/bundle").string(), "--run-dir",
                        (dir / "graphs/job-1/run").string(), "--json-stream"}));
}

TEST_F(Run, InvalidJobIdsCreateNoFolder) {
  for (std::string id : {std::string(129, 'a'), std::string(), std::string("-a"), std::string("a_b"),
                         std::string("a.b"), std::string("a/b"), std::string("\xC3\xA9")}) {
    auto [tx, rx] = runtime::unbounded_queue<json>();
    auto r = run(graph::execute_with_run_env(id, {}, upload_base(), runtime::CancelToken(cancel.subscribe()), env(),
                                             std::move(tx)));
    EXPECT_EQ(r.error().message(), "invalid graph job id") << id;
  }
  EXPECT_FALSE(fs::exists(dir / "graphs"));
  EXPECT_TRUE(graph::is_valid_job_id(std::string(128, 'a')));
}

TEST_F(Run, WorkerFailuresTable) {
  struct Case {
    json script;
    std::string error;
    std::size_t events;
  };
  const std::vector<Case> cases{
      {{{"events", json::array({json{{"a", 1}}, json{{"raw", "plain words\n"}}, json{{"b", 2}}})}},
       "graph worker emitted invalid JSON: plain words",
       1},
      {{{"stderr", "boom\n"}, {"exit", 3}}, "vesk.run graph worker failed with status exit status: 3: boom", 0},
      {{{"stderr", "  \n"}, {"exit", 3}}, "vesk.run graph worker failed with status exit status: 3", 0},
      {{{"events", json::array({json{{"a", 1}}})}}, "graph worker completed without run.json", 1},
      // A line of only U+00A0 is blank.
      {{{"events", json::array({json{{"a", 1}}, json{{"raw", "\u00a0\u00a0\n"}}})}},
       "graph worker completed without run.json",
       1},
      // A long line is quoted by its first 200 bytes only.
      {{{"events", json::array({json{{"raw", std::string(300, 'y') + "\n"}}})}},
       "graph worker emitted invalid JSON: " + std::string(200, 'y') + "...",
       0},
      // A "run.json" that is a link to another file of the user is no run manifest.
      {{{"symlinks", {{"run.json", (dir / "user-file.json").string()}}}}, "graph worker completed without run.json", 0},
      {{{"hardlinks", {{"run.json", (dir / "user-file.json").string()}}}},
       "graph worker completed without run.json",
       0},
      {{{"run_json", {{"outputs", json::array({json{{"path", "/etc/passwd"}}})}}}},
       "graph artifact escapes the run directory",
       0},
  };
  write_file(dir / "user-file.json", R"({"outputs":[]})");
  int n = 0;
  for (const auto& c : cases) {
    job_id = "fail-" + std::to_string(++n);
    auto out = execute(c.script);
    ASSERT_FALSE(out.result) << c.script.dump();
    EXPECT_EQ(out.result.error().message(), c.error);
    EXPECT_EQ(out.events.size(), c.events);
    EXPECT_FALSE(fs::exists(dir / "graphs" / job_id));
  }
  job_id = "nostart";
  auto missing = execute(json::object(), env((dir / "no-such-engine").string()));
  EXPECT_EQ(missing.result.error().message(), "failed to start vesk.run graph worker");
  EXPECT_TRUE(missing.result.error().is(runtime::ErrorKind::not_found));
}

// A line with no end in sight is refused once it passes the cap, before the node holds much of it.
TEST_F(Run, AWorkerLineIsReadWithACap) {
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  auto out = execute({{"events", json::array({json{{"a", 1}}})}, {"flood", 200 << 20}});
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message(), "line exceeds 65536 bytes");
  EXPECT_EQ(out.events.size(), 1u);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);  // KiB: far below the line's 200 MiB
  EXPECT_FALSE(fs::exists(dir / "graphs/job-1"));
}

// A worker that exits leaving a helper on its stdout and stderr holds neither the job nor a cancel
// that comes meanwhile; the helper goes.
TEST_F(Run, AHelperLeftOnTheWorkersPipesHoldsNeitherTheJobNorItsCancel) {
  accept_uploads();
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "completed");
    job_id = cancelled ? "helper-cancelled" : "helper-completed";
    relay.on("PUT", "/up/" + job_id + "/run-manifest",
             [](const test_support::RecordedRequest&) { return test_support::ScriptedResponse{}; });
    auto e = env(VESK_SOURCE_DIR "/tests/fakes/leave-descendant");
    e.engine_env.push_back({"LEAVE_THEN", kWorker});
    e.engine_env.push_back({"LEAVE_PID_FILE", (dir / "helper.pid").string()});
    std::thread setter([&] {
      if (!cancelled) return;
      for (int i = 0; i < 500 && !fs::exists(dir / "graphs" / job_id / "run/run.json"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancel.send(true);
    });
    const auto start = std::chrono::steady_clock::now();
    auto out = execute({{"events", json::array({json{{"step", 1}}})}, {"run_json", json::object()}}, e);
    setter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // the helper lives 40 s
    if (cancelled) {
      ASSERT_FALSE(out.result);
      EXPECT_EQ(out.result.error().message(), "graph job cancelled");
    } else {
      EXPECT_TRUE(out.result) << out.result.error().message();
    }
    const pid_t helper = std::stoi(read_file(dir / "helper.pid"));
    EXPECT_TRUE(test_support::eventually([&] { return test_support::process_gone(helper); }, std::chrono::seconds(3),
                                         std::chrono::milliseconds(20)));
    cancel.send(false);
  }
}

TEST_F(Run, ALeftoverJobFolderIsReplaced) {
  write_file(dir / "graphs/job-1/run/stale.txt", "old");
  accept_uploads();
  auto out = execute({{"run_json", json::object()}});
  ASSERT_TRUE(out.result) << out.result.error().message();
  EXPECT_TRUE(out.result->artifacts.empty());
  EXPECT_FALSE(fs::exists(dir / "graphs/job-1"));
}

TEST_F(Run, CancelWhileTheWorkerBlocksRunsTheCancelCommandAndEndsPromptly) {
  json script{{"events", json::array({json{{"started", true}}})}, {"block", true}};
  bool marked = false;
  std::thread setter([&] {
    // Once the worker has run, its first event is on its way; then cancel.
    for (int i = 0; i < 500 && !fs::exists(dir / "graphs/job-1/run"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // While it runs, the job folder is marked for the start-up sweep of a node that ended mid-job.
    marked = fs::exists(dir / "graphs/job-1" / runtime::kJobMarker);
    cancel.send(true);
  });
  const auto start = std::chrono::steady_clock::now();
  auto out = execute(script);
  setter.join();
  EXPECT_TRUE(marked);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message(), "graph job cancelled");
  EXPECT_TRUE(out.result.error().is(runtime::ErrorKind::cancelled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(out.events, (std::vector<json>{json{{"started", true}}}));
  EXPECT_FALSE(fs::exists(dir / "graphs/job-1"));
  std::vector<json> runs;
  std::istringstream lines(read_file(dir / "worker.jsonl"));
  for (std::string l; std::getline(lines, l);) runs.push_back(json::parse(l));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1], (json{"graph", "worker", "cancel", "--run-dir", (dir / "graphs/job-1/run").string(), "--json"}));
}

TEST_F(Run, ACancelSetBeforeTheWorkerStartsIsSeenAtOnce) {
  cancel.send(true);
  // Only the worker phase looks at the flag between transfers, so the download of a small bundle
  // may still finish; either way the run ends cancelled.
  auto out = execute({{"block", true}});
  EXPECT_EQ(out.result.error().message(), "graph job cancelled");
  EXPECT_TRUE(out.result.error().is(runtime::ErrorKind::cancelled));
  EXPECT_FALSE(fs::exists(dir / "graphs/job-1"));
}

TEST_F(Run, CancelDuringADownloadEndsTheTransfer) {
  auto files = bundle(json::object());
  const std::string stall = "/b/stall";
  relay.push("GET", stall, {.stall = true});
  files[0].url = relay.origin() + stall;
  auto [tx, rx] = runtime::unbounded_queue<json>();
  std::thread setter([&] {
    relay.wait_for_requests(1, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.send(true);
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = run(graph::execute_with_run_env(job_id, files, upload_base(), runtime::CancelToken(cancel.subscribe()),
                                           env(), std::move(tx)));
  setter.join();
  EXPECT_EQ(r.error().message(), "graph job cancelled");
  EXPECT_TRUE(r.error().is(runtime::ErrorKind::cancelled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(fs::exists(dir / "graphs/job-1"));
}

}  // namespace
