// Plug-in search on PATH and the home folders, manifest queries and the program path of a plug-in.
#include "plugins/discovery.hpp"

#include "plugin_fixture.hpp"
#include "runtime/async.hpp"

#include <algorithm>
#include <set>

namespace {

using namespace plugin_test;

// Drives plug-in search, manifest queries and program lookup against copies of one fake plug-in
// installed under chosen names in a temporary tree. Each test builds its folders and sets or
// clears environment variables through env before calling the functions under test, because PATH,
// HOME and the per-plug-in variables decide the outcome. Calls that run a plug-in are awaited with
// rt.block_on. Members are destroyed in reverse order, so env goes before the folder its values
// point into.
struct Discovery : ::testing::Test {
  runtime::Runtime rt{2};
  test_support::TempFolder tmp{"vesk-plugins-test"};
  test_support::ScopedEnv env;

  // Candidates below the test's own folder (the machine's /usr/local/bin may hold others).
  std::vector<fs::path> own_candidates() {
    std::vector<fs::path> out;
    // Filters by path prefix and keeps the search order, which the index-based checks on the
    // result rely on.
    for (auto& c : plugins::executable_candidates())
      if (c.string().starts_with(tmp.path().string())) out.push_back(c);
    return out;
  }
};

TEST_F(Discovery, CandidatesComeFromPathThenHomeFirstNameWinsAndNeverTheNodeItself) {
  const fs::path d1 = tmp.path() / "d1", d2 = tmp.path() / "d2", d3 = tmp.path() / "d3", home = tmp.path() / "home";
  install_plugin(d1, "vesk-a");
  install_plugin(d3, "vesk-a");
  install_plugin(d2, "vesk-");
  install_plugin(d2, "vesk-run-node");
  install_plugin(d2, "other");
  // The mode is not part of the search: this 0644 copy is still expected among the candidates, and
  // the manifest query is where it drops out.
  install_plugin(d2, "vesk-noexec", false);
  fs::create_directories(d2 / "vesk-folder");
  // A dangling link is expected to be left out, as is the folder above, while the link to a real
  // plug-in below counts under its own name.
  fs::create_symlink(d2 / "nowhere", d2 / "vesk-broken");
  fs::create_symlink(d1 / "vesk-a", d2 / "vesk-linked");
  // The running test binary stands in for the node here, so a link to it must be left out although
  // its name has the right prefix.
  fs::create_symlink(fs::canonical("/proc/self/exe"), d2 / "vesk-self");
  install_plugin(home / ".local/bin", "vesk-h1");
  install_plugin(home / "bin", "vesk-h2");
  install_plugin(home / "bin", "vesk-a");
  // The missing folder must not end the search, since d3 and the home folders come after it, and
  // the repeated d1 must not list vesk-a twice.
  env.set("PATH", d1.string() + ":" + d2.string() + ":" + (tmp.path() / "missing").string() + ":" + d3.string() + ":" +
                      d1.string());
  env.set("HOME", home.string());

  const auto found = own_candidates();
  // One from d1, three from d2 and two from the home folders; the vesk-a copies in d3 and home/bin
  // are hidden by the one in d1.
  ASSERT_EQ(found.size(), 6u);
  EXPECT_EQ(found[0], d1 / "vesk-a");
  // Within one folder the order is the system's; compare as a set.
  std::set<fs::path> middle(found.begin() + 1, found.begin() + 4);
  EXPECT_EQ(middle, (std::set<fs::path>{d2 / "vesk-", d2 / "vesk-noexec", d2 / "vesk-linked"}));
  EXPECT_EQ(found[4], home / ".local/bin/vesk-h1");
  EXPECT_EQ(found[5], home / "bin/vesk-h2");

  auto resolved = plugins::resolve_plugin_binary("vesk-a");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, (d1 / "vesk-a").string());
}

TEST_F(Discovery, WithoutPathAndHomeOnlyTheFixedFoldersAreSearched) {
  env.set("PATH", std::nullopt);
  env.set("HOME", std::nullopt);
  // The fixed folders belong to the machine and may be empty, so the test checks where candidates
  // lie and not how many there are.
  for (const auto& c : plugins::executable_candidates()) {
    const auto parent = c.parent_path();
    EXPECT_TRUE(parent == "/opt/homebrew/bin" || parent == "/usr/local/bin") << c;
  }
}

