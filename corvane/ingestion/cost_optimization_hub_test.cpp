// Cost Optimization Hub's recommendations as findings: the mapper on items
// shaped as ListRecommendations returns them, and the listing against the
// fake endpoint over pages, limits and refusals.
#include "corvane/ingestion/cost_optimization_hub.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/errors.h"
#include "corvane/base/log.h"
#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/providers/aws/session.h"
#include "corvane/providers/aws/testing/stub_client.h"
#include "corvane/rules/testing/rule_harness.h"

namespace corvane::ingestion {
namespace {

// An item as ListRecommendations returns it: `source` names the service that
// made it, `currentResourceType` the kind of resource.
Json item(const std::string& type, const std::string& arn, Json saving = 40.0, Json percent = 30.0) {
  return {{"recommendationId", "rec-" + type},
          {"accountId", "222222222222"},
          {"region", "eu-west-1"},
          {"resourceId", "res-" + type},
          {"resourceArn", arn},
          {"currentResourceType", type},
          {"recommendedResourceType", type},
          {"estimatedMonthlySavings", std::move(saving)},
          {"estimatedSavingsPercentage", std::move(percent)},
          {"currencyCode", "USD"},
          {"actionType", "Rightsize"},
          {"currentResourceSummary", "m5.xlarge"},
          {"recommendedResourceSummary", "m5.large"},
          {"source", "ComputeOptimizer"}};
}

TEST(CostOptimizationHubMapping, KindsAreTakenFromTheCurrentResourceType) {
  struct Case {
    std::string type;
    std::string arn;
    Category category;
    std::string resource_type;
    BlastRadiusLevel blast_radius;
    std::string account_id, region, resource_id;
  };
  const Case cases[] = {
      {"Ec2Instance", "arn:aws:ec2:us-west-2:333333333333:instance/i-0abc", Category::OVERPROVISIONED,
       "ec2:instance", BlastRadiusLevel::HIGH, "333333333333", "us-west-2", "i-0abc"},
      {"EbsVolume", "arn:aws:ec2:us-west-2:333333333333:volume/vol-1", Category::OVERPROVISIONED,
       "ec2:volume", BlastRadiusLevel::MEDIUM, "333333333333", "us-west-2", "vol-1"},
      {"LambdaFunction", "arn:aws:lambda:us-west-2:333333333333:function:resize", Category::OVERPROVISIONED,
       "lambda:function", BlastRadiusLevel::MEDIUM, "333333333333", "us-west-2", "resize"},
      {"RdsDbInstanceStorage", "arn:aws:rds:us-west-2:333333333333:db:orders", Category::OVERPROVISIONED,
       "rds:storage", BlastRadiusLevel::MEDIUM, "333333333333", "us-west-2", "orders"},
      // A savings plan to buy names no region: the item's own fills it.
      {"ComputeSavingsPlans", "arn:aws:savingsplans::333333333333:savingsplan/sp-1",
       Category::COMMITMENT_MISMATCH, "ce:savings-plan", BlastRadiusLevel::LOW, "333333333333", "eu-west-1",
       "sp-1"},
      {"Ec2ReservedInstances", "ri-1", Category::COMMITMENT_MISMATCH, "ce:reservation", BlastRadiusLevel::LOW,
       "222222222222", "eu-west-1", "ri-1"},
      // The API's spelling and the older one.
      {"ElastiCacheReservedInstances", "r-2", Category::COMMITMENT_MISMATCH, "ce:reservation",
       BlastRadiusLevel::LOW, "222222222222", "eu-west-1", "r-2"},
      {"RedshiftReservedNodes", "r-3", Category::COMMITMENT_MISMATCH, "ce:reservation", BlastRadiusLevel::LOW,
       "222222222222", "eu-west-1", "r-3"},
      // An S3 ARN has empty account and region parts.
      {"NatGateway", "arn:aws:s3:::logs-bucket", Category::OVERPROVISIONED, "hub:natgateway",
       BlastRadiusLevel::MEDIUM, "222222222222", "eu-west-1", "logs-bucket"},
      {"ec2instance", "arn:aws:ec2:us-west-2:333333333333:instance/i-9", Category::OVERPROVISIONED,
       "hub:ec2instance", BlastRadiusLevel::MEDIUM, "333333333333", "us-west-2", "i-9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.arn);
    const auto f = _map_recommendation(item(c.type, c.arn), "acme");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->rule_id, "HUB-" + c.type);
    EXPECT_EQ(f->category, c.category);
    EXPECT_EQ(f->resource_type, c.resource_type);
    EXPECT_EQ(f->blast_radius, c.blast_radius);
    EXPECT_EQ(f->account_id, c.account_id);
    EXPECT_EQ(f->region, c.region);
    EXPECT_EQ(f->resource_id, c.resource_id);
    EXPECT_EQ(f->tenant_id, "acme");
    EXPECT_EQ(f->pricing_basis, "actual");
    EXPECT_EQ(f->estimated_monthly_waste_usd, 40.0);
  }
  const auto first = _map_recommendation(item("Ec2Instance", cases[0].arn), "acme");
  EXPECT_EQ(
      first->evidence.dump(),
      R"({"source":"cost-optimization-hub","recommendation_id":"rec-Ec2Instance","action_type":"Rightsize",)"
      R"("current_resource_summary":"m5.xlarge","recommended_resource_summary":"m5.large",)"
      R"("estimated_savings_percentage":30.0,"recommendation_source":"ComputeOptimizer"})");
  EXPECT_TRUE(first->tags.empty());

  // Without the item's own account and region, the fallbacks stand.
  const Json bare = {{"resourceArn", "vol-7"}, {"currentResourceType", "EbsVolume"}};
  const auto b = _map_recommendation(bare, "acme");
  EXPECT_EQ(b->account_id, "unknown");
  EXPECT_EQ(b->region, "us-east-1");
  EXPECT_EQ(b->estimated_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(b->confidence, Confidence::LOW);
  EXPECT_EQ(b->evidence["estimated_savings_percentage"], 0.0);
  EXPECT_EQ(b->evidence["recommendation_source"], "");
  const Json s3_type = {{"resourceArn", "arn:aws:s3:::b"}, {"currentResourceType", "S3Bucket"}};
  EXPECT_EQ(_map_recommendation(s3_type, "acme")->account_id, "");

  // Without `currentResourceType` the item is keyed by its `source`; with
  // neither it is malformed, never a finding of rule "HUB-".
  const auto by_source =
      _map_recommendation(Json{{"resourceArn", "arn:aws:s3:::b"}, {"source", "Ec2Instance"}}, "acme");
  EXPECT_EQ(by_source->rule_id, "HUB-Ec2Instance");
  EXPECT_EQ(by_source->resource_type, "ec2:instance");
  EXPECT_THROW(_map_recommendation(Json{{"resourceArn", "arn:aws:s3:::b"}}, "acme"), TypeError);
  EXPECT_THROW(
      _map_recommendation(Json{{"resourceArn", "arn:aws:s3:::b"}, {"currentResourceType", ""}}, "acme"),
      TypeError);
}

TEST(CostOptimizationHubMapping, SavingsConfidenceAndMalformedItems) {
  struct Case {
    Json saving;
    Json percent;
    std::optional<double> waste;
    Confidence confidence;
  };
  const Case cases[] = {
      {12.5, 50.0, 12.5, Confidence::HIGH},
      {{{"value", 12.345678901}}, 20, 12.345678901, Confidence::MEDIUM},
      {"7.25", 19.999, 7.25, Confidence::LOW},
      {Json::object(), 0.0, std::nullopt, Confidence::LOW},
      {-15.0, 60.0, std::nullopt, Confidence::HIGH},  // a fix that costs more is no waste
      {0.0, 60.0, std::nullopt, Confidence::HIGH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saving.dump() + " " + c.percent.dump());
    const auto f = _map_recommendation(item("Ec2Instance", "i-1", c.saving, c.percent), "acme");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->estimated_monthly_waste_usd, c.waste);
    EXPECT_EQ(f->confidence, c.confidence);
    EXPECT_EQ(f->evidence["estimated_savings_percentage"], c.percent);
  }
  Json yen = item("Ec2Instance", "i-1", 900.0);
  yen["currencyCode"] = "JPY";
  const auto y = _map_recommendation(yen, "acme");
  EXPECT_EQ(y->estimated_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(y->evidence["savings_currency"], "JPY");

  // No resource: rejected, whatever else the item holds.
  Json empty_arn = item("Ec2Instance", "");
  empty_arn["recommendationResourceArn"] = "arn:aws:ec2:us-east-1:1:instance/i-2";
  EXPECT_FALSE(_map_recommendation(empty_arn, "acme"));
  Json null_arn = item("Ec2Instance", "x", "not a number");
  null_arn["resourceArn"] = nullptr;
  EXPECT_FALSE(_map_recommendation(null_arn, "acme"));
  Json other_arn = item("Ec2Instance", "x");
  other_arn.erase("resourceArn");
  other_arn["recommendationResourceArn"] = "arn:aws:ec2:us-east-1:444444444444:instance/i-3";
  EXPECT_EQ(_map_recommendation(other_arn, "acme")->resource_id, "i-3");

  // Wrong shapes are refused, not half-read.
  EXPECT_THROW(_map_recommendation(item("Ec2Instance", "i-1", "lots"), "acme"), TypeError);
  EXPECT_THROW(_map_recommendation(item("Ec2Instance", "i-1", 1.0, "high"), "acme"), TypeError);
  Json numeric_type = item("Ec2Instance", "i-1");
  numeric_type["currentResourceType"] = 7;
  EXPECT_THROW(_map_recommendation(numeric_type, "acme"), TypeError);
  Json numeric_arn = item("Ec2Instance", "x");
  numeric_arn["resourceArn"] = 5;
  EXPECT_THROW(_map_recommendation(numeric_arn, "acme"), TypeError);
}

using rules::testing::FakeAccount;

Json estate(Json list_recommendations) {
  return rules::testing::estate_of(
      {{"us-east-1",
        {{"cost-optimization-hub", {{"list_recommendations", std::move(list_recommendations)}}}}}});
}

Json items(int count, const std::string& prefix) {
  Json out = Json::array();
  for (int i = 0; i < count; ++i)
    out.push_back(
        item("Ec2Instance", "arn:aws:ec2:us-east-1:111111111111:instance/" + prefix + std::to_string(i)));
  return out;
}

struct Listing {
  IngestResult result;
  std::vector<fakeaws::RecordedRequest> requests;
};

Listing list(const Json& entries, int max_results = 1000) {
  FakeAccount account(estate(entries));
  Listing out{CostOptimizationHubClient(*account.session()).ingest("acme", max_results), {}};
  out.requests = account.fake().requests();
  return out;
}

TEST(CostOptimizationHubIngest, ReadsEveryPageInOrder) {
  log::Capture capture;
  const Json pages = Json::array({{{"items", items(2, "a-")}},
                                  Json::object(),  // a page without items still pages on
                                  {{"items", items(1, "c-")}}});
  const auto [result, requests] = list(Json::array({{{"pages", pages}}}));
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].params, (Json{{"maxResults", 100}}));
  EXPECT_TRUE(requests[1].params.contains("nextToken"));
  EXPECT_TRUE(requests[2].params.contains("nextToken"));
  ASSERT_EQ(result.findings.size(), 3u);
  EXPECT_EQ(result.findings[0].resource_id, "a-0");
  EXPECT_EQ(result.findings[2].resource_id, "c-0");
  EXPECT_TRUE(result.failures.empty());
  EXPECT_TRUE(capture.contains(spdlog::level::info, "Ingested 3 findings from Cost Optimization Hub"));
}

TEST(CostOptimizationHubIngest, StopsOnceTheLimitIsReachedAfterAWholePage) {
  const auto [result, requests] = list(Json::array({{{"reply", {{"items", items(250, "i-")}}}}}), 150);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].params["maxResults"], 100);
  EXPECT_EQ(result.findings.size(), 200u);

  const auto small = list(Json::array({{{"reply", {{"items", items(5, "i-")}}}}}), 2);
  ASSERT_EQ(small.requests.size(), 1u);
  EXPECT_EQ(small.requests[0].params["maxResults"], 2);
  EXPECT_EQ(small.result.findings.size(), 2u);

  FakeAccount account(estate(Json::array({{{"reply", Json::object()}}})));
  EXPECT_THROW(CostOptimizationHubClient(*account.session()).ingest("acme", 0), ValueError);
  EXPECT_TRUE(account.fake().requests().empty());
}

