// AWS-CWL-001 as loaded from its plug-in, scanning the fake AWS estate of
// fixtures/estate.json at a fixed scan time.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/log.h"
#include "corvane/core/skipped_resources.h"
#include "corvane/pricing/cost_estimator.h"
#include "corvane/rules/testing/rule_harness.h"

namespace corvane::rules::testing {
namespace {

// A fixed instant, so fixture ages such as 30.0, 30.04 and 45 days stay the same on every run.
const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");

// Loads the built plug-in by rule id, so the tests also cover its registration.
std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-CWL-001"); }

Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

// The descriptor's call modes must appear as the strings "fixed", "per_resource" and
// "per_resource_conditional".
TEST(IdleLogGroup, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-CWL-001");
  EXPECT_EQ(r->resource_type(), "logs:log-group");
  EXPECT_EQ(r->category(), Category::IDLE);
  // Not global: the rule is scanned once per region.
  EXPECT_FALSE(r->is_global());
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{"logs:DescribeLogGroups", "logs:DescribeLogStreams",
                                      "logs:ListTagsLogGroup"}));
  EXPECT_EQ(
      r->api_calls(),
      (std::vector<ApiCallDescriptor>{
          {"sts", "get_caller_identity", "fixed", 1, "Resolve account ID"},
          {"logs", "describe_log_groups", "fixed", 1, "Paginated list of all log groups"},
          {"logs", "describe_log_streams", "per_resource", 1, "Check last event timestamp per log group"},
          {"logs", "list_tags_log_group", "per_resource_conditional", 1,
           "Fetch tags only for log groups identified as idle"}}));
  // Given an empty estate and an empty resource, it still answers LOW.
  EXPECT_EQ(r->assess_blast_radius(*FakeAccount(estate_of(Json::object())).session(), Json::object(), "x"),
            BlastRadiusLevel::LOW);
}

