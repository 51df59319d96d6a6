/*
 * Checks the shell's gatekeeping and its start-at-login entry. The bridge tests cover which
 * command names and URLs are accepted and which of the two injected scripts may contain the token.
 * The autostart tests go from the pure text functions, for quoting and the whole entry, to
 * enabling and disabling under a temporary home folder.
 */
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "shell/autostart.hpp"
#include "shell/bridge.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;

namespace {

// Names are compared with their letter case, so "Auth_status" is refused. Backend commands and
// shell calls are separate sets: a "plugin:" name is no backend command.
TEST(ShellBridge, OnlyTheProgramsCommandsAndTheSixShellCallsAreAccepted) {
  EXPECT_TRUE(shell::is_backend_command("auth_status"));
  EXPECT_TRUE(shell::is_backend_command("zundra_diagnostics"));
  EXPECT_FALSE(shell::is_backend_command("Auth_status"));
  EXPECT_FALSE(shell::is_backend_command("plugin:event|listen"));
  EXPECT_TRUE(shell::is_shell_call("plugin:autostart|disable"));
  EXPECT_FALSE(shell::is_shell_call("plugin:opener|reveal_item_in_dir"));
  EXPECT_FALSE(shell::is_shell_call("plugin:window|close"));
  EXPECT_FALSE(shell::is_shell_call("plugin:shell|execute"));
}

TEST(ShellBridge, OpenerHandsOnlyWebMailAndTelephoneUrls) {
  const std::pair<const char*, bool> cases[] = {
      {"https://account.vesk.run/device?code=AB", true},
      {"HTTP://example.com", true},
      {"mailto:someone@example.com", true},
      {"tel:+123", true},
      {"https://", false},
      {"https:example.com", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"vesk://localhost/index.html", false},
      {"ftp://example.com", false},
      {"/usr/bin/xterm", false},
      {"-e", false},
      {"", false},
      {"mailto:", false},
      {"smb://host/share", false},
  };
  for (auto [url, ok] : cases) EXPECT_EQ(shell::opener_url_allowed(url), ok) << url;
}

// The token and the handler stay in the bridge's own world; the page's script has neither.
TEST(ShellBridge, OnlyTheWorldScriptCarriesTheTokenAndTheHandler) {
  // The search below includes the quotes, so the token has to appear as a complete string literal.
  const std::string world = shell::bridge_world_script("0123abcd");
  EXPECT_NE(world.find("\"0123abcd\""), std::string::npos);
  EXPECT_NE(world.find("messageHandlers.vesk"), std::string::npos);
  EXPECT_NE(world.find("event.source !== window"), std::string::npos);
  const std::string page = shell::bridge_page_script();
  // The word may not occur at all in the page's script, not even as a variable name.
  EXPECT_EQ(page.find("token"), std::string::npos);
  EXPECT_EQ(page.find("messageHandlers"), std::string::npos);
  EXPECT_NE(page.find("window.__VESK__"), std::string::npos);
  for (const std::string& s : {world, page}) {
    EXPECT_EQ(s.find('@'), std::string::npos);
    EXPECT_NE(s.find("\"vesk-bridge\""), std::string::npos);  // the hand-over's mark
  }
}

TEST(Autostart, EntryLines) {
  const std::vector<std::string> args = {"--background"};
  EXPECT_EQ(shell::autostart::desktop_entry("/opt/vesk/vesk-run-node", args),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=vesk.run node\n"
            "Comment=vesk.run nodestartup script\nExec=/opt/vesk/vesk-run-node --background\n"
            "StartupNotify=false\nTerminal=false\n");
}

TEST(Autostart, ExecArgumentsAreQuotedByTheDesktopEntryRules) {
  // Two layers of escaping apply. Inside quotes, a quote, backtick, dollar or backslash gets a
  // backslash; then the entry file's string rules double each backslash. So one backslash becomes
  // two, then four, and "$" ends up behind two. The C++ literals double them once more. "%" is
  // doubled with or without quotes, because a single one starts a field code.
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/vesk/node", "/opt/vesk/node"},
      {"/home/a b/My Apps/node", "\"/home/a b/My Apps/node\""},
      {"/opt/100%/node", "/opt/100%%/node"},
      {"/opt/100% sure/node", "\"/opt/100%% sure/node\""},
      {"/opt/$HOME/node", "\"/opt/\\\\$HOME/node\""},
      {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
      {"/opt/a\\b", "\"/opt/a\\\\\\\\b\""},
      {"/opt/`x`", "\"/opt/\\\\`x\\\\`\""},
      {"/opt/a'b", "\"/opt/a'b\""},
      {"/opt/line\nbreak", "\"/opt/line\\nbreak\""},
      {"", "\"\""},
  };
  for (auto [arg, quoted] : cases) EXPECT_EQ(shell::autostart::exec_argument(arg), quoted) << arg;
}

TEST(Autostart, EnableQueryDisable) {
  // The home folder is passed in, so the test does not touch the autostart entries of the user who
  // runs it.
  const test_support::TempFolder tmp("autostart");
  const fs::path home = tmp.path();
  const std::vector<std::string> args = {"--background"};
  EXPECT_FALSE(shell::autostart::is_enabled(home));
  EXPECT_TRUE(shell::autostart::disable(home).has_value());  // nothing to remove is fine
  // The space in the path makes the quoting visible in the written file.
  ASSERT_TRUE(shell::autostart::enable(home, "/a b/node", args).has_value());
  EXPECT_TRUE(shell::autostart::is_enabled(home));
  const fs::path entry = home / ".config/autostart/vesk.run node.desktop";
  std::ifstream in(entry);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The newlines at both ends make this match a complete line.
  EXPECT_NE(text.find("\nExec=\"/a b/node\" --background\n"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()),
            1);  // no temporary file left
  ASSERT_TRUE(shell::autostart::disable(home).has_value());
  EXPECT_FALSE(shell::autostart::is_enabled(home));
}

}  // namespace
