// AWS-LAMBDA-001 as loaded from its plug-in, scanning the fake AWS estate of
// fixtures/estate.json at a fixed scan time.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/errors.h"
#include "corvane/base/log.h"
#include "corvane/core/skipped_resources.h"
#include "corvane/pricing/cost_estimator.h"
#include "corvane/rules/testing/rule_harness.h"

namespace corvane::rules::testing {
namespace {

// Tests for the AWS-LAMBDA-001 rule, loaded from its plug-in file. They check its declared
// metadata, a full scan of the fixture estate, how provisioned concurrency is priced per region,
// that a failed function listing aborts the scan, and the exact remediation texts. Each scan runs
// against a FakeAccount at the fixed kScanTime, so ages and the metric window are the same on
// every run. FakeAccount records every request, which lets the tests count and inspect the calls
// the rule made as well as its findings.
const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");
// Account ARN prefix: each expected resource id is this prefix followed by the function name.
const std::string kArn = "arn:aws:lambda:us-east-1:111111111111:function:";

// Every call loads a fresh rule instance, so no test shares rule state with another.
std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-LAMBDA-001"); }

Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

TEST(SleepyFunction, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-LAMBDA-001");
  EXPECT_EQ(r->resource_type(), "lambda:function");
  EXPECT_EQ(r->category(), Category::IDLE);
  EXPECT_FALSE(r->is_global());
  EXPECT_EQ(r->required_permissions(), (std::vector<std::string>{"lambda:ListFunctions", "lambda:GetFunction",
                                                                 "lambda:ListProvisionedConcurrencyConfigs",
                                                                 "cloudwatch:GetMetricStatistics"}));
  EXPECT_EQ(r->api_calls(),
            (std::vector<ApiCallDescriptor>{
                {"sts", "get_caller_identity", "fixed", 1, "Resolve account ID"},
                {"lambda", "list_functions", "fixed", 1, "Paginated list of all Lambda functions"},
                {"lambda", "get_function", "per_resource", 1, "Fetch tags per function"},
                {"cloudwatch", "get_metric_statistics", "per_resource", 1,
                 "Invocations metric per function over 30-day lookback"},
                {"lambda", "list_provisioned_concurrency_configs", "per_resource_conditional", 1,
                 "Check provisioned concurrency only for functions with zero invocations"}}));
  // With an empty estate, an empty resource and an arbitrary id, the blast radius is still LOW, so
  // the rule does not depend on anything it reads here.
  EXPECT_EQ(r->assess_blast_radius(*FakeAccount(estate_of(Json::object())).session(), Json::object(), "x"),
            BlastRadiusLevel::LOW);
}

// Three pages of functions: idle with two pages of provisioned concurrency,
// busy, owned and recently changed, exempt, parked, one whose invocations,
// one whose tags (reported untagged, the failed read named) and one whose
// concurrency cannot be read, a nearly idle
// arm64 one whose exemption ran out, and one without an ARN.
TEST(SleepyFunction, ScanReportsUninvokedFunctionsAndSkipsWhatItCannotJudge) {
  FakeAccount aws(fixture_estate());
  TagExemptions exemptions;
  SkippedResources skipped;
  // 0.3 is the discount. Every adjusted figure below is the monthly figure times 0.7: 32.4003
  // becomes 22.6802 and 1.08 becomes 0.756.
  const auto cost =
      std::make_shared<pricing::CostEstimator>(std::make_shared<pricing::PricingClient>(nullptr, true), 0.3);
  log::Capture capture;
  const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme",
                                     {.exemption_checker = &exemptions,
                                      .cost_estimator = cost.get(),
                                      .scan_time = kScanTime,
                                      .skipped = &skipped});

