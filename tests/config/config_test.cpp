/*
 * Checks how node preferences are loaded, normalized, validated and saved, how the private file
 * writer beneath them replaces files, and how the device id is kept, all on real files in a
 * temporary folder. The fixture points the environment at that folder first and derives the paths
 * from it afterwards, so most tests only arrange a file, call the library and compare bytes, mode
 * and error text. A changed inode number is the sign that a file was replaced, an equal one that
 * it was left alone. Two tests fork writers and kill them with SIGKILL to see what an interrupted
 * write leaves behind.
 */
#include "config/config.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Every test gets its own configuration home.
class ConfigFiles : public ::testing::Test {
protected:
  // The variable has to be set before from_environment() runs, because home_ is worked out from
  // it. dir_ is only computed here, not created; several tests rely on it being absent until
  // something is written.
  void SetUp() override {
    env_.set("XDG_CONFIG_HOME", root_.string());
    home_ = config::Home::from_environment();
    ASSERT_TRUE(home_.config_dir);
    dir_ = *home_.config_dir;
  }

  // Creates the parent folders, so a test can call it before dir_ exists. An existing file is
  // truncated and written in place, which keeps its inode, and a new one gets its mode from the
  // umask rather than 0600.
  void write_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as an empty string, so a comparison with non-empty text
  // also proves that the file is there.
  static std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Follows links, so for a link it gives the mode of the file pointed at. The zeroed struct makes
  // a missing file come out as mode 0, which no check for 0600 accepts.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  fs::path prefs_file() const { return dir_ / "node-config.json"; }

  // Declared first because root_ is initialized from it and members are built in declaration
  // order; it is also destroyed last, after everything that refers to the folder.
  test_support::TempFolder tmp_{"vesk-config-test"};
  const fs::path root_ = tmp_.path();
  test_support::ScopedEnv env_;
  fs::path dir_;
  config::Home home_;
};

config::NodePreferences defaults() { return config::NodePreferences{}; }

TEST_F(ConfigFiles, FolderAndPathsFollowTheConfigurationHome) {
  EXPECT_EQ(dir_, root_ / VESK_APP_IDENTIFIER);
  EXPECT_EQ(*config::preferences_path(home_), dir_ / "node-config.json");
  EXPECT_EQ(*config::credentials_path(home_), dir_ / "zundra-executor-credentials.json");
  EXPECT_EQ(*config::runtime_dir(home_), dir_ / "runtime");
  EXPECT_EQ(*token_path(home_), dir_ / "auth.json");
  EXPECT_FALSE(fs::exists(dir_));  // path functions touch no disk

  // A relative XDG_CONFIG_HOME is ignored in favour of the home folder.
  env_.set("XDG_CONFIG_HOME", "relative/config");
  // find_config_dir() reads the environment afresh, while home_ keeps the folder found in SetUp.
  // HOME also points into the temporary folder, so the fallback cannot land in the real home of
  // whoever runs the test.
  env_.set("HOME", root_.string());
  EXPECT_EQ(config::find_config_dir(), root_ / ".config" / VESK_APP_IDENTIFIER);
}

TEST_F(ConfigFiles, WithoutAConfigurationHomePathsFailAndLoadingFallsBack) {
  // A Home without a config_dir stands for a machine where no configuration folder could be found.
  const config::Home none{};
  for (auto r : {config::config_dir(none), config::preferences_path(none), config::credentials_path(none),
                 config::runtime_dir(none), token_path(none)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unknown path");
  }
  // Loading has no way to report an error and falls back to the defaults; saving must report it,
  // as nothing was stored.
  EXPECT_EQ(config::load_preferences(none), defaults());
  auto saved = config::save_preferences(none, defaults());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "unknown path");
  // With no folder to store it in, the id has no random suffix: "box" gives "node-box", where a
  // stored id would look like "node-box-" plus hex digits.
  EXPECT_EQ(config::load_or_create_device_id(none.config_dir, "box"), "node-box");
}

