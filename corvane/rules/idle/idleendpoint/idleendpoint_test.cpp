// AWS-SM-002 as loaded from its plug-in, scanning the fake AWS estate of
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

// One fixed scan time keeps the metric window deterministic: the start of the window asserted in
// the scan test is exactly seven days before it.
const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");
const std::string kRegion = "eu-west-1";  // the snapshot prices no endpoint here
// Evidence ARNs are checked as this prefix followed by the endpoint name, so every fixture
// endpoint must follow that pattern.
const std::string kArn = "arn:aws:sagemaker:eu-west-1:111111111111:endpoint/";

// Each call loads a fresh rule instance from the plug-in, so no state carries over between scans
// within one test.
std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-SM-002"); }

// The shared multi-page estate is read from disk each time, so a test that edits the estate never
// affects another test.
Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

// One endpoint in service in `region` with one variant, never invoked.
Json one_endpoint(const std::string& region, Json variant) {
  // Each API gets a single scripted reply: one listing page, one description naming "ep-config",
  // and one configuration holding `variant`. No invocation metric is scripted, which makes the
  // endpoint read as never invoked. Tests reach in afterwards to replace individual entries.
  return estate_of(
      {{region,
        {{"sagemaker",
          {{"list_endpoints",
            Json::array({{{"reply",
                           {{"Endpoints", Json::array({{{"EndpointName", "ep"},
                                                        {"EndpointArn", "arn:ep"},
                                                        {"EndpointStatus", "InService"}}})}}}}})},
           {"describe_endpoint", Json::array({{{"reply", {{"EndpointConfigName", "ep-config"}}}}})},
           {"describe_endpoint_config",
            Json::array({{{"reply", {{"ProductionVariants", Json::array({variant})}}}}})}}}}}});
}

// Pins the rule's declared identity, permissions and call plan exactly, so adding, removing or
// reordering a declared call fails here first.
TEST(IdleEndpoint, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-SM-002");
  EXPECT_EQ(r->resource_type(), "sagemaker:endpoint");
  EXPECT_EQ(r->category(), Category::IDLE);
  EXPECT_FALSE(r->is_global());
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{"sagemaker:ListEndpoints", "sagemaker:DescribeEndpoint",
                                      "sagemaker:DescribeEndpointConfig", "sagemaker:ListTags",
                                      "cloudwatch:GetMetricStatistics"}));
  EXPECT_EQ(
      r->api_calls(),
      (std::vector<ApiCallDescriptor>{
          {"sts", "get_caller_identity", "fixed", 1, "Resolve account ID"},
          {"sagemaker", "list_endpoints", "fixed", 1, "Paginated list of endpoints"},
          {"sagemaker", "describe_endpoint", "per_resource", 1,
           "Fetch endpoint config and production variants"},
          {"sagemaker", "describe_endpoint_config", "per_resource", 1,
           "Fetch production variant instance types and counts"},
          {"sagemaker", "list_tags", "per_resource", 1, "Fetch tags per endpoint"},
          {"cloudwatch", "get_metric_statistics", "per_resource", 1, "Invocations metric over lookback"}}));
  // The rule's blast radius is MEDIUM even with an empty estate, empty evidence and a dummy id, so
  // it depends on none of them.
  EXPECT_EQ(r->assess_blast_radius(*FakeAccount(estate_of(Json::object())).session(), Json::object(), "x"),
            BlastRadiusLevel::MEDIUM);
}

