// AWS-BEDROCK-005 as loaded from its plug-in, scanning fake Cost Explorer
// replies at a fixed scan time, and its aggregation on its own.
#include "corvane/rules/modernization/toptiermix/toptiermix.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/log.h"
#include "corvane/core/skipped_resources.h"
#include "corvane/rules/testing/rule_harness.h"

namespace corvane::rules::testing {
namespace {

using modernization::_aggregate_by_model;

const TimePoint kScanTime = parse_iso("2025-03-01T00:30:00+00:00");
const std::string kOpus = "anthropic.claude-3-opus-20240229-v1:0";
const std::string kLlama = "meta.llama3-70b-instruct-v1:0";

std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-BEDROCK-005"); }

Json group(Json usage_type, Json amount) {
  Json g = {{"Metrics", {{"UnblendedCost", {{"Amount", amount}, {"Unit", "USD"}}}}}};
  if (!usage_type.is_null()) g["Keys"] = Json::array({usage_type});
  return g;
}

Json reply_of(const std::vector<Json>& periods) {
  Json results = Json::array();
  for (const Json& groups : periods) results.push_back({{"Groups", groups}});
  return {{"ResultsByTime", results}};
}

// Cost Explorer of us-east-1 answering with `pages` (each a reply).
Json ce_estate(const std::vector<Json>& pages) {
  return estate_of({{"us-east-1", {{"ce", {{"get_cost_and_usage", Json::array({{{"pages", pages}}})}}}}}});
}

TEST(TopTierMix, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->resource_type(), "bedrock:usage-profile");
  EXPECT_EQ(r->category(), Category::MODERNIZATION);
  EXPECT_TRUE(r->is_global());
  EXPECT_EQ(r->required_permissions(), (std::vector<std::string>{"ce:GetCostAndUsage"}));
  EXPECT_EQ(r->api_calls(),
            (std::vector<ApiCallDescriptor>{{"ce", "get_cost_and_usage", "fixed", 1,
                                             "Billable: Bedrock cost grouped by USAGE_TYPE over 30 days"}}));
  EXPECT_EQ(r->assess_blast_radius(*FakeAccount(estate_of(Json::object())).session(), Json::object(), "x"),
            BlastRadiusLevel::LOW);
}

TEST(TopTierMix, AggregationBucketsByTheTailOfTopTierIds) {
  const auto spend = _aggregate_by_model(reply_of(
      {Json::array(
           {group("USW2-Bedrock-Input-Tokens-claude-3-opus-20240229-v1:0", "100"),
            group("USE1-" + kOpus + "-output", " 50.5 "), group("x-claude-3-5-sonnet-20241022-v2:0", "7"),
            group("x-claude-3-5-sonnet-20240620-v1:0", "3"),
            group("x-anthropic.claude-3-5-haiku-20241022-v1:0", "2"), group("x-amazon.nova-lite-v1:0", "1"),
            group("x-CLAUDE-3-OPUS-20240229-V1:0", "4"), group(nullptr, "6"), group("x-nova-pro-v1:0", "0"),
            group("credit-mistral-large-2407-v1:0", "-9"), group("odd", "abc"),
            Json{{"Keys", Json::array({"no-cost"})}, {"Metrics", Json::object()}}}),
       Json::array({group("USE1-" + kOpus + "-output", "10")})}));
  EXPECT_EQ(spend.by_model, (std::map<std::string, double>{{kOpus, 160.5},
                                                           {"anthropic.claude-3-5-sonnet-20241022-v2:0", 7.0},
                                                           {"anthropic.claude-3-5-sonnet-20240620-v1:0", 3.0},
                                                           {"other", 13.0}}));
  EXPECT_EQ(spend.total, 183.5);
  EXPECT_EQ(spend.unreadable, std::vector<std::string>{"odd"});
  EXPECT_TRUE(_aggregate_by_model(Json::object()).by_model.empty());
  EXPECT_EQ(_aggregate_by_model(Json::object()).total, 0.0);
}

// Opus 500, Llama 225 and other 275 over two Cost Explorer pages: a 72.5 %
// share, one finding for the account whatever region it runs for.
TEST(TopTierMix, ConcentratedSpendGivesOneAdvisoryFinding) {
  FakeAccount aws(ce_estate(
      {reply_of({Json::array({group("USE1-" + kOpus + "-in", "500"), group("USE1-haiku-in", "200")})}),
       reply_of({Json::array(
           {group("USE1-llama3-70b-instruct-v1:0-in", "225"), group("USE1-nova-micro", "75")})})}));
  const auto findings = rule()->scan(*aws.session(), "eu-west-1", "acme",
                                     {.scan_time = kScanTime, .account_id = "222222222222"});
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(
      f.evidence.dump(),
      R"({"top_tier_share_pct":72.5,"top_tier_cost_usd":725.0,"total_bedrock_cost_usd":1000.0,)"
      R"("top_tier_models_observed":[")" +
          kOpus + R"(",")" + kLlama +
          R"("],"other_models_observed":["other"],)"
          R"("top_tier_catalog":["amazon.nova-pro-v1:0","anthropic.claude-3-5-sonnet-20240620-v1:0",)"
          R"("anthropic.claude-3-5-sonnet-20241022-v2:0","anthropic.claude-3-opus-20240229-v1:0",)"
          R"("anthropic.claude-3-sonnet-20240229-v1:0","meta.llama3-70b-instruct-v1:0",)"
          R"("mistral.mistral-large-2407-v1:0"],"threshold_medium_pct":60.0,"threshold_low_pct":40.0,)"
          R"("lookback_days":30,"blast_radius_reason":"This finding does not propose any action. It flags an )"
          R"(observation (cost concentration on top-tier models) for the customer to discuss with their AI )"
          R"(engineering team. No resource is modified.","cost_estimate_quality":"rough"})");
  EXPECT_EQ(f.confidence, Confidence::MEDIUM);
  EXPECT_EQ(f.region, "eu-west-1");
  EXPECT_EQ(f.resource_id, "bedrock-usage-222222222222");
  EXPECT_EQ(f.blast_radius, BlastRadiusLevel::LOW);
  EXPECT_EQ(f.pricing_basis, "ce-amortized");
  EXPECT_EQ(f.ownership_signal, OwnershipSignal::UNKNOWN);
  EXPECT_EQ(f.estimated_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(f.scanned_at, "2025-03-01T00:30:00+00:00");
  ASSERT_TRUE(f.remediation.has_value());
  EXPECT_EQ(*f.remediation->openops, R"txt(# Bedrock Top-Tier Concentration Observation
# Top-tier share: 72.5% of $1000.0/mo Bedrock spend
# This is NOT a recommendation to switch models — that
# decision requires task-quality benchmarks Corvane cannot
# produce. It is a conversation starter:
#   1. Which use cases run on top-tier models today?
#   2. Have lower-tier models been evaluated for any of them?
#   3. Is prompt caching enabled where viable?
#   4. Is batch inference viable for any of these flows?
)txt");
  EXPECT_EQ(f.remediation->estimated_effort_minutes, 45);
  const auto requests = aws.fake().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].region, "us-east-1");
  EXPECT_EQ(requests[0].params["TimePeriod"].dump(), R"({"Start":"2025-01-30","End":"2025-03-01"})");
  EXPECT_EQ(requests[1].params["NextPageToken"], "fakeaws-page-1");
}

