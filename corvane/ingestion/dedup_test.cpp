// The merge of our findings with AWS-native ones: which records survive, in
// which order, and what a merged finding carries.
#include "corvane/ingestion/dedup.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/log.h"

namespace corvane::ingestion {
namespace {

Finding finding(const std::string& rule_id, const std::string& resource_id, std::optional<double> estimate,
                Confidence confidence = Confidence::LOW, Json evidence = Json::object(),
                const std::string& region = "us-east-1") {
  return Finding({.tenant_id = "acme",
                  .cloud = Cloud::AWS,
                  .account_id = "111111111111",
                  .region = region,
                  .resource_id = resource_id,
                  .resource_type = rule_id.rfind("AWS-", 0) == 0 ? "ec2:instance" : "hub:ec2instance",
                  .rule_id = rule_id,
                  .category = Category::OVERPROVISIONED,
                  .confidence = confidence,
                  .evidence = std::move(evidence),
                  .blast_radius = BlastRadiusLevel::MEDIUM,
                  .estimated_monthly_waste_usd = estimate});
}

std::vector<std::string> rules_and_sources(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const Finding& f : findings)
    out.push_back(f.rule_id + " " + f.resource_id + " " + f.evidence.value("source", std::string("-")));
  return out;
}

TEST(Dedup, EmptyListsGiveNothingAndSaySo) {
  std::vector<Finding> ours, native;
  log::Capture capture;
  EXPECT_TRUE(deduplicate(ours, native).empty());
  EXPECT_TRUE(
      capture.contains(spdlog::level::info, "Dedup: 0 merged, 0 Corvane-only, 0 native-only, 0 total"));
}

// Every finding of ours is kept: on a resource both sides flag, the native
// finding merges into ours with the largest estimate (the first on a tie);
// native-only findings follow in their order.
TEST(Dedup, KeepsEveryFindingOfOursAndMergesEachResourceOnce) {
  std::vector<Finding> ours = {
      finding("AWS-EC2-004", "i-1", std::nullopt),
      finding("AWS-EC2-002", "i-1", 40.0),
      finding("AWS-EC2-005", "i-1", 40.0),
      finding("AWS-EBS-001", "vol-1", 5.0, Confidence::LOW, {{"source", "x"}}),
      finding("AWS-EC2-002", "i-2", 0.0),
      finding("AWS-EC2-004", "i-2", std::nullopt),
      finding("AWS-EC2-002", "arn:aws:ec2:us-east-1:111111111111:instance/i-3", 9.0),
  };
  std::vector<Finding> native = {
      finding("CO-EC2-RIGHTSIZE", "i-1", 30.0, Confidence::LOW, {{"source", "compute-optimizer"}}),
      finding("HUB-Ec2Instance", "i-1", 30.0, Confidence::LOW, {{"source", "cost-optimization-hub"}}),
      finding("CO-EC2-RIGHTSIZE", "i-2", std::nullopt),
      finding("HUB-Ec2Instance", "i-2", 12.0),
      finding("CO-EC2-RIGHTSIZE", "i-3", 7.0),
      finding("HUB-Ec2Instance", "I-1", 1.0),
  };
  log::Capture capture;
  const auto result = deduplicate(ours, native);
  EXPECT_EQ(rules_and_sources(result),
            (std::vector<std::string>{"AWS-EC2-004 i-1 corvane", "AWS-EC2-002 i-1 merged",
                                      "AWS-EC2-005 i-1 corvane", "AWS-EBS-001 vol-1 x",
                                      "AWS-EC2-002 i-2 merged", "AWS-EC2-004 i-2 corvane",
                                      "AWS-EC2-002 arn:aws:ec2:us-east-1:111111111111:instance/i-3 corvane",
                                      "CO-EC2-RIGHTSIZE i-3 aws-native", "HUB-Ec2Instance I-1 aws-native"}));
  // The first of two equal native estimates wins; a larger later one wins.
  EXPECT_EQ(result[1].evidence["native_rule_id"], "CO-EC2-RIGHTSIZE");
  EXPECT_EQ(result[4].evidence["native_rule_id"], "HUB-Ec2Instance");
  EXPECT_TRUE(
      capture.contains(spdlog::level::info, "Dedup: 2 merged, 5 Corvane-only, 2 native-only, 9 total"));
  // The input lists keep their records, in order.
  EXPECT_EQ(ours.size(), 7u);
  EXPECT_EQ(native.size(), 6u);
  EXPECT_EQ(ours[0].evidence["source"], "corvane");
}

TEST(Dedup, MergedFindingKeepsOursAndRecordsTheNativeOne) {
  Finding ours = finding("AWS-EC2-002", "i-1", 40.0, Confidence::LOW,
                         {{"cpu", 3.5}, {"source", "old"}, {"native_rule_id", "placeholder"}});
  ours.account_name = "prod";
  ours.scanned_at = "2026-01-15T00:00:00+00:00";
  ours.adjusted_monthly_waste_usd = 32.0;
  const Finding native = finding("CO-EC2-RIGHTSIZE", "i-1", 55.5, Confidence::MEDIUM,
                                 {{"source", "compute-optimizer"}, {"finding", "Overprovisioned"}});
  const Finding merged = _merge_pair(ours, native);
  EXPECT_EQ(
      merged.evidence.dump(),
      R"({"cpu":3.5,"source":"old","native_rule_id":"CO-EC2-RIGHTSIZE","native_source":"compute-optimizer",)"
      R"("native_evidence":{"finding":"Overprovisioned"}})");
  EXPECT_EQ(merged.rule_id, "AWS-EC2-002");
  EXPECT_EQ(merged.confidence, Confidence::MEDIUM);
  EXPECT_EQ(merged.estimated_monthly_waste_usd, 55.5);
  EXPECT_EQ(merged.adjusted_monthly_waste_usd, 32.0);
  EXPECT_EQ(merged.pricing_basis, "actual");
  EXPECT_EQ(merged.account_name, "prod");
  EXPECT_EQ(merged.scanned_at, "2026-01-15T00:00:00+00:00");
  EXPECT_NE(merged.finding_id, ours.finding_id);
  EXPECT_EQ(merged.finding_hash, merged.compute_hash());
  EXPECT_EQ(ours.evidence["source"], "old");  // inputs unchanged

  // No native estimate: ours stands, and a lower native confidence does not count.
  const Finding quiet = _merge_pair(finding("AWS-EC2-002", "i-1", 0.5, Confidence::HIGH),
                                    finding("HUB-Ec2Instance", "i-1", 0.0, Confidence::MEDIUM));
  EXPECT_EQ(quiet.estimated_monthly_waste_usd, 0.5);
  EXPECT_EQ(quiet.pricing_basis, "on-demand");
  EXPECT_EQ(quiet.confidence, Confidence::HIGH);
  EXPECT_EQ(quiet.finding_class, "hygiene");
  EXPECT_EQ(quiet.evidence["native_source"], "aws-native");
  EXPECT_EQ(quiet.evidence["native_evidence"], Json::object());
}

}  // namespace
}  // namespace corvane::ingestion
