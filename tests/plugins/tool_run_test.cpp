// Tool runs against the fake plug-in, with inputs from and artifacts to the loopback HTTPS fake.
#include "plugins/tool_run.hpp"

#include "plugin_fixture.hpp"
#include "runtime/spawn.hpp"
#include "runtime/workdir.hpp"
#include "support/https_fake.hpp"

#include <unistd.h>

namespace {

using namespace plugin_test;
using nlohmann::json;

// Checks tool runs from the small input helpers up to whole runs of a fake plug-in. The first two
// tests call the naming and reference functions directly. The ToolRun tests script replies on a
// loopback HTTPS server, start a run whose command picks the fake's behaviour, then compare the
// returned result, the files left in the run folder and the requests the server recorded. Replies
// have to be scripted before the run starts, and the run folder can be read afterwards because it
// stays in place.
TEST(ToolInputs, SafeAssetNameTable) {
  struct Case {
    std::size_t position;
    std::optional<std::string> name, url;
    std::string expected;
  };
  // The prefix is the position plus one, padded to three digits, so 0 gives 001 and 999 gives
  // 1000. The rest is the last path component with other characters replaced: the percent sign of
  // photo%201.jpg turns into an underscore and is not decoded. The query is cut before the last
  // slash is sought, or sig=1/2 would yield 2. An empty name falls back to the URL, but a blank
  // one gives asset.bin even when a URL is there.
  const std::vector<Case> cases = {
      {0, "photos/cat 1.png", "https://h/x.png", "001-cat_1.png"},
      {11, std::nullopt, "https://h/a/scan.tif?sig=1/2", "012-scan.tif"},
      {9, std::nullopt, "https://h/d/photo%201.jpg?x", "010-photo_201.jpg"},
      {0, "  ", "https://h/usable.png", "001-asset.bin"},
      {0, "dir/ ", "https://h/usable.png", "001-asset.bin"},
      {0, std::nullopt, "https://host", "001-host"},
      {0, std::nullopt, std::nullopt, "001-asset.bin"},
      {0, "", "https://h/from-url.png", "001-from-url.png"},
      {999, "\xC3\xA9t\xC3\xA9.png", std::nullopt, "1000-_t_.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(plugins::safe_asset_name(c.position, c.name, c.url), c.expected) << c.expected;
}

TEST(ToolInputs, AssetReferenceTable) {
  test_support::TempFolder tmp{"vesk-plugins-test"};
  const std::vector<fs::path> files = {tmp.path() / "in/001-a.png", tmp.path() / "in/002-b.png",
                                       tmp.path() / "in/003-c.png"};
  // Each file holds its own name, so reading through a group folder later shows which input an
  // entry leads to.
  for (const auto& f : files) write_text(f, f.filename().string());
  const fs::path groups = tmp.path() / "input-groups";
  struct Case {
    json input;
    std::optional<json> expected;  // none: fails with `error`
    std::string error;
  };
  // The folder name lists the indices as given, repeats included, so {2, 0, 2} maps to group-2-0-2
  // although it holds two files.
  const std::string g20 = (groups / "group-2-0-2").string();  // the same file twice: linked once
  // Indices count from zero, so 3 is the first one out of range for three assets. 1.0 is refused
  // because the JSON type counts, not the value. An object is a reference only when $asset is its
  // single key: the row with "keep" leaves its own $asset alone, yet the nested reference is still
  // resolved.
  const std::vector<Case> cases = {
      {{{"$asset", 1}}, json(files[1].string()), ""},
      {{{"$asset", 3}}, std::nullopt, "$asset index 3 is out of range for 3 assets"},
      {{{"$asset", -1}}, std::nullopt, "$asset must be a non-negative integer"},
      {{{"$asset", 1.0}}, std::nullopt, "$asset must be a non-negative integer"},
      {{{"$asset", "1"}}, std::nullopt, "$asset must be a non-negative integer"},
      {{{"$asset", 0}, {"keep", {{"$asset", 2}}}}, json{{"$asset", 0}, {"keep", files[2].string()}}, ""},
      {json::array({1, {{"deep", json::array({{{"$assetDirectory", {2, 0, 2}}}})}}}),
       json::array({1, {{"deep", json::array({g20})}}}), ""},
      {{{"$assetDirectory", json::array()}}, std::nullopt, "$assetDirectory must contain at least one asset index"},
      {{{"$assetDirectory", 0}}, std::nullopt, "$assetDirectory must be an array of asset indices"},
      {{{"$assetDirectory", {0, "x"}}}, std::nullopt, "$assetDirectory must be a non-negative integer"},
      {{{"$assetDirectory", {5}}}, std::nullopt, "$assetDirectory index 5 is out of range for 3 assets"},
  };
  for (const auto& c : cases) {
    // The references are replaced inside the value passed in, so each case works on a copy and its
    // input stays intact for the failure text.
    json v = c.input;
    auto r = plugins::resolve_asset_references(v, files, groups);
    ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.input << (r ? "" : r.error().message());
    if (r) {
      EXPECT_EQ(v, *c.expected) << c.input;
    } else {
      EXPECT_EQ(r.error().message(), c.error) << c.input;
    }
  }
  EXPECT_EQ(read_text(groups / "group-2-0-2/003-c.png"), "003-c.png");
  EXPECT_EQ(read_text(groups / "group-2-0-2/001-a.png"), "001-a.png");
  // Three indices, two entries: the repeated 2 adds nothing.
  EXPECT_EQ(std::distance(fs::directory_iterator(groups / "group-2-0-2"), fs::directory_iterator()), 2);

  fs::create_directories(tmp.path() / "in/004-dir");
  // Index 3 is the directory added as the fourth path in the call below; it is in range, so the
  // refusal is about its kind.
  json nested{{"$assetDirectory", {3}}};
  auto r = plugins::resolve_asset_references(nested, {files[0], files[1], files[2], tmp.path() / "in/004-dir"}, groups);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "asset directory references cannot contain nested directories");
}

// Declaration order matters: relay is built from the certificate in pki, so pki must come first,
// and rt is destroyed last.
struct ToolRun : ::testing::Test {
  runtime::Runtime rt{4};
  test_support::TestPki pki;
  test_support::HttpsFake relay{pki.loopback};
  test_support::TempFolder tmp{"vesk-plugins-test"};
  test_support::ScopedEnv env;
  plugins::ToolRunSettings settings;
  std::vector<std::string> uploads;  // names posted, in order

  ToolRun() {
    // Moves the work root below the test's folder, so runs leave nothing in the machine's own
    // temporary folder. It has to be set before run_folder or run asks for that root.
    env.set("TMPDIR", (tmp.path() / "tmp").string());
    fs::create_directories(tmp.path() / "tmp");
    // The variable name is derived from the plug-in name vesk-fake-plugin, so the lookup yields
    // the fake without a search of PATH.
    env.set("VESK_FAKE_PLUGIN_BIN", fake_plugin.string());
    // Without the test authority as trust anchor, the client would reject the loopback server's
    // certificate.
    settings.http.trust_anchors_pem = pki.ca.cert_pem();
  }

  fs::path run_folder(const std::string& id) { return *runtime::work_root() / "tools" / id; }

  // Registers a lasting reply for one artifact name. The url in its body is what the run reports
  // for that artifact. The name is captured by value because the handler is called long after this
  // function has returned.
  void accept_upload(const std::string& name) {
    relay.on("POST", "/up/t1/" + name, [name](const test_support::RecordedRequest&) {
      return test_support::ScriptedResponse{.body = json{{"url", "https://cdn/" + name}}.dump()};
    });
  }

  protocol::ToolRequest request(std::string command) {
    protocol::ToolRequest r;
    r.plugin = "vesk-fake-plugin";
    r.command = std::move(command);
    return r;
  }

  // Blocks until the run ends. The upload address keeps /up/t1 whatever the id is, which is why
  // accept_upload can use a fixed path. Settings are read at the time of the call, so a test may
  // change them between runs.
  runtime::Result<plugins::ToolRunOutput> run(const std::string& id, protocol::ToolRequest r) {
    return rt.block_on(plugins::run_tool(id, relay.origin() + "/up/t1", std::move(r), settings));
  }
};

TEST_F(ToolRun, DownloadsInputsWritesTheRequestRunsThePluginAndUploadsItsArtifacts) {
  // Stored as sent: the body is never decoded, whatever its encoding says.
  relay.push("GET", "/in/cat.png",
             {.body = "CAT", .content_type = "image/png", .headers = {{"Content-Encoding", "gzip"}}});
  relay.push("GET", "/in/dog.png", {.body = "DOG", .content_type = "image/png"});
  for (const char* n : {"result.png", "frames-a.png", "frames-shots_b.png"}) accept_upload(n);
  auto r = request("render");
  // The order of the indices is kept: {1, 0} becomes the folder group-1-0.
  r.inputs = json{{"image", {{"$asset", 0}}}, {"all", {{"$assetDirectory", {1, 0}}}}, {"n", 3}};
  // Holds the same reference as the inputs, to show that it reaches the plug-in untouched.
  r.options = json{{"ref", {{"$asset", 0}}}};
  // The blank path counts as absent; a real one would make the run refuse the asset. The name
  // keeps its folder in request.json, but the local file is called 001-cat.png.
  r.assets.push_back({.name = "photos/cat.png",
                      .url = relay.origin() + "/in/cat.png",
                      .path = " ",
                      .content_type = "image/png",
                      .metadata = json{{"w", 1}}});
  // With no name given, the file name comes from the URL without its query, hence 002-dog.png.
  r.assets.push_back({.url = relay.origin() + "/in/dog.png?sig=x"});

  auto out = run("t1", r);
  ASSERT_TRUE(out) << out.error().message();
  const fs::path dir = run_folder("t1");

  // The plug-in's command line and working folder.
  const std::string args = read_text(dir / "args.txt");
  // The last line is the working folder, which equals the run folder passed as an argument before
  // the id.
  EXPECT_EQ(args, "render\n" + (dir / "request.json").string() + "\n" + dir.string() + "\nt1\n" + dir.string() + "\n");

  // request.json: references resolved in "inputs" only, assets with their local path and no URL.
  const fs::path cat = dir / "inputs/001-cat.png", dog = dir / "inputs/002-dog.png";
  EXPECT_EQ(read_text(cat), "CAT");
  EXPECT_EQ(read_text(dog), "DOG");
  const auto seen = json::parse(read_text(dir / "request.json"));
  EXPECT_EQ(seen["inputs"],
            (json{{"image", cat.string()}, {"all", (dir / "input-groups/group-1-0").string()}, {"n", 3}}));
  EXPECT_EQ(seen["options"], r.options);
  EXPECT_EQ(seen["assets"][0], (json{{"name", "photos/cat.png"},
                                     {"url", nullptr},
                                     {"path", cat.string()},
                                     {"content_type", "image/png"},
                                     {"metadata", {{"w", 1}}}}));
  EXPECT_EQ(seen["assets"][1]["path"], dog.string());
  // The signed address is withheld from the plug-in, which has the local path instead.
  EXPECT_EQ(seen["assets"][1]["url"], nullptr);
  EXPECT_TRUE(fs::exists(dir / "input-groups/group-1-0/002-dog.png"));

  ASSERT_EQ(out->artifacts.size(), 3u);
  EXPECT_EQ(out->artifacts[0].name, "result.png");
  EXPECT_EQ(out->artifacts[0].kind, "image");
  EXPECT_EQ(out->artifacts[0].url, "https://cdn/result.png");
  EXPECT_EQ(out->artifacts[1].name, "frames-a.png");
  EXPECT_EQ(out->artifacts[2].name, "frames-shots_b.png");
  EXPECT_EQ(out->artifacts[2].sha256, "abc");
  EXPECT_EQ(out->artifacts[2].url, "https://cdn/frames-shots_b.png");
  EXPECT_EQ(out->summary, (json{{"tool", {{"name", "render"}, {"ok", true}}}}));
  EXPECT_EQ(out->run_manifest["tool"]["name"], "render");
  auto posted = relay.requests();
  // Two downloads followed by three uploads, so the uploads sit at indices 2 to 4 in the order of
  // the artifacts.
  ASSERT_EQ(posted.size(), 5u);
  EXPECT_EQ(posted[0].path, "/in/cat.png");
  // Asking for no encoding fits with storing the body as it was sent.
  EXPECT_FALSE(posted[0].header("Accept-Encoding"));
  EXPECT_EQ(posted[2].path, "/up/t1/result.png");
  EXPECT_EQ(posted[2].body, "PNG");
  EXPECT_EQ(posted[4].body, "bb");
}

TEST_F(ToolRun, InputAssetFailuresCountFromZero) {
  relay.push("GET", "/in/gone", {.status = 404});
  // The redirect must not be followed: the 302 itself is expected as the download's failure.
  relay.push("GET", "/in/moved", {.status = 302, .headers = {{"Location", "/in/ok"}}});
  struct Case {
    protocol::ToolInputAsset asset;
    std::string error;
  };
  const std::string o = relay.origin();
  // A path is refused even next to a usable URL. The scheme is matched literally, so capitals or a
  // leading space fail the HTTPS test, while a URL of spaces alone counts as missing.
  const std::vector<Case> cases = {
      {{.url = o + "/in/x", .path = "/home/u/.ssh/id_rsa"},
       "tool input asset 1 supplied a workstation path; relay inputs must use signed URLs"},
      {{.url = " "}, "tool input asset 1 has no url or path"},
      {{}, "tool input asset 1 has no url or path"},
      {{.url = "HTTPS://127.0.0.1/x"}, "tool input asset 1 must use HTTPS"},
      {{.url = " " + o + "/x"}, "tool input asset 1 must use HTTPS"},
      {{.url = "http://127.0.0.1/x"}, "tool input asset 1 must use HTTPS"},
      {{.url = o + "/in/gone"}, "tool input asset 1 download failed: 404 Not Found"},
      {{.url = o + "/in/moved"}, "tool input asset 1 download failed: 302 Found"},
  };
  for (const auto& c : cases) {
    // The good asset takes index 0, which puts the faulty one at index 1 in each message. Its
    // reply is queued again for every case.
    relay.push("GET", "/in/first", {.body = "1"});
    auto r = request("render");
    r.assets = {{.url = o + "/in/first"}, c.asset};
    auto out = run("t-assets", r);
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error().message(), c.error);
  }
  // All the cases share one run id, so this single check covers them together.
  EXPECT_FALSE(fs::exists(run_folder("t-assets") / "args.txt"));  // the plug-in never ran
}

TEST_F(ToolRun, ADownloadHasAWholeRequestTimeLimit) {
  relay.push("GET", "/in/slow", {.body = "late", .delay = std::chrono::milliseconds(3000)});
  // The limit of 1 s is well under the 3 s the server waits, and the bound of 2900 ms below shows
  // that the client gave up before the reply came.
  plugins::DownloadSettings downloads{settings.http, std::chrono::seconds(1)};
  const auto start = std::chrono::steady_clock::now();
  auto files = rt.block_on(
      plugins::materialize_tool_assets(tmp.path() / "inputs", {{.url = relay.origin() + "/in/slow"}}, downloads));
  ASSERT_FALSE(files);
  EXPECT_NE(files.error().message().find("timed out after 1 s"), std::string::npos) << files.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
}

TEST_F(ToolRun, PluginFailureAndOutputTable) {
  accept_upload("notes.md");
  accept_upload("a.md");
  struct Case {
    std::string command;
    std::optional<std::string> artifact;  // none: fails with `error`
    std::string error;
  };
  // The failure text ends with what the plug-in printed, from either output stream, and stays
  // empty after the colon when it printed nothing. A plug-in that succeeds but offers nothing to
  // upload still fails the run.
  const std::vector<Case> cases = {
      {"fail-err", std::nullopt, "plugin vesk-fake-plugin fail-err failed: broken input"},
      {"fail-out", std::nullopt, "plugin vesk-fake-plugin fail-out failed: only stdout"},
      {"fail-none", std::nullopt, "plugin vesk-fake-plugin fail-none failed: "},
      {"runjson", "notes.md", ""},
      {"both", "a.md", ""},
      {"no-artifacts", std::nullopt, "plugin completed without uploadable artifacts"},
  };
  for (const auto& c : cases) {
    // The id contains the command, so every case gets a run folder of its own.
    auto out = run("t-" + c.command, request(c.command));
    ASSERT_EQ(out.has_value(), c.artifact.has_value()) << c.command << (out ? "" : out.error().message());
    if (!out) {
      EXPECT_EQ(out.error().message(), c.error);
      continue;
    }
    ASSERT_EQ(out->artifacts.size(), 1u);
    EXPECT_EQ(out->artifacts[0].name, *c.artifact);
    EXPECT_FALSE(out->summary);
  }
  // Success without a run.json is a failure too, and its message names the file that was looked
  // for.
  auto silent = run("t-silent", request("silent"));
  ASSERT_FALSE(silent);
  EXPECT_NE(silent.error().message().find("run.json: No such file or directory"), std::string::npos)
      << silent.error().message();
}

TEST_F(ToolRun, TheRunFolderIsEmptiedSoAStaleRunJsonNeverCounts) {
  accept_upload("notes.md");
  ASSERT_TRUE(run("t-same", request("runjson")));
  // Makes sure there is a stale file to find; otherwise the second run would prove nothing.
  ASSERT_TRUE(fs::exists(run_folder("t-same") / "run.json"));
  // Same id, but this command writes no run.json. Had the first run's file survived, the run would
  // succeed with the old notes.md.
  auto second = run("t-same", request("silent"));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("run.json"), std::string::npos) << second.error().message();
  EXPECT_FALSE(fs::exists(run_folder("t-same") / "notes.md"));
}