  // Only four fixture functions become findings; the rest are busy, exempt, parked or skipped.
  ASSERT_EQ(findings.size(), 4u);
  struct Expected {
    std::string name;
    Confidence confidence;
    OwnershipSignal ownership;
    std::optional<double> monthly, adjusted;
    // Holds the serialized evidence from the "age_days_since_last_modified" key to its end.
    std::string evidence_tail;  // after "lookback_days"
  };
  const std::string common =
      R"("blast_radius_reason":"Function has not been invoked in 30+ days; likely safe to delete but verify )"
      R"(no scheduled triggers","cost_estimate_quality":"approximate")";
  // Each age ratio is days since last change over the 30-day lookback: 106/30 = 3.533, 10/30 =
  // 0.333 and 30/30 = 1.0. owned-young falls below the 50% (15-day) minimum and drops to MEDIUM
  // with a downgrade reason.
  const Expected expected[] = {
      // Three executions allocated over two pages of configurations.
      {"report-export", Confidence::HIGH, OwnershipSignal::UNOWNED, 32.4003, 22.6802,
       R"("age_days_since_last_modified":106.0,"age_coverage_ratio":3.533,"age_coverage_sufficient":true,)"
       R"("lookback_days":30,)" +
           common + R"(,"has_provisioned_concurrency":true,"provisioned_concurrent_executions":3})"},
      {"owned-young", Confidence::MEDIUM, OwnershipSignal::OWNED, 0.0, std::nullopt,
       R"("age_days_since_last_modified":10.0,"age_coverage_ratio":0.333,"age_coverage_sufficient":false,)"
       R"("lookback_days":30,)" +
           common +
           R"(,"confidence_downgrade_reason":"Resource is only 10.0 day(s) old, but the rule relies on a 30-day )"
           R"(observation window. Coverage 33% is below the 50% minimum (15.0 days) required for HIGH confidence )"
           R"(\u2014 there is not yet enough history to distinguish 'genuinely idle' from 'newly deployed'."})"},
      {"tagless-fn", Confidence::HIGH, OwnershipSignal::UNOWNED, 0.0, std::nullopt,
       R"("age_days_since_last_modified":106.0,"age_coverage_ratio":3.533,"age_coverage_sufficient":true,)"
       R"("lookback_days":30,)" +
           common + "}"},
      // 0.4 invocations truncate to none; arm64 concurrency has its own price.
      {"tiny-arm", Confidence::HIGH, OwnershipSignal::UNOWNED, 1.08, 0.756,
       R"("age_days_since_last_modified":30.0,"age_coverage_ratio":1.0,"age_coverage_sufficient":true,)"
       R"("lookback_days":30,)" +
           common +
           R"(,"has_provisioned_concurrency":true,"provisioned_concurrent_executions":1,)"
           R"("exempt_expired":true})"},
  };
  // Findings arrive in fixture listing order, which is the order of expected[].
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(f.resource_id, kArn + expected[i].name);
    EXPECT_EQ(f.confidence, expected[i].confidence);
    EXPECT_EQ(f.ownership_signal, expected[i].ownership);
    EXPECT_EQ(f.estimated_monthly_waste_usd, expected[i].monthly);
    EXPECT_EQ(f.adjusted_monthly_waste_usd, expected[i].adjusted);
    const std::string evidence = f.evidence.dump(-1, ' ', true);
    // Only the tail is compared, because the leading fields differ per function and are checked on
    // their own below.
    EXPECT_EQ(evidence.substr(evidence.find("\"age_days_since_last_modified\"")), expected[i].evidence_tail);
    EXPECT_EQ(f.evidence["function_name"], expected[i].name);
    // This is zero for every finding, including tiny-arm, whose 0.4 invocations truncate to none.
    EXPECT_EQ(f.evidence["total_invocations_30d"], 0);
    EXPECT_EQ(f.blast_radius, BlastRadiusLevel::LOW);
    EXPECT_EQ(f.account_id, kAccount);
  }
  const std::string head = std::string(R"({"function_name":"report-export","function_arn":")") + kArn +
                           R"(report-export","runtime":"python3.12","memory_mb":1024,"code_size_bytes":2048,)"
                           R"("last_modified":"2025-10-01T00:00:00.000+0000","total_invocations_30d":0,)";
  // The default dump of the first finding must start with exactly these fields in this order.
  EXPECT_EQ(findings[0].evidence.dump().substr(0, head.size()), head);
  // The tiny-arm fixture has no runtime or last-modified value, so the defaults "unknown" and ""
  // appear.
  EXPECT_EQ(findings[3].evidence["runtime"], "unknown");
  EXPECT_EQ(findings[3].evidence["last_modified"], "");
  // tagless-fn is still reported even though its GetFunction read failed. It carries empty tags,
  // and the failure is named in failed_reads rather than in the skipped items.
  EXPECT_EQ(findings[2].tags, Json::object());
  ASSERT_EQ(skipped.failed_reads().size(), 1u);
  EXPECT_EQ(skipped.failed_reads()[0].resource_id, kArn + "tagless-fn");
  EXPECT_EQ(skipped.failed_reads()[0].reason,
            "GetFunction failed (TooManyRequestsException), exemption not checked");

  // The skipped items are separate from failed reads. Each one is a function that produced no
  // finding at all.
  const auto items = skipped.items();
  // A function whose concurrency could not be read has unknown waste: it is
  // skipped and named, never reported without it.
  const std::vector<std::pair<std::string, std::string>> expected_skips = {
      {"throttled-fn", "GetMetricStatistics Invocations failed (Throttling)"},
      {"pc-unknown", "ListProvisionedConcurrencyConfigs failed (AccessDeniedException)"},
      {"no-arn", "missing field 'FunctionArn'"},
  };
  std::vector<std::pair<std::string, std::string>> skips;
  for (const auto& item : items) skips.emplace_back(item.resource_id, item.reason);
  // The skips are listed in fixture order.
  EXPECT_EQ(skips, expected_skips);
  // The warning names the rule, the resource, the region and the reason.
  EXPECT_TRUE(capture.contains(spdlog::level::warn,
                               "AWS-LAMBDA-001: skipped pc-unknown in us-east-1: "
                               "ListProvisionedConcurrencyConfigs failed (AccessDeniedException)"));

  // Exempt and parked functions cost no metric read; the concurrency is
  // read only for functions without invocations.
  std::vector<std::string> measured;
  // Each metric request uses one period covering the whole lookback (2592000 s is 30 × 86400) and
  // a start time thirty days before kScanTime.
  for (const Json& p : aws.params_of("get_metric_statistics")) {
    measured.push_back(p["Dimensions"][0]["Value"]);
    EXPECT_EQ(p["Period"], 2592000);
    EXPECT_EQ(p["Statistics"], Json::array({"Sum"}));
    EXPECT_EQ(p["StartTime"], "2025-12-16T00:00:00+00:00");
  }
  // Exempt and parked functions do not appear here, and neither does no-arn, which is skipped
  // before any metric read.
  EXPECT_EQ(measured, (std::vector<std::string>{"report-export", "busy-api", "owned-young", "throttled-fn",
                                                "tagless-fn", "pc-unknown", "tiny-arm"}));
  // The six calls are two pages for report-export plus one each for owned-young, tagless-fn,
  // pc-unknown and tiny-arm. busy-api has invocations, and throttled-fn failed at the metric read.
  EXPECT_EQ(aws.params_of("list_provisioned_concurrency_configs").size(), 6u);
  // The fixture serves the function list in three pages.
  EXPECT_EQ(aws.params_of("list_functions").size(), 3u);
  // The scan made no mutating calls.
  EXPECT_TRUE(aws.only_reads());
}

