/*
 * Checks how a chain of errors is rendered: context() puts a new outermost message over the
 * earlier ones, report() spreads the chain over several lines, and joined() puts it on one line,
 * split by colons.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "vimo/error.hpp"

TEST(Error, ReportShowsCausesAsChained) {
  const vimo::Error one("plain");
  EXPECT_EQ(one.report(), "plain");

  const vimo::Error two = vimo::Error::os(ENOENT).context("bind runtime socket /tmp/x.sock");
  EXPECT_EQ(two.report(), "bind runtime socket /tmp/x.sock\n\nCaused by:\n    No such file or directory (os error 2)");
  EXPECT_EQ(two.joined(), "bind runtime socket /tmp/x.sock: No such file or directory (os error 2)");

  // Two causes are numbered from 0, outermost first; the single cause above has no number.
  const vimo::Error three = vimo::Error("inner").context("middle").context("outer");
  EXPECT_EQ(three.report(), "outer\n\nCaused by:\n    0: middle\n    1: inner");
  EXPECT_EQ(three.message(), "outer");
}

TEST(Error, WithContextWrapsThrownErrors) {
  try {
    vimo::with_context("open runtime sqlite /x", []() -> int { throw vimo::Error("disk I/O error"); });
    FAIL();
  } catch (const vimo::Error& e) {
    EXPECT_EQ(e.joined(), "open runtime sqlite /x: disk I/O error");
  }
}
