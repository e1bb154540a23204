// AWS-BEDROCK-004 as loaded from its plug-in, scanning fake AWS estates at a
// fixed scan time, and its concentration search on its own.
#include "corvane/rules/overprovisioned/batchcandidate/batchcandidate.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/log.h"
#include "corvane/core/skipped_resources.h"
#include "corvane/rules/testing/rule_harness.h"

namespace corvane::rules::testing {
namespace {

using overprovisioned::_compute_concentration;
using overprovisioned::_timestamp_to_hour;

const TimePoint kScanTime = parse_iso("2026-03-01T00:30:00+00:00");
const std::string kRegion = "us-west-2";
const std::string kHaiku = "anthropic.claude-3-haiku-20240307-v1:0";
const std::string kNova = "amazon.nova-lite-v1:0";

std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-BEDROCK-004"); }

Json point(const std::string& time, Json sum) { return {{"Timestamp", time}, {"Sum", sum}}; }

Json invocations(const std::string& model, Json points) {
  return {{"match", {{"Dimensions", Json::array({{{"Name", "ModelId"}, {"Value", model}}})}}},
          {"reply", {{"Datapoints", std::move(points)}}}};
}

Json group(const std::string& usage_type, Json amount) {
  return {{"Keys", Json::array({usage_type})},
          {"Metrics", {{"UnblendedCost", {{"Amount", amount}, {"Unit", "USD"}}}}}};
}

// Cost Explorer pages, each a list of groups.
Json cost_pages(const std::vector<Json>& pages) {
  Json out = Json::array();
  for (const Json& groups : pages)
    out.push_back(
        {{"ResultsByTime", Json::array({{{"TimePeriod", {{"Start", "2026-01-30"}, {"End", "2026-03-01"}}},
                                         {"Groups", groups}}})}});
  return out;
}

// Two models found over two ListMetrics pages, invoked only in hours 22 to 1.
Json traffic_estate(const std::vector<Json>& ce_pages) {
  Json metrics_pages = Json::array(
      {{{"Metrics", Json::array({{{"Namespace", "AWS/Bedrock"},
                                  {"MetricName", "Invocations"},
                                  {"Dimensions", Json::array({{{"Name", "ModelId"}, {"Value", kHaiku}}})}},
                                 {{"Namespace", "AWS/Bedrock"},
                                  {"MetricName", "Invocations"},
                                  {"Dimensions", Json::array({{{"Name", "ModelId"}, {"Value", ""}}})}}})}},
       {{"Metrics",
         Json::array({{{"Namespace", "AWS/Bedrock"},
                       {"MetricName", "Invocations"},
                       {"Dimensions", Json::array({{{"Name", "Other"}, {"Value", "x"}},
                                                   {{"Name", "ModelId"}, {"Value", kNova}}})}},
                      {{"Namespace", "AWS/Bedrock"},
                       {"MetricName", "Invocations"},
                       {"Dimensions", Json::array({{{"Name", "ModelId"}, {"Value", kHaiku}}})}}})}}});
  Json state = estate_of(
      {{kRegion,
        {{"cloudwatch",
          {{"list_metrics", Json::array({{{"pages", metrics_pages}}})},
           {"get_metric_statistics",
            Json::array({invocations(kHaiku, Json::array({point("2026-02-20T22:00:00Z", 10),
                                                          point("2026-02-20T23:00:00Z", 10),
                                                          point("2026-02-21T00:00:00Z", 10),
                                                          point("2026-02-21T01:00:00Z", 10),
                                                          point("2026-02-21T12:00:00Z", 0)})),
                         invocations(kNova, Json::array({point("2026-02-22T23:00:00Z", 5.5),
                                                         point("2026-02-22T12:00:00Z", -3)}))})}}}}},
       {"us-east-1", {{"ce", {{"get_cost_and_usage", Json::array({{{"pages", cost_pages(ce_pages)}}})}}}}}});
  return state;
}

TEST(BatchCandidate, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->resource_type(), "bedrock:on-demand-usage");
  EXPECT_EQ(r->category(), Category::OVERPROVISIONED);
  EXPECT_FALSE(r->is_global());
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{"cloudwatch:GetMetricStatistics", "cloudwatch:ListMetrics",
                                      "ce:GetCostAndUsage"}));
  EXPECT_EQ(
      r->api_calls(),
      (std::vector<ApiCallDescriptor>{
          {"cloudwatch", "list_metrics", "fixed", 1, "Discover Bedrock Invocations metric dimensions"},
          {"cloudwatch", "get_metric_statistics", "per_resource", 0,
           "Invocations (Sum) at hourly granularity over 14 days"},
          {"ce", "get_cost_and_usage", "fixed", 1, "Billable: Bedrock on-demand spend over 30-day window"}}));
  EXPECT_EQ(r->assess_blast_radius(*FakeAccount(estate_of(Json::object())).session(), Json::object(), "x"),
            BlastRadiusLevel::MEDIUM);
}