TEST_F(ToolRun, ArtifactsOutsideTheRunFolderAreNotUploaded) {
  const fs::path secret = tmp.path() / "home/.ssh/id_rsa";
  write_text(secret, "PRIVATE KEY");
  // Tells the fake which outside file to offer as an artifact.
  env.set("FAKE_OUTSIDE", secret.string());
  accept_upload("artifact-ok.txt");
  auto out = run("t1", request("escape"));
  ASSERT_TRUE(out) << out.error().message();
  // The outside file is left out and the run still succeeds with the artifact that lies within its
  // folder.
  ASSERT_EQ(out->artifacts.size(), 1u);
  EXPECT_EQ(out->artifacts[0].name, "artifact-ok.txt");
  // Nor does a "run.json" that is a link to the outside file.
  for (const auto& [command, error] : {std::pair{"linked-runjson", "Too many levels of symbolic links"},
                                       std::pair{"hardlinked-runjson", "Too many links"}}) {
    // The expected texts are the system's messages for ELOOP, which opening a symbolic link
    // without following it gives, and EMLINK. A linked run.json fails the whole run, unlike a
    // stray artifact, which is skipped.
    auto linked = run(std::string("t-") + command, request(command));
    ASSERT_FALSE(linked) << command;
    EXPECT_NE(linked.error().message().find(error), std::string::npos) << linked.error().message();
  }
  // Looks through the bodies of all three runs, since the server keeps recording across them.
  for (const auto& r : relay.requests()) EXPECT_EQ(r.body.find("PRIVATE KEY"), std::string::npos) << r.path;
}

