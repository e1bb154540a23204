#include "corvane/remediation/sanitize.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvane {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(SanitizeShellArg, KeepsAllowedAndDeletesTheRest) {
  const Case cases[] = {
      {"volume id", "vol-0abc123def4567890", "vol-0abc123def4567890"},
      {"s3 arn", "arn:aws:s3:::my-bucket/logs/2024_01", "arn:aws:s3:::my-bucket/logs/2024_01"},
      {"region", "us-east-1", "us-east-1"},
      {"instance type", "m5.large", "m5.large"},
      {"semicolon closes up", "a;b", "ab"},
      {"only deleted characters", "'\"$;`|&", ""},
      {"dollar substitution", "$(rm -rf /)", "rm -rf /"},
      {"backquote substitution", "`whoami`", "whoami"},
      {"tag pairs", "env=prod,team=data", "envprodteamdata"},
      {"tab and line breaks", "one\ttwo\nthree\r\nfour", "onetwothreefour"},
      {"non-ascii letter", "caf\xc3\xa9", "caf"},
      {"spaces survive", "  a  b  ", "  a  b  "},
      {"leading dash kept", "--force", "--force"},
      {"hcl interpolation", "${var.x}", "var.x"},
      {"control and high bytes",
       std::string("a\x00\x7f\x80"
                   "b",
                   5),
       "ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_shell_arg(c.input), c.expected) << c.name;
  }
}

TEST(SanitizeShellArg, AbsentAndEmptyYieldEmptyText) {
  EXPECT_EQ(sanitize_shell_arg(std::nullopt), "");
  EXPECT_EQ(sanitize_shell_arg(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(sanitize_shell_arg(std::optional<std::string>("")), "");
  EXPECT_EQ(sanitize_shell_arg(""), "");
  EXPECT_EQ(sanitize_shell_arg(std::optional<std::string>("a b;")), "a b");
}

TEST(SanitizeShellArg, CutsAfterDeletionAt256) {
  const std::string allowed300(300, 'x');
  EXPECT_EQ(sanitize_shell_arg(allowed300), std::string(256, 'x'));

  std::string mixed;
  for (int i = 0; i < 100; ++i) mixed += "ab;";  // 200 kept, 100 deleted
  const std::string result = sanitize_shell_arg(mixed);
  EXPECT_EQ(result.size(), 200u);
  EXPECT_EQ(result.find(';'), std::string::npos);

  std::string tail(255, 'y');
  tail += "$$$z9";  // the cut falls after deletion, inside the kept text
  EXPECT_EQ(sanitize_shell_arg(tail), std::string(255, 'y') + "z");
}

}  // namespace
}  // namespace corvane
