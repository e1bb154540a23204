// AWS-BEDROCK-001 as loaded from its plug-in and as made with a fixed clock
// and snapshot, scanning fake AWS estates at a fixed scan time.
#include "corvane/rules/commitment_mismatch/idlethroughput/idlethroughput.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/log.h"
#include "corvane/core/skipped_resources.h"
#include "corvane/pricing/snapshot_loader.h"
#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/rules/bedrock_rules.h"
#include "corvane/rules/testing/rule_harness.h"
#include "corvane/rules/testing/snapshot_file.h"

namespace corvane::rules::testing {
namespace {

using commitment::_compute_p95;
using commitment::_extract_pt_id_from_arn;
using commitment::make_idle_throughput;

const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");
const std::string kRegion = "us-east-1";
const std::string kRefresh = "2026-01-01T00:00:00Z";
const std::string kModel = "anthropic.claude-3-haiku-20240307-v1:0";
const std::string kArnPrefix = "arn:aws:bedrock:us-east-1:111111111111:provisioned-model/";

// A snapshot of the test: one made-up price per model unit-hour, and the
// Bedrock section's refresh time (none: no age).
Json snapshot_document(const std::optional<std::string>& last_refresh) {
  Json section = {{kModel + "|OneMonth", {{kRegion, 10.0}}}};
  if (last_refresh) section["_meta"] = {{"last_refresh", *last_refresh}};
  return {{"generated_at", kRefresh}, {"prices", {{"bedrock_provisioned_throughput", section}}}};
}

// The rule made with a clock `age_days` after the snapshot's refresh.
std::unique_ptr<BaseRule> rule_at(const SnapshotFile& snapshot, int age_days = 30) {
  const TimePoint now = parse_iso(kRefresh) + std::chrono::days(age_days);
  return make_idle_throughput([now] { return now; }, snapshot.loader());
}

Json pt_summary(const std::string& id, const std::string& status = "InService", Json units = 2) {
  return {{"provisionedModelArn", kArnPrefix + id},
          {"modelArn", "arn:aws:bedrock:us-east-1::foundation-model/" + kModel},
          {"modelUnits", units},
          {"commitmentDuration", "OneMonth"},
          {"status", status}};
}

// `count` hourly datapoints of `value` percent.
Json datapoints(std::size_t count, Json value) {
  Json points = Json::array();
  for (std::size_t i = 0; i < count; ++i)
    points.push_back(
        {{"Timestamp", iso_format(kScanTime - std::chrono::hours(count - i))}, {"Average", value}});
  return points;
}

Json utilisation_entry(const std::string& id, Json points) {
  return {{"match", {{"Dimensions", Json::array({{{"Name", "ProvisionedModelId"}, {"Value", id}}})}}},
          {"reply", {{"Datapoints", std::move(points)}}}};
}

// One region's throughputs and their utilisation, each id with its datapoints.
Json estate(const std::vector<Json>& summaries, const std::vector<std::pair<std::string, Json>>& utilisation,
            Json tags = Json::array()) {
  Json metrics = Json::array();
  for (const auto& [id, points] : utilisation) metrics.push_back(utilisation_entry(id, points));
  return estate_of({{kRegion,
                     {{"bedrock",
                       {{"list_provisioned_model_throughputs",
                         Json::array({{{"reply", {{"provisionedModelSummaries", summaries}}}}})},
                        {"list_tags_for_resource", Json::array({{{"reply", {{"tags", tags}}}}})}}},
                      {"cloudwatch", {{"get_metric_statistics", metrics}}}}}});
}

TEST(IdleThroughput, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = load_rule(CORVANE_PLUGIN_FILE, "AWS-BEDROCK-001");
  EXPECT_EQ(r->resource_type(), "bedrock:provisioned-throughput");
  EXPECT_EQ(r->category(), Category::COMMITMENT_MISMATCH);
  EXPECT_FALSE(r->is_global());
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{"bedrock:ListProvisionedModelThroughputs",
                                      "bedrock:GetProvisionedModelThroughput", "bedrock:ListTagsForResource",
                                      "cloudwatch:GetMetricStatistics", "cloudwatch:ListMetrics"}));
  EXPECT_EQ(r->api_calls(), (std::vector<ApiCallDescriptor>{
                                {"bedrock", "list_provisioned_model_throughputs", "fixed", 1,
                                 "Enumerate PT reservations in the region"},
                                {"bedrock", "list_tags_for_resource", "per_resource", 0,
                                 "Fetch tags for each PT for ownership signal"},
                                {"cloudwatch", "get_metric_statistics", "per_resource", 0,
                                 "ProvisionedModelThroughputUtilization per PT (14-day window)"}}));
  EXPECT_EQ(r->assess_blast_radius(*FakeAccount(estate_of(Json::object())).session(), Json::object(), "x"),
            BlastRadiusLevel::MEDIUM);
}