// A plug-in that ends leaving a helper on its pipes (in its group, or in a session of its own): the
// run ends within the exit grace and the helper does not outlive it.
TEST_F(ToolRun, AHelperThePluginLeftBehindDoesNotOutliveTheRun) {
  accept_upload("notes.md");
  // This program takes the plug-in's place, leaves a helper behind and hands over to the real fake
  // named in LEAVE_THEN.
  env.set("VESK_FAKE_PLUGIN_BIN", VESK_SOURCE_DIR "/tests/fakes/leave-descendant");
  env.set("LEAVE_THEN", fake_plugin.string());
  env.set("LEAVE_PID_FILE", (tmp.path() / "helper.pid").string());
  // A helper in a session of its own is also in another process group, so a signal to the
  // plug-in's group does not reach it. The second round therefore needs more than a group kill.
  for (const bool own_session : {false, true}) {
    SCOPED_TRACE(own_session ? "own session" : "same group");
    env.set("LEAVE_SETSID", own_session ? "1" : "0");
    const auto start = std::chrono::steady_clock::now();
    auto out = run("t-helper", request("runjson"));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // the helper lives 40 s
    // The short wait of 500 ms means the helper has to be dead about when the run returns, not at
    // some later clean-up.
    EXPECT_TRUE(process_gone(std::stoi(read_text(tmp.path() / "helper.pid")), std::chrono::milliseconds(500)));
  }
}