TEST(BatchCandidate, ConcentrationIsTheShortestWrappingWindowHolding95Percent) {
  struct Case {
    std::map<int, double> totals;
    double share;
    std::int64_t window;
  };
  std::map<int, double> uniform;
  for (int h = 0; h < 24; ++h) uniform[h] = 1.0;
  const Case cases[] = {
      {{}, 0.0, 24},
      {{{3, 0.0}}, 0.0, 24},
      {{{13, 7.0}}, 1.0, 1},
      {{{5, 19.0}, {9, 1.0}}, 0.95, 1},
      {{{22, 5.0}, {23, 5.0}, {0, 5.0}, {1, 5.0}}, 1.0, 4},
      {uniform, 23.0 / 24.0, 23},
  };
  for (const Case& c : cases) {
    const auto [share, window] = _compute_concentration(c.totals);
    EXPECT_EQ(share, c.share);
    EXPECT_EQ(window, c.window);
  }
  EXPECT_EQ(_timestamp_to_hour(Json("2024-05-01T13:00:00Z")), 13);
  EXPECT_EQ(_timestamp_to_hour(Json("2024-05-01T13:00:00+02:00")), 13);
  EXPECT_EQ(_timestamp_to_hour(Json("2024-05-01T07:30:00+00:00")), 7);
  EXPECT_EQ(_timestamp_to_hour(Json("2024-05-01")), 0);
  EXPECT_EQ(_timestamp_to_hour(Json("abc")), 0);
}

