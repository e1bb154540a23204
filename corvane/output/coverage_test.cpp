#include "corvane/output/coverage.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>

#include "corvane/output/partial_scan.h"
#include "corvane/rules/registry.h"

namespace corvane::output {
namespace {

using internal::RuleFacts;

// (category, rule id) of every rule, in catalogue order.
const std::vector<std::pair<std::string, std::string>> kCatalogue = {
    {"orphaned", "AWS-AMI-001"},
    {"orphaned", "AWS-BEDROCK-003"},
    {"orphaned", "AWS-EBS-001"},
    {"orphaned", "AWS-ECR-001"},
    {"orphaned", "AWS-EIP-001"},
    {"orphaned", "AWS-S3-001"},
    {"orphaned", "AWS-S3-003"},
    {"orphaned", "AWS-SECRETS-001"},
    {"orphaned", "AWS-SG-001"},
    {"orphaned", "AWS-SM-003"},
    {"orphaned", "AWS-SNAP-001"},
    {"idle", "AWS-CWL-001"},
    {"idle", "AWS-DDB-001"},
    {"idle", "AWS-EC2-001"},
    {"idle", "AWS-ELB-001"},
    {"idle", "AWS-LAMBDA-001"},
    {"idle", "AWS-NGW-001"},
    {"idle", "AWS-RS-002"},
    {"idle", "AWS-S3-005"},
    {"idle", "AWS-SM-001"},
    {"idle", "AWS-SM-002"},
    {"overprovisioned", "AWS-BEDROCK-004"},
    {"overprovisioned", "AWS-CT-001"},
    {"overprovisioned", "AWS-CWL-002"},
    {"overprovisioned", "AWS-DDB-002"},
    {"overprovisioned", "AWS-EBS-002"},
    {"overprovisioned", "AWS-EC2-002"},
    {"overprovisioned", "AWS-ECS-001"},
    {"overprovisioned", "AWS-RDS-001"},
    {"overprovisioned", "AWS-S3-002"},
    {"overprovisioned", "AWS-S3-004"},
    {"commitment_mismatch", "AWS-BEDROCK-001"},
    {"commitment_mismatch", "AWS-ELASTICACHE-001"},
    {"commitment_mismatch", "AWS-RI-001"},
    {"commitment_mismatch", "AWS-RI-002"},
    {"commitment_mismatch", "AWS-SP-001"},
    {"commitment_mismatch", "AWS-SP-002"},
    {"schedule_blindness", "AWS-EC2-003"},
    {"schedule_blindness", "AWS-RS-001"},
    {"modernization", "AWS-BEDROCK-002"},
    {"modernization", "AWS-BEDROCK-005"},
    {"modernization", "AWS-EBS-003"},
    {"modernization", "AWS-EC2-004"},
    {"modernization", "AWS-EC2-005"},
    {"modernization", "AWS-ECS-002"},
    {"modernization", "AWS-LAMBDA-003"},
    {"modernization", "AWS-RDS-002"},
    {"modernization", "AWS-RDS-003"},
    {"modernization", "AWS-SM-004"},
};

TEST(CoverageCatalogue, AllRulesComeOutInCategoryThenIdOrder) {
  // Registered in reverse, as if the plug-ins loaded in another order.
  std::vector<RuleFacts> facts;
  for (auto it = kCatalogue.rbegin(); it != kCatalogue.rend(); ++it) {
    facts.push_back({it->second, it->first, "svc:thing"});
  }
  const auto rows = internal::coverage_rows(facts);
  ASSERT_EQ(rows.size(), 49u);
  const std::set<std::string> labels = {"Orphaned Resources",        "Idle Resources",
                                        "Overprovisioned Resources", "Commitment Mismatches",
                                        "Schedule-Blind Resources",  "Modernization Opportunities"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].rule_id, kCatalogue[i].second) << i;
    EXPECT_EQ(rows[i].category, kCatalogue[i].first) << i;
    EXPECT_FALSE(rows[i].description.empty()) << rows[i].rule_id;
    EXPECT_EQ(rows[i].description.back(), '.') << rows[i].rule_id;
    EXPECT_TRUE(labels.count(rows[i].category_label)) << rows[i].category_label;
  }
  // Registration order has no effect.
  std::vector<RuleFacts> forward(facts.rbegin(), facts.rend());
  EXPECT_EQ(internal::coverage_rows(forward), rows);
}

TEST(CoverageCatalogue, RowOfScheduleRule) {
  const auto rows = internal::coverage_rows({{"AWS-EC2-003", "schedule_blindness", "ec2:instance"}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(py_dumps(rows[0].to_dict()),
            R"({"rule_id": "AWS-EC2-003", "category": "schedule_blindness", )"
            R"("category_label": "Schedule-Blind Resources", "resource_type": "ec2:instance", )"
            R"("description": "Detects EC2 instances idle outside business hours that could use )"
            R"(start/stop schedules."})");
  const auto bedrock = internal::coverage_rows({{"AWS-BEDROCK-004", "overprovisioned", "bedrock:model"}});
  EXPECT_NE(bedrock[0].description.find(" \u2014 candidate for Batch Inference"), std::string::npos);
}

TEST(CoverageCatalogue, UnknownCategoryAndUndescribedRule) {
  const auto rows = internal::coverage_rows({
      {"ZZ-002", "cost_anomaly", "x:y"},
      {"AWS-NEW-001", "idle", "x:z"},
      {"AA-001", "cost_anomaly", "x:y"},
      {"AWS-EBS-001", "orphaned", "ec2:volume"},
      {"Q-1", "weird__x2y", "x:w"},
  });
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.rule_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"AWS-EBS-001", "AWS-NEW-001", "AA-001", "Q-1", "ZZ-002"}));
  EXPECT_EQ(rows[1].description, "");
  EXPECT_EQ(rows[1].category_label, "Idle Resources");
  EXPECT_EQ(rows[2].category_label, "Cost Anomaly");
  EXPECT_EQ(rows[3].category_label, "Weird  X2Y");
}

