#include <gtest/gtest.h>

#include "runtime/error.hpp"

TEST(Error, ContextKeepsOutermostTextAndTheChain) {
  runtime::Error e = runtime::Error("file missing").context("reading config").context("start failed");
  EXPECT_EQ(e.message(), "start failed");
  ASSERT_EQ(e.causes().size(), 2u);
  EXPECT_EQ(e.full(), "start failed: reading config: file missing");
}
