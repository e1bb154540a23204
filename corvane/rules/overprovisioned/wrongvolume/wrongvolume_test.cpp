// AWS-EBS-002 as loaded from its plug-in, scanning the fake AWS estate of
// fixtures/estate.json at a fixed scan time.
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/pricing/cost_estimator.h"
#include "corvane/rules/testing/rule_harness.h"

namespace corvane::rules::testing {
namespace {

const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");

std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-EBS-002"); }

Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

std::shared_ptr<pricing::CostEstimator> estimator(std::optional<double> discount) {
  return std::make_shared<pricing::CostEstimator>(std::make_shared<pricing::PricingClient>(nullptr, true),
                                                  discount);
}

TEST(WrongVolume, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->resource_type(), "ec2:volume");
  EXPECT_EQ(r->category(), Category::OVERPROVISIONED);
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{"ec2:DescribeVolumes", "ec2:DescribeTags",
                                      "cloudwatch:GetMetricStatistics", "cloudwatch:ListMetrics"}));
  EXPECT_EQ(r->api_calls(), (std::vector<ApiCallDescriptor>{
                                {"sts", "get_caller_identity", "fixed", 1, "Resolve account ID"},
                                {"ec2", "describe_volumes", "fixed", 1, "Paginated list of in-use volumes"},
                                {"cloudwatch", "get_metric_statistics", "per_resource_conditional", 1,
                                 "IOPS read+write per io1/io2 volume (14-day window); skipped for gp2"}}));
  FakeAccount aws(estate_of(Json::object()));
  EXPECT_EQ(r->assess_blast_radius(*aws.session(), Json::object(), "us-east-1"), BlastRadiusLevel::LOW);
}