TEST_F(ConfigFiles, MissingFileGivesTheDefaultsAndWritesNothing) {
  const auto p = config::load_preferences(home_);
  EXPECT_EQ(p.schema, "vesk.run.node.config.v1");
  EXPECT_EQ(p.relayUrl, config::default_relay_url());
  EXPECT_EQ(p.zundraUrl, config::default_zundra_url());
  EXPECT_TRUE(p.deviceName.empty() && p.models.empty() && p.installedModels.empty());
  EXPECT_FALSE(p.launchAtLogin || p.resumeZundraProjects);
  // Has to come before the save below, which creates the folder.
  EXPECT_FALSE(fs::exists(dir_));
  // The defaults themselves are valid to save.
  EXPECT_TRUE(config::save_preferences(home_, p));
}

TEST_F(ConfigFiles, LoadingTable) {
  struct Case {
    const char* name;
    std::string text;
    // True where the file is rejected as a whole: a good deviceName next to a fault is dropped
    // too, not kept field by field.
    bool gives_defaults;
  };
  // The accepted schema as a bare member, pasted into the object rows so that the fault named in
  // the row is the only reason to reject it.
  const std::string schema = R"("schema": "vesk.run.node.config.v1")";
  const Case cases[] = {
      {"foreign schema", R"({"schema": "other", "deviceName": "x"})", true},
      {"text after the closing brace", "{" + schema + R"(, "deviceName": "x"} x)", true},
      {"repeated key", "{" + schema + R"(, "deviceName": "x", "deviceName": "y"})", true},
      {"string where a list is expected", "{" + schema + R"(, "models": "a"})", true},
      {"null for a text field", "{" + schema + R"(, "deviceName": null})", true},
      {"not JSON", "schema", true},
      {"number", "5", true},
      {"nine elements", R"(["vesk.run.node.config.v1", "", "", "", [], [], false, false, 1])", true},
      {"only the schema, unknown keys", "{" + schema + R"(, "extra": {"deep": [1]}, "deviceName": " pc "})", false},
      {"array with the schema only", R"(["vesk.run.node.config.v1"])", false},
      {"white space after the value", "{" + schema + "}\n\t \r\n", false},
  };
  for (const auto& c : cases) {
    write_file(prefs_file(), c.text);
    const auto p = config::load_preferences(home_);
    if (c.gives_defaults) {
      EXPECT_EQ(p, defaults()) << c.name;
    } else {
      // The accepted rows set nothing but the schema and, in one of them, the device name, so the
      // defaults plus that name are the whole expected value.
      auto expected = defaults();
      if (c.text.find("\" pc \"") != std::string::npos) expected.deviceName = "pc";  // loading normalizes
      EXPECT_EQ(p, expected) << c.name;
    }
    EXPECT_EQ(read_file(prefs_file()), c.text) << c.name << ": loading never rewrites";
  }
  // An unreadable file (here: a folder of that name) also gives the defaults.
  fs::remove(prefs_file());
  // The file of the last row must be removed first, or a folder of the same name could not be
  // created.
  fs::create_directories(prefs_file());
  EXPECT_EQ(config::load_preferences(home_), defaults());
}

TEST_F(ConfigFiles, LoadKeepsAnInvalidRelayUrlThatSavingRefuses) {
  // Loading does not validate addresses: the https relay comes back as it stands, and the scheme
  // is refused only when the same value is saved.
  write_file(prefs_file(), R"({"schema": "vesk.run.node.config.v1", "relayUrl": "https://relay.example/agent"})");
  const auto p = config::load_preferences(home_);
  EXPECT_EQ(p.relayUrl, "https://relay.example/agent");
  auto saved = config::save_preferences(home_, p);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "Relay URL must use ws or wss");
}