// Traffic in hours 22 to 1 over two models; the spend over two Cost
// Explorer pages, without commitments and provisioned throughput, with a
// credit, a zero and an amount that is no number (named, and the run partial).
TEST(BatchCandidate, ConcentratedTrafficGivesOneFindingWithTheWholeSpend) {
  FakeAccount aws(traffic_estate(
      {Json::array({group("USW2-Haiku-input-tokens", "60.00"), group("USW2-Commit-Claude", "500"),
                    group("USW2-ProvisionedThroughput-x", "400"), group("USW2-odd", "abc")}),
       Json::array(
           {group("USW2-Haiku-output-tokens", "45.0"), group("credit", "-5.0"), group("USW2-zero", "0")})}));
  SkippedResources skipped;
  log::Capture capture;
  const auto findings =
      rule()->scan(*aws.session(), kRegion, "acme",
                   {.scan_time = kScanTime, .account_id = "222222222222", .skipped = &skipped});
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(
      f.evidence.dump(),
      R"({"models_observed":[")" + kNova + R"(",")" + kHaiku +
          R"("],"total_invocations_14d":45,"concentration_pct":100.0,"window_hours":4,)"
          R"("concentration_threshold_pct":95.0,"window_threshold_hours":4,"on_demand_monthly_spend_usd":100.0,)"
          R"("potential_batch_savings_usd":50.0,"batch_savings_ratio":0.5,"lookback_days":14,)"
          R"("blast_radius_reason":"Moving a workload from on-demand invoke to Batch Inference introduces )"
          R"(asynchronous processing and latency-tolerance requirements the application may not currently )"
          R"(handle. No data is destroyed. Cutover requires application-level changes, not infrastructure )"
          R"(changes — hence MEDIUM rather than HIGH.","cost_estimate_quality":"rough"})");
  EXPECT_EQ(f.confidence, Confidence::MEDIUM);
  EXPECT_EQ(f.resource_id, "bedrock-ondemand-us-west-2");
  EXPECT_EQ(f.account_id, "222222222222");
  EXPECT_EQ(f.estimated_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(f.pricing_basis, "ce-amortized");
  EXPECT_EQ(f.ownership_signal, OwnershipSignal::UNKNOWN);
  EXPECT_EQ(f.blast_radius, BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(f.scanned_at, "2026-03-01T00:30:00+00:00");
  ASSERT_TRUE(f.remediation.has_value());
  EXPECT_EQ(*f.remediation->openops, R"txt(# Bedrock Batch Inference Opportunity
# Observed concentration: 100.0% of invocations in 4h window
# Estimated savings (up to 50% of on-demand): ~$50.0/mo
# Actions to evaluate:
#   1. Identify which workloads can tolerate batch latency
#   2. Review Bedrock Batch Inference prerequisites and limits
#   3. Pilot batch mode on one workload, compare results + cost
#   4. Migrate approved workloads; keep on-demand for interactive
# Docs: https://docs.aws.amazon.com/bedrock/latest/userguide/batch-inference.html
)txt");
  EXPECT_EQ(f.remediation->cli_script, std::nullopt);
  EXPECT_EQ(f.remediation->estimated_effort_minutes, 60);

  // Every Cost Explorer page is read, in us-east-1, for the 30 days before the scan day.
  const auto requests = aws.params_of("get_cost_and_usage");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(
      requests[0].dump(),
      R"({"TimePeriod":{"Start":"2026-01-30","End":"2026-03-01"},"Granularity":"MONTHLY",)"
      R"("Filter":{"Dimensions":{"Key":"SERVICE","Values":["Amazon Bedrock"]}},"Metrics":["UnblendedCost"],)"
      R"("GroupBy":[{"Type":"DIMENSION","Key":"USAGE_TYPE"}]})");
  EXPECT_TRUE(requests[1].contains("NextPageToken"));
  EXPECT_EQ(aws.params_of("list_metrics").size(), 2u);
  EXPECT_EQ(aws.params_of("get_metric_statistics").size(), 2u);
  EXPECT_EQ(skipped.summary(), "1 resource(s) skipped: amount is not a number");
  EXPECT_TRUE(
      capture.contains(spdlog::level::warn,
                       "AWS-BEDROCK-004: skipped 1 Cost Explorer group(s) in us-west-2 whose amount is not "
                       "a number: USW2-odd"));
  EXPECT_TRUE(aws.only_reads());
}

TEST(BatchCandidate, SpendSetsTheConfidence) {
  struct Case {
    const char* amount;
    Confidence confidence;
    const char* spend;
  };
  const Case cases[] = {
      {"100.0", Confidence::MEDIUM,
       R"("on_demand_monthly_spend_usd":100.0,"potential_batch_savings_usd":50.0)"},
      {"99.99", Confidence::LOW, R"("on_demand_monthly_spend_usd":99.99,)"},
      {"123.456", Confidence::MEDIUM,
       R"("on_demand_monthly_spend_usd":123.46,"potential_batch_savings_usd":61.73)"},
      {"0", Confidence::LOW, R"("on_demand_monthly_spend_usd":0.0,"potential_batch_savings_usd":0.0)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount);
    FakeAccount aws(traffic_estate({Json::array({group("USW2-tokens", c.amount)})}));
    const auto findings = rule()->scan(*aws.session(), kRegion, "acme", {.scan_time = kScanTime});
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].confidence, c.confidence);
    EXPECT_NE(findings[0].evidence.dump().find(c.spend), std::string::npos) << findings[0].evidence.dump();
  }
}

// A spend that could not be read is absent, not 0.0, and the run partial.
TEST(BatchCandidate, UnreadableSpendIsNullAndThePartialRunSaysSo) {
  FakeAccount aws(traffic_estate({Json::array({group("USW2-tokens", "500")})}));
  aws.fake().add_fault(
      {.kind = fakeaws::FaultKind::kThrottle, .service = "ce", .operation = "get_cost_and_usage"});
  SkippedResources skipped;
  log::Capture capture;
  const auto findings =
      rule()->scan(*aws.session(), kRegion, "acme", {.scan_time = kScanTime, .skipped = &skipped});
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].confidence, Confidence::LOW);
  EXPECT_EQ(findings[0].evidence["on_demand_monthly_spend_usd"], nullptr);
  EXPECT_EQ(findings[0].evidence["potential_batch_savings_usd"], nullptr);
  EXPECT_NE(findings[0].remediation->openops->find("~$?/mo"), std::string::npos);
  EXPECT_EQ(skipped.summary(), "1 resource(s) skipped: GetCostAndUsage failed (ThrottlingException)");
  EXPECT_TRUE(
      capture.contains(spdlog::level::warn, "AWS-BEDROCK-004: CE get_cost_and_usage failed (ClientError)"));
}