// Four pages of endpoints: idle on a GPU, being created, owned on two
// variants, exempt, parked, busy, one whose description is throttled (skipped:
// its waste would rest on that read), one whose invocations cannot be read,
// one whose tags cannot be (reported untagged, the failed read named), a serverless one, one with a lapsed
// exemption and no instance type, and one without a name. The snapshot prices no endpoint in eu-west-1: every
// price is the built-in table's, and the evidence says so.
TEST(IdleEndpoint, ScanReportsUninvokedEndpointsAndSkipsWhatItCannotJudge) {
  FakeAccount aws(fixture_estate());
  TagExemptions exemptions;
  SkippedResources skipped;
  const auto cost =
      std::make_shared<pricing::CostEstimator>(std::make_shared<pricing::PricingClient>(nullptr, true), 0.2);
  // The capture must exist before the scan so that the fallback-price warning checked at the end
  // is recorded.
  log::Capture capture;
  const auto findings = rule()->scan(*aws.session(), kRegion, "acme",
                                     {.exemption_checker = &exemptions,
                                      .cost_estimator = cost.get(),
                                      .scan_time = kScanTime,
                                      .skipped = &skipped});

  // Of the fixture's endpoints, only these five are reported; the others are skipped, exempt,
  // parked, busy or still being created.
  ASSERT_EQ(findings.size(), 5u);
  struct Expected {
    std::string name;
    Confidence confidence;
    std::optional<double> monthly, adjusted;
    std::string evidence_head;  // from "endpoint_config_name" to "total_invocations_lookback"
    std::string evidence_tail;  // after "cost_estimate_quality"
  };
  // The order matters: findings follow the order in which endpoints were listed, which is also the
  // order of the metric reads checked below, minus busy-ep and throttled-ep.
  const Expected expected[] = {
      {"churn-model", Confidence::HIGH, 537.28, 429.824,
       R"("endpoint_config_name":"churn-model-config","status":"InService","production_variants":)"
       R"([{"variant_name":"AllTraffic","instance_type":"ml.g4dn.xlarge","instance_count":1}])",
       R"("approximate","price_source":"built-in table, us-east-1"})"},
      {"owned-ep", Confidence::MEDIUM, 421.21, 336.968,
       R"("endpoint_config_name":"owned-ep-config","status":"InService","production_variants":)"
       R"([{"variant_name":"a","instance_type":"ml.m5.xlarge","instance_count":2},)"
       R"({"variant_name":"b","instance_type":"ml.t2.medium","instance_count":1}])",
       R"("approximate","price_source":"built-in table, us-east-1"})"},
      // A serverless variant holds no instances: no instance-hour waste.
      {"serverless-ep", Confidence::HIGH, std::nullopt, std::nullopt,
       R"("endpoint_config_name":"serverless-ep-config","status":"InService","production_variants":)"
       R"([{"variant_name":"AllTraffic","instance_type":null,"instance_count":null,"serverless":true}])",
       R"("approximate","pricing_note":"Serverless variants are billed per request and hold no instances: )"
       R"(no instance-hour waste"})"},
      // Its tags were refused; described without a configuration, it is
      // priced at the built-in default.
      {"tagfail-ep", Confidence::HIGH, 93.44, 74.752,
       R"("endpoint_config_name":null,"status":"InService","production_variants":[])",
       R"("rough","price_source":"built-in default, us-east-1"})"},
      // 0.5 invocations truncate to none; a variant without a type is priced as ml.m5.large.
      {"expired-ep", Confidence::HIGH, 93.44, 74.752,
       R"("endpoint_config_name":"expired-ep-config","status":"InService","production_variants":)"
       R"([{"variant_name":"AllTraffic","instance_type":"ml.m5.large","instance_count":1}])",
       R"("approximate","exempt_expired":true,"price_source":"built-in table, us-east-1"})"},
  };
  // Findings are matched to expectations by position, so any change in listing order breaks every
  // row after it.
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(f.resource_id, expected[i].name);
    EXPECT_EQ(f.confidence, expected[i].confidence);
    // Confidence and ownership move together here: HIGH goes with UNOWNED, and the owned endpoint
    // alone is MEDIUM and OWNED.
    EXPECT_EQ(f.ownership_signal,
              expected[i].confidence == Confidence::HIGH ? OwnershipSignal::UNOWNED : OwnershipSignal::OWNED);
    EXPECT_EQ(f.estimated_monthly_waste_usd, expected[i].monthly);
    EXPECT_EQ(f.adjusted_monthly_waste_usd, expected[i].adjusted);
    // The evidence is compared as one serialized string, so key order is part of the contract:
    // name, ARN, configuration fields, invocation total, lookback, blast-radius reason, then the
    // cost quality and its tail.
    EXPECT_EQ(
        f.evidence.dump(),
        R"({"endpoint_name":")" + expected[i].name + R"(","endpoint_arn":")" + kArn + expected[i].name +
            "\"," + expected[i].evidence_head +
            R"(,"total_invocations_lookback":0,"lookback_days":7,"blast_radius_reason":"Endpoints serve )"
            R"(client inference traffic; deletion breaks any caller still invoking it even if CloudWatch )"
            R"(shows zero invocations","cost_estimate_quality":)" +
            expected[i].evidence_tail);
    EXPECT_EQ(f.blast_radius, BlastRadiusLevel::MEDIUM);
    EXPECT_EQ(f.account_id, kAccount);
    EXPECT_EQ(f.region, kRegion);
  }
  // The warning's hourly fallback price produces churn-model's monthly figure: 0.736 × 730 hours =
  // 537.28.
  EXPECT_TRUE(capture.contains(
      spdlog::level::warn,
      "Using hardcoded fallback price $0.7360/hr for SageMaker ml.g4dn.xlarge in eu-west-1"));

  // Skips keep the rule's reading order. A failed description comes first, then a failed metric
  // read, then the nameless endpoint, which is reported under "#12".
  EXPECT_EQ(named_reasons(skipped.items()),
            (NamedReasons{
                {"describe-fails", "DescribeEndpoint failed (ThrottlingException)"},
                {"throttled-ep", "GetMetricStatistics Invocations failed (Throttling)"},
                {"#12", "missing field 'EndpointName'"},
            }));
  // A refused tag read does not skip the endpoint. It lands among the failed reads while the
  // endpoint is still reported, as tagfail-ep is above.
  EXPECT_EQ(named_reasons(skipped.failed_reads()),
            (NamedReasons{
                {"tagfail-ep", "ListTags failed (ThrottlingException), exemption not checked"},
            }));

  // The endpoint being created costs nothing more; exempt and parked ones
  // cost no description and no metric read. The one whose tags were refused
  // is judged without them and reported untagged.
  std::vector<std::string> measured;
  // Each metric read asks for one statistic period spanning the whole lookback: 604800 seconds = 7
  // × 86400, starting seven days before the scan time.
  for (const Json& p : aws.params_of("get_metric_statistics")) {
    measured.push_back(p["Dimensions"][0]["Value"]);
    EXPECT_EQ(p["Namespace"], "AWS/SageMaker");
    EXPECT_EQ(p["Period"], 604800);
    EXPECT_EQ(p["StartTime"], "2026-01-08T00:00:00+00:00");
  }
  // busy-ep and throttled-ep are measured but yield no finding. describe-fails is absent because
  // its skip happens before any metric read.
  EXPECT_EQ(measured, (std::vector<std::string>{"churn-model", "owned-ep", "busy-ep", "throttled-ep",
                                                "serverless-ep", "tagfail-ep", "expired-ep"}));
  EXPECT_EQ(aws.params_of("list_tags").size(), 10u);
  EXPECT_EQ(aws.params_of("describe_endpoint").size(), 8u);
  // One listing call per page of endpoints: four pages, four calls.
  EXPECT_EQ(aws.params_of("list_endpoints").size(), 4u);
  // A scan must issue read calls only; any mutating call against the fake account fails this
  // check.
  EXPECT_TRUE(aws.only_reads());
}