TEST(IdleThroughput, PercentileAndIdsFollowTheNearestRank) {
  EXPECT_EQ(_compute_p95({}), std::nullopt);
  EXPECT_EQ(_compute_p95({5.0}), 5.0);
  std::vector<double> twenty, many;
  for (int i = 1; i <= 20; ++i) twenty.push_back(i);
  for (int i = 1; i <= 336; ++i) many.push_back(337 - i);
  EXPECT_EQ(_compute_p95(twenty), 20.0);
  EXPECT_EQ(_compute_p95(many), 320.0);  // index 319
  EXPECT_EQ(_extract_pt_id_from_arn(""), "unknown");
  EXPECT_EQ(_extract_pt_id_from_arn(kArnPrefix + "abc"), "abc");
  EXPECT_EQ(_extract_pt_id_from_arn("no-slash"), "no-slash");
  EXPECT_EQ(_extract_pt_id_from_arn("ends/"), "");
}

// Bands of the unrounded p95, and the density guard lowering HIGH only.
TEST(IdleThroughput, BandsAndSampleDensityGradeTheFinding) {
  struct Case {
    const char* id;
    std::size_t count;
    double value;
    std::optional<Confidence> confidence;  // none: no finding
    bool reason;
  };
  const Case cases[] = {
      {"p-1999", 168, 19.99, Confidence::HIGH, false},   {"p-2000", 168, 20.0, Confidence::MEDIUM, false},
      {"p-5000", 168, 50.0, Confidence::LOW, false},     {"p-7999", 168, 79.99, Confidence::LOW, false},
      {"p-8000", 168, 80.0, std::nullopt, false},        {"n-167", 167, 10.0, Confidence::MEDIUM, true},
      {"n-168", 168, 10.0, Confidence::HIGH, false},     {"n-1", 1, 5.0, Confidence::MEDIUM, true},
      {"n-167-30", 167, 30.0, Confidence::MEDIUM, true},
  };
  std::vector<Json> summaries;
  std::vector<std::pair<std::string, Json>> utilisation;
  for (const Case& c : cases) {
    summaries.push_back(pt_summary(c.id));
    utilisation.emplace_back(c.id, datapoints(c.count, c.value));
  }
  FakeAccount aws(estate(summaries, utilisation));
  const SnapshotFile snapshot(snapshot_document(kRefresh));
  const auto findings = rule_at(snapshot)->scan(*aws.session(), kRegion, "acme", {.scan_time = kScanTime});
  std::size_t next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    if (!c.confidence) continue;
    ASSERT_LT(next, findings.size());
    const Finding& f = findings[next++];
    EXPECT_EQ(f.resource_id, c.id);
    EXPECT_EQ(f.confidence, *c.confidence);
    EXPECT_EQ(f.evidence.contains("confidence_downgrade_reason"), c.reason);
  }
  EXPECT_EQ(next, findings.size());
  EXPECT_EQ(
      findings[4].evidence["confidence_downgrade_reason"],
      "Only 167 CloudWatch datapoint(s) over a 14-day window; expected ~336 (24/day × 14d). Coverage 50% "
      "is below the 50% minimum (168 datapoints) required for HIGH confidence — this likely reflects a "
      "recently-deployed resource or a metric gap, not genuine under-utilisation.");
}

