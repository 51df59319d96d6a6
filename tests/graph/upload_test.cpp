// The artifact upload: status query, whole and multipart PUTs, reuse, retries, run manifest.
#include "runtime/digest.hpp"
#include "graph/graph_fixture.hpp"

namespace {

using namespace graph_test;
using nlohmann::json;
using protocol::GraphRunArtifact;

struct Upload : GraphFixture {
  fs::path run_dir = dir / "run";
  std::string job = "j1";
  int serial = 0;
  std::string base() { return relay.origin() + "/jobs/" + job; }
  std::vector<test_support::RecordedRequest> of_job() {
    std::vector<test_support::RecordedRequest> out;
    for (auto& r : relay.requests())
      if (r.path.starts_with("/jobs/" + job + "/")) out.push_back(r);
    return out;
  }
  GraphRunArtifact make(const std::string& name, const std::string& bytes) {
    write_file(run_dir / (name + ".bin"), bytes);
    return {name, "image", name + ".bin", "image/png", bytes.size(), runtime::digest::sha256_hex(bytes)};
  }
  std::vector<test_support::RecordedRequest> puts() {
    std::vector<test_support::RecordedRequest> out;
    for (auto& r : of_job())
      if (r.method == "PUT") out.push_back(r);
    return out;
  }
  static std::string status(const GraphRunArtifact& a, std::uint64_t part_count, json parts, bool complete) {
    return json{{"sha256", a.sha256},
                {"size_bytes", a.size_bytes},
                {"part_count", part_count},
                {"parts", std::move(parts)},
                {"complete", complete}}
        .dump();
  }
};

TEST_F(Upload, SizesZeroEightMebibytesAndOneMore) {
  auto c = client();
  const std::uint64_t mib8 = graph::kPartSize;
  struct Case {
    std::uint64_t size;
    std::size_t puts;
  };
  for (const Case k : {Case{0, 1}, Case{mib8, 1}, Case{mib8 + 1, 2}}) {
    job = "k" + std::to_string(++serial);
    const std::string bytes(k.size, 'z');
    auto a = make("file", bytes);
    relay.on("PUT", "/jobs/" + job + "/artifacts/file",
             [](const test_support::RecordedRequest&) { return test_support::ScriptedResponse{}; });
    auto counts = run(graph::upload_artifact(c, base() + "//", run_dir, a));
    ASSERT_TRUE(counts) << counts.error().message();
    auto sent = puts();
    ASSERT_EQ(sent.size(), k.puts) << k.size;
    EXPECT_EQ(counts->bytes_uploaded, k.size);
    EXPECT_EQ(counts->parts_uploaded, k.puts);
    EXPECT_EQ(of_job()[0].path, "/jobs/" + job + "/artifact-uploads/" + a.sha256);
    std::string joined;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const auto& r = sent[i];
      joined += r.body;
      EXPECT_EQ(r.header("Content-Type"), "image/png");
      EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
      EXPECT_EQ(r.header("X-Artifact-Size"), std::to_string(k.size));
      EXPECT_EQ(r.header("X-Artifact-Sha256"), a.sha256);
      EXPECT_EQ(r.header("X-Artifact-Path"), "file.bin");
      EXPECT_EQ(r.header("X-Artifact-Kind"), "image");
      if (k.puts == 1) {
        EXPECT_FALSE(r.header("X-Artifact-Part-Index"));
      } else {
        EXPECT_EQ(r.header("X-Artifact-Part-Index"), std::to_string(i));
        EXPECT_EQ(r.header("X-Artifact-Part-Count"), "2");
        EXPECT_EQ(r.header("X-Artifact-Part-Size"), std::to_string(r.body.size()));
        EXPECT_EQ(r.header("X-Artifact-Part-Sha256"), runtime::digest::sha256_hex(r.body));
      }
    }
    EXPECT_EQ(joined, bytes);
    if (k.puts == 2) {
      EXPECT_EQ(sent[1].body.size(), 1u);
    }
  }
}