TEST_F(ConfigFiles, SavingNormalizesAndWritesTheIndentedFile) {
  config::NodePreferences in;
  // Saving overwrites whatever schema the caller passes in.
  in.schema = "anything";
  // Blanks are trimmed first, including the no-break space U+00A0, and then the trailing slashes.
  // In the other order the slashes would stay, since blanks follow them here.
  in.relayUrl = " \u00a0wss://relay.example/agent/// \n";
  in.zundraUrl = "https://zundra.example/";
  in.deviceName = "\u3000 Studio PC\t";
  // Trimming gives b, a, "", a, b; the empty entry and the repeats go and the rest is sorted,
  // leaving a, b. Keeping the order of first appearance would give b, a instead.
  in.models = {" b", "a", "", "a ", "b"};
  in.installedModels = {};
  in.launchAtLogin = true;
  auto saved = config::save_preferences(home_, in);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->schema, "vesk.run.node.config.v1");
  EXPECT_EQ(saved->relayUrl, "wss://relay.example/agent");
  EXPECT_EQ(saved->zundraUrl, "https://zundra.example");
  EXPECT_EQ(saved->deviceName, "Studio PC");
  EXPECT_EQ(saved->models, (std::vector<std::string>{"a", "b"}));
  // Compared byte for byte: the key order, the two-space indent, the empty list on one line and
  // the missing final line feed are all part of the format.
  EXPECT_EQ(read_file(prefs_file()),
            "{\n"
            "  \"schema\": \"vesk.run.node.config.v1\",\n"
            "  \"relayUrl\": \"wss://relay.example/agent\",\n"
            "  \"zundraUrl\": \"https://zundra.example\",\n"
            "  \"deviceName\": \"Studio PC\",\n"
            "  \"models\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"installedModels\": [],\n"
            "  \"launchAtLogin\": true,\n"
            "  \"resumeZundraProjects\": false\n"
            "}");
  EXPECT_EQ(mode_of(prefs_file()), 0600u);
  // What saving returns is what loading gives back, so normalizing a second time changes nothing.
  EXPECT_EQ(config::load_preferences(home_), *saved);
  EXPECT_EQ(runtime::json::compact_text(*saved),
            R"({"schema":"vesk.run.node.config.v1","relayUrl":"wss://relay.example/agent",)"
            R"("zundraUrl":"https://zundra.example","deviceName":"Studio PC","models":["a","b"],)"
            R"("installedModels":[],"launchAtLogin":true,"resumeZundraProjects":false})");
}

TEST_F(ConfigFiles, UrlValidationTable) {
  struct Case {
    std::string relay;
    std::string zundra;
    // The first failing rule decides the message, and the relay is checked before the Zundra
    // address.
    std::string error;  // empty: saved
  };
  const std::string relay_scheme = "Relay URL must use ws or wss";
  const std::string relay_plain = "Relay URL must use wss unless its host is localhost, 127.0.0.0/8 or ::1";
  const Case cases[] = {
      {"WSS://relay.example/agent", "https://z.example", relay_scheme},
      {"wss://", "https://z.example", relay_scheme},  // normalized to "wss:"
      {"relay.example/agent", "https://z.example", relay_scheme},
      {"", "https://z.example", relay_scheme},
      {"wss:///agent", "https://z.example", "Relay URL must name a host"},
      {"wss://user@:443/agent", "https://z.example", "Relay URL must name a host"},
      {"ws://relay.example/agent", "https://z.example", relay_plain},
      {"ws://127.0.0.1.example/agent", "https://z.example", relay_plain},
      {"ws://localhost.evil.example", "https://z.example", relay_plain},
      {"ws://[::2]:9000", "https://z.example", relay_plain},
      {"ws://localhost:8080/agent", "http://a", ""},
      {"ws://LocalHost/agent", "https://z.example", ""},
      {"ws://127.12.0.1:9/agent", "https://z.example", ""},
      {"ws://[::1]:9000/agent", "https://z.example", ""},
      {"wss://relay.example:8443/agent?x=1", "https://z.example", ""},
      {"wss://relay.example", "ftp://z.example", "Zundra URL must use http or https"},
      {"wss://relay.example", "HTTPS://z.example", "Zundra URL must use http or https"},
      {"wss://relay.example", "https://", "Zundra URL must use http or https"},
      {"https://relay.example", "ftp://z.example", relay_scheme},  // relay first
  };
  for (const auto& c : cases) {
    // A row that saves leaves a file behind, which would make the "nothing is written" check of a
    // later row fail.
    fs::remove(prefs_file());
    config::NodePreferences p;
    p.relayUrl = c.relay;
    p.zundraUrl = c.zundra;
    auto saved = config::save_preferences(home_, p);
    if (c.error.empty()) {
      EXPECT_TRUE(saved) << c.relay << " " << c.zundra << ": " << (saved ? "" : saved.error().message());
    } else {
      ASSERT_FALSE(saved) << c.relay << " " << c.zundra;
      EXPECT_EQ(saved.error().message(), c.error) << c.relay << " " << c.zundra;
      EXPECT_FALSE(fs::exists(prefs_file())) << "nothing is written";
    }
  }
}