// The snapshot's age is measured at the clock: 30 days is fresh, 31 days or
// no age is stale, which leaves the waste absent but still shows the price.
TEST(IdleThroughput, StaleSnapshotLowersHighAndLeavesTheWasteAbsent) {
  struct Case {
    std::optional<std::string> refresh;
    int age;
    Confidence confidence;
    std::string tail;  // from "monthly_waste_usd" to "pricing_snapshot_age_days"
  };
  const Case cases[] = {
      {kRefresh, 30, Confidence::HIGH,
       R"("monthly_waste_usd":13140.0,"hourly_mu_price_usd":10.0,"pricing_snapshot_stale":false,"pricing_snapshot_age_days":30)"},
      {kRefresh, 31, Confidence::MEDIUM,
       R"("monthly_waste_usd":null,"hourly_mu_price_usd":10.0,"pricing_snapshot_stale":true,"pricing_snapshot_age_days":31)"},
      {std::nullopt, 30, Confidence::MEDIUM,
       R"("monthly_waste_usd":null,"hourly_mu_price_usd":10.0,"pricing_snapshot_stale":true,"pricing_snapshot_age_days":null)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    FakeAccount aws(estate({pt_summary("pt-1")}, {{"pt-1", datapoints(168, 10.0)}}));
    const SnapshotFile snapshot(snapshot_document(c.refresh));
    const auto findings =
        rule_at(snapshot, c.age)->scan(*aws.session(), kRegion, "acme", {.scan_time = kScanTime});
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].confidence, c.confidence);
    EXPECT_NE(findings[0].evidence.dump().find(c.tail), std::string::npos) << findings[0].evidence.dump();
    const bool fresh = c.confidence == Confidence::HIGH;
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, fresh ? std::optional(13140.0) : std::nullopt);
    EXPECT_EQ(findings[0].evidence["cost_estimate_quality"], fresh ? "approximate" : "rough");
  }
}