TEST(TopTierMix, ShareGatesAtFortyAndSixtyPercent) {
  struct Case {
    const char *top, *other;
    std::optional<Confidence> confidence;
    double pct;
  };
  const Case cases[] = {{"40", "60", Confidence::LOW, 40.0},
                        {"39.99", "60.01", std::nullopt, 0},
                        {"60", "40", Confidence::LOW, 60.0},
                        {"60.01", "39.99", Confidence::MEDIUM, 60.0},
                        {"100", "0", Confidence::MEDIUM, 100.0},
                        {"0", "50", std::nullopt, 0},
                        {"0", "0", std::nullopt, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.top) + "/" + c.other);
    FakeAccount aws(
        ce_estate({reply_of({Json::array({group("x-" + kLlama, c.top), group("x-other", c.other)})})}));
    log::Capture capture;
    const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme", {.scan_time = kScanTime});
    EXPECT_FALSE(capture.contains(spdlog::level::warn, "AWS-BEDROCK-005"));
    if (!c.confidence) {
      EXPECT_TRUE(findings.empty());
      continue;
    }
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].confidence, *c.confidence);
    EXPECT_EQ(findings[0].evidence["top_tier_share_pct"], c.pct);
    EXPECT_EQ(findings[0].resource_id, "bedrock-usage-unknown");
  }
}

// Spend that could not be read gives no finding and a failed run, never a
// clean account.
TEST(TopTierMix, UnreadableSpendIsAFailedRun) {
  FakeAccount aws(ce_estate({reply_of({Json::array({group("x-" + kLlama, "100")})})}));
  aws.fake().add_fault(
      {.kind = fakeaws::FaultKind::kThrottle, .service = "ce", .operation = "get_cost_and_usage"});
  SkippedResources skipped;
  log::Capture capture;
  EXPECT_TRUE(rule()
                  ->scan(*aws.session(), "us-east-1", "acme", {.scan_time = kScanTime, .skipped = &skipped})
                  .empty());
  EXPECT_EQ(skipped.summary(), "1 resource(s) skipped: GetCostAndUsage failed (ThrottlingException)");
  EXPECT_TRUE(capture.contains(
      spdlog::level::warn,
      "AWS-BEDROCK-005: CE get_cost_and_usage failed (ClientError). Required IAM: ce:GetCostAndUsage."));
}

TEST(TopTierMix, AdvisoryWritesOnlyNumbers) {
  const auto r = rule();
  Finding f({.tenant_id = "t",
             .cloud = Cloud::AWS,
             .account_id = kAccount,
             .region = "us-east-1",
             .resource_id = "bedrock-usage-1",
             .resource_type = "bedrock:usage-profile",
             .rule_id = "AWS-BEDROCK-005",
             .category = Category::MODERNIZATION,
             .confidence = Confidence::LOW,
             .evidence = {{"top_tier_share_pct", 100.0}, {"total_bedrock_cost_usd", 1200.0}},
             .blast_radius = BlastRadiusLevel::LOW});
  EXPECT_EQ(lines_of(*r->generate_remediation(f).openops)[1],
            "# Top-tier share: 100.0% of $1200.0/mo Bedrock spend");
  f.evidence = Json::object();
  EXPECT_EQ(lines_of(*r->generate_remediation(f).openops)[1], "# Top-tier share: 0% of $0/mo Bedrock spend");
  f.evidence = {{"top_tier_share_pct", "50\nrm -rf /"}, {"total_bedrock_cost_usd", Json::array()}};
  const auto lines = lines_of(*r->generate_remediation(f).openops);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[1], "# Top-tier share: ?% of $?/mo Bedrock spend");
}

}  // namespace
}  // namespace corvane::rules::testing