// Runs the reader without the fallback of load_preferences, so the error text of either step,
// parsing or reading, reaches the test. The result starts out as the defaults, and fields absent
// from the input keep them.
runtime::Result<config::NodePreferences> read_argument(std::string_view text) {
  auto doc = runtime::json::Document::parse(text);
  if (!doc) return std::unexpected(doc.error());
  config::NodePreferences out;
  if (auto r = runtime::json::read(out, doc->root(), doc->context()); !r) return std::unexpected(r.error());
  return out;
}

TEST(PreferencesArgument, ReaderShapesAndErrors) {
  // An array fills the fields by position. The struct has eight, from schema to
  // resumeZundraProjects, so the ninth element is one too many.
  auto nine = read_argument(
      R"(["vesk.run.node.config.v1", "wss://r.example", "https://z.example", "", [], [], false, false, true])");
  ASSERT_FALSE(nine);
  EXPECT_EQ(runtime::json::strip_position(nine.error().message()),
            "invalid length 9, expected fewer elements in array");

  auto number = read_argument("5");
  ASSERT_FALSE(number);
  EXPECT_EQ(runtime::json::strip_position(number.error().message()),
            "invalid type: integer `5`, expected struct NodePreferences");

  // This array also has nine elements, but the error names the first one: elements are read in
  // order and the first fault ends the reading before the length matters.
  auto bad_element = read_argument(R"([1, "", "", "", [], [], false, false, true])");
  ASSERT_FALSE(bad_element);
  EXPECT_EQ(runtime::json::strip_position(bad_element.error().message()),
            "invalid type: integer `1`, expected a string");

  // A repeated key is an error even when both values are the same.
  auto repeated = read_argument(R"({"models": [], "models": []})");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(runtime::json::strip_position(repeated.error().message()), "duplicate field `models`");

  auto flag_text = read_argument(R"({"launchAtLogin": "yes"})");
  ASSERT_FALSE(flag_text);
  EXPECT_EQ(runtime::json::strip_position(flag_text.error().message()),
            R"(invalid type: string "yes", expected a boolean)");

  // Two elements fill schema and relayUrl, and the others keep their defaults. The reader accepts
  // the schema "x"; it is loading from the file that turns a foreign schema into the defaults.
  auto partial = read_argument(R"(["x", "wss://r.example"])");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->schema, "x");
  EXPECT_EQ(partial->relayUrl, "wss://r.example");
  EXPECT_EQ(partial->zundraUrl, config::default_zundra_url());

  auto object = read_argument(R"({"deviceName": "pc", "models": ["m"], "other": 1})");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->deviceName, "pc");
  EXPECT_EQ(object->models, std::vector<std::string>{"m"});
}

TEST_F(ConfigFiles, PrivateWriteReplacesWithMode0600AndCreatesParents) {
  const fs::path target = root_ / "a" / "b" / "node-config.json";
  ASSERT_TRUE(config::atomic_write_private(target, "first"));
  EXPECT_EQ(read_file(target), "first");
  // Widened so that the 0600 found at the end must come from the second write.
  fs::permissions(target, fs::perms(0644));
  // The stored credentials go through this writer too: 0600 also under a umask of 0277.
  const mode_t umask_before = ::umask(0277);
  // The result is kept and checked only after the umask is restored; a failed assertion returns
  // from the test and would otherwise leave the odd umask to the tests that follow.
  const auto second = config::atomic_write_private(target, "second");
  ::umask(umask_before);
  ASSERT_TRUE(second);
  EXPECT_EQ(read_file(target), "second");
  // Creating a file with 0600 under this umask yields 0600 & ~0277 = 0400, so the mode has to be
  // set explicitly after creation.
  EXPECT_EQ(mode_of(target), 0600u);
  // Only the target is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);

  // The temporary name replaces the extension with ".tmp-", the process id and a number; a target
  // without an extension, such as device-id, gets the same suffix appended.
  const auto temp = config::private_temp_path(target).filename().string();
  EXPECT_EQ(temp.find(".json"), std::string::npos);
  EXPECT_TRUE(std::regex_match(temp, std::regex("node-config\\.tmp-" + std::to_string(::getpid()) + "-[0-9]+")))
      << temp;
  EXPECT_TRUE(std::regex_match(config::private_temp_path(root_ / "device-id").filename().string(),
                               std::regex("device-id\\.tmp-[0-9]+-[0-9]+")));
}

// A target that already holds the bytes, as a private write leaves it, is not written again;
// anything else about it (content, mode, a link, a second name) makes the write replace it.
TEST_F(ConfigFiles, PrivateWriteOfUnchangedBytesLeavesTheFileAlone) {
  // Uses lstat so that a link shows its own inode and not that of the file it points at. A missing
  // path gives 0.
  auto inode = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  const fs::path target = root_ / "cfg" / "node-config.json";
  ASSERT_TRUE(config::atomic_write_private(target, "same"));
  const ino_t first = inode(target);
  ASSERT_TRUE(config::atomic_write_private(target, "same"));
  EXPECT_EQ(inode(target), first);  // no temporary file renamed over it
  EXPECT_EQ(read_file(target), "same");

  const fs::path elsewhere = root_ / "elsewhere";
  struct Case {
    const char* what;
    // Runs after a fresh private write of "same" and spoils exactly one property of the result.
    std::function<void()> arrange;
  } cases[] = {
      {"other bytes of the same size", [&] { std::ofstream(target, std::ios::trunc) << "sane"; }},
      {"a longer file", [&] { std::ofstream(target, std::ios::trunc) << "same!"; }},
      {"a shorter file", [&] { std::ofstream(target, std::ios::trunc) << "sam"; }},
      {"wider mode", [&] { fs::permissions(target, fs::perms(0644)); }},
      {"a link to a file with the bytes",
       [&] {
         // The file behind the link has the right bytes and the right mode, so being a link is the
         // only reason left to replace the target.
         fs::remove(target);
         write_file(elsewhere, "same");
         fs::permissions(elsewhere, fs::perms(0600));
         fs::create_symlink(elsewhere, target);
       }},
      {"a second name",
       [&] {
         fs::remove(elsewhere);
         // Linking changes neither bytes, mode nor inode of the target, only its link count, which
         // becomes 2.
         fs::create_hard_link(target, elsewhere);
       }},
  };
  for (const auto& c : cases) {
    // Both names are cleared so that a link or second name from the previous row does not carry
    // over.
    fs::remove(elsewhere);
    fs::remove(target);
    ASSERT_TRUE(config::atomic_write_private(target, "same"));
    c.arrange();
    // Taken after arrange(), because the link row itself puts a new inode under the target name.
    const ino_t before = inode(target);
    ASSERT_TRUE(config::atomic_write_private(target, "same")) << c.what;
    // The temporary file exists beside the old one until the rename, so the two cannot share an
    // inode number and a replacement is sure to show.
    EXPECT_NE(inode(target), before) << c.what;
    EXPECT_FALSE(fs::is_symlink(target)) << c.what;
    EXPECT_EQ(read_file(target), "same") << c.what;
    EXPECT_EQ(mode_of(target), 0600u) << c.what;
  }
  // The file a link pointed at is never written through it.
  fs::remove(elsewhere);
  fs::remove(target);
  write_file(elsewhere, "same");
  fs::permissions(elsewhere, fs::perms(0644));
  fs::create_symlink(elsewhere, target);
  // The rename replaces the link itself. The file behind it keeps its bytes and its 0644, which
  // differs from 0600 so that a change of mode would show as well.
  ASSERT_TRUE(config::atomic_write_private(target, "new"));
  EXPECT_EQ(read_file(elsewhere), "same");
  EXPECT_EQ(mode_of(elsewhere), 0644u);

  // Saving the preferences a second time with nothing changed writes nothing; a change writes
  // the new file through a temporary one (a new file in place, never the old one rewritten).
  config::NodePreferences prefs;
  prefs.deviceName = "pc";
  ASSERT_TRUE(config::save_preferences(home_, prefs));
  const ino_t saved = inode(prefs_file());
  ASSERT_TRUE(config::save_preferences(home_, prefs));
  EXPECT_EQ(inode(prefs_file()), saved);
  prefs.deviceName = "other";
  ASSERT_TRUE(config::save_preferences(home_, prefs));
  EXPECT_NE(inode(prefs_file()), saved);
  EXPECT_EQ(config::load_preferences(home_).deviceName, "other");
  EXPECT_EQ(mode_of(prefs_file()), 0600u);
}

TEST_F(ConfigFiles, FailedWriteLeavesNoTemporaryFileAndTheOldContent) {
  // The rename fails: the target is a folder that is not empty.
  const fs::path target = root_ / "target.json";
  fs::create_directories(target / "inside");
  // The temporary file is made in the target's own folder, root_, so a leftover would be counted
  // as a second entry there.
  auto r = config::atomic_write_private(target, "data");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);  // only target.json/

  // A parent that cannot be created.
  write_file(root_ / "file", "x");
  // "file" is a regular file, so no folder can be created below it and the system's ENOTDIR comes
  // through as the message.
  auto blocked = config::atomic_write_private(root_ / "file" / "sub" / "t.json", "data");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "Not a directory (os error 20)");
}