TEST(IdleThroughput, FindingCarriesItsEvidenceAndStampedProposal) {
  Json summary = pt_summary("pt-team", "InService", 0);
  summary["desiredModelUnits"] = 2;
  // Values whose p95 is 12.345: the idle hours are rounded before they are priced.
  Json points = datapoints(168, 12.345);
  FakeAccount aws(
      estate({summary}, {{"pt-team", points}},
             Json::array({{{"key", "cost-centre"}, {"value", ""}}, {{"key", "env"}, {"value", "prod"}}})));
  const SnapshotFile snapshot(snapshot_document(kRefresh));
  struct Discount : CostEstimatorInterface {
    std::optional<double> estimate_monthly_waste(const std::string&, const std::string&, const std::string&,
                                                 double, const Json&) const override {
      return std::nullopt;
    }
    bool has_own_price(const std::string&, const std::string&, const std::string&) const override {
      return false;
    }
    std::optional<double> apply_discount(double monthly) const override { return monthly * 0.5; }
    std::optional<double> discount_factor() const override { return 0.5; }
  } discount;
  const auto findings = rule_at(snapshot)->scan(
      *aws.session(), kRegion, "acme",
      {.cost_estimator = &discount, .scan_time = kScanTime, .account_id = "222222222222"});
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(
      f.evidence.dump(),
      R"({"provisioned_model_arn":")" + kArnPrefix +
          R"(pt-team","provisioned_model_id":"pt-team","model_id":")" + kModel +
          R"(","model_units":2,"commitment_duration":"OneMonth","status":"InService",)"
          R"("p95_utilization_pct":12.35,"mean_utilization_pct":12.35,"utilization_datapoints":168,)"
          R"("wasted_mu_hours_per_month":1279.76,"monthly_waste_usd":12797.6,"hourly_mu_price_usd":10.0,)"
          R"("pricing_snapshot_stale":false,"pricing_snapshot_age_days":30,"lookback_days":14,)"
          R"("threshold_high_pct":20.0,"threshold_medium_pct":50.0,"threshold_low_pct":80.0,)"
          R"("sample_coverage_ratio":0.5,"sample_density_sufficient":true,"blast_radius_reason":"Deleting )"
          R"(an active Provisioned Throughput reservation before its commitment term ends may incur AWS )"
          R"(early-termination charges. Traffic currently routed to this PT will need on-demand failover )"
          R"(or will receive HTTP 429 errors. No customer data is destroyed.","cost_estimate_quality":)"
          R"("approximate"})");
  EXPECT_EQ(f.account_id, "222222222222");
  EXPECT_EQ(f.estimated_monthly_waste_usd, 12797.6);
  EXPECT_EQ(f.adjusted_monthly_waste_usd, 6398.8);
  EXPECT_EQ(f.pricing_basis, "bedrock-pt-snapshot");
  EXPECT_EQ(f.ownership_signal, OwnershipSignal::OWNED);
  EXPECT_EQ(f.blast_radius, BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(f.scanned_at, "2026-01-15T00:00:00+00:00");
  ASSERT_TRUE(f.remediation.has_value());
  const Remediation& r = *f.remediation;
  EXPECT_EQ(*r.cli_script, std::string(R"txt(#!/bin/bash
)txt") + std::string(PROPOSAL_HEADER_BASH) +
                               R"txt(# Corvane — AWS-BEDROCK-001: Delete Provisioned Throughput pt-team
# Model: anthropic.claude-3-haiku-20240307-v1:0 | Units: 2 | Commitment: OneMonth
# p95 utilisation (14d): 12.35%
#
# WARNING: If this PT is still inside its OneMonth commitment term,
# AWS may charge early-termination fees. Verify commitment end-date
# before running this script. When in doubt, let the term expire and
# simply do not renew.
set -euo pipefail

PT_ID="pt-team"
REGION="us-east-1"

# Preflight: confirm PT is InService
STATUS=$(aws bedrock get-provisioned-model-throughput \
    --provisioned-model-id "$PT_ID" --region "$REGION" \
    --query 'status' --output text)
if [ "$STATUS" != "InService" ]; then
  echo "PT $PT_ID is in state '$STATUS', not InService. Aborting."
  exit 1
fi

read -p "Delete PT $PT_ID (irreversible; may incur term-end fees)? Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

aws bedrock delete-provisioned-model-throughput \
    --provisioned-model-id "$PT_ID" --region "$REGION"
echo "Deleted PT $PT_ID."
)txt");
  EXPECT_EQ(bash_syntax_status(*r.cli_script), 0);
  EXPECT_EQ(*r.openops, R"txt(# Bedrock PT Utilisation Alert
# PT: pt-team (anthropic.claude-3-haiku-20240307-v1:0, 2 MU, OneMonth)
# p95 utilisation: 12.35% over 14 days
# Action: do not renew at term end; route traffic to on-demand.
)txt");
  EXPECT_EQ(r.terraform, std::nullopt);
  EXPECT_FALSE(r.reversible);
  EXPECT_EQ(r.estimated_effort_minutes, 45);
  EXPECT_EQ(r.preconditions.size(), 4u);
  EXPECT_EQ(*f.remediation, stamp_proposal_headers(*f.remediation));
}

// A tampered saved finding: ids lose what the sanitiser removes, numbers
// that are no numbers become "?", so no line break ends a comment.
TEST(IdleThroughput, ProposalOfATamperedFindingStaysInert) {
  const SnapshotFile snapshot(snapshot_document(kRefresh));
  const auto r = rule_at(snapshot);
  Finding f({.tenant_id = "t",
             .cloud = Cloud::AWS,
             .account_id = kAccount,
             .region = "us-east-1\n$(reboot)",
             .resource_id = "pt-x",
             .resource_type = "bedrock:provisioned-throughput",
             .rule_id = "AWS-BEDROCK-001",
             .category = Category::COMMITMENT_MISMATCH,
             .confidence = Confidence::LOW,
             .evidence = {{"provisioned_model_id", "pt;$(id)\n# x"},
                          {"model_units", "2\nrm -rf /"},
                          {"p95_utilization_pct", "1\n"}},
             .blast_radius = BlastRadiusLevel::MEDIUM});
  const Remediation proposal = r->generate_remediation(f);
  EXPECT_NE(proposal.cli_script->find("# Corvane — AWS-BEDROCK-001: Delete Provisioned Throughput ptid x\n"),
            std::string::npos);
  EXPECT_NE(proposal.cli_script->find("# Model: unknown | Units: ? | Commitment: unknown\n"),
            std::string::npos);
  EXPECT_NE(proposal.cli_script->find("# p95 utilisation (14d): ?%\n"), std::string::npos);
  EXPECT_NE(proposal.cli_script->find("REGION=\"us-east-1reboot\"\n"), std::string::npos);
  EXPECT_EQ(bash_syntax_status(*proposal.cli_script), 0);
  EXPECT_EQ(*proposal.openops,
            "# Bedrock PT Utilisation Alert\n# PT: ptid x (unknown, ? MU, unknown)\n"
            "# p95 utilisation: ?% over 14 days\n"
            "# Action: do not renew at term end; route traffic to on-demand.\n");
  // Without evidence: the resource id, "unknown" and 0.
  f.evidence = Json::object();
  EXPECT_EQ(*r->generate_remediation(f).openops,
            "# Bedrock PT Utilisation Alert\n# PT: pt-x (unknown, 0 MU, unknown)\n"
            "# p95 utilisation: 0% over 14 days\n"
            "# Action: do not renew at term end; route traffic to on-demand.\n");
}