// A price that is not the snapshot's for the region is named as the stand-in it is.
TEST(IdleEndpoint, PricesComeFromTheSnapshotThenTheTableThenTheDefault) {
  struct Case {
    const char* region;
    Json variant;
    std::optional<double> monthly;
    // A null here is compared against `value("price_source", Json())`, so it asserts that the key
    // is missing and not that it holds null.
    Json price_source;  // null: the key is absent
  };
  // Rows are worked from the same rates. The us-east-1 snapshot price gives 83.95 with no
  // price_source key. The table rate in eu-west-1 gives 0.128 × 730 = 93.44. An unknown type takes
  // the default at that same rate, 2 × 93.44 = 186.88. A count of zero yields 0.0 rather than no
  // figure.
  const Case cases[] = {
      {"us-east-1", {{"InstanceType", "ml.m5.large"}, {"InitialInstanceCount", 1}}, 83.95, nullptr},
      {"eu-west-1",
       {{"InstanceType", "ml.m5.large"}, {"InitialInstanceCount", 1}},
       93.44,
       "built-in table, us-east-1"},
      {"eu-west-1",
       {{"InstanceType", "ml.r7i.large"}, {"InitialInstanceCount", 2}},
       186.88,
       "built-in default, us-east-1"},
      {"eu-west-1",
       {{"InstanceType", "ml.m5.large"}, {"InitialInstanceCount", 0}},
       0.0,
       "built-in table, us-east-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.region) + " " + c.variant.dump());
    FakeAccount aws(one_endpoint(c.region, c.variant));
    // No cost estimator is passed, which is why the adjusted waste below is expected to be absent
    // in every row.
    const auto findings = rule()->scan(*aws.session(), c.region, "default", {.scan_time = kScanTime});
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.monthly);
    EXPECT_EQ(findings[0].adjusted_monthly_waste_usd, std::nullopt);
    EXPECT_EQ(findings[0].evidence.value("price_source", Json()), c.price_source);
  }
}