TEST_F(ConfigFiles, ExistingTemporaryFileIsNotRemoved) {
  const fs::path target = root_ / "node-config.json";
  write_file(target, "old");
  const fs::path temp = root_ / "node-config.tmp-1-2";
  write_file(temp, "not ours");
  // This variant takes the temporary path from the caller, which makes a name collision
  // repeatable. The file must be created exclusively, and the clean-up after a failure must not
  // delete a file that this call did not create.
  auto r = config::detail::atomic_write_private_via(target, "new", temp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "File exists (os error 17)");
  EXPECT_EQ(read_file(temp), "not ours");
  EXPECT_EQ(read_file(target), "old");
}

TEST_F(ConfigFiles, ReadersSeeTheOldOrTheNewContentWholeWhileAWriterIsKilled) {
  const fs::path target = root_ / "node-config.json";
  // Each content is 65536 bytes of one letter, so a short or mixed read equals neither.
  const std::string a(64 << 10, 'a'), b(64 << 10, 'b');
  ASSERT_TRUE(config::atomic_write_private(target, a));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child never leaves this loop. It starts with b while the target holds a, and then
    // alternates, because a write of unchanged bytes would be skipped and replace nothing.
    for (int i = 0;; ++i) (void)config::atomic_write_private(target, i % 2 ? a : b);
  }
  int replaced = 0;
  ino_t last = 0;
  // Makes at least 100 reads and goes on until three different inodes have been seen in turn. The
  // first look counts as one, as last starts at 0, so at least two replacements happened during
  // the reading.
  for (int reads = 0; reads < 100 || replaced < 3; ++reads) {
    const std::string seen = read_file(target);
    ASSERT_TRUE(seen == a || seen == b) << "torn read of " << seen.size() << " bytes";
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && st.st_ino != last) {
      last = st.st_ino;
      ++replaced;
    }
  }
  ::kill(child, SIGKILL);
  // The child must be gone before the last read, so that the content checked is what the kill left
  // and not the work of a writer still running.
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::string final_content = read_file(target);
  EXPECT_TRUE(final_content == a || final_content == b);
  EXPECT_EQ(mode_of(target), 0600u);
}