// 230 throughputs on three pages of 100; only the in-service ones cost a
// tag and a metric read, and exempt ones only a tag read.
TEST(IdleThroughput, ListsEveryPageAndJudgesOnlyThroughputsInService) {
  const char* states[] = {"Creating", "InService", "Updating", "Failed"};
  std::vector<Json> summaries;
  std::vector<std::pair<std::string, Json>> utilisation;
  for (int i = 0; i < 230; ++i) {
    const std::string id = "pt-" + std::to_string(i);
    summaries.push_back(pt_summary(id, states[i % 4]));
    utilisation.emplace_back(id, datapoints(168, 10.0));
  }
  summaries[5].erase("status");  // no status: "unknown"
  Json state = estate(summaries, utilisation);
  // pt-9 is exempt until after the scan.
  state["accounts"][kAccount]["regions"][kRegion]["bedrock"]["list_tags_for_resource"] = Json::array(
      {{{"match", {{"resourceARN", kArnPrefix + "pt-9"}}},
        {"reply", {{"tags", Json::array({{{"key", "corvane:exempt"}, {"value", "2027-01-01"}}})}}}},
       {{"reply", {{"tags", Json::array()}}}}});
  FakeAccount aws(state);
  const SnapshotFile snapshot(snapshot_document(kRefresh));
  TagExemptions exemptions;
  const auto findings = rule_at(snapshot)->scan(*aws.session(), kRegion, "acme",
                                                {.exemption_checker = &exemptions, .scan_time = kScanTime});
  EXPECT_EQ(findings.size(), 56u);  // 57 in service, one exempt
  const auto pages = aws.params_of("list_provisioned_model_throughputs");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].dump(), R"({"maxResults":100})");
  EXPECT_EQ(pages[1].dump(), R"({"maxResults":100,"nextToken":"fakeaws-page-100"})");
  EXPECT_EQ(pages[2].dump(), R"({"maxResults":100,"nextToken":"fakeaws-page-200"})");
  EXPECT_EQ(aws.params_of("list_tags_for_resource").size(), 57u);
  const auto reads = aws.params_of("get_metric_statistics");
  ASSERT_EQ(reads.size(), 56u);
  EXPECT_EQ(reads[0]["Namespace"], "AWS/Bedrock");
  EXPECT_EQ(reads[0]["MetricName"], "ProvisionedModelThroughputUtilization");
  EXPECT_EQ(reads[0]["Statistics"], Json::array({"Average"}));
  EXPECT_EQ(reads[0]["Period"], 3600);
  EXPECT_EQ(reads[0]["StartTime"], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(findings.front().resource_id, "pt-1");
  EXPECT_EQ(findings.back().resource_id, "pt-229");
  EXPECT_TRUE(aws.only_reads());
}