TEST(CoverageCatalogue, RunsStartUpStepBeforeReadingRegistry) {
  std::vector<RuleFacts> registry;
  int loads = 0;
  auto load = [&] {
    ++loads;
    registry = {{"AWS-SG-001", "orphaned", "ec2:security-group"}, {"AWS-S3-001", "orphaned", "s3:bucket"}};
  };
  auto read = [&] { return registry; };
  const auto first = internal::coverage_with(load, read);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].rule_id, "AWS-S3-001");
  EXPECT_EQ(internal::coverage_with(load, read), first);
  EXPECT_EQ(loads, 2);

  EXPECT_TRUE(internal::coverage_with([] {}, [] { return std::vector<RuleFacts>{}; }).empty());
  EXPECT_THROW(internal::coverage_with([] { throw std::runtime_error("load failed"); }, read),
               std::runtime_error);
}

TEST(CoverageCatalogue, ReadsTheProcessRegistry) {
  RuleDescriptor rule;
  rule.rule_id = "AWS-EC2-003";
  rule.resource_type = "ec2:instance";
  rule.category = Category::SCHEDULE_BLINDNESS;
  rule.factory = [] { return std::unique_ptr<BaseRule>(); };
  register_rule(rule);

  const auto rows = get_rule_coverage_data();
  const auto it = std::find_if(rows.begin(), rows.end(),
                               [](const RuleCoverageRow& r) { return r.rule_id == "AWS-EC2-003"; });
  ASSERT_NE(it, rows.end());
  EXPECT_EQ(*it,
            (RuleCoverageRow{"AWS-EC2-003", "schedule_blindness", "Schedule-Blind Resources", "ec2:instance",
                             "Detects EC2 instances idle outside business hours that could "
                             "use start/stop schedules."}));
  EXPECT_EQ(get_rule_coverage_data(), rows);
}

// The reports' list of what was not evaluated: a refused member account
// carries what to grant in its IAM action, as a refused rule run does.
TEST(FailedRunRows, ARefusedMemberAccountCarriesItsAction) {
  const std::string refused =
      "Cannot assume role arn:aws:iam::333333333333:role/CorvaneReadOnly. Ensure the role exists and trusts "
      "the "
      "management account.";
  const auto rows =
      failed_run_rows({Json{{"account_id", "333333333333"}, {"account_name", "legacy"}, {"error", refused}},
                       Json{{"account_id", "444444444444"}, {"error", "connect timeout"}}},
                      {});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].account, "333333333333 (legacy)");
  EXPECT_EQ(rows[0].iam_action, refused_role_action(refused));
  EXPECT_TRUE(
      rows[0].iam_action.starts_with("sts:AssumeRole on arn:aws:iam::333333333333:role/CorvaneReadOnly"));
  EXPECT_EQ(rows[1].iam_action, "");
}

// The coverage table of a scan with an account that could not be scanned:
// the account is said once, above the table, with what to grant; a row is
// marked only where its rule's run failed in an account that was scanned.
TEST(CoverageMarks, AnAccountNotScannedIsSaidOnceAndMarksNoRow) {
  const std::string refused =
      "Cannot assume role arn:aws:iam::333333333333:role/CorvaneReadOnly. Ensure the role exists and trusts "
      "the management account.";
  const std::vector<Json> failed_accounts = {
      Json{{"account_id", "333333333333"}, {"account_name", "legacy"}, {"error", refused}},
      Json{{"account_id", "444444444444"}, {"error", "connect timeout"}}};
  const std::vector<Json> failed_rules = {
      Json{{"rule_id", "AWS-EBS-001"},
           {"region", "us-east-1"},
           {"account_id", "111111111111"},
           {"error", "x"}},
      Json{{"rule_id", "AWS-EBS-001"}, {"region", "eu-west-1"}, {"error", "x"}},
      // A run in an account that was not scanned is that account's gap.
      Json{{"rule_id", "AWS-EC2-001"},
           {"region", "us-east-1"},
           {"account_id", "333333333333"},
           {"error", "x"}}};
  const std::vector<RuleCoverageRow> rows = {
      {"AWS-EBS-001", "", "", "", ""}, {"AWS-EC2-001", "", "", "", ""}, {"AWS-S3-001", "", "", "", ""}};
  struct Case {
    std::vector<Json> accounts, rules;
    std::map<std::string, std::string> marks;
  };
  const Case cases[] = {
      {failed_accounts, {}, {}},
      {failed_accounts,
       failed_rules,
       {{"AWS-EBS-001", "Did not run in: us-east-1 (111111111111), eu-west-1"}}},
      {{},
       failed_rules,
       {{"AWS-EBS-001", "Did not run in: us-east-1 (111111111111), eu-west-1"},
        {"AWS-EC2-001", "Did not run in: us-east-1 (333333333333)"}}},
      {{}, {}, {}},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(incomplete_rules(rows, cases[i].accounts, cases[i].rules), cases[i].marks) << "case " << i;

  EXPECT_EQ(
      coverage_gap_lines(failed_accounts),
      (std::vector<std::string>{
          "No rule ran in account 333333333333 (legacy): it could not be scanned. To cover it, grant "
          "sts:AssumeRole on arn:aws:iam::333333333333:role/CorvaneReadOnly, and the role's trust of the "
          "management account.",
          "No rule ran in account 444444444444: it could not be scanned: connect timeout."}));
  EXPECT_TRUE(coverage_gap_lines({}).empty());
}

}  // namespace
}  // namespace corvane::output