// Groups without streams, with last events 30.0, 30.04 and 45 days old, one
// in the future and one without a time, streams denied, tags throttled
// (reported with no tags, owner UNKNOWN, the failed read named), exempt,
// lapsed, parked, "#" in a name, and a group without a name.
TEST(IdleLogGroup, ScanReportsIdleGroupsAndSkipsWhatItCannotJudge) {
  FakeAccount aws(fixture_estate());
  TagExemptions exemptions;
  SkippedResources skipped;
  // No cost estimator is passed, so the expected waste is 0.0 for empty groups and null for groups
  // holding data.
  const auto findings =
      rule()->scan(*aws.session(), "us-east-1", "acme",
                   {.exemption_checker = &exemptions, .scan_time = kScanTime, .skipped = &skipped});
  // One row per finding. The evidence text is split around the fixed keys that every finding
  // shares.
  struct Expected {
    std::string name;
    Confidence confidence;
    OwnershipSignal ownership;
    std::optional<double> waste;
    std::string evidence;  // up to "lookback_days"
    std::string extra;     // after "cost_estimate_quality"
  };
  // Listed in fixture order, because scan appends findings as groups come. The 30.0-day, future,
  // untimed, streams-denied, exempt and unnamed groups have no row.
  const Expected expected[] = {
      {"/aws/lambda/old-fn", Confidence::HIGH, OwnershipSignal::UNOWNED, 0.0,
       R"({"has_streams":false,"tag_fetch_failed":false,"last_event_age_days":null,"retention_days":null,"stored_bytes":0,)",
       ""},
      {"/app/30-04", Confidence::LOW, OwnershipSignal::OWNED, std::nullopt,
       R"({"has_streams":true,"tag_fetch_failed":false,"last_event_age_days":30.0,"retention_days":7,)"
       R"("stored_bytes":2147483648,)",
       ""},
      // No exemption could be checked: its own signal, ownership UNKNOWN.
      {"/app/tags-throttled", Confidence::HIGH, OwnershipSignal::UNKNOWN, 0.0,
       R"({"has_streams":false,"tag_fetch_failed":true,"last_event_age_days":null,"retention_days":null,"stored_bytes":0,)",
       ""},
      {"/app/expired", Confidence::MEDIUM, OwnershipSignal::UNOWNED, 0.0,
       R"({"has_streams":false,"tag_fetch_failed":false,"last_event_age_days":null,"retention_days":30,"stored_bytes":0,)",
       R"(,"exempt_expired":true)"},
      {"/app/#prod", Confidence::HIGH, OwnershipSignal::UNOWNED, std::nullopt,
       R"({"has_streams":false,"tag_fetch_failed":false,"last_event_age_days":null,"retention_days":null,)"
       R"("stored_bytes":4096,)",
       ""},
      // Parked tags do not spare a log group.
      {"/app/parked", Confidence::HIGH, OwnershipSignal::UNOWNED, 0.0,
       R"({"has_streams":false,"tag_fetch_failed":false,"last_event_age_days":null,"retention_days":null,"stored_bytes":0,)",
       ""},
      {"/app/team", Confidence::MEDIUM, OwnershipSignal::OWNED, 0.0,
       R"({"has_streams":false,"tag_fetch_failed":false,"last_event_age_days":null,"retention_days":null,"stored_bytes":0,)",
       ""},
      // "OWNER" and "CreatedBy" are no owner keys here.
      {"/app/45-days", Confidence::HIGH, OwnershipSignal::UNOWNED, 0.0,
       R"({"has_streams":true,"tag_fetch_failed":false,"last_event_age_days":45.0,"retention_days":null,"stored_bytes":0,)",
       ""},
  };
  // ASSERT rather than EXPECT, so the loop never indexes past either array.
  ASSERT_EQ(findings.size(), std::size(expected));
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(f.resource_id, expected[i].name);
    EXPECT_EQ(f.confidence, expected[i].confidence);
    EXPECT_EQ(f.ownership_signal, expected[i].ownership);
    EXPECT_EQ(f.estimated_monthly_waste_usd, expected[i].waste);
    // Always empty here, because without an estimator there is nothing to discount.
    EXPECT_EQ(f.adjusted_monthly_waste_usd, std::nullopt);
    // Compared as exact text, which pins both the key order and the rounding.
    EXPECT_EQ(f.evidence.dump(),
              expected[i].evidence +
                  R"("lookback_days":30,"blast_radius_reason":"Log groups have no downstream )"
                  R"(resource dependencies","cost_estimate_quality":"approximate")" +
                  expected[i].extra + "}");
    EXPECT_EQ(f.blast_radius, BlastRadiusLevel::LOW);
    EXPECT_EQ(f.account_id, kAccount);
  }
  // Index 2 is /app/tags-throttled. Its failed read leaves an empty tag object.
  EXPECT_EQ(findings[2].tags, Json::object());
  EXPECT_EQ(findings[2].evidence["tag_fetch_failed"], true);
  // Groups skipped outright: denied streams, and the 13th group, which has no name.
  EXPECT_EQ(named_reasons(skipped.items()),
            (NamedReasons{
                {"/app/streams-denied", "DescribeLogStreams failed (AccessDeniedException)"},
                {"#13", "missing field 'logGroupName'"},
            }));
  // Failed tag reads are kept apart from skips, because their group is still reported.
  EXPECT_EQ(named_reasons(skipped.failed_reads()),
            (NamedReasons{
                {"/app/tags-throttled", "ListTagsLogGroup failed (ThrottlingException), exemption not checked"},
            }));

  // One newest stream per group; tags only for idle ones.
  for (const Json& p : aws.params_of("describe_log_streams")) {
    // Each stream request asks only for the newest stream.
    EXPECT_EQ(p["orderBy"], "LastEventTime");
    EXPECT_EQ(p["descending"], true);
    EXPECT_EQ(p["limit"], 1);
  }
  // Total stream requests over the fixture. The count changes if paging, or the set of groups that
  // reach the stream read, changes.
  EXPECT_EQ(aws.params_of("describe_log_streams").size(), 14u);
  std::vector<std::string> tagged;
  for (const Json& p : aws.params_of("list_tags_log_group")) tagged.push_back(p["logGroupName"]);
  // /app/exempt appears because its tags are read before the exemption is checked. Groups that are
  // not idle are never asked for tags.
  EXPECT_EQ(tagged, (std::vector<std::string>{"/aws/lambda/old-fn", "/app/30-04", "/app/tags-throttled",
                                              "/app/exempt", "/app/expired", "/app/#prod", "/app/parked",
                                              "/app/team", "/app/45-days"}));
  // The scan made no call that changes the estate.
  EXPECT_TRUE(aws.only_reads());
}