TEST_F(ToolRun, RefusesBadRunIdsAndPluginNamesBeforeCreatingAnything) {
  // Each of these would name the tools folder itself, its parent or a nested path instead of one
  // folder directly below it.
  for (const std::string id : {"", ".", "..", "a/b", "../x"}) {
    auto out = run(id, request("render"));
    ASSERT_FALSE(out) << id;
  }
  auto r = request("render");
  r.plugin = "pdf";
  ASSERT_FALSE(run("t-name", r));
  // The root is spelled out here, so the check does not depend on a call to work_root(). Its
  // absence shows that the refusals came before any folder was made.
  EXPECT_FALSE(fs::exists(tmp.path() / "tmp" / ("vesk-run-node-" + std::to_string(::geteuid()))));
}

// A run stopped from outside (cancel flag, time limit, or the awaiting task going away) kills the
// plug-in's whole process group.
TEST_F(ToolRun, CancelTimeLimitAndStopKillThePluginsGroup) {
  // Waits until the plug-in and its child have both recorded their process ids, then returns the
  // two. Calling it before a stop guarantees that there are two live processes to kill.
  const auto pids = [&](const std::string& id) {
    const fs::path dir = run_folder(id);
    // An ASSERT cannot be used in a lambda that returns a value. If the files never appear,
    // std::stoi throws on the empty text and the test still fails.
    EXPECT_TRUE(
        test_support::eventually([&] { return fs::exists(dir / "plugin.pid") && fs::exists(dir / "child.pid"); },
                                 std::chrono::seconds(3), std::chrono::milliseconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the files are written after they are created
    return std::pair<pid_t, pid_t>(std::stoi(read_text(dir / "plugin.pid")), std::stoi(read_text(dir / "child.pid")));
  };

  {  // cancel flag
    runtime::CancelSource cancel;
    // Spawned, not awaited, so that this thread is free to watch the plug-in start and then cancel
    // it.
    auto task = runtime::spawn(rt.executor(), plugins::run_tool("t-cancel", relay.origin() + "/up/t1", request("hang"),
                                                                settings, cancel.token()));
    auto [plugin, child] = pids("t-cancel");
    // Marked while the plug-in runs (for the start-up sweep), unmarked once the run has ended.
    EXPECT_TRUE(fs::exists(run_folder("t-cancel") / runtime::kJobMarker));
    cancel.cancel();
    // A cancelled run still returns an ordinary error result, unlike the aborted task at the end,
    // where waiting throws.
    auto out = task.wait_blocking();
    EXPECT_FALSE(fs::exists(run_folder("t-cancel") / runtime::kJobMarker));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "plugin vesk-fake-plugin hang was cancelled");
    EXPECT_TRUE(out.error().is(runtime::ErrorKind::cancelled));
    EXPECT_TRUE(process_gone(plugin));
    // The child is checked as well because killing the plug-in alone would leave it running.
    EXPECT_TRUE(process_gone(child));
  }
  {  // time limit
    settings.plugin_time_limit = std::chrono::seconds(1);
    auto out = run("t-limit", request("hang"));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "plugin vesk-fake-plugin hang did not finish within 1 s");
    EXPECT_TRUE(out.error().is(runtime::ErrorKind::timed_out));
    // The id files outlive the run, so they can be read after the limit has already struck.
    auto [plugin, child] = pids("t-limit");
    EXPECT_TRUE(process_gone(plugin));
    EXPECT_TRUE(process_gone(child));
    // Raised again so that the next hang can end only through the abort and not through the limit.
    settings.plugin_time_limit = std::chrono::hours(1);
  }
  {  // the awaiting task is stopped
    auto task = runtime::spawn(rt.executor(),
                               plugins::run_tool("t-stop", relay.origin() + "/up/t1", request("hang"), settings));
    auto [plugin, child] = pids("t-stop");
    task.abort();
    // An aborted task has no result to hand over, so waiting throws; it also holds the test until
    // the task has ended.
    EXPECT_ANY_THROW(task.wait_blocking());
    EXPECT_TRUE(process_gone(plugin));
    EXPECT_TRUE(process_gone(child));
  }
}

}  // namespace