// gp2, gp3, st1 and "GP2" volumes; io1/io2 volumes below, at and far below
// the threshold; a refused metric read; no datapoints; an exempt volume; a
// record without an id and one with a negative size; over three pages.
TEST(WrongVolume, ScanReportsGp2AndLittleUsedProvisionedIopsVolumes) {
  FakeAccount aws(fixture_estate());
  TagExemptions exemptions;
  SkippedResources skipped;
  const auto cost = estimator(0.2);
  const ScanOptions options{.exemption_checker = &exemptions,
                            .cost_estimator = cost.get(),
                            .scan_time = kScanTime,
                            .skipped = &skipped};
  const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme", options);

  struct Expected {
    const char* volume_id;
    Confidence confidence;
    OwnershipSignal ownership;
    double monthly, adjusted;
  };
  const Expected expected[] = {
      {"vol-0aaa000000000001", Confidence::HIGH, OwnershipSignal::OWNED, 10.0, 8.0},
      {"vol-0aaa000000000005", Confidence::HIGH, OwnershipSignal::OWNED, 45.0, 36.0},
      {"vol-0aaa000000000007", Confidence::LOW, OwnershipSignal::UNOWNED, 9.0, 7.2},
      {"vol-0aaa000000000008", Confidence::HIGH, OwnershipSignal::UNOWNED, 2.25, 1.8},
  };
  ASSERT_EQ(findings.size(), std::size(expected));
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    SCOPED_TRACE(expected[i].volume_id);
    EXPECT_EQ(f.resource_id, expected[i].volume_id);
    EXPECT_EQ(f.confidence, expected[i].confidence);
    EXPECT_EQ(f.ownership_signal, expected[i].ownership);
    EXPECT_EQ(f.estimated_monthly_waste_usd, expected[i].monthly);
    EXPECT_EQ(f.adjusted_monthly_waste_usd, expected[i].adjusted);
    EXPECT_EQ(f.blast_radius, BlastRadiusLevel::LOW);
    EXPECT_EQ(f.account_id, kAccount);
    EXPECT_EQ(f.scanned_at, "2026-01-15T00:00:00+00:00");
    EXPECT_FALSE(f.remediation.has_value());
  }
  EXPECT_EQ(
      findings[0].evidence.dump(),
      R"({"volume_type":"gp2","size_gb":500,"recommended_type":"gp3",)"
      R"("reason":"gp3 is always cheaper than gp2 at same size and provides better baseline performance",)"
      R"("blast_radius_reason":"Volume type change has no downstream dependencies",)"
      R"("cost_estimate_quality":"approximate"})");
  // Hourly sums over 3600 s: 6 reads and 4.5 writes a second.
  EXPECT_EQ(
      findings[1].evidence.dump(),
      R"({"volume_type":"io1","size_gb":1000,"avg_read_ops":6.0,"avg_write_ops":4.5,"total_avg_iops":10.5,)"
      R"("recommended_type":"gp3",)"
      R"("reason":"Provisioned IOPS volume averaging 10 IOPS (threshold: 100) — gp3 provides 3000 baseline free",)"
      R"("lookback_days":14,"io_threshold":100,)"
      R"("blast_radius_reason":"Volume type change has no downstream dependencies",)"
      R"("cost_estimate_quality":"approximate"})");
  EXPECT_EQ(findings[3].evidence["total_avg_iops"].dump(), "0");
  EXPECT_EQ(findings[3].evidence["avg_write_ops"], nullptr);
  EXPECT_NE(findings[3].evidence["reason"].get<std::string>().find("averaging 0 IOPS"), std::string::npos);

  EXPECT_EQ(named_reasons(skipped.items()),
            (NamedReasons{
                {"vol-0aaa000000000009", "GetMetricStatistics failed (Throttling)"},
                {"#12", "missing field 'VolumeId'"},
                {"vol-0aaa00000000000c", "Size must not be negative"},
            }));

  // Only io1/io2 volumes reach CloudWatch, asking for hourly sums.
  std::vector<std::string> asked;
  for (const Json& params : aws.params_of("get_metric_statistics")) {
    asked.push_back(params["Dimensions"][0]["Value"]);
    EXPECT_EQ(params["Statistics"].dump(), R"(["Sum"])");
    EXPECT_EQ(params["Period"], 3600);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "vol-0aaa000000000005", "vol-0aaa000000000005", "vol-0aaa000000000006",
                       "vol-0aaa000000000006", "vol-0aaa000000000007", "vol-0aaa000000000007",
                       "vol-0aaa000000000008", "vol-0aaa000000000008", "vol-0aaa000000000009",
                       "vol-0aaa000000000009", "vol-0aaa00000000000a", "vol-0aaa00000000000a"}));
  EXPECT_EQ(aws.params_of("describe_volumes").size(), 3u);
  EXPECT_TRUE(aws.only_reads());
}

TEST(WrongVolume, ThresholdOptionIsTruncatedAndWasteNeedsPrices) {
  FakeAccount aws(fixture_estate());
  const auto cost = estimator(std::nullopt);
  struct Case {
    const char* label;
    std::optional<double> threshold;
    const CostEstimatorInterface* estimator;
    std::size_t findings;
    std::optional<double> io1_waste;
  };
  const Case cases[] = {
      // Without a checker the exempt gp2 volume counts too.
      {"default, no estimator", std::nullopt, nullptr, 5, std::nullopt},
      {"150.7 reads as 150", 150.7, cost.get(), 6, 45.0},  // the volume at 100 IOPS now counts
      {"at or below zero no io1/io2 volume passes", 0.0, cost.get(), 2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScanOptions options{.cost_estimator = c.estimator, .scan_time = kScanTime};
    if (c.threshold) options.thresholds["AWS-EBS-002"]["io_threshold"] = *c.threshold;
    const auto findings = rule()->scan(*aws.session(), "us-east-1", "default", options);
    ASSERT_EQ(findings.size(), c.findings);
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd,
              c.estimator ? std::optional<double>(10.0) : std::nullopt);
    EXPECT_EQ(findings[0].adjusted_monthly_waste_usd, std::nullopt);
    if (c.io1_waste) {
      EXPECT_EQ(findings[1].estimated_monthly_waste_usd, c.io1_waste);
    }
    if (c.threshold && *c.threshold > 100) {
      EXPECT_EQ(findings[1].evidence["io_threshold"], 150);
      EXPECT_NE(findings[1].evidence["reason"].get<std::string>().find("(threshold: 150)"),
                std::string::npos);
    }
  }
}