// Reads that fail and records that are malformed skip their throughput,
// named, and make the run partial; a throughput without datapoints is not.
// Tags that fail to read leave it reported untagged, the failed read named.
TEST(IdleThroughput, SkipsWhatItCannotJudgeAndNamesIt) {
  Json no_arn = pt_summary("x");
  no_arn.erase("provisionedModelArn");
  std::vector<Json> summaries = {pt_summary("metric-fail"),
                                 pt_summary("tags-fail"),
                                 no_arn,
                                 pt_summary("neg-units", "InService", -1),
                                 pt_summary("bad-average"),
                                 pt_summary("no-data"),
                                 pt_summary("good")};
  Json state = estate(summaries, {{"tags-fail", datapoints(168, 1.0)},
                                  {"bad-average", datapoints(168, "abc")},
                                  {"no-data", Json::array()},
                                  {"good", datapoints(168, 1.0)}});
  Json& tags = state["accounts"][kAccount]["regions"][kRegion]["bedrock"]["list_tags_for_resource"];
  tags.insert(tags.begin(),
              Json{{"match", {{"resourceARN", kArnPrefix + "tags-fail"}}},
                   {"error", {{"code", "ThrottlingException"}, {"message", "slow"}, {"status", 400}}}});
  FakeAccount aws(state);
  aws.fake().add_fault({.kind = fakeaws::FaultKind::kThrottle,
                        .service = "cloudwatch",
                        .operation = "get_metric_statistics",
                        .remaining = 1});
  const SnapshotFile snapshot(snapshot_document(kRefresh));
  SkippedResources skipped;
  log::Capture capture;
  const auto findings =
      rule_at(snapshot)->scan(*aws.session(), kRegion, "acme", {.scan_time = kScanTime, .skipped = &skipped});
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].resource_id, "tags-fail");
  EXPECT_EQ(findings[0].tags, Json::object());
  EXPECT_EQ(findings[0].ownership_signal, OwnershipSignal::UNOWNED);
  EXPECT_EQ(findings[1].resource_id, "good");
  const auto items = skipped.items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].resource_id, kArnPrefix + "metric-fail");
  EXPECT_EQ(items[0].reason, "GetMetricStatistics failed (Throttling)");
  EXPECT_EQ(items[1].resource_id, "#3");
  EXPECT_EQ(items[1].reason, "missing field 'provisionedModelArn'");
  EXPECT_EQ(items[2].reason, "modelUnits -1 is not a number of model units");
  // An Average that is no number never arrives: the client refuses the reply.
  EXPECT_EQ(items[3].reason, "GetMetricStatistics failed (ResponseParserError)");
  ASSERT_EQ(skipped.failed_reads().size(), 1u);
  EXPECT_EQ(skipped.failed_reads()[0].resource_id, "tags-fail");
  EXPECT_EQ(skipped.failed_reads()[0].reason,
            "ListTagsForResource failed (ThrottlingException), exemption not checked");
  EXPECT_TRUE(capture.contains(spdlog::level::warn, "AWS-BEDROCK-001: skipped"));
  EXPECT_TRUE(capture.contains(spdlog::level::debug,
                               "AWS-BEDROCK-001: No CloudWatch data for PT no-data — skipping"));
}