// The variants are the waste: an endpoint whose configuration cannot be read
// is skipped and named, serverless or not, never priced as an assumed instance.
TEST(IdleEndpoint, AnEndpointWhoseConfigurationCannotBeReadIsSkipped) {
  // A serverless variant is used so the skip cannot be credited to a missing instance type; the
  // configuration read alone decides.
  Json estate = one_endpoint("eu-west-1", {{"ServerlessConfig", {{"MemorySizeInMB", 2048}}}});
  // Replacing only the configuration reply leaves the listing and description intact, isolating
  // the failure to DescribeEndpointConfig.
  estate["accounts"][kAccount]["regions"]["eu-west-1"]["sagemaker"]["describe_endpoint_config"] =
      parse_json(R"([{"error": {"status": 400, "code": "AccessDeniedException", "message": "no"}}])");
  FakeAccount aws(estate);
  SkippedResources skipped;
  const auto findings =
      rule()->scan(*aws.session(), "eu-west-1", "default", {.scan_time = kScanTime, .skipped = &skipped});
  EXPECT_TRUE(findings.empty());
  ASSERT_EQ(skipped.items().size(), 1u);
  EXPECT_EQ(skipped.items()[0].resource_id, "ep");
  EXPECT_EQ(skipped.items()[0].reason, "DescribeEndpointConfig failed (AccessDeniedException)");
}

// Only the rule's own threshold sets its window. Zero, negative and fractional values are refused
// with a warning and fall back to 7 days. Each Period is the window in seconds: 14 × 86400 =
// 1209600.
TEST(IdleEndpoint, LookbackComesFromThresholdsAndABadOneIsRefused) {
  struct Case {
    std::optional<double> lookback;
    long long period;
    const char* evidence;
    bool warned;
  };
  const Case cases[] = {{std::nullopt, 604800, "7", false},
                        {14.0, 1209600, "14", false},
                        {0.0, 604800, "7", true},
                        {-3.0, 604800, "7", true},
                        {2.5, 604800, "7", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.evidence + std::string(c.warned ? " warned" : ""));
    FakeAccount aws(one_endpoint("eu-west-1", {{"InstanceType", "ml.m5.large"}}));
    // The scan-wide lookback of 90 must be ignored; every row still expects either 7 or 14 days.
    ScanOptions options{.scan_time = kScanTime, .lookback_days = 90};  // not this rule's window
    if (c.lookback) options.thresholds["AWS-SM-002"]["lookback_days"] = *c.lookback;
    log::Capture capture;
    const auto findings = rule()->scan(*aws.session(), "eu-west-1", "default", options);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].evidence["lookback_days"].dump(), c.evidence);
    EXPECT_EQ(aws.params_of("get_metric_statistics")[0]["Period"], c.period);
    EXPECT_EQ(capture.contains(spdlog::level::warn, "lookback_days threshold must be a whole number of days"),
              c.warned);
  }
}

