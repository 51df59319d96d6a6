#include <gtest/gtest.h>

#include "core/shell.hpp"
#include "support/shell_recorder.hpp"

namespace {

TEST(NodeShell, EmitJsonWritesCompactSortedText) {
  test_support::ShellRecorder shell;
  EXPECT_TRUE(
      core::emit_json(shell, "node:status", {{"running", false}, {"message", "stopped"}, {"connected", false}}));
  shell.set_emit_result(false);
  EXPECT_FALSE(core::emit_json(shell, "node:log", {{"level", "info"}, {"message", "a\"b\n"}}));
  auto events = shell.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "node:status");
  EXPECT_EQ(events[0].payload, R"({"connected":false,"message":"stopped","running":false})");
  EXPECT_EQ(events[1].payload, R"({"level":"info","message":"a\"b\n"})");
}

TEST(NodeShell, ErrorReplyIsAJsonString) {
  EXPECT_EQ(core::CommandReply::error("node already running"), (core::CommandReply{false, "\"node already running\""}));
  EXPECT_EQ(core::CommandReply::error("a\\b\x01").json, "\"a\\\\b\\u0001\"");
  EXPECT_EQ(core::CommandReply{}, core::CommandReply::value("null"));
}

}  // namespace