// A log group created a day before the scan, whose newest stream may stand
// on a later page: an empty page that carries a token is not "no streams".
// Pages are read until one holds a stream or none is left; a first page that
// answers stays the only request, and a token sent twice is a failed read.
// Without streams the young group is idle all the same.
TEST(IdleLogGroup, AnEmptyStreamPageWithATokenIsNotTheEnd) {
  // 1768348800000 ms is the group's creation time, one day before the scan, so this stream's age
  // is about one day.
  const Json recent =
      parse_json(R"({"logStreams": [{"logStreamName": "s", "lastEventTimestamp": 1768348800000}]})");
  const Json none = parse_json(R"({"logStreams": []})");
  const auto estate = [](const Json& streams) {
    Json logs = parse_json(R"({
        "describe_log_groups": [{"reply": {"logGroups": [
            {"logGroupName": "/app/g", "creationTime": 1768348800000, "storedBytes": 0}]}}],
        "list_tags_log_group": [{"reply": {"tags": {}}}]})");
    // Every case answers describe_log_streams from its own pages.
    logs["describe_log_streams"] = Json::array({streams});
    return estate_of(Json{{"us-east-1", {{"logs", logs}}}});
  };
  struct Case {
    const char* label;
    // Each page except the last gets a token "fakeaws-page-N" from the fake.
    Json pages;  // the fake adds the tokens
    bool reported;
    std::size_t requests;
  };
  // A stream on a later page spares the group. Three empty pages mean no streams, so even a
  // one-day-old group is reported.
  const Case cases[] = {
      {"empty page, then a recent stream", Json::array({none, recent}), false, 2},
      {"a recent stream on the first page", Json::array({recent, none}), false, 1},
      {"empty pages to the end", Json::array({none, none, none}), true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeAccount aws(estate(Json{{"pages", c.pages}}));
    SkippedResources skipped;
    const auto findings =
        rule()->scan(*aws.session(), "us-east-1", "acme", {.scan_time = kScanTime, .skipped = &skipped});
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(findings[0].evidence["has_streams"], false);
    }
    // Paging through empty pages is not a failure, so nothing is skipped.
    EXPECT_TRUE(skipped.empty());
    const auto asked = aws.params_of("describe_log_streams");
    ASSERT_EQ(asked.size(), c.requests);
    for (std::size_t i = 0; i < asked.size(); ++i) {
      EXPECT_EQ(asked[i]["limit"], 1);
      if (i > 0) {
        // Each follow-up request must carry the token returned by the page before it.
        EXPECT_EQ(asked[i]["nextToken"], "fakeaws-page-" + std::to_string(i));
      }
    }
  }

  // The fault answers every request with the same token "again". The second request sends it, the
  // repeat is detected, and the group is skipped.
  FakeAccount aws(estate(Json{{"reply", none}}));
  fakeaws::Fault loop;
  loop.kind = fakeaws::FaultKind::kBody;
  loop.operation = "describe_log_streams";
  loop.body = R"({"logStreams": [], "nextToken": "again"})";
  aws.fake().add_fault(loop);
  SkippedResources skipped;
  EXPECT_TRUE(rule()
                  ->scan(*aws.session(), "us-east-1", "acme", {.scan_time = kScanTime, .skipped = &skipped})
                  .empty());
  ASSERT_EQ(skipped.items().size(), 1u);
  EXPECT_EQ(skipped.items()[0].resource_id, "/app/g");
  EXPECT_EQ(skipped.items()[0].reason, "DescribeLogStreams failed (PaginationError)");
  EXPECT_EQ(aws.params_of("describe_log_streams").size(), 2u);
}