// Loading and saving the configuration remove what a killed writer left beside it.
TEST_F(ConfigFiles, TemporaryFilesOfKilledWritersAreRemoved) {
  const fs::path target = *config::preferences_path(home_);
  fs::create_directories(target.parent_path());
  // Leaves a temporary file named after a process that no longer exists, and returns its path.
  // Waiting for the child matters: until it is reaped, its process id is still taken.
  auto killed_writer = [&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The stream is a temporary object, closed at the end of this statement, so the file is
      // complete before the process kills itself.
      std::ofstream(target.parent_path() / ("node-config.tmp-" + std::to_string(::getpid()) + "-7")) << "{}";
      ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return target.parent_path() / ("node-config.tmp-" + std::to_string(pid) + "-7");
  };
  auto left = killed_writer();
  ASSERT_TRUE(fs::exists(left));
  (void)config::load_preferences(home_);
  // The preferences file itself does not exist yet, so loading cleans up even when it finds
  // nothing to load.
  EXPECT_FALSE(fs::exists(left));
  // Loading removed the first leftover, so the writer needs a new one to show that it cleans up by
  // itself.
  left = killed_writer();
  ASSERT_TRUE(config::atomic_write_private(target, "{}"));
  EXPECT_FALSE(fs::exists(left));
}

TEST_F(ConfigFiles, DeviceIdIsReadTrimmedOrGeneratedAndStored) {
  const fs::path file = dir_ / "device-id";
  write_file(file, "  node-kept-1f \n");
  EXPECT_EQ(config::load_or_create_device_id(home_.config_dir, "box"), "node-kept-1f");
  EXPECT_EQ(read_file(file), "  node-kept-1f \n");  // not rewritten

  // A file with nothing but white space counts as holding no id.
  write_file(file, " \n\t ");
  const std::string fresh = config::load_or_create_device_id(home_.config_dir, "box");
  EXPECT_TRUE(std::regex_match(fresh, std::regex("node-box-[0-9a-f]+"))) << fresh;
  // "node-box-" is nine characters long, so index 9 is the first hex digit.
  EXPECT_NE(fresh.substr(9, 1), "0");  // no leading zeros
  EXPECT_EQ(read_file(file), fresh);   // no line end
  // A stored id wins over the host name: "other" is not used, and the id stays the same when the
  // machine is renamed.
  EXPECT_EQ(config::load_or_create_device_id(home_.config_dir, "other"), fresh);

  write_file(file, "\xff\xfe");  // not UTF-8: replaced
  EXPECT_TRUE(config::load_or_create_device_id(home_.config_dir, "box").starts_with("node-box-"));
}

TEST_F(ConfigFiles, DeviceIdWithoutAStoredFileCreatesTheFolder) {
  ASSERT_FALSE(fs::exists(dir_));
  const std::string id = load_or_create_device_id(home_);
  // This overload is given no host name, so only the fixed prefix can be checked.
  EXPECT_TRUE(id.starts_with("node-"));
  EXPECT_EQ(read_file(dir_ / "device-id"), id);
  EXPECT_EQ(load_or_create_device_id(home_), id);
}

TEST(DeviceHostName, InvalidUtf8OrUnreadableBecomesUnknown) {
  EXPECT_EQ(config::device_host_name(std::string_view("studio")), "studio");
  // The byte 0xC3 opens a two-byte sequence, but "(" cannot continue it. The whole name is given
  // up, not just the bad byte.
  EXPECT_EQ(config::device_host_name(std::string_view("st\xc3(dio")), "unknown");
  EXPECT_EQ(config::device_host_name(std::nullopt), "unknown");
  // The same replacement applies when an id is made, and without a folder the id again has no
  // suffix.
  EXPECT_TRUE(config::load_or_create_device_id(std::nullopt, std::string_view("\xff")) == "node-unknown");
}

}  // namespace