// Bedrock not offered in the region is no finding and no warning; a refused
// or throttled listing is a failed run with the rule's warning.
TEST(IdleThroughput, RegionWithoutBedrockIsCleanAndAFailedListingIsNot) {
  const auto listing_error = [](const char* code, const char* message) {
    return estate_of(
        {{kRegion,
          {{"bedrock",
            {{"list_provisioned_model_throughputs",
              Json::array({{{"error", {{"code", code}, {"message", message}, {"status", 400}}}}})}}}}}});
  };
  const SnapshotFile snapshot(snapshot_document(kRefresh));
  {
    FakeAccount aws(
        listing_error("ValidationException", "Provisioned throughput is not available in this region"));
    SkippedResources skipped;
    log::Capture capture;
    EXPECT_TRUE(rule_at(snapshot)->scan(*aws.session(), kRegion, "a", {.skipped = &skipped}).empty());
    EXPECT_TRUE(skipped.empty());
    EXPECT_TRUE(
        capture.contains(spdlog::level::debug, "AWS-BEDROCK-001: Skipping us-east-1: Bedrock unavailable"));
    EXPECT_FALSE(capture.contains(spdlog::level::warn, "AWS-BEDROCK-001"));
  }
  {
    FakeAccount aws(listing_error("AccessDeniedException", "no"));
    SkippedResources skipped;
    log::Capture capture;
    EXPECT_TRUE(rule_at(snapshot)->scan(*aws.session(), kRegion, "a", {.skipped = &skipped}).empty());
    EXPECT_EQ(skipped.summary(),
              "1 resource(s) skipped: ListProvisionedModelThroughputs failed (AccessDeniedException)");
    EXPECT_TRUE(
        capture.contains(spdlog::level::warn,
                         "AWS-BEDROCK-001: list_provisioned_model_throughputs failed in us-east-1. Required "
                         "IAM: bedrock:ListProvisionedModelThroughputs. (ClientError)"));
  }
  {
    // An endpoint that refuses the connection, or never answers, says nothing
    // about the region: a failed read, never "Bedrock is not offered here".
    const corvane::testing::SilentEndpoint silent;
    FakeAccount aws(estate_of(Json::object()));
    const std::pair<std::string, std::string> endpoints[] = {
        {"http://127.0.0.1:1", "EndpointConnectionError"}, {silent.url(), "ReadTimeoutError"}};
    for (const auto& [url, cause] : endpoints) {
      SCOPED_TRACE(url);
      const auto session = corvane::testing::fake_endpoint_session_with(
          aws.fake().endpoint_url(), kAccessKey, kSecretKey, "bedrock", url, std::chrono::milliseconds(200));
      SkippedResources skipped;
      log::Capture capture;
      EXPECT_TRUE(rule_at(snapshot)->scan(*session, "ap-east-1", "a", {.skipped = &skipped}).empty());
      EXPECT_EQ(skipped.summary(),
                "1 resource(s) skipped: ListProvisionedModelThroughputs failed (" + cause + ")");
      EXPECT_FALSE(capture.contains(spdlog::level::debug, "Bedrock unavailable"));
    }
  }
}

// Only a host name without an address says the region has no endpoint; a
// connection that timed out or was refused says nothing.
TEST(IdleThroughput, OnlyAnUnknownEndpointHostMeansBedrockIsNotOffered) {
  using aws::sdk::EndpointConnectionError;
  EXPECT_TRUE(bedrock::is_bedrock_unavailable_error(
      EndpointConnectionError("https://bedrock.ap-east-1.amazonaws.com", "Couldn't resolve host name")));
  EXPECT_FALSE(bedrock::is_bedrock_unavailable_error(
      aws::sdk::ReadTimeoutError("https://bedrock.ap-east-1.amazonaws.com")));
  EXPECT_FALSE(bedrock::is_bedrock_unavailable_error(
      aws::sdk::ConnectTimeoutError("https://bedrock.ap-east-1.amazonaws.com")));
  EXPECT_FALSE(bedrock::is_bedrock_unavailable_error(
      EndpointConnectionError("https://bedrock.ap-east-1.amazonaws.com", "Couldn't connect to server")));
  EXPECT_TRUE(bedrock::is_bedrock_unavailable_error(aws::sdk::UnknownEndpointError("bedrock", "ap-east-1")));
}

// Twenty organization workers scanning at once share the plug-in's one
// loader, which reads the shipped snapshot once.
TEST(IdleThroughput, WorkersShareOneSnapshotLoaderReadOnce) {
  FakeAccount aws(estate({pt_summary("pt-1")}, {{"pt-1", datapoints(168, 10.0)}}));
  const auto r = load_rule(CORVANE_PLUGIN_FILE, "AWS-BEDROCK-001");
  const auto session = aws.session();
  std::atomic<int> found{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 20; ++i) {
    workers.emplace_back([&] {
      found += static_cast<int>(r->scan(*session, kRegion, "acme", {.scan_time = kScanTime}).size());
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(found.load(), 20);
  EXPECT_EQ(commitment::_get_snapshot().file_reads(), 1u);
  EXPECT_EQ(&commitment::_get_snapshot(), &commitment::_get_snapshot());
}

}  // namespace
}  // namespace corvane::rules::testing
