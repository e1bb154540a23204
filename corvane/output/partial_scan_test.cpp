#include "corvane/output/partial_scan.h"

#include <gtest/gtest.h>

namespace corvane::output {
namespace {

ScanEnvelope envelope(std::vector<Json> failed_accounts, std::vector<Json> failed_rules) {
  ScanEnvelopeOptions options;
  options.failed_accounts = std::move(failed_accounts);
  options.failed_rules = std::move(failed_rules);
  return ScanEnvelope("default", "aws", {"us-east-1"}, "quick", {}, options);
}

Json run(const std::string& rule, const std::string& region, const std::string& account = "") {
  Json entry = {{"rule_id", rule}, {"region", region}, {"error", "AccessDenied"}};
  if (!account.empty()) entry["account_id"] = account;
  return entry;
}

TEST(PartialScanNotice, CountsAndNamesWhatCouldNotBeEvaluated) {
  struct Case {
    std::vector<Json> accounts, rules;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {{}, {}, ""},
      {{Json{{"account_id", "333333333333"}, {"account_name", "Sandbox"}, {"error", "AccessDenied"}}},
       {run("AWS-EBS-001", "us-east-1", "111111111111"), run("AWS-EC2-001", "eu-west-1")},
       "Partial scan: 1 account and 2 rule runs could not be evaluated; the figures cover only what was "
       "evaluated. Accounts not scanned: 333333333333 (Sandbox). Rule runs failed or incomplete: AWS-EBS-001 in "
       "us-east-1 (111111111111), AWS-EC2-001 in eu-west-1."},
      {{},
       {run("A-1", "r1"), run("A-2", "r1"), run("A-3", "r1"), run("A-4", "r1"), run("A-5", "r1")},
       "Partial scan: 5 rule runs could not be evaluated; the figures cover only what was evaluated. Rule runs "
       "failed or incomplete: A-1 in r1, A-2 in r1, A-3 in r1, +2 more."},
      // Stored names are outside text: control characters never reach a page or a terminal.
      {{Json{{"account_id", "1\x1b[31m2"}, {"account_name", ""}}, Json{{"account_id", "4"}}},
       {},
       "Partial scan: 2 accounts could not be evaluated; the figures cover only what was evaluated. Accounts "
       "not scanned: 1[31m2, 4."},
  };
  for (const auto& c : cases) {
    const auto notice = partial_scan_notice(envelope(c.accounts, c.rules));
    EXPECT_EQ(notice.value_or(""), c.notice);
  }
}

TEST(PartialScanNotice, ATooLittleScanIsAPartialOneWithoutFindings) {
  EXPECT_FALSE(evaluated_too_little(envelope({}, {})));
  EXPECT_TRUE(evaluated_too_little(envelope({}, {run("AWS-EBS-001", "us-east-1")})));
}

}  // namespace
}  // namespace corvane::output
