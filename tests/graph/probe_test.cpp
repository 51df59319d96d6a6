// The graph worker probe and the cached digest list.
#include "runtime/digest.hpp"
#include "graph/graph_fixture.hpp"

namespace {

using namespace graph_test;
using nlohmann::json;

struct Probe : GraphFixture {
  json caps{{"schema_version", 1},
            {"worker_version", "0.1"},
            {"contract_versions", {"v1"}},
            {"platform", "linux"},
            {"architecture", "x86_64"},
            {"accelerator_backend", "cpu"},
            {"memory_bytes", 10},
            {"node_kinds", {"k"}},
            {"installed_model_ids", json::array()},
            {"cached_asset_digests", {std::string(64, 'f')}},
            {"catalog", {{"worker", true}}}};
  Probe() {
    ::setenv("ZIVODOV_NODE_GRAPH_CACHE", dir.c_str(), 1);
    engine.set_program(VESK_SOURCE_DIR "/tests/fakes/graph-worker");
    engine.set_env("FAKE_GRAPH_LOG", (dir / "log.jsonl").string());
    engine.set_env("FAKE_GRAPH_PROBE", caps.dump());
  }
  ~Probe() override { ::unsetenv("ZIVODOV_NODE_GRAPH_CACHE"); }
  // The fake worker's script goes to it through its own environment.
  zivodov::Engine engine;
  fs::path cache() { return dir / "assets" / "sha256"; }
};

TEST_F(Probe, WorkerRecordWithTheNodesOwnCatalogAndDigests) {
  const std::string a(64, 'a'), b(64, 'b');
  write_file(cache() / b, "b");
  write_file(cache() / a, "a");
  engine.set_env("FAKE_GRAPH_CATALOG", "\"catalog text\"");
  auto r = run(graph::probe(engine));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->worker_version, "0.1");
  EXPECT_EQ(r->cached_asset_digests, (std::vector<std::string>{a, b}));
  EXPECT_EQ(r->catalog, json("catalog text"));

  for (auto [text, exit] : {std::pair{"", "0"}, std::pair{"not json", "0"}, std::pair{"{}", "1"}}) {
    engine.set_env("FAKE_GRAPH_CATALOG", text);
    engine.set_env("FAKE_GRAPH_CATALOG_EXIT", exit);
    auto none = run(graph::probe(engine));
    ASSERT_TRUE(none) << text;
    EXPECT_FALSE(none->catalog) << text;
  }
}

TEST_F(Probe, NoWorkerWhenTheProbeFailsAndNoCatalogCommandThen) {
  engine.set_env("FAKE_GRAPH_PROBE_EXIT", "1");
  EXPECT_FALSE(run(graph::probe(engine)));
  EXPECT_EQ(read_file(dir / "log.jsonl"), "[\"graph\", \"worker\", \"probe\", \"--json\"]\n");
  engine.set_env("FAKE_GRAPH_PROBE_EXIT", std::nullopt);
  engine.set_env("FAKE_GRAPH_PROBE", "{\"schema_version\":1}");
  EXPECT_FALSE(run(graph::probe(engine)));
  engine.set_program((dir / "missing-engine").string());
  EXPECT_FALSE(run(graph::probe(engine)));
}

TEST_F(Probe, OnlyRegularFilesWithLowerCaseDigestNamesAreListed) {
  EXPECT_TRUE(run(graph::cached_asset_digests(cache())).empty());  // no folder
  const std::string good(64, 'c');
  write_file(cache() / good, "x");
  write_file(cache() / std::string(64, 'C'), "x");
  fs::create_symlink(cache() / good, cache() / std::string(64, 'd'));
  fs::create_directories(cache() / std::string(64, 'e'));
  write_file(cache() / (std::string(64, 'f') + ".download-1-2"), "x");
  EXPECT_EQ(run(graph::cached_asset_digests(cache())), std::vector<std::string>{good});
}

TEST_F(Probe, AtMost4096DigestsSorted) {
  fs::create_directories(cache());
  for (int i = 0; i < 5000; ++i) {
    const std::string name = runtime::digest::sha256_hex(std::to_string(i));
    std::ofstream(cache() / name) << "";
  }
  auto list = run(graph::cached_asset_digests(cache()));
  EXPECT_EQ(list.size(), 4096u);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
}

}  // namespace
