// AWS-CWL-002 as loaded from its plug-in, scanning the fake AWS estate of
// fixtures/estate.json at a fixed scan time.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/log.h"
#include "corvane/core/skipped_resources.h"
#include "corvane/pricing/cost_estimator.h"
#include "corvane/rules/testing/rule_harness.h"

namespace corvane::rules::testing {
namespace {

// A fixed scan time feeds ScanOptions::scan_time. This keeps exemption checks and scanned_at the
// same on every run.
const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");

// Each test loads a fresh instance from the built plug-in. The rule class sits in an anonymous
// namespace and cannot be named here.
std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-CWL-002"); }

// The fixture path comes from the CORVANE_FIXTURE_DIR build definition.
Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

// Evidence is left empty because this rule's generate_remediation reads only resource_id and
// region. The default region "us-east-1" is one that is_region_name accepts.
Finding group_finding(const std::string& name, const std::string& region = "us-east-1") {
  return Finding({.tenant_id = "default",
                  .cloud = Cloud::AWS,
                  .account_id = kAccount,
                  .region = region,
                  .resource_id = name,
                  .resource_type = "logs:log-group",
                  .rule_id = "AWS-CWL-002",
                  .category = Category::OVERPROVISIONED,
                  .confidence = Confidence::HIGH,
                  .evidence = Json::object(),
                  .blast_radius = BlastRadiusLevel::LOW});
}

TEST(EndlessRetention, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-CWL-002");
  EXPECT_EQ(r->resource_type(), "logs:log-group");
  EXPECT_EQ(r->category(), Category::OVERPROVISIONED);
  EXPECT_FALSE(r->is_global());
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{"logs:DescribeLogGroups", "logs:ListTagsLogGroup"}));
  EXPECT_EQ(
      r->api_calls(),
      (std::vector<ApiCallDescriptor>{
          {"sts", "get_caller_identity", "fixed", 1, "Resolve account ID"},
          {"logs", "describe_log_groups", "fixed", 1, "Paginated list of all log groups"},
          {"logs", "list_tags_log_group", "per_resource", 1, "Tag fetch per log group (best-effort)"}}));
  // An empty estate and an arbitrary ID "x" still give LOW, which shows the level does not depend
  // on what the account holds.
  EXPECT_EQ(r->assess_blast_radius(*FakeAccount(estate_of(Json::object())).session(), Json::object(), "x"),
            BlastRadiusLevel::LOW);
}