// The estimator's discount is 0.2, which turns 0.06 into the adjusted 0.048.
TEST(IdleLogGroup, StoredDataIsPricedThroughTheEstimatorOnly) {
  FakeAccount aws(fixture_estate());
  const auto cost =
      std::make_shared<pricing::CostEstimator>(std::make_shared<pricing::PricingClient>(nullptr, true), 0.2);
  const auto findings = rule()->scan(*aws.session(), "us-east-1", "default",
                                     {.cost_estimator = cost.get(), .scan_time = kScanTime});
  ASSERT_GE(findings.size(), 2u);
  // The first finding is /aws/lambda/old-fn, with 0 bytes. It is priced 0.0 without asking the
  // estimator, so there is nothing to discount.
  EXPECT_EQ(findings[0].estimated_monthly_waste_usd, 0.0);
  EXPECT_EQ(findings[0].adjusted_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(findings[1].resource_id, "/app/30-04");
  EXPECT_EQ(findings[1].estimated_monthly_waste_usd, 0.06);  // 2 GB at 0.03
  EXPECT_EQ(findings[1].adjusted_monthly_waste_usd, 0.048);
}

// ---- remediation ----------------------------------------------------------

Finding group_finding(const std::string& name) {
  // Carries another rule's id, so texts that show AWS-CWL-001 prove the rule writes its own id.
  return Finding({.tenant_id = "default",
                  .cloud = Cloud::AWS,
                  .account_id = kAccount,
                  .region = "eu-west-1",
                  .resource_id = name,
                  .resource_type = "logs:log-group",
                  .rule_id = "AWS-OTHER-999",
                  .category = Category::IDLE,
                  .confidence = Confidence::HIGH,
                  .blast_radius = BlastRadiusLevel::LOW});
}

// Exact texts, with the region and name taken from the finding and the Terraform label derived
// from the name.
TEST(IdleLogGroup, RemediationTextsAreExact) {
  const auto r = rule();
  const Remediation proposal = r->generate_remediation(group_finding("/aws/lambda/my-fn"));
  EXPECT_EQ(*proposal.cli_script, R"txt(#!/bin/bash
# Corvane — AWS-CWL-001: /aws/lambda/my-fn
set -euo pipefail

# Option 1: Set retention (less destructive)
# aws logs put-retention-policy --log-group-name="/aws/lambda/my-fn" --retention-in-days=1 --region="eu-west-1"

# Option 2: Delete log group
read -p "Delete log group /aws/lambda/my-fn? Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

aws logs delete-log-group --log-group-name="/aws/lambda/my-fn" --region="eu-west-1"
echo "Deleted log group /aws/lambda/my-fn"
)txt");
  EXPECT_EQ(*proposal.terraform, R"txt(# Corvane — AWS-CWL-001: /aws/lambda/my-fn
removed {
  from = aws_cloudwatch_log_group.idle_aws_lambda_my_fn
  lifecycle { destroy = true }
}
)txt");
  EXPECT_EQ(*proposal.openops, R"txt(name: remediate-loggroup
steps:
  - notify:
      message: "Idle log group /aws/lambda/my-fn"
  - approve:
      timeout: 48h
  - execute:
      action: "aws logs delete-log-group --log-group-name=\"/aws/lambda/my-fn\" --region=\"eu-west-1\""
)txt");
  // The script must parse as bash both as generated and after the proposal headers are stamped on.
  EXPECT_EQ(bash_syntax_status(*proposal.cli_script), 0);
  EXPECT_EQ(bash_syntax_status(*r->stamp_proposal_headers(proposal).cli_script), 0);
  EXPECT_EQ(proposal.preconditions,
            (std::vector<std::string>{"Log group has no active log streams",
                                      "No application is configured to write to this log group"}));
  EXPECT_EQ(proposal.rollback_steps,
            (std::vector<std::string>{"Warning: log group deletion is irreversible",
                                      "Export logs to S3 before deletion if needed for compliance"}));
  EXPECT_EQ(proposal.estimated_effort_minutes, 10);
  EXPECT_FALSE(proposal.reversible);
  EXPECT_EQ(proposal.risk_summary, "Permanent log data loss if not exported before deletion");
}

// Line index 2 is the "from =" line of the removed block.
TEST(IdleLogGroup, TerraformLabelsAreValidAddresses) {
  const struct {
    const char* name;
    const char* address;
  } cases[] = {
      {"//--svc.v2", "  from = aws_cloudwatch_log_group.idle_svc_v2"},
      {"app_logs", "  from = aws_cloudwatch_log_group.idle_app_logs"},
      {"___x", "  from = aws_cloudwatch_log_group.idle_x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lines_of(*rule()->generate_remediation(group_finding(c.name)).terraform)[2], c.address);
  }
}

// "#" would be deleted by the sanitiser, naming "/app/prod", another group; a
// name too long would be cut; a name AWS would not accept may carry code.
TEST(IdleLogGroup, NamesTheSanitiserWouldChangeGetNoCommand) {
  // Covers a "#" the sanitiser would drop, a name it would cut, shell text in quotes, and a
  // newline that could add a YAML step.
  for (const std::string& name :
       {std::string("/app/#prod"), std::string(300, 'a'), std::string("/x\"; rm -rf / #"),
        std::string("a\n  - execute:\n      action: rm")}) {
    SCOPED_TRACE(name);
    const Remediation proposal = rule()->generate_remediation(group_finding(name));
    EXPECT_FALSE(proposal.cli_script.has_value());
    EXPECT_FALSE(proposal.terraform.has_value());
    ASSERT_TRUE(proposal.openops.has_value());
    // The name the sanitiser would produce must not appear, because it names another group.
    EXPECT_EQ(proposal.openops->find("/app/prod"), std::string::npos);
    EXPECT_EQ(proposal.openops->find("execute"), std::string::npos);
    // The advisory is six lines: notify and approve, with no execute step.
    EXPECT_EQ(lines_of(*proposal.openops).size(), 6u);
  }
  // The refusal reason is rendered into the message as its own sentence.
  EXPECT_EQ(
      lines_of(*rule()->generate_remediation(group_finding("/app/#prod")).openops)[3],
      "      message: \"Idle log group found by AWS-CWL-001; no command is proposed: the name holds a hash "
      "sign "
      "and sanitising would remove it, naming another group. Review it and delete it by its exact name.\"");
}

}  // namespace
}  // namespace corvane::rules::testing
