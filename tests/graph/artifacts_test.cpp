// Run manifest paths, confinement, artifact verification and naming.
#include "runtime/digest.hpp"
#include "graph/graph_fixture.hpp"

namespace {

using namespace graph_test;
using nlohmann::json;

// run_dir and outside are siblings under the base fixture's dir, so a path can leave the run
// folder and still stay inside the test's own tree. gtest builds a new fixture object for each
// test, so the constructor lays out the same files and links every time.
struct Artifacts : GraphFixture {
  fs::path run_dir = dir / "run";
  fs::path outside = dir / "outside";
  Artifacts() {
    write_file(run_dir / "out/image.png", "png bytes");
    write_file(outside / "secret.txt", "secret");
    fs::create_symlink(outside / "secret.txt", run_dir / "escape.txt");
    // This target is relative, so it is resolved from the folder that holds the link, run_dir, and
    // ends at the real image.
    fs::create_symlink("out/image.png", run_dir / "inner-link.png");
    // Linking a whole folder puts the escape in the middle of a path, as in outdir/secret.txt,
    // where the last component is an ordinary file.
    fs::create_symlink(outside, run_dir / "outdir");
  }
  // Size and digest come from the bytes argument and not from the file at path, so an entry agrees
  // with the disk only when the caller passes the file's real content.
  json artifact(const std::string& path, const std::string& bytes, json extra = json::object()) {
    json a{{"path", path},
           {"size_bytes", bytes.size()},
           {"sha256", runtime::digest::sha256_hex(bytes)},
           {"name", "image"},
           {"kind", "image"},
           {"content_type", "image/png"}};
    // Keys in extra overwrite the defaults, which lets a caller spoil one field and keep the
    // others valid.
    a.update(extra);
    return a;
  }
};

TEST_F(Artifacts, ConfinementTable) {
  struct Case {
    fs::path path;
    std::string result;  // relative text, or the error
    bool ok;
  };
  // Paths are judged after links and dots are resolved: inner-link.png comes back as its target
  // out/image.png, and "." as the empty string. An absolute path is accepted if it ends inside the
  // run folder. A missing file gives the system's text, not the escape error.
  const std::vector<Case> cases{
      {"out/image.png", "out/image.png", true},
      {run_dir / "out/image.png", "out/image.png", true},
      {"./out/../out/image.png", "out/image.png", true},
      {"inner-link.png", "out/image.png", true},
      {".", "", true},
      {"../outside/secret.txt", "graph artifact escapes the run directory", false},
      {"escape.txt", "graph artifact escapes the run directory", false},
      {"outdir/secret.txt", "graph artifact escapes the run directory", false},
      {outside / "secret.txt", "graph artifact escapes the run directory", false},
      {"missing.png", "No such file or directory", false},
  };
  for (const auto& c : cases) {
    auto r = run(graph::confined_relative_path(run_dir, c.path));
    if (c.ok) {
      // The assertion has to come before *r is read, because a failed result holds no path.
      ASSERT_TRUE(r) << c.path << ": " << r.error().message();
      EXPECT_EQ(*r, c.result) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), c.result) << c.path;
    }
  }
  // A sibling whose name starts with the run folder's name is outside too.
  write_file(dir / "run2/x", "x");
  // A plain string prefix test would accept this path, as ".../run2/x" begins with ".../run";
  // whole path components have to be compared.
  EXPECT_EQ(run(graph::confined_relative_path(run_dir, dir / "run2/x")).error().message(),
            "graph artifact escapes the run directory");
}