// Three pages, the second without "logGroups": groups of 10 GB and exactly
// 1 GB, with retention 0 and null, empty, "app#1" beside "app1", exempt, with
// tags denied (reported untagged, the failed read named), a negative size and one without a name (a size that
// is not a whole number never gets past the SDK's reply check).
TEST(EndlessRetention, ScanReportsGroupsThatKeepDataForeverAndSkipsWhatItCannotJudge) {
  // FakeAccount answers calls from the fixture and records each call's parameters. params_of and
  // only_reads inspect that record below.
  FakeAccount aws(fixture_estate());
  TagExemptions exemptions;
  SkippedResources skipped;
  // The estimator is passed in with a 0.3 setting. This rule never applies it, so every
  // adjusted_monthly_waste_usd must stay nullopt.
  const auto cost =
      std::make_shared<pricing::CostEstimator>(std::make_shared<pricing::PricingClient>(nullptr, true), 0.3);
  const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme",
                                     {.exemption_checker = &exemptions,
                                      .cost_estimator = cost.get(),
                                      .scan_time = kScanTime,
                                      .skipped = &skipped});

  // gb is kept as text because the evidence is compared in its dumped form, where 10.0 prints as
  // "10.0".
  struct Expected {
    std::string name;
    long long bytes;
    const char* gb;
    double monthly;
    bool owned;
  };
  // Findings come out in fixture listing order, across pages. "app#1" and "app1" are separate
  // groups and produce two findings.
  const Expected expected[] = {
      {"/aws/lambda/app", 10737418240, "10.0", 0.3, false},
      {"owned", 1073741824, "1.0", 0.03, true},  // exactly 1 GB still scores HIGH (0.8)
      {"app#1", 1000, "0.0", 0.0, false},
      {"app1", 2048, "0.0", 0.0, false},
      {"null-retention", 3000, "0.0", 0.0, false},  // a null retention is none
      {"tags-denied", 4096, "0.0", 0.0, false},
  };
  // ASSERT stops the test here, so the indexed loop below never reads past the end of findings.
  ASSERT_EQ(findings.size(), std::size(expected));
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    const Expected& e = expected[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(f.resource_id, e.name);
    // The tiny groups score 0.6 on size, which gives 0.8 overall. That still maps to HIGH, so
    // every row expects HIGH.
    EXPECT_EQ(f.confidence, Confidence::HIGH);
    EXPECT_EQ(f.blast_radius, BlastRadiusLevel::LOW);
    // The expected value is GB × 0.03 rounded to 2 places. Only the 10 GB and 1 GB groups round
    // above zero.
    EXPECT_EQ(f.estimated_monthly_waste_usd, e.monthly);
    EXPECT_EQ(f.adjusted_monthly_waste_usd, std::nullopt);
    EXPECT_EQ(f.ownership_signal, e.owned ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED);
    // The whole evidence object is compared as dumped text, so key order, key spelling and number
    // formatting must all match.
    EXPECT_EQ(
        f.evidence.dump(),
        R"({"log_group_name":")" + e.name + R"(","retention_days":null,"stored_bytes":)" +
            std::to_string(e.bytes) + R"(,"stored_gb":)" + e.gb +
            R"(,"lookback_days":0,"blast_radius_reason":"Setting retention deletes logs older than the )"
            R"(period. Policy itself is removable, but deleted logs are unrecoverable.",)"
            R"("cost_estimate_quality":"approximate","price_source":"built-in table, us-east-1"})");
  }

  // Index 5 is "tags-denied". Its failed tag read leaves the finding with an empty tag object.
  EXPECT_EQ(findings[5].tags, Json::object());
  // The tag failure appears among failed reads, and the group is still reported. Malformed entries
  // appear among skipped items, with no finding.
  EXPECT_EQ(named_reasons(skipped.failed_reads()),
            (NamedReasons{
                {"tags-denied", "ListTagsLogGroup failed (AccessDeniedException), exemption not checked"},
            }));
  // The unnamed entry is labelled "#11" by its position across all pages, which includes the
  // entries on the first page.
  EXPECT_EQ(named_reasons(skipped.items()),
            (NamedReasons{
                {"negative", "storedBytes -5 is not a size AWS returns"},
                {"#11", "missing field 'logGroupName'"},
            }));

  // Retention set or nothing stored: no tag read.
  std::vector<std::string> tagged;
  // Each element holds the parameters of one recorded list_tags_log_group call, in call order.
  for (const Json& p : aws.params_of("list_tags_log_group")) tagged.push_back(p["logGroupName"]);
  // Groups with retention, or with nothing stored, are absent. "exempt" is present, because
  // deciding the exemption needs its tags.
  EXPECT_EQ(tagged, (std::vector<std::string>{"/aws/lambda/app", "owned", "app#1", "app1", "null-retention",
                                              "exempt", "tags-denied"}));
  // There is one describe_log_groups call per page, and the fixture has three pages.
  EXPECT_EQ(aws.params_of("describe_log_groups").size(), 3u);
  // The scan must issue no write calls at all.
  EXPECT_TRUE(aws.only_reads());
}

// This is kBashScript rendered for "/aws/lambda/app" in eu-west-1.
const char* const kScript = R"txt(#!/bin/bash
# Corvane — AWS-CWL-002: Set retention on /aws/lambda/app
set -euo pipefail