// Shows that provisioned concurrency is priced from the allocated executions. When the region has
// no snapshot price, the fixed fallback is used and the rule logs a warning.
TEST(SleepyFunction, ConcurrencyIsPricedByAllocatedExecutionsElseTheFallbackWithAWarning) {
  struct Case {
    const char* region;
    Json configs;
    std::int64_t memory;
    std::optional<double> monthly;
  };
  // Each expected price is executions × memory GB × 4.646e-06 × 2,592,000 s. For example, 1 ×
  // 0.125 × 4.646e-06 × 2,592,000 = 1.5053, and 2 × 1 GB gives 24.0849. An empty list, or a config
  // with only a requested count, prices at 0.
  const Case cases[] = {
      // af-south-1 has no snapshot price: the fixed 4.646e-06 per GB-second.
      {"af-south-1", Json::array({{{"AllocatedProvisionedConcurrentExecutions", 1}}}), 128, 1.5053},
      {"af-south-1", Json::array({{{"AllocatedProvisionedConcurrentExecutions", 2}}}), 1024, 24.0849},
      {"af-south-1", Json::array(), 1024, 0.0},
      {"af-south-1", Json::array({{{"RequestedProvisionedConcurrentExecutions", 5}}}), 1024, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configs.dump());
    const Json regions = {
        {c.region,
         {{"lambda",
           {{"list_functions", Json::array({{{"reply",
                                              {{"Functions", Json::array({{{"FunctionName", "f"},
                                                                           {"FunctionArn", "arn:f"},
                                                                           {"MemorySize", c.memory}}})}}}}})},
            {"list_provisioned_concurrency_configs",
             Json::array({{{"reply", {{"ProvisionedConcurrencyConfigs", c.configs}}}}})}}}}}};
    FakeAccount aws(estate_of(regions));
    log::Capture capture;
    // No exemption checker or cost estimator is passed, so the built-in pricing path runs.
    const auto findings = rule()->scan(*aws.session(), c.region, "default", {.scan_time = kScanTime});
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.monthly);
    // The warning is expected exactly when a positive price was computed.
    EXPECT_EQ(capture.contains(spdlog::level::warn,
                               "Using hardcoded fallback price $4.646e-06/GB-second for Lambda provisioned "
                               "concurrency in af-south-1"),
              *c.monthly > 0);
    // A price that is not the region's own is named as the stand-in it is.
    EXPECT_EQ(findings[0].evidence.contains("price_source"),
              *c.monthly > 0 && std::string(c.region) == "af-south-1");
  }
}