TEST_F(Upload, StatusTable) {
  auto c = client();
  const std::string big(graph::kPartSize + 5, 'q');
  auto a = make("big", big);
  const std::string p0 = runtime::digest::sha256_hex(big.substr(0, graph::kPartSize));
  const std::string p1 = runtime::digest::sha256_hex(big.substr(graph::kPartSize));
  struct Case {
    std::string name;
    test_support::ScriptedResponse answer;
    std::string error;  // empty: success
    std::vector<std::string> sent_indexes;
    graph::UploadCounts counts;
  };
  const std::uint64_t s0 = graph::kPartSize;
  const std::vector<Case> cases{
      {"complete", {.body = status(a, 2, json::array(), true)}, "", {}, {0, 0, big.size(), 1}},
      {"all parts held",
       {.body = status(a, 2,
                       json::array({json{{"index", 0}, {"size_bytes", s0}, {"sha256", p0}},
                                    json{{"index", 1}, {"size_bytes", 5}, {"sha256", p1}}}),
                       false)},
       "",
       {},
       {0, 0, big.size(), 2}},
      {"part 0 with another digest",
       {.body = status(a, 2,
                       json::array({json{{"index", 0}, {"size_bytes", s0}, {"sha256", p1}},
                                    json{{"index", 1}, {"size_bytes", 5}, {"sha256", p1}}}),
                       false)},
       "",
       {"0"},
       {s0, 1, 5, 1}},
      {"unknown", {.status = 404}, "", {"0", "1"}, {big.size(), 2, 0, 0}},
      {"other part count",
       {.body = status(a, 3, json::array(), false)},
       "relay has an incompatible multipart contract for big",
       {},
       {}},
      {"mismatched though complete",
       {.body = json{{"sha256", std::string(64, '0')},
                     {"size_bytes", big.size()},
                     {"part_count", 2},
                     {"parts", json::array()},
                     {"complete", true}}
                    .dump()},
       "relay returned mismatched upload status for big",
       {},
       {}},
      {"status 500", {.status = 500}, "graph artifact upload status failed for big: 500 Internal Server Error", {}, {}},
  };
  for (const auto& k : cases) {
    job = "k" + std::to_string(++serial);
    relay.push("GET", "/jobs/" + job + "/artifact-uploads/" + a.sha256, k.answer);
    relay.on("PUT", "/jobs/" + job + "/artifacts/big",
             [](const test_support::RecordedRequest&) { return test_support::ScriptedResponse{}; });
    auto r = run(graph::upload_artifact(c, base(), run_dir, a));
    if (!k.error.empty()) {
      ASSERT_FALSE(r) << k.name;
      EXPECT_EQ(r.error().message(), k.error) << k.name;
      EXPECT_TRUE(puts().empty()) << k.name;
      continue;
    }
    ASSERT_TRUE(r) << k.name << ": " << r.error().message();
    std::vector<std::string> idx;
    for (auto& p : puts()) idx.push_back(p.header("X-Artifact-Part-Index").value_or("-"));
    EXPECT_EQ(idx, k.sent_indexes) << k.name;
    EXPECT_EQ(r->bytes_uploaded, k.counts.bytes_uploaded) << k.name;
    EXPECT_EQ(r->parts_uploaded, k.counts.parts_uploaded) << k.name;
    EXPECT_EQ(r->bytes_reused, k.counts.bytes_reused) << k.name;
    EXPECT_EQ(r->parts_reused, k.counts.parts_reused) << k.name;
  }
}

TEST_F(Upload, RetryTable) {
  auto c = client();
  auto a = make("small", "hello");
  struct Case {
    std::vector<int> statuses;
    std::string error;
    std::size_t attempts;
    std::chrono::milliseconds min_wait;
  };
  const std::vector<Case> cases{
      {{503, 503, 200}, "", 3, std::chrono::milliseconds(750)},
      {{503, 503, 503},
       "graph artifact upload failed for small: HTTP 503 Service Unavailable",
       3,
       std::chrono::milliseconds(750)},
      {{429, 200}, "", 2, std::chrono::milliseconds(250)},
      {{400}, "graph artifact upload failed for small: HTTP 400 Bad Request", 1, std::chrono::milliseconds(0)},
      {{302}, "graph artifact upload failed for small: HTTP 302 Found", 1, std::chrono::milliseconds(0)},
  };
  for (const auto& k : cases) {
    job = "k" + std::to_string(++serial);
    for (int s : k.statuses) relay.push("PUT", "/jobs/" + job + "/artifacts/small", {.status = s});
    const auto start = std::chrono::steady_clock::now();
    auto r = run(graph::upload_artifact_bytes(c, base(), a, "hello", std::nullopt));
    const auto took = std::chrono::steady_clock::now() - start;
    if (k.error.empty()) EXPECT_TRUE(r) << r.error().message();
    else EXPECT_EQ(r.error().message(), k.error);
    EXPECT_EQ(puts().size(), k.attempts);
    EXPECT_GE(took, k.min_wait);
    EXPECT_LT(took, k.min_wait + std::chrono::seconds(3));
    for (auto& p : puts()) EXPECT_EQ(p.body, "hello");
  }
}

