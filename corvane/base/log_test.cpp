#include "corvane/base/log.h"

#include <gtest/gtest.h>

namespace corvane::log {
namespace {

TEST(Log, NamedLoggersAreSharedAndCapturable) {
  auto a = get("corvane.test.one");
  EXPECT_EQ(a, get("corvane.test.one"));
  Capture capture;
  a->warn("Rule {} replaced", "AWS-X-001");
  get("corvane.test.two")->debug("detail");
  ASSERT_EQ(capture.records().size(), 2u);
  EXPECT_EQ(capture.records()[0].logger, "corvane.test.one");
  EXPECT_TRUE(capture.contains(spdlog::level::warn, "AWS-X-001 replaced"));
  EXPECT_FALSE(capture.contains(spdlog::level::warn, "detail"));
}

}  // namespace
}  // namespace corvane::log