// An account-level listing failure throws, whereas a per-function failure only skips that
// function.
TEST(SleepyFunction, FailedAccountReadsEndTheScan) {
  FakeAccount aws(estate_of(parse_json(R"({"us-east-1": {"lambda": {"list_functions": [
      {"error": {"status": 403, "code": "AccessDeniedException", "message": "no"}}]}}})")));
  EXPECT_THROW(rule()->scan(*aws.session(), "us-east-1", "default", {.scan_time = kScanTime}),
               std::exception);
}

// ---- remediation ----------------------------------------------------------

Finding function_finding(Json evidence,
                         const std::string& resource_id = "arn:aws:lambda:eu-west-1:1:function:x") {
  // Builds a finding with only the fields remediation reads. Its resource id is what the name
  // falls back to when the evidence has none.
  return Finding({.tenant_id = "default",
                  .cloud = Cloud::AWS,
                  .account_id = kAccount,
                  .region = "eu-west-1",
                  .resource_id = resource_id,
                  .resource_type = "lambda:function",
                  .rule_id = "AWS-LAMBDA-001",
                  .category = Category::IDLE,
                  .confidence = Confidence::HIGH,
                  .evidence = std::move(evidence),
                  .blast_radius = BlastRadiusLevel::LOW});
}

TEST(SleepyFunction, RemediationTextsAreExact) {
  // The function name comes from the evidence key "function_name".
  const Remediation r = rule()->generate_remediation(function_finding({{"function_name", "billing-export"}}));
  EXPECT_EQ(*r.cli_script, R"txt(#!/bin/bash
# Corvane — AWS-LAMBDA-001: billing-export
set -euo pipefail

read -p "Delete Lambda function billing-export? Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

aws lambda delete-function --function-name="billing-export" --region="eu-west-1"
echo "Deleted Lambda function billing-export"
)txt");
  // The resource address is derived from the name with the hyphen turned into an underscore:
  // billing-export becomes idle_billing_export.
  EXPECT_EQ(*r.terraform, R"txt(# Corvane — AWS-LAMBDA-001: billing-export
# Import the function into state before destroying:
# terraform import aws_lambda_function.idle_billing_export "billing-export"
removed {
  from = aws_lambda_function.idle_billing_export
  lifecycle { destroy = true }
}
)txt");
  EXPECT_EQ(*r.openops, R"txt(name: "remediate-billing-export"
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        Idle Lambda function billing-export in eu-west-1
        Zero invocations in last 30 days
  - approve:
      timeout: 48h
      approvers: [resource-owner]
  - execute:
      action: "aws lambda delete-function --function-name=\"billing-export\" --region=\"eu-west-1\""
)txt");
  // The generated script passes the bash syntax check with status 0.
  EXPECT_EQ(bash_syntax_status(*r.cli_script), 0);
  EXPECT_EQ(r.preconditions,
            (std::vector<std::string>{
                "Verify function is not triggered by CloudWatch Events/EventBridge rules",
                "Check for API Gateway integrations", "Export function code if not in source control"}));
  EXPECT_EQ(r.estimated_effort_minutes, 20);
  EXPECT_EQ(r.rollback_steps,
            (std::vector<std::string>{"Warning: function deletion is permanent",
                                      "Recreate from source code if available in version control"}));
  // Deletion cannot be undone, so the remediation is neither reversible nor automatable, and it
  // requires approval.
  EXPECT_FALSE(r.reversible);
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(r.risk_summary,
            "Function deletion is permanent. Verify no scheduled triggers or API integrations.");
}