// No finding from part of the traffic: a failed discovery page or a failed
// model read leaves the region unreported, named, and the run partial. Spread
// traffic costs no Cost Explorer request.
TEST(BatchCandidate, PartialTrafficOrSpreadTrafficGivesNoFinding) {
  {
    FakeAccount aws(traffic_estate({Json::array()}));
    aws.fake().add_fault(
        {.kind = fakeaws::FaultKind::kAccessDenied, .service = "cloudwatch", .operation = "list_metrics"});
    SkippedResources skipped;
    log::Capture capture;
    EXPECT_TRUE(
        rule()->scan(*aws.session(), kRegion, "acme", {.scan_time = kScanTime, .skipped = &skipped}).empty());
    EXPECT_FALSE(skipped.empty());
    EXPECT_TRUE(capture.contains(spdlog::level::warn, "AWS-BEDROCK-004: list_metrics failed (ClientError)"));
    EXPECT_TRUE(aws.params_of("get_metric_statistics").empty());
  }
  {
    FakeAccount aws(traffic_estate({Json::array()}));
    aws.fake().add_fault({.kind = fakeaws::FaultKind::kThrottle,
                          .service = "cloudwatch",
                          .operation = "get_metric_statistics",
                          .remaining = 1});
    SkippedResources skipped;
    EXPECT_TRUE(
        rule()->scan(*aws.session(), kRegion, "acme", {.scan_time = kScanTime, .skipped = &skipped}).empty());
    EXPECT_EQ(skipped.summary(), "1 resource(s) skipped: GetMetricStatistics failed (Throttling)");
    EXPECT_TRUE(aws.params_of("get_cost_and_usage").empty());
  }
  {
    Json state = traffic_estate({Json::array()});
    Json spread = Json::array();
    for (int h = 0; h < 24; ++h)
      spread.push_back(
          point("2026-02-20T" + std::string(h < 10 ? "0" : "") + std::to_string(h) + ":00:00Z", 3));
    state["accounts"][kAccount]["regions"][kRegion]["cloudwatch"]["get_metric_statistics"] =
        Json::array({invocations(kHaiku, spread), invocations(kNova, Json::array())});
    FakeAccount aws(state);
    SkippedResources skipped;
    EXPECT_TRUE(
        rule()->scan(*aws.session(), kRegion, "acme", {.scan_time = kScanTime, .skipped = &skipped}).empty());
    EXPECT_TRUE(skipped.empty());
    EXPECT_TRUE(aws.params_of("get_cost_and_usage").empty());
  }
}

TEST(BatchCandidate, AdvisoryWritesOnlyNumbers) {
  const auto r = rule();
  Finding f(
      {.tenant_id = "t",
       .cloud = Cloud::AWS,
       .account_id = kAccount,
       .region = kRegion,
       .resource_id = "bedrock-ondemand-us-west-2",
       .resource_type = "bedrock:on-demand-usage",
       .rule_id = "AWS-BEDROCK-004",
       .category = Category::OVERPROVISIONED,
       .confidence = Confidence::LOW,
       .evidence = {{"concentration_pct", 97.5}, {"window_hours", 3}, {"potential_batch_savings_usd", 125.0}},
       .blast_radius = BlastRadiusLevel::MEDIUM});
  const auto lines = lines_of(*r->generate_remediation(f).openops);
  EXPECT_EQ(lines[1], "# Observed concentration: 97.5% of invocations in 3h window");
  EXPECT_EQ(lines[2], "# Estimated savings (up to 50% of on-demand): ~$125.0/mo");
  f.evidence = {{"concentration_pct", "9\n rm -rf /"}, {"window_hours", nullptr}};
  const auto tampered = lines_of(*r->generate_remediation(f).openops);
  ASSERT_EQ(tampered.size(), 9u);
  EXPECT_EQ(tampered[1], "# Observed concentration: ?% of invocations in ?h window");
  EXPECT_EQ(tampered[2], "# Estimated savings (up to 50% of on-demand): ~$0/mo");
  EXPECT_EQ(r->generate_remediation(f), r->generate_remediation(f));
}

}  // namespace
}  // namespace corvane::rules::testing
