#include "corvane/output/reader_figures.h"

#include <gtest/gtest.h>

namespace corvane::output {
namespace {

Finding finding(const std::string& account, const std::string& region, const std::string& resource,
                const std::string& rule, std::optional<double> waste, std::string pricing = "on-demand") {
  return Finding({.tenant_id = "acme",
                  .cloud = Cloud::AWS,
                  .account_id = account,
                  .region = region,
                  .resource_id = resource,
                  .resource_type = "redshift:cluster",
                  .rule_id = rule,
                  .category = Category::IDLE,
                  .confidence = Confidence::HIGH,
                  .blast_radius = BlastRadiusLevel::LOW,
                  .estimated_monthly_waste_usd = waste,
                  .pricing_basis = std::move(pricing)});
}

// One cluster with two findings and a third without a figure, one table
// with two, and the same cluster name in another region, which is another
// resource.
std::vector<Finding> overlapping() {
  return {finding("111", "us-east-1", "analytics-archive", "AWS-RS-002", 1585.56),
          finding("111", "us-east-1", "orders-legacy", "AWS-DDB-001", 85.41),
          finding("111", "us-east-1", "analytics-archive", "AWS-RS-001", 792.78),
          finding("111", "us-east-1", "orders-legacy", "AWS-DDB-002", 25.62),
          finding("111", "us-east-1", "analytics-archive", "AWS-CWL-001", std::nullopt),
          finding("111", "eu-west-1", "analytics-archive", "AWS-RS-001", 10.0),
          finding("222", "us-east-1", "lonely-key", "AWS-SECRETS-001", std::nullopt)};
}

// A name recurs across services: a DynamoDB table and an ElastiCache cluster
// both called "sessions" in one account and region are two resources, in
// the counts, the total and the dashboard's figures; two findings on the
// one table still count it once.
TEST(ReaderFigures, AResourceIsItsTypeAndIdNotItsNameAlone) {
  Finding table = finding("111", "us-east-1", "sessions", "AWS-DDB-001", 28.47);
  Finding table_again = finding("111", "us-east-1", "sessions", "AWS-DDB-002", 12.0);
  Finding cache = finding("111", "us-east-1", "sessions", "AWS-ELASTICACHE-001", 67.45);
  for (Finding* f : {&table, &table_again}) f->resource_type = "dynamodb:table";
  cache.resource_type = "elasticache:cluster";
  EXPECT_NE(resource_identity(table), resource_identity(cache));
  EXPECT_EQ(resource_identity(table), resource_identity(table_again));
  EXPECT_EQ(resource_identity(cache),
            (ResourceIdentity{"111", "us-east-1", "elasticache:cluster", "sessions"}));

  const ScanEnvelope envelope("acme", "aws", {"us-east-1"}, "deep", {table, cache, table_again});
  const ReaderFigures figures = reader_figures(envelope);
  EXPECT_EQ(figures.resource_count, 2);
  EXPECT_EQ(figures.shared_resource_count, 1);
  EXPECT_DOUBLE_EQ(figures.monthly_waste_usd, 28.47 + 67.45);
  const Json json = reader_figures_json(envelope);
  EXPECT_EQ(json["resource_count"], 2);
  EXPECT_EQ(json["monthly_waste_usd"], 95.92);
  EXPECT_EQ(json["overlap_line"], "3 findings on 2 resources; 1 resource with several findings counted once");
}

TEST(ReaderFigures, EachResourceCountsOnceAtItsLargestFigure) {
  const ScanEnvelope envelope("acme", "aws", {"us-east-1", "eu-west-1"}, "deep", overlapping());
  const ReaderFigures figures = reader_figures(envelope);
  EXPECT_EQ(figures.finding_count, 7);
  EXPECT_EQ(figures.resource_count, 4);
  EXPECT_EQ(figures.shared_resource_count, 2);
  EXPECT_DOUBLE_EQ(figures.monthly_waste_usd, 1585.56 + 85.41 + 10.0);
  EXPECT_DOUBLE_EQ(figures.annual_waste_usd, 20171.64);
  EXPECT_EQ(overlap_line(figures).value_or(""),
            "7 findings on 4 resources; 2 resources with several findings counted once");
  // The envelope's own totals stay sums over findings.
  EXPECT_NEAR(envelope.total_monthly_waste_usd, 2499.37, 1e-9);
  EXPECT_FALSE(figures.spend_share_pct);
  EXPECT_EQ(at_least(figures), "");

  // Each account counts its own resources the same way: the accounts add up
  // to the headline, and an account whose findings have no figure has 0.
  EXPECT_EQ(monthly_waste_by_account(overlapping()),
            (std::map<std::string, double>{{"111", 1585.56 + 85.41 + 10.0}, {"222", 0.0}}));

  // Without overlaps there is nothing to say; one of each is singular.
  const ScanEnvelope single("acme", "aws", {"us-east-1"}, "deep",
                            {finding("111", "us-east-1", "a", "AWS-RS-002", 5.0)});
  EXPECT_FALSE(overlap_line(reader_figures(single)));
  EXPECT_EQ(overlap_line(reader_figures(std::vector<Finding>{finding("1", "r", "a", "X-1", 1.0),
                                                             finding("1", "r", "a", "X-2", 2.0)}))
                .value_or(""),
            "2 findings on 1 resource; 1 resource with several findings counted once");
}

TEST(ReaderFigures, TheSpendShareIsRoundedOnceAndAlikeInMemoryAndFromItsFile) {
  // 331.0 of 2000.0 spend is 16.55% over the findings' sum; with the overlap
  // counted once the share is smaller, and the same after a round trip
  // through the file (whose totals are rounded to 2 places).
  std::vector<Finding> findings = {finding("1", "r", "db", "AWS-RS-002", 300.333),
                                   finding("1", "r", "db", "AWS-RS-001", 30.667)};
  ScanEnvelope envelope("acme", "aws", {"r"}, "deep", findings);
  envelope.spend_context_pct = envelope.total_monthly_waste_usd / 2000.0 * 100.0;
  const ReaderFigures in_memory = reader_figures(envelope);
  const ReaderFigures from_file = reader_figures(ScanEnvelope::from_dict(envelope.to_dict()));
  ASSERT_TRUE(in_memory.spend_share_pct);
  EXPECT_EQ(*in_memory.spend_share_pct, *from_file.spend_share_pct);
  EXPECT_EQ(spend_share_text(in_memory).value_or(""), "15.0%");
  EXPECT_EQ(spend_share_text(from_file).value_or(""), "15.0%");
}

TEST(ReaderFigures, APartialScansHeadlineIsALowerBound) {
  ScanEnvelopeOptions options;
  options.failed_rules = {Json{{"rule_id", "AWS-RS-002"}, {"region", "us-east-1"}, {"error", "AccessDenied"}}};
  const ScanEnvelope envelope("acme", "aws", {"us-east-1"}, "deep", overlapping(), options);
  EXPECT_EQ(at_least(reader_figures(envelope)), "at least ");
  EXPECT_TRUE(reader_figures_json(envelope)["partial"].get<bool>());
}

TEST(ReaderFigures, AnAbsentFigureIsNeverAZero) {
  struct Case {
    std::optional<double> waste;
    std::string pricing, text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "on-demand", "not priced"},   {std::nullopt, "cur-amortized", "not priced"},
      {0.0, "on-demand", "$0.00"},                 {1234.5, "on-demand", "~$1,234.50"},
      {1234.5, "cur-amortized", "$1,234.50"},      {0.004, "on-demand", "~$0.00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(finding_money_text(finding("1", "r", "x", "X-1", c.waste, c.pricing)), c.text)
        << c.pricing << " " << c.waste.value_or(-1);
  const ScanEnvelope envelope("acme", "aws", {"r"}, "deep", {finding("1", "r", "x", "X-1", std::nullopt)});
  EXPECT_EQ(reader_figures_json(envelope)["not_priced"], "not priced");
}

}  // namespace
}  // namespace corvane::output
