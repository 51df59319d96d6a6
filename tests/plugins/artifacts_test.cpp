// Artifact lists from plug-in output, their names and content types, and the upload to the relay.
#include "plugins/artifacts.hpp"

#include "plugin_fixture.hpp"
#include "support/https_fake.hpp"

namespace {

using namespace plugin_test;
using nlohmann::json;

// Letters, digits, dots and dashes pass; the other characters in the table each turn into "_". In
// the third case "é", the blank and the emoji take seven bytes and give three underscores.
TEST(ArtifactNames, SanitizeTable) {
  const std::vector<std::pair<std::string, std::string>> sanitized = {
      {"frames-a.png", "frames-a.png"},
      {"a b/c.png", "a_b_c.png"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80.png", "caf___.png"},  // one "_" per character, whatever its length
      {"", ""},
      {"x~y", "x_y"},
  };
  for (const auto& [in, out] : sanitized) EXPECT_EQ(plugins::sanitize_name(in), out) << in;
}

// The run folder sits one level below the temporary folder, which leaves room beside it for files
// that count as outside.
struct Artifacts : ::testing::Test {
  test_support::TempFolder tmp{"vesk-plugins-test"};
  fs::path run = tmp.path() / "run";
  Artifacts() { fs::create_directories(run); }

  // Wraps the items in the shape that plug-in output has, {"artifacts": {"items": ...}}, so that
  // the tests state only the items.
  std::vector<std::pair<protocol::ToolArtifact, fs::path>> parse(const json& items) {
    return plugins::parse_artifacts(json{{"artifacts", {{"items", items}}}}, run);
  }
};

TEST_F(Artifacts, FileItemsNamesAndContentTypes) {
  // Each file holds four bytes, which is the size checked for each case below.
  for (const char* f : {"image.PNG", "data.tar.gz", ".png", "notes.md", "t.txt", "u.bin"}) write_text(run / f, "1234");
  struct Case {
    json item;
    std::string name;
    std::string type;
  };
  // The type follows the last extension, whatever its case, and ".png" counts as a name without
  // one. A content_type that is present but null still hides contentType, so notes.md falls back
  // to its extension. Empty strings are kept as given, and an absolute path is accepted when it
  // lies in the run folder.
  const std::vector<Case> cases = {
      {{{"path", "image.PNG"}}, "image.PNG", "image/png"},
      {{{"path", "data.tar.gz"}}, "data.tar.gz", "application/octet-stream"},
      {{{"path", ".png"}}, ".png", "application/octet-stream"},
      {{{"path", "notes.md"}, {"content_type", nullptr}, {"contentType", "text/plain"}}, "notes.md", "text/markdown"},
      {{{"path", "t.txt"}, {"contentType", "text/plain"}}, "t.txt", "text/plain"},
      {{{"path", "u.bin"}, {"content_type", ""}, {"name", ""}}, "", ""},
      {{{"path", (run / "notes.md").string()}, {"name", "n"}}, "n", "text/markdown"},
  };
  for (const auto& c : cases) {
    // json::array makes the one-element list explicit; plain braces could be read as another JSON
    // shape.
    auto got = parse(json::array({c.item}));
    ASSERT_EQ(got.size(), 1u) << c.item;
    EXPECT_EQ(got[0].first.name, c.name) << c.item;
    EXPECT_EQ(got[0].first.content_type, c.type) << c.item;
    EXPECT_EQ(got[0].first.kind, "file");
    EXPECT_EQ(got[0].first.bytes, 4u);
    // Metadata is set for files found through a folder item, not for items that name a file.
    EXPECT_FALSE(got[0].first.metadata);
  }
  // Unusable items and outputs.
  EXPECT_TRUE(parse(json::array({{{"path", "  "}}, {{"path", 5}}, {{"name", "x"}}, "notes.md", {{"path", "gone.png"}}}))
                  .empty());
  // Output of the wrong shape gives an empty list and no error, and so do items that are not under
  // "artifacts".
  EXPECT_TRUE(plugins::parse_artifacts(json::array(), run).empty());
  EXPECT_TRUE(plugins::parse_artifacts(json{{"artifacts", {{"items", "x"}}}}, run).empty());
  EXPECT_TRUE(plugins::parse_artifacts(json{{"items", json::array({{{"path", "notes.md"}}})}}, run).empty());
}

TEST_F(Artifacts, FolderItemsGiveTheirFilesSortedWithLabelAndMetadata) {
  write_text(run / "frames/shots/b.png", "bb");
  write_text(run / "frames/a.png", "a");
  fs::create_directories(run / "empty");
  // The four items give 2 + 2 + 1 + 0 files: the folder "frames" twice, its subfolder once, and
  // the empty folder nothing.
  auto got = parse(json::array(
      {{{"path", "frames"}, {"label", "frames"}, {"kind", "frame"}, {"sha256", "abc"}, {"content_type", "image/x"}},
       {{"path", "frames"}},
       {{"path", "frames/shots"}, {"label", 1}, {"name", "ignored"}},
       {{"path", "empty"}}}));
  ASSERT_EQ(got.size(), 5u);
  // The name is the label, a dash and the path inside the folder with its slash turned into "_":
  // "shots/b.png" becomes "frames-shots_b.png". Without a label the first part is "artifact".
  EXPECT_EQ(got[0].first.name, "frames-a.png");
  EXPECT_EQ(got[1].first.name, "frames-shots_b.png");
  // Kind, label, hash and type belong to the folder item and are copied to each file found in it.
  for (int i : {0, 1}) {
    EXPECT_EQ(got[i].first.kind, "frame");
    EXPECT_EQ(got[i].first.label, "frames");
    EXPECT_EQ(got[i].first.sha256, "abc");
    EXPECT_EQ(got[i].first.content_type, "image/x");
  }
  // The flattened name cannot be turned back into a path, so the path inside the folder is kept
  // here with the folder it came from.
  EXPECT_EQ(got[1].first.metadata, (json{{"relative_path", "shots/b.png"}, {"source_directory", "frames"}}));
  EXPECT_EQ(got[1].first.bytes, 2u);
  EXPECT_EQ(got[2].first.name, "artifact-a.png");
  EXPECT_EQ(got[2].first.content_type, "image/png");
  EXPECT_FALSE(got[2].first.label);
  EXPECT_EQ(got[4].first.name, "artifact-b.png");  // a "label" that is no text is not replaced by "name"
}

TEST_F(Artifacts, PathsAndLinksOutOfTheRunFolderAreNeverUploaded) {
  // Lies beside the run folder, so each way of reaching it below leads out of the folder.
  const fs::path secret = tmp.path() / "secret" / "id_rsa";
  write_text(secret, "key");
  write_text(run / "dir/ok.txt", "ok");
  fs::create_symlink(secret, run / "link");
  fs::create_symlink(secret, run / "dir/secret");
  fs::create_symlink(secret.parent_path(), run / "dir/outside");
  fs::create_symlink(run / "dir", run / "dir/loop");          // a loop back to the folder itself
  fs::create_symlink(run / "dir/inner", run / "dir/inner2");  // dangling
  // A hard link is an ordinary file whose path stays inside the run folder even when resolved, so
  // comparing paths is not enough to refuse it.
  fs::create_hard_link(secret, run / "hard");                 // a second name of the outside file
  fs::create_hard_link(secret, run / "dir/hard");
  auto got = parse(json::array({{{"path", secret.string()}},
                                {{"path", "../secret/id_rsa"}},
                                {{"path", "link"}},
                                {{"path", (run / "link").string()}},
                                {{"path", "dir"}},
                                {{"path", "hard"}},
                                {{"path", "dir/loop"}, {"label", "again"}}}));
  // Of the seven items two give a file. "dir" yields ok.txt once, without following the loop
  // inside it; "dir/loop" named directly resolves to a folder within the run folder, so it is
  // accepted and yields ok.txt under its own label.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first.name, "artifact-ok.txt");
  EXPECT_EQ(got[1].first.name, "again-ok.txt");
}

// The members are built in this order because the relay needs the certificate made by pki.
struct Upload : ::testing::Test {
  test_support::TestPki pki;
  test_support::HttpsFake relay{pki.loopback};
  runtime::Runtime rt{2};
  test_support::TempFolder tmp{"vesk-plugins-test"};
  runtime::http::ClientOptions options;
  // The client is told to trust the test's own certificate authority; without it the HTTPS
  // connection to the fake relay would be refused.
  Upload() { options.trust_anchors_pem = pki.ca.cert_pem(); }

  runtime::Result<std::string> upload(const std::string& base, const std::string& name, const fs::path& file,
                                      std::string type = "image/png") {
    protocol::ToolArtifact a;
    a.name = name;
    a.kind = "file";
    a.content_type = std::move(type);
    // block_on finishes the upload before returning, so the local artifact outlives the task that
    // uses it.
    return rt.block_on(plugins::upload_artifact(base, a, file, options));
  }
};

TEST_F(Upload, PostsTheFileToTheEncodedNameAndReadsTheAddress) {
  write_text(tmp.path() / "f.png", "PNGDATA");
  // The name is encoded as one path segment: the blank becomes %20 and the slash %2F, so it adds
  // no folder to the address. The two slashes at the end of the base are reduced to one.
  relay.push("POST", "/up/a%20b%2Fc.png", {.body = R"({"url":"https://cdn/x","media_url":"m"})"});
  auto url = upload(relay.origin() + "/up//", "a b/c.png", tmp.path() / "f.png");
  ASSERT_TRUE(url) << url.error().message();
  // When both addresses are present, "url" wins over "media_url".
  EXPECT_EQ(*url, "https://cdn/x");
  auto reqs = relay.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "PNGDATA");
  EXPECT_EQ(reqs[0].header("Content-Type"), "image/png");
  EXPECT_EQ(reqs[0].header("Content-Length"), "7");
  EXPECT_FALSE(reqs[0].header("Authorization"));

  struct Case {
    test_support::ScriptedResponse reply;
    std::optional<std::string> url;  // none: fails
    std::string error;               // start of the error text
  };
  // An empty url falls back to media_url, and when both are missing the upload still succeeds with
  // an empty address. A null or repeated url, or an empty body, is a decoding error. A redirect is
  // not followed but reported as a failure like the other statuses outside the success range.
  const std::vector<Case> cases = {
      {{.body = R"({"url":"","media_url":"https://m"})"}, "https://m", ""},
      {{.body = "{}"}, "", ""},
      {{.body = ""}, std::nullopt, "error decoding response body: "},
      {{.body = R"({"url":null})"}, std::nullopt, "error decoding response body: "},
      {{.body = R"({"url":"a","url":"b"})"}, std::nullopt, "error decoding response body: duplicate field"},
      {{.status = 413, .body = "too big"}, std::nullopt, "tool artifact upload failed: 413 Payload Too Large"},
      {{.status = 302, .headers = {{"Location", "/elsewhere"}}},
       std::nullopt,
       "tool artifact upload failed: 302 Found"},
      {{.status = 500}, std::nullopt, "tool artifact upload failed: 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    // One reply is queued for each case just before its upload, so the cases cannot take each
    // other's answers.
    relay.push("POST", "/up/n.png", c.reply);
    auto got = upload(relay.origin() + "/up", "n.png", tmp.path() / "f.png");
    ASSERT_EQ(got.has_value(), c.url.has_value()) << c.reply.body << (got ? *got : got.error().message());
    if (got) {
      EXPECT_EQ(*got, *c.url);
    } else {
      // Only the beginning is compared, since the rest of a decoding error is the parser's own
      // wording.
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
    }
  }
}

TEST_F(Upload, RefusesPlainHttpAndReportsFileErrors) {
  write_text(tmp.path() / "f.png", "x");
  test_support::HttpsFake plain{test_support::HttpsFake::PlainTag{}};
  // The plain server has a good reply ready, so an upload that did go out would succeed and fail
  // the test.
  plain.push("POST", "/up/n.png", {.body = R"({"url":"u"})"});
  auto http = upload(plain.origin() + "/up", "n.png", tmp.path() / "f.png");
  ASSERT_FALSE(http);
  EXPECT_TRUE(http.error().message().starts_with("tool artifact upload must use HTTPS")) << http.error().message();
  // No request arrived, so the scheme is checked before anything is sent.
  EXPECT_EQ(plain.request_count(), 0u);

  auto missing = upload(relay.origin() + "/up", "n.png", tmp.path() / "gone.png");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos);
  // A missing file is noticed before the relay is asked, so no request without a body goes out.
  EXPECT_EQ(relay.request_count(), 0u);
}

}  // namespace
