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
       "evaluated. Accounts not scanned: 333333333333 (Sandbox). Rule runs failed or incomplete: AWS-EBS-001 "
       "in "
       "us-east-1 (111111111111), AWS-EC2-001 in eu-west-1."},
      {{},
       {run("A-1", "r1"), run("A-2", "r1"), run("A-3", "r1"), run("A-4", "r1"), run("A-5", "r1")},
       "Partial scan: 5 rule runs could not be evaluated; the figures cover only what was evaluated. Rule "
       "runs "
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

// A member account whose role was refused names what to grant, as a failed
// rule run names its IAM action; any other account failure names nothing.
TEST(PartialScanNotice, ARefusedMemberAccountNamesWhatToGrant) {
  const std::string role = "arn:aws:iam::333333333333:role/CorvaneReadOnly";
  const std::string refused =
      "Cannot assume role " + role + ". Ensure the role exists and trusts the management account.";
  const std::string grant = "sts:AssumeRole on " + role + ", and the role's trust of the management account";
  struct Case {
    std::string error, action;
  };
  const std::vector<Case> cases = {
      {refused, grant},
      {"Cannot assume role . Ensure the role exists and trusts the management account.", ""},
      {"An error occurred (Throttling) when calling the AssumeRole operation: Rate exceeded", ""},
      {refused + " (retried)", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(refused_role_action(c.error), c.action) << c.error;

  const auto full = partial_scan_notice_in_full(
      envelope({Json{{"account_id", "333333333333"}, {"account_name", "Sandbox"}, {"error", refused}},
                Json{{"account_id", "444444444444"}, {"error", "connect timeout"}}},
               {}));
  EXPECT_EQ(full.value_or(""),
            "Partial scan: 2 accounts could not be evaluated; the figures cover only what was evaluated. Not "
            "evaluated:\n  - Account 333333333333 (Sandbox) not scanned: " +
                refused + " (IAM action needed: " + grant +
                ")\n  - Account 444444444444 not scanned: connect timeout");
}

// What to grant for the largest gap: a refused member account first (a
// whole account), else the action the most refused rule runs ask for, the
// first named on a tie; nothing when no refusal names one.
TEST(PartialScanNotice, TheLargestGapNamesWhatToGrant) {
  const std::string refused =
      "Cannot assume role arn:aws:iam::333333333333:role/CorvaneReadOnly. Ensure the role exists and trusts "
      "the "
      "management account.";
  const RefusedActionLookup actions = [](const std::string& rule_id, const std::string&) -> std::string {
    if (rule_id.starts_with("AWS-SM-")) return "sagemaker:ListEndpoints";
    if (rule_id == "AWS-RS-002") return "redshift:DescribeClusters";
    return "";
  };
  const Json timeout = {{"account_id", "444444444444"}, {"error", "connect timeout"}};
  const Json refusal = {{"account_id", "333333333333"}, {"error", refused}};
  struct Case {
    const char* what;
    std::vector<Json> accounts, rules;
    RefusedActionLookup lookup;
    std::optional<std::string> grant;
  };
  const std::vector<Case> cases = {
      {"a refused account before any rule run",
       {timeout, refusal},
       {run("AWS-SM-001", "us-east-1")},
       actions,
       "sts:AssumeRole on arn:aws:iam::333333333333:role/CorvaneReadOnly"},
      {"the action most runs ask for",
       {timeout},
       {run("AWS-RS-002", "us-east-1"), run("AWS-SM-001", "us-east-1"), run("AWS-SM-002", "eu-west-1")},
       actions,
       "sagemaker:ListEndpoints"},
      {"the first named on a tie",
       {},
       {run("AWS-RS-002", "us-east-1"), run("AWS-ELB-001", "us-east-1"), run("AWS-SM-001", "us-east-1")},
       actions,
       "redshift:DescribeClusters"},
      {"no refusal names an action", {timeout}, {run("AWS-ELB-001", "us-east-1")}, actions, std::nullopt},
      {"no lookup for rule runs", {}, {run("AWS-RS-002", "us-east-1")}, {}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(largest_gap_grant(envelope(c.accounts, c.rules), c.lookup), c.grant) << c.what;
}

TEST(PartialScanNotice, ATooLittleScanIsAPartialOneWithoutFindings) {
  EXPECT_FALSE(evaluated_too_little(envelope({}, {})));
  EXPECT_TRUE(evaluated_too_little(envelope({}, {run("AWS-EBS-001", "us-east-1")})));
}

}  // namespace
}  // namespace corvane::output