TEST_F(Artifacts, ManifestIsRewrittenToRelativePathsAndCollectedInGroupOrder) {
  // These two files are collected from the run folder although no manifest entry lists them. They
  // supply the last two names below and the counts of 2 at the end.
  write_file(run_dir / "events.jsonl", "{}\n");
  write_file(run_dir / "job.json", "{}");
  // The output has an absolute path, which normalising must shorten. The second node has no id and
  // its artifact's name is the number 5, so both parts fall back and give _node-unknown-artifact.
  json manifest{{"outputs", json::array({artifact((run_dir / "out/image.png").string(), "png bytes")})},
                {"nodes",
                 json::array(
                     {json{{"id", "n1"}, {"artifacts", json::array({artifact("out/image.png", "png bytes")})}},
                      json{{"artifacts", json::array({artifact("out/image.png", "png bytes", {{"name", 5}})})}}})},
                {"other", "kept"}};
  ASSERT_TRUE(run(graph::normalize_manifest_paths(run_dir, manifest)));
  EXPECT_EQ(manifest["outputs"][0]["path"], "out/image.png");
  EXPECT_EQ(manifest["other"], "kept");
  auto list = run(graph::collect_artifacts(run_dir, manifest));
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (auto& a : *list) names.push_back(a.name);
  // Outputs come first under their own names, then node artifacts, then the fixed files. Three
  // entries share one path without an error, since only names have to be unique.
  EXPECT_EQ(names, (std::vector<std::string>{"image", "_node-n1-image", "_node-unknown-artifact", "_report-events",
                                             "_manifest-job"}));
  EXPECT_EQ((*list)[0].path, "out/image.png");
  EXPECT_EQ((*list)[0].sha256, runtime::digest::sha256_hex("png bytes"));
  EXPECT_EQ((*list)[3].path, "events.jsonl");
  EXPECT_EQ((*list)[3].content_type, "application/x-ndjson");
  EXPECT_EQ((*list)[4].kind, "graph.manifest");

  // Not an object, or outputs that are no array: only the fixed files.
  EXPECT_EQ(run(graph::collect_artifacts(run_dir, json::array()))->size(), 2u);
  EXPECT_EQ(run(graph::collect_artifacts(run_dir, json{{"outputs", json::object()}}))->size(), 2u);
}

TEST_F(Artifacts, VerificationErrors) {
  const std::string png = "png bytes";
  struct Case {
    json artifact;
    std::string error;
  };
  // The same digest in upper case must fail, so the comparison with the computed text is
  // case-sensitive.
  std::string upper = runtime::digest::sha256_hex(png);
  // toupper is undefined for negative values other than EOF, hence the step through unsigned char.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The image holds 9 bytes, yet 9.0, -1 and "9" count as a missing size: only a non-negative JSON
  // integer will do. A well-formed 8 gets as far as the comparison and fails verification instead.
  // Empty strings and values of the wrong type are also reported as missing.
  const std::vector<Case> cases{
      {artifact("out/image.png", png, {{"size_bytes", 9.0}}), "graph artifact is missing size_bytes"},
      {artifact("out/image.png", png, {{"size_bytes", -1}}), "graph artifact is missing size_bytes"},
      {artifact("out/image.png", png, {{"size_bytes", "9"}}), "graph artifact is missing size_bytes"},
      {artifact("out/image.png", png, {{"size_bytes", 8}}), "graph artifact verification failed for out/image.png"},
      {artifact("out/image.png", png, {{"sha256", upper}}), "graph artifact verification failed for out/image.png"},
      {artifact("out/image.png", png, {{"sha256", ""}}), "graph artifact is missing sha256"},
      {artifact("out/image.png", png, {{"kind", ""}}), "graph artifact is missing kind"},
      {artifact("out/image.png", png, {{"content_type", nullptr}}), "graph artifact is missing content_type"},
      {artifact("out/image.png", png, {{"name", 1}}), "graph artifact is missing name"},
      {artifact("", png), "graph artifact is missing path"},
      {artifact("escape.txt", "secret"), "graph artifact escapes the run directory"},
      {artifact("out", png), "Is a directory"},
  };
  for (const auto& c : cases) {
    auto r = run(graph::verified_manifest_artifact(run_dir, c.artifact, std::nullopt));
    ASSERT_FALSE(r) << c.artifact.dump();
    EXPECT_EQ(r.error().message(), c.error) << c.artifact.dump();
  }
  // Normalising reports an absent path in its own words, "missing its path", whereas verification
  // says "missing path".
  json no_path{{"outputs", json::array({json{{"name", "x"}}})}};
  EXPECT_EQ(run(graph::normalize_manifest_paths(run_dir, no_path)).error().message(),
            "graph artifact is missing its path");
}

TEST_F(Artifacts, DuplicateNamesAndFixedFilesThatLeadOutOfTheRunFolder) {
  write_file(run_dir / "events.jsonl", "{}\n");
  // _report-events is the name events.jsonl receives when collected, so the output clashes with it
  // even though the two paths differ.
  json dup{{"outputs", json::array({artifact("out/image.png", "png bytes", {{"name", "_report-events"}})})}};
  EXPECT_EQ(run(graph::collect_artifacts(run_dir, dup)).error().message(),
            "graph run produced duplicate artifact names");

  // A report file that is a link to a file elsewhere is refused like any other artifact.
  fs::remove(run_dir / "events.jsonl");
  // With events.jsonl removed and an empty manifest, this link is all that is left to collect, so
  // the error below must come from it.
  fs::create_symlink(outside / "secret.txt", run_dir / "actions.json");
  EXPECT_EQ(run(graph::collect_artifacts(run_dir, json::object())).error().message(),
            "graph artifact escapes the run directory");
}

}  // namespace