# Check current retention
CURRENT=$(aws logs describe-log-groups --log-group-name-prefix "/aws/lambda/app" --region "eu-west-1" --query "logGroups[?logGroupName=='/aws/lambda/app'].retentionInDays | [0]" --output text)
if [ "$CURRENT" != "None" ] && [ "$CURRENT" != "null" ]; then
  echo "Log group /aws/lambda/app already has retention: $CURRENT days. Aborting."
  exit 0
fi

aws logs put-retention-policy --log-group-name "/aws/lambda/app" --retention-in-days 90 --region "eu-west-1"
echo "Retention set to 90 days on /aws/lambda/app"
)txt";

TEST(EndlessRetention, ProposalSetsNinetyDaysOnThatExactGroup) {
  // eu-west-1 is used to show that the region in every command comes from the finding.
  const Remediation r = rule()->generate_remediation(group_finding("/aws/lambda/app", "eu-west-1"));
  EXPECT_EQ(*r.cli_script, kScript);
  // A status of 0 means the rendered script passes a bash syntax check.
  EXPECT_EQ(bash_syntax_status(*r.cli_script), 0);
  EXPECT_EQ(*r.terraform,
            "# Corvane — AWS-CWL-002: /aws/lambda/app\n# Set retention policy on log group\n"
            "# resource \"aws_cloudwatch_log_group\" \"...\" {\n#   retention_in_days = 90\n# }\n");
  EXPECT_EQ(
      *r.openops,
      "name: \"set-retention-/aws/lambda/app\"\nsteps:\n  - notify:\n      message: \"Log group "
      "/aws/lambda/app has no retention policy — storage growing indefinitely\"\n  - approve:\n      "
      "timeout: 48h\n  - execute:\n      action: |\n        aws logs put-retention-policy --log-group-name "
      "\"/aws/lambda/app\" --retention-in-days 90 --region \"eu-west-1\"\n");
  // The concrete rollback command must come before the irreversibility note.
  EXPECT_EQ(
      r.rollback_steps,
      (std::vector<std::string>{
          "aws logs delete-retention-policy --log-group-name \"/aws/lambda/app\" --region \"eu-west-1\"",
          "Note: Restores infinite retention but does NOT recover deleted logs"}));
  EXPECT_FALSE(r.reversible);
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(r.estimated_effort_minutes, 5);
  EXPECT_EQ(r.preconditions.size(), 3u);
}

// "app#1" would be sanitised into "app1", another group: no command names
// either, and the proposal says why.
TEST(EndlessRetention, ANameTheSanitiserWouldChangeGetsNoCommand) {
  // Four refused cases: a name the sanitiser alters, a name with a quote and semicolon, a name of
  // 300 characters, and a valid name paired with an invalid region.
  for (const std::string& name :
       {std::string("app#1"), std::string("app\"; rm -rf ~"), std::string(300, 'a'), std::string("ok")}) {
    SCOPED_TRACE(name.substr(0, 20));
    // Only "ok" gets the bad region, so its refusal can come only from the region check.
    const std::string region = name == "ok" ? "us-east-1 --profile prod" : "us-east-1";
    const Remediation r = rule()->generate_remediation(group_finding(name, region));
    EXPECT_FALSE(r.cli_script.has_value());
    EXPECT_FALSE(r.terraform.has_value());
    ASSERT_TRUE(r.openops.has_value());
    // "aws " would begin any CLI command. Its absence shows the advisory proposes nothing
    // runnable.
    EXPECT_EQ(r.openops->find("aws "), std::string::npos) << *r.openops;
    // The sanitised form "app1" would target a different, real group, so it must never appear.
    EXPECT_EQ(r.openops->find("app1"), std::string::npos) << *r.openops;
    EXPECT_NE(r.openops->find("no command is proposed: "), std::string::npos) << *r.openops;
    // No rollback step may carry a refused name, not even as plain text.
    for (const auto& step : r.rollback_steps) EXPECT_EQ(step.find(name), std::string::npos) << step;
  }
}

}  // namespace
}  // namespace corvane::rules::testing