// A refused endpoint listing is not turned into skips: the whole scan throws, because no endpoint
// can be judged.
TEST(IdleEndpoint, FailedAccountReadsEndTheScan) {
  FakeAccount aws(estate_of(parse_json(R"({"eu-west-1": {"sagemaker": {"list_endpoints": [
      {"error": {"status": 400, "code": "AccessDeniedException", "message": "no"}}]}}})")));
  EXPECT_THROW(rule()->scan(*aws.session(), "eu-west-1", "default", {.scan_time = kScanTime}),
               std::exception);
}

// ---- remediation ----------------------------------------------------------

Finding endpoint_finding(const std::string& name, Json evidence) {
  // Builds a minimal finding directly, without a scan, so remediation can be tested against
  // hand-picked names and evidence.
  return Finding({.tenant_id = "default",
                  .cloud = Cloud::AWS,
                  .account_id = kAccount,
                  .region = "eu-west-1",
                  .resource_id = name,
                  .resource_type = "sagemaker:endpoint",
                  .rule_id = "AWS-SM-002",
                  .category = Category::IDLE,
                  .confidence = Confidence::HIGH,
                  .evidence = std::move(evidence),
                  .blast_radius = BlastRadiusLevel::MEDIUM});
}

// The remediation texts are compared byte for byte. The script aborts unless the endpoint is
// InService and proceeds only after a typed "YES". The Terraform block name swaps the name's
// hyphens for underscores, so "churn-model-prod" becomes "idle_churn_model_prod".
TEST(IdleEndpoint, RemediationTextsAreExact) {
  const Remediation r =
      rule()->generate_remediation(endpoint_finding("churn-model-prod", {{"lookback_days", 7}}));
  EXPECT_EQ(*r.cli_script, R"txt(#!/bin/bash
# Corvane — AWS-SM-002: churn-model-prod
set -euo pipefail

STATUS=$(aws sagemaker describe-endpoint --endpoint-name="churn-model-prod" --region="eu-west-1" --query 'EndpointStatus' --output text)
if [ "$STATUS" != "InService" ]; then
  echo "Endpoint churn-model-prod is $STATUS, not InService. Aborting."
  exit 1
fi

read -p "Delete endpoint churn-model-prod? Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

aws sagemaker delete-endpoint --endpoint-name="churn-model-prod" --region="eu-west-1"
echo "Deleted endpoint churn-model-prod. EndpointConfig and Model objects persist and can redeploy."
)txt");
  EXPECT_EQ(*r.terraform, R"txt(# Corvane — AWS-SM-002: churn-model-prod
removed {
  from = aws_sagemaker_endpoint.idle_churn_model_prod
  lifecycle { destroy = true }
}
)txt");
  EXPECT_EQ(*r.openops, R"txt(name: "remediate-churn-model-prod"
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        Idle SageMaker endpoint churn-model-prod in eu-west-1
        Zero invocations over last 7 days
  - approve:
      timeout: 48h
      approvers: [resource-owner]
  - execute:
      action: "aws sagemaker delete-endpoint --endpoint-name=\"churn-model-prod\" --region=\"eu-west-1\""
)txt");
  // Beyond the exact text, the script must also parse as bash.
  EXPECT_EQ(bash_syntax_status(*r.cli_script), 0);
  EXPECT_EQ(r.preconditions, (std::vector<std::string>{
                                 "No clients are still calling this endpoint",
                                 "EndpointConfig and Model resources still exist (preserved for redeploy)"}));
  EXPECT_EQ(r.estimated_effort_minutes, 15);
  EXPECT_EQ(r.rollback_steps, (std::vector<std::string>{
                                  "Recreate endpoint from preserved EndpointConfig via create-endpoint",
                                  "Verify clients can reach the new endpoint URL before enabling traffic"}));
  EXPECT_TRUE(r.reversible);
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(
      r.risk_summary,
      "Clients still invoking this endpoint will fail until a replacement is deployed. EndpointConfig and "
      "Model are preserved, so redeploy is straightforward.");
}