TEST(CostOptimizationHubIngest, RefusalsAndFailuresAreNamed) {
  {
    log::Capture capture;
    const auto [result, requests] = list(Json::array(
        {{{"error", {{"code", "AccessDeniedException"}, {"message", "denied"}, {"status", 400}}}}}));
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_TRUE(result.findings.empty());
    ASSERT_EQ(result.failures.size(), 1u);
    EXPECT_EQ(result.failures[0].region, "us-east-1");
    EXPECT_EQ(result.failures[0].error,
              "ListRecommendations: An error occurred (AccessDeniedException) when calling the "
              "ListRecommendations operation: denied");
    EXPECT_TRUE(capture.contains(spdlog::level::warn,
                                 "Access denied for Cost Optimization Hub. Ensure the IAM policy includes "
                                 "cost-optimization-hub:ListRecommendations"));
    EXPECT_TRUE(capture.contains(spdlog::level::info, "Ingested 0 findings from Cost Optimization Hub"));
  }
  {
    // An error on the second page ends the listing; the first page stays.
    log::Capture capture;
    const Json pages = Json::array({{{"items", items(2, "a-")}}, {{"items", items(2, "b-")}}});
    const auto [result, requests] =
        list(Json::array({{{"match", {{"nextToken", "fakeaws-page-1"}}},
                           {"error", {{"code", "ThrottlingException"}, {"message", "slow down"}}}},
                          {{"pages", pages}}}));
    EXPECT_EQ(requests.size(), 2u);
    EXPECT_EQ(result.findings.size(), 2u);
    ASSERT_EQ(result.failures.size(), 1u);
    EXPECT_TRUE(
        capture.contains(spdlog::level::warn,
                         "Cost Optimization Hub ingestion failed: An error occurred (ThrottlingException)"));
    EXPECT_TRUE(capture.contains(spdlog::level::info, "Ingested 2 findings from Cost Optimization Hub"));
  }
  {
    log::Capture capture;
    const auto session = aws::SafeBoto3Session::with_client_factory(
        [](const std::string&, const aws::sdk::ClientOptions&) -> std::unique_ptr<aws::sdk::Client> {
          throw aws::sdk::UnknownServiceError("cost-optimization-hub");
        });
    const auto result = CostOptimizationHubClient(*session).ingest();
    EXPECT_TRUE(result.findings.empty());
    ASSERT_EQ(result.failures.size(), 1u);
    EXPECT_TRUE(capture.contains(spdlog::level::warn, "Could not create Cost Optimization Hub client: "));
    EXPECT_FALSE(capture.contains(spdlog::level::info, "Ingested"));
  }
}