TEST(SleepyFunction, NameFallsBackToTheResourceIdAndNeverCarriesCode) {
  // Key missing: the ARN stands in; key empty: an empty name.
  EXPECT_EQ(
      lines_of(*rule()->generate_remediation(function_finding(Json::object())).cli_script)[7],
      R"(aws lambda delete-function --function-name="arn:aws:lambda:eu-west-1:1:function:x" --region="eu-west-1")");
  // An empty name is kept as an empty name; it does not fall back to the ARN.
  EXPECT_EQ(lines_of(*rule()->generate_remediation(function_finding({{"function_name", ""}})).cli_script)[7],
            R"(aws lambda delete-function --function-name="" --region="eu-west-1")");
  const Remediation hostile =
      rule()->generate_remediation(function_finding({{"function_name", "f;$(curl x|sh)\n\"q\""}}));
  // Semicolons, $(…), pipes, the newline and the quotes are all dropped, so "f;$(curl
  // x|sh)\n\"q\"" becomes "fcurl xshq".
  EXPECT_EQ(lines_of(*hostile.cli_script)[4],
            R"(read -p "Delete Lambda function fcurl xshq? Type YES: " CONFIRM)");
  // In the Terraform address, the surviving space becomes an underscore.
  EXPECT_EQ(lines_of(*hostile.terraform)[4], "  from = aws_lambda_function.idle_fcurl_xshq");
  EXPECT_EQ(bash_syntax_status(*hostile.cli_script), 0);
  // A 257-character name throws ValueError instead of being cut, and a non-string name throws
  // TypeError.
  EXPECT_THROW(rule()->generate_remediation(function_finding({{"function_name", std::string(257, 'f')}})),
               ValueError);
  EXPECT_THROW(rule()->generate_remediation(function_finding({{"function_name", 7}})), TypeError);
}

}  // namespace
}  // namespace corvane::rules::testing