TEST_F(Discovery, ManifestTable) {
  struct Case {
    std::string file;
    bool executable;
    std::optional<protocol::PluginCapability> expected;
  };
  // An empty expected value means no manifest is returned. One fake serves the whole table, so its
  // behaviour follows the file name it was installed under. The padded row shows that a name of "
  // a " keeps its spaces.
  const std::vector<Case> cases = {
      {"vesk-good", true, protocol::PluginCapability{"vesk-good", "1.0", "vesk-good", "fake", {}, {"x"}}},
      {"vesk-exit1", true, std::nullopt},
      {"vesk-trailing", true, std::nullopt},
      {"vesk-blank", true, std::nullopt},
      {"vesk-padded", true, protocol::PluginCapability{" a ", std::nullopt, "vesk-padded", std::nullopt, {}, {}}},
      {"vesk-commands", true,
       protocol::PluginCapability{"vesk-commands", std::nullopt, "vesk-commands", std::nullopt, {"run", "check"}, {}}},
      {"vesk-nullcmds", true, std::nullopt},
      {"vesk-dup", true, std::nullopt},
      {"vesk-noexec", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto path = install_plugin(tmp.path() / "bin", c.file, c.executable);
    auto got = rt.block_on(plugins::manifest_for(path));
    // Must stop the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.file;
    if (!got) continue;
    EXPECT_EQ(got->name, c.expected->name) << c.file;
    EXPECT_EQ(got->version, c.expected->version) << c.file;
    EXPECT_EQ(got->executable, c.expected->executable) << c.file;
    EXPECT_EQ(got->description, c.expected->description) << c.file;
    EXPECT_EQ(got->commands, c.expected->commands) << c.file;
    EXPECT_EQ(got->capabilities, c.expected->capabilities) << c.file;
  }
  EXPECT_FALSE(rt.block_on(plugins::manifest_for(tmp.path() / "bin" / "vesk-absent")));
}

TEST_F(Discovery, ASleeperCostsThreeSecondsIsKilledAndTheNextCandidateIsAsked) {
  // d1 comes first in PATH, so the sleeper is met before vesk-good, and finding vesk-good proves
  // that the search went on.
  const fs::path d1 = tmp.path() / "d1", d2 = tmp.path() / "d2";
  install_plugin(d1, "vesk-sleeper");
  install_plugin(d2, "vesk-good");
  env.set("PATH", d1.string() + ":" + d2.string() + ":/usr/bin:/bin");  // the fake needs sleep
  env.set("HOME", std::nullopt);
  env.set("FAKE_PID_FILE", (tmp.path() / "sleeper.pid").string());

  const auto start = std::chrono::steady_clock::now();
  auto list = rt.block_on(plugins::discover_plugins());
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound leaves 100 ms of slack under the three seconds; the upper one leaves room for
  // a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(8));
  std::vector<std::string> names;
  for (auto& p : list)
    if (p.executable && p.executable->starts_with("vesk-")) names.push_back(p.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "vesk-good"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "vesk-sleeper"), names.end());

  const pid_t pid = std::stoi(read_text(tmp.path() / "sleeper.pid"));
  EXPECT_TRUE(process_gone(pid)) << "the manifest query left the sleeper running";
}

TEST_F(Discovery, PathVariableNamesUseFullUnicodeUpperCase) {
  // Hyphens become underscores and _BIN is appended. One letter may grow into two, as ß does. Its
  // literal is split because a hex escape takes every hex digit that follows, and the next letter,
  // e, is one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"vesk-image-tools", "VESK_IMAGE_TOOLS_BIN"},
      {"vesk-stra\xC3\x9F"
       "e",
       "VESK_STRASSE_BIN"},                      // ß -> SS
      {"vesk-\xEF\xAC\x81le", "VESK_FILE_BIN"},  // the ligature fi -> FI
      {"vesk-\xC7\x86", "VESK_\xC7\x84_BIN"},    // dž -> DŽ
      {"vesk-istanbul", "VESK_ISTANBUL_BIN"},    // no Turkish dotted I, whatever the locale
      {"vesk-\xCE\xB1\xCE\xB2", "VESK_\xCE\x91\xCE\x92_BIN"},
  };
  for (const auto& [name, var] : cases) EXPECT_EQ(plugins::plugin_path_variable(name), var) << name;
}

TEST_F(Discovery, ResolveTable) {
  // This folder is not created, so any result other than the bare name must come from a variable.
  env.set("PATH", (tmp.path() / "empty").string());
  env.set("HOME", std::nullopt);
  // A blank value counts as unset, so the name itself comes back; the padded value below is
  // trimmed and returned.
  env.set("VESK_BLANK_BIN", "  \t ");
  env.set("VESK_PADDED_BIN", " /nowhere/prog ");
  env.set("ZIVODOV_BIN", "/bin/true");
  env.set("PDF_BIN", "/bin/true");
  struct Case {
    std::string name;
    std::optional<std::string> expected;  // none: refused
  };
  // A valid name that is not found resolves to itself. The last row needs its explicit length of
  // 8: without it the string would end at the zero byte and become the valid name vesk-a.
  const std::vector<Case> cases = {
      {"vesk-blank", "vesk-blank"},
      {"vesk-padded", "/nowhere/prog"},
      {"vesk-missing", "vesk-missing"},
      {"vesk-", "vesk-"},
      {"vesk-a/b", std::nullopt},
      {"../vesk-a", std::nullopt},
      {"vesk-run-node", std::nullopt},
      {"pdf", std::nullopt},
      // The name test comes first: a relay cannot pick another program's variable.
      {"zivodov", std::nullopt},
      {"", std::nullopt},
      {std::string("vesk-a\0b", 8), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = plugins::resolve_plugin_binary(c.name);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.expected) << c.name;
    }
  }
}

}  // namespace
