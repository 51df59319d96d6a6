/*
 * Checks that context() puts new text in front of an error, keeps the earlier texts as causes and
 * leaves the error's kind as it was.
 */
#include <gtest/gtest.h>

#include "runtime/error.hpp"

TEST(Error, ContextKeepsOutermostTextAndTheChain) {
  runtime::Error e = runtime::Error("file missing").context("reading config").context("start failed");
  EXPECT_EQ(e.message(), "start failed");
  // Two context() calls on one error leave two causes, "reading config" and then "file missing";
  // full() joins message and causes with ": ", outermost first.
  ASSERT_EQ(e.causes().size(), 2u);
  EXPECT_EQ(e.full(), "start failed: reading config: file missing");
}

TEST(Error, KindTravelsWithTheErrorAndTheTextStaysAsItWas) {
  EXPECT_EQ(runtime::Error("plain").kind(), runtime::ErrorKind::general);
  auto failed = runtime::Result<int>(runtime::fail(runtime::ErrorKind::auth_required, "auth_required: sign in"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(runtime::ErrorKind::auth_required));
  EXPECT_EQ(failed.error().message(), "auth_required: sign in");
  const runtime::Error wrapped = failed.error().context("connecting");
  EXPECT_EQ(wrapped.kind(), runtime::ErrorKind::auth_required);
  EXPECT_EQ(wrapped.full(), "connecting: auth_required: sign in");
  // The same text of another kind is another error.
  EXPECT_NE(runtime::Error(runtime::ErrorKind::timed_out, "x"), runtime::Error("x"));
}