// The lookback reaches the OpenOps text only as a number. A missing or non-numeric value prints
// "?", and the 13-line count shows that newlines in the evidence add no steps.
TEST(IdleEndpoint, LookbackIsANumberAndNamesCarryNoCode) {
  struct Case {
    Json evidence;
    const char* line;
  };
  const Case cases[] = {
      {{{"lookback_days", 14}}, "        Zero invocations over last 14 days"},
      {Json::object(), "        Zero invocations over last ? days"},
      {{{"lookback_days", "7\n  - execute:\n      action: rm -rf /"}},
       "        Zero invocations over last ? days"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Remediation r = rule()->generate_remediation(endpoint_finding("ep", c.evidence));
    EXPECT_EQ(lines_of(*r.openops)[7], c.line);
    EXPECT_EQ(lines_of(*r.openops).size(), 13u);
  }
  const Remediation hostile = rule()->generate_remediation(endpoint_finding("ep;$(id)\n`x`", Json::object()));
  EXPECT_EQ(lines_of(*hostile.cli_script)[13],
            R"(aws sagemaker delete-endpoint --endpoint-name="epidx" --region="eu-west-1")");
  EXPECT_EQ(bash_syntax_status(*hostile.cli_script), 0);
  // An overlong endpoint name is refused with ValueError rather than rendered.
  EXPECT_THROW(rule()->generate_remediation(endpoint_finding(std::string(300, 'e'), Json::object())),
               ValueError);
}

// Tags are read over every page: a parked tag on the second page parks the
// endpoint, and a second page that fails leaves it reported untagged, the
// failed read recorded.
TEST(IdleEndpoint, TagsAreReadOverEveryPage) {
  // The endpoint is placed in us-east-1, so pricing comes from the snapshot and plays no part in
  // what this test checks.
  const Json variant = {{"InstanceType", "ml.m5.large"}, {"InitialInstanceCount", 1}};
  const Json parked_on_page_two = {
      {"pages",
       {{{"Tags", Json::array()}},
        {{"Tags", Json::array({{{"Key", "corvane:parked"}, {"Value", "true"}}})}}}}};
  // This entry answers only the request carrying the first page's token, so the first page still
  // reads normally and the second fails.
  const Json second_page_refused = {
      {"match", {{"NextToken", "fakeaws-page-1"}}},
      {"error", {{"status", 400}, {"code", "ThrottlingException"}, {"message", "no"}}}};
  struct Case {
    const char* label;
    Json entries;
    bool refused;
  };
  const Case cases[] = {
      {"parked on the second page", Json::array({parked_on_page_two}), false},
      {"second page refused", Json::array({second_page_refused, parked_on_page_two}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Json estate = one_endpoint("us-east-1", variant);
    estate["accounts"][kAccount]["regions"]["us-east-1"]["sagemaker"]["list_tags"] = c.entries;
    FakeAccount aws(estate);
    TagExemptions exemptions;
    SkippedResources skipped;
    const auto findings =
        rule()->scan(*aws.session(), "us-east-1", "default",
                     {.exemption_checker = &exemptions, .scan_time = kScanTime, .skipped = &skipped});
    // A parked tag on page two suppresses the finding, which shows that pages beyond the first are
    // read. When the second page fails, the endpoint is reported instead of suppressed.
    ASSERT_EQ(findings.size(), c.refused ? 1u : 0u);
    EXPECT_TRUE(skipped.items().empty());
    // The failed-read count equals the finding count here: one failed read when refused, none when
    // parked.
    ASSERT_EQ(skipped.failed_reads().size(), findings.size());
    if (c.refused) {
      // Tags gathered from the first page are not kept after the failure: the finding carries an
      // empty tag object and counts as unowned.
      EXPECT_EQ(findings[0].tags, Json::object());
      EXPECT_EQ(findings[0].ownership_signal, OwnershipSignal::UNOWNED);
      EXPECT_EQ(skipped.failed_reads()[0].resource_id, "ep");
      EXPECT_EQ(skipped.failed_reads()[0].reason,
                "ListTags failed (ThrottlingException), exemption not checked");
    }
    const auto reads = aws.params_of("list_tags");
    // Both cases make exactly two tag reads. The second carries the first page's token and the ARN
    // from the listing, not the endpoint name.
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1]["NextToken"], "fakeaws-page-1");
    EXPECT_EQ(reads[1]["ResourceArn"], "arn:ep");
  }
}

}  // namespace
}  // namespace corvane::rules::testing