// ---- remediation ------------------------------------------------------------

Finding volume_finding(const std::string& volume_id, Json evidence) {
  return Finding({.tenant_id = "default",
                  .cloud = Cloud::AWS,
                  .account_id = kAccount,
                  .region = "us-east-1",
                  .resource_id = volume_id,
                  .resource_type = "ec2:volume",
                  .rule_id = "AWS-EBS-002",
                  .category = Category::OVERPROVISIONED,
                  .confidence = Confidence::HIGH,
                  .evidence = std::move(evidence),
                  .blast_radius = BlastRadiusLevel::LOW});
}

TEST(WrongVolume, RemediationTextsAreExact) {
  const Remediation r = rule()->generate_remediation(
      volume_finding("vol-0abc", Json{{"volume_type", "io1"}, {"recommended_type", "gp3"}}));
  EXPECT_EQ(*r.cli_script, R"txt(#!/bin/bash
# Corvane — AWS-EBS-002: Migrate vol-0abc
# Current: io1 -> Recommended: gp3
set -euo pipefail

STATUS=$(aws ec2 describe-volumes --volume-ids="vol-0abc" --region="us-east-1" --query 'Volumes[0].State' --output text)
if [ "$STATUS" != "in-use" ]; then
  echo "Volume vol-0abc is $STATUS, not in-use. Aborting."
  exit 1
fi

read -p "Migrate vol-0abc from io1 to gp3? Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

aws ec2 modify-volume --volume-id="vol-0abc" --volume-type="gp3" --region="us-east-1"
echo "Migration initiated for vol-0abc to gp3"
)txt");
  EXPECT_EQ(*r.terraform, R"txt(# Corvane — AWS-EBS-002: vol-0abc
# Migrate from io1 to gp3
# Update the type attribute in your Terraform config:
# resource "aws_ebs_volume" "..." {
#   type = "gp3"
# }
)txt");
  EXPECT_EQ(*r.openops, R"txt(name: "migrate-volume-vol-0abc"
steps:
  - notify:
      message: "io1 volume vol-0abc — recommend gp3"
  - approve:
      timeout: 48h
  - execute:
      action: "aws ec2 modify-volume --volume-id=\"vol-0abc\" --volume-type=\"gp3\" --region=\"us-east-1\""
)txt");
  EXPECT_EQ(bash_syntax_status(*r.cli_script), 0);
  EXPECT_EQ(r.preconditions, (std::vector<std::string>{
                                 "Volume is in in-use state", "No pending volume modification for vol-0abc",
                                 "Volume type migration is non-disruptive (online operation)"}));
  EXPECT_EQ(r.estimated_effort_minutes, 20);
  EXPECT_EQ(r.rollback_steps,
            (std::vector<std::string>{"Modify volume back to original type and IOPS settings"}));
  EXPECT_EQ(r.risk_summary, "No downtime — online volume modification");
  EXPECT_TRUE(r.reversible);

  // Missing evidence: the current type reads "unknown", the target stays gp3.
  const Remediation defaults = rule()->generate_remediation(volume_finding("vol-0abc", Json::object()));
  EXPECT_EQ(lines_of(*defaults.cli_script)[2], "# Current: unknown -> Recommended: gp3");
  const Remediation hostile =
      rule()->generate_remediation(volume_finding("vol-1\"; reboot #", Json{{"recommended_type", "$(x)"}}));
  EXPECT_EQ(lines_of(*hostile.cli_script)[14],
            R"(aws ec2 modify-volume --volume-id="vol-1 reboot " --volume-type="x" --region="us-east-1")");
  EXPECT_EQ(bash_syntax_status(*hostile.cli_script), 0);
}

}  // namespace
}  // namespace corvane::rules::testing