TEST_F(Upload, RunPhaseSkipsRepeatedDigestsThenPutsTheManifest) {
  auto c = client();
  auto a = make("a", "same");
  auto b = make("b", "same");
  relay.on("PUT", "/jobs/" + job + "/artifacts/a",
           [](const test_support::RecordedRequest&) { return test_support::ScriptedResponse{}; });
  relay.on("PUT", "/jobs/" + job + "/run-manifest",
           [](const test_support::RecordedRequest&) { return test_support::ScriptedResponse{}; });
  json manifest{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}};
  auto counts = run(graph::upload_run(c, base() + "/", run_dir, {a, b}, manifest));
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(counts->bytes_uploaded, 4u);
  EXPECT_EQ(counts->parts_uploaded, 1u);
  auto reqs = of_job();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].path, "/jobs/" + job + "/run-manifest");
  EXPECT_EQ(reqs[2].body, R"({"a":{"b":3,"y":2},"z":1})");
  EXPECT_EQ(reqs[2].header("Content-Type"), "application/json");

  relay.push("PUT", "/jobs/" + job + "/run-manifest", {.status = 503});
  EXPECT_EQ(run(graph::upload_run(c, base(), run_dir, {}, manifest)).error().message(),
            "graph run manifest upload failed: 503 Service Unavailable");
  for (std::string bad : {"http://127.0.0.1/x", "HTTPS://127.0.0.1/x"}) {
    const auto before = relay.request_count();
    EXPECT_EQ(run(graph::upload_run(c, bad, run_dir, {a}, manifest)).error().message(),
              "graph bundle URL must use HTTPS");
    EXPECT_EQ(run(graph::upload_run(c, bad, run_dir, {}, manifest)).error().message(),
              "graph bundle URL must use HTTPS");
    EXPECT_EQ(relay.request_count(), before);
  }
}

TEST_F(Upload, PartsAreTheirOwnByteRangesOnOneConnection) {
  auto c = client();
  const std::uint64_t size = 2 * graph::kPartSize + 12345;
  std::string bytes(size, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (auto& b : bytes) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<char>(x);
  }
  auto a = make("parts", bytes);
  relay.on("PUT", "/jobs/" + job + "/artifacts/parts",
           [](const test_support::RecordedRequest&) { return test_support::ScriptedResponse{}; });
  const std::size_t before = relay.connection_count();
  auto counts = run(graph::upload_artifact(c, base(), run_dir, a));
  ASSERT_TRUE(counts) << counts.error().message();
  auto sent = puts();
  ASSERT_EQ(sent.size(), 3u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const std::string expected = bytes.substr(i * graph::kPartSize, graph::kPartSize);
    EXPECT_TRUE(sent[i].body == expected) << "part " << i << " is not its byte range";
    EXPECT_EQ(sent[i].header("X-Artifact-Part-Index"), std::to_string(i));
    EXPECT_EQ(sent[i].header("X-Artifact-Part-Size"), std::to_string(expected.size()));
    EXPECT_EQ(sent[i].header("Content-Length"), std::to_string(expected.size()));
    EXPECT_EQ(sent[i].header("X-Artifact-Part-Sha256"), runtime::digest::sha256_hex(expected));
    // The body follows the head at once: no 100-continue wait per part.
    EXPECT_FALSE(sent[i].header("Expect")) << "part " << i;
  }
  // The status query and the three parts share one connection (one TLS handshake).
  EXPECT_EQ(relay.connection_count() - before, 1u);
}

// The digests are read ahead of the PUTs; a part that fails ends the upload there, at once.
TEST_F(Upload, AFailedPartEndsTheUploadWhileLaterDigestsAreReadAhead) {
  auto c = client();
  auto a = make("many", std::string(5 * graph::kPartSize + 3, 'm'));
  relay.push("PUT", "/jobs/" + job + "/artifacts/many", {});
  relay.push("PUT", "/jobs/" + job + "/artifacts/many", {.status = 400});
  auto r = run(graph::upload_artifact(c, base(), run_dir, a));
  EXPECT_EQ(r.error().message(), "graph artifact upload failed for many: HTTP 400 Bad Request");
  auto sent = puts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("X-Artifact-Part-Index"), "1");
  EXPECT_EQ(sent[1].header("X-Artifact-Part-Sha256"), runtime::digest::sha256_hex(std::string(graph::kPartSize, 'm')));
}

TEST_F(Upload, AFileShorterThanItsRecordedSizeFailsWithEarlyEof) {
  auto c = client();
  auto a = make("short", std::string(graph::kPartSize + 10, 'x'));
  fs::resize_file(run_dir / "short.bin", graph::kPartSize + 2);
  relay.on("PUT", "/jobs/" + job + "/artifacts/short",
           [](const test_support::RecordedRequest&) { return test_support::ScriptedResponse{}; });
  auto r = run(graph::upload_artifact(c, base(), run_dir, a));
  EXPECT_EQ(r.error().message(), "early eof");
  EXPECT_EQ(puts().size(), 1u);
}

}  // namespace