// The SDK refuses a reply whose fields have the wrong type; a stub hands the
// malformed item over as it is.
TEST(CostOptimizationHubIngest, AMalformedItemIsSkippedAndTheRestOfItsPageRead) {
  auto stub = std::make_shared<aws::testing::StubAws>();
  const std::string arn = "arn:aws:ec2:us-east-1:111111111111:instance/";
  stub->reply(
      "list_recommendations",
      {{"items", Json::array({item("Ec2Instance", arn + "i-1"), item("Ec2Instance", arn + "i-2", "lots"),
                              item("Ec2Instance", arn + "i-3"), Json{{"resourceArn", arn + "i-4"}}})}});
  const auto session = aws::SafeBoto3Session::with_client_factory(aws::testing::stub_factory(stub));
  log::Capture capture;
  const auto result = CostOptimizationHubClient(*session).ingest("acme");
  ASSERT_EQ(result.findings.size(), 2u);
  EXPECT_EQ(result.findings[1].resource_id, "i-3");
  EXPECT_TRUE(result.failures.empty());
  EXPECT_EQ(result.skipped,
            (std::vector<IngestFailure>{
                {"us-east-1", arn + "i-2: estimatedMonthlySavings must be a number"},
                {"us-east-1", arn + "i-4: neither currentResourceType nor source names the resource kind"}}));
  EXPECT_TRUE(
      capture.contains(spdlog::level::warn, "Skipped malformed Cost Optimization Hub record " + arn + "i-2"));
  EXPECT_EQ(stub->clients_made.at(0).second.region_name, "us-east-1");
}

}  // namespace
}  // namespace corvane::ingestion
