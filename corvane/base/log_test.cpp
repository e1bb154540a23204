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

TEST(Log, ALineWriterReceivesEachRecordAsOneLine) {
  std::vector<std::string> lines;
  set_line_writer([&lines](const std::string& line) { lines.push_back(line); });
  get("corvane.test.writer")->warn("first");
  get("corvane.test.writer")->info("below the level");
  get("corvane.test.writer")->error("second\nwith a break inside");
  set_line_writer(nullptr);
  get("corvane.test.writer")->debug("after");
  EXPECT_EQ(lines, (std::vector<std::string>{"warning corvane.test.writer: first",
                                             "error corvane.test.writer: second\nwith a break inside"}));
}

}  // namespace
}  // namespace corvane::log
