// AWS-EC2-002 as loaded from its plug-in, scanning the fake AWS estate of
// fixtures/estate.json at a fixed scan time; its ladder and price lookup as
// another plug-in links them.
#include "corvane/rules/overprovisioned/oversizedhost/oversizedhost.h"

#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/log.h"
#include "corvane/pricing/cost_estimator.h"
#include "corvane/rules/testing/rule_harness.h"

namespace corvane::rules::testing {
namespace {

using overprovisioned::_get_hourly_price;
using overprovisioned::_get_next_size_down;
using overprovisioned::_HOURLY_PRICES_US_EAST_1;

const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");

std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-EC2-002"); }

Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

std::shared_ptr<pricing::CostEstimator> estimator(std::optional<double> discount) {
  return std::make_shared<pricing::CostEstimator>(std::make_shared<pricing::PricingClient>(nullptr, true),
                                                  discount);
}

TEST(OversizedHost, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->resource_type(), "ec2:instance");
  EXPECT_EQ(r->category(), Category::OVERPROVISIONED);
  EXPECT_FALSE(r->is_global());
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{"ec2:DescribeInstances", "ec2:DescribeTags",
                                      "cloudwatch:GetMetricStatistics", "cloudwatch:ListMetrics"}));
  EXPECT_EQ(r->api_calls(),
            (std::vector<ApiCallDescriptor>{
                {"sts", "get_caller_identity", "fixed", 1, "Resolve account ID"},
                {"ec2", "describe_instances", "fixed", 1, "Paginated list of running instances"},
                {"cloudwatch", "get_metric_statistics", "per_resource", 1,
                 "CPU avg+max per instance (14-day window)"}}));
  EXPECT_EQ(r->assess_blast_radius(*FakeAccount(estate_of(Json::object())).session(), Json::object(), "x"),
            BlastRadiusLevel::MEDIUM);
}

// The whole estate: CPU right at each threshold, exempt and parked
// instances, no datapoints, a refused metric read, a record without an id,
// types without a smaller size that exists, over two pages.
TEST(OversizedHost, ScanReportsLowCpuInstancesWithExistingTargetsOnly) {
  FakeAccount aws(fixture_estate());
  TagExemptions exemptions;
  SkippedResources skipped;
  const auto cost = estimator(0.3);
  const ScanOptions options{.exemption_checker = &exemptions,
                            .cost_estimator = cost.get(),
                            .scan_time = kScanTime,
                            .skipped = &skipped};
  const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme", options);

  struct Expected {
    const char* instance_id;
    Confidence confidence;
    OwnershipSignal ownership;
    const char* target;  // nullptr: none
    std::optional<double> monthly, adjusted;
  };
  const Expected expected[] = {
      {"i-0aaa000000000002", Confidence::MEDIUM, OwnershipSignal::OWNED, "m5.large", 70.08, 49.056},
      {"i-0aaa000000000003", Confidence::HIGH, OwnershipSignal::UNOWNED, nullptr, std::nullopt, std::nullopt},
      {"i-0aaa000000000004", Confidence::LOW, OwnershipSignal::OWNED, nullptr, std::nullopt, std::nullopt},
      {"i-0aaa000000000006", Confidence::MEDIUM, OwnershipSignal::UNOWNED, nullptr, std::nullopt,
       std::nullopt},
      {"i-0aaa00000000000b", Confidence::HIGH, OwnershipSignal::OWNED, "r5.large", 91.98, 64.386},
  };
  ASSERT_EQ(findings.size(), std::size(expected));
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    SCOPED_TRACE(expected[i].instance_id);
    EXPECT_EQ(f.resource_id, expected[i].instance_id);
    EXPECT_EQ(f.confidence, expected[i].confidence);
    EXPECT_EQ(f.ownership_signal, expected[i].ownership);
    EXPECT_EQ(f.evidence["recommended_instance_type"],
              expected[i].target ? Json(expected[i].target) : Json(nullptr));
    EXPECT_EQ(f.estimated_monthly_waste_usd, expected[i].monthly);
    EXPECT_EQ(f.adjusted_monthly_waste_usd, expected[i].adjusted);
    EXPECT_EQ(f.blast_radius, BlastRadiusLevel::MEDIUM);
    EXPECT_EQ(f.account_id, kAccount);
    EXPECT_EQ(f.tenant_id, "acme");
    EXPECT_EQ(f.rule_id, "AWS-EC2-002");
    EXPECT_EQ(f.category, Category::OVERPROVISIONED);
    EXPECT_EQ(f.scanned_at, "2026-01-15T00:00:00+00:00");
    EXPECT_FALSE(f.remediation.has_value());
  }
  EXPECT_EQ(findings[0].evidence.dump(),
            R"({"instance_type":"m5.xlarge","avg_cpu_pct":4.9,"max_cpu_pct":10.0,"lookback_days":14,)"
            R"("recommended_instance_type":"m5.large","current_hourly_price_usd":0.192,)"
            R"("recommended_hourly_price_usd":0.096,)"
            R"("blast_radius_reason":"Instance resize requires a stop/start cycle",)"
            R"("cost_estimate_quality":"approximate"})");
  // A size off the ladder keeps its own price as evidence but claims no waste.
  EXPECT_EQ(findings[2].evidence.dump(),
            R"({"instance_type":"c5.9xlarge","avg_cpu_pct":4.9,"max_cpu_pct":29.0,"lookback_days":14,)"
            R"("recommended_instance_type":null,"current_hourly_price_usd":1.53,)"
            R"("recommended_hourly_price_usd":null,)"
            R"("blast_radius_reason":"Instance resize requires a stop/start cycle",)"
            R"("cost_estimate_quality":"approximate"})");

  // The refused read and the record without an id are skipped, by name.
  EXPECT_EQ(named_reasons(skipped.items()),
            (NamedReasons{
                {"i-0aaa00000000000a", "GetMetricStatistics failed (Throttling)"},
                {"#11", "missing field 'InstanceId'"},
            }));

  // Exempt and parked instances cost no metric request; nothing but reads.
  std::vector<std::string> asked;
  for (const Json& params : aws.params_of("get_metric_statistics"))
    asked.push_back(params["Dimensions"][0]["Value"]);
  EXPECT_EQ(asked,
            (std::vector<std::string>{"i-0aaa000000000001", "i-0aaa000000000002", "i-0aaa000000000003",
                                      "i-0aaa000000000004", "i-0aaa000000000005", "i-0aaa000000000006",
                                      "i-0aaa000000000009", "i-0aaa00000000000a", "i-0aaa00000000000b"}));
  const Json first = aws.params_of("get_metric_statistics")[0];
  EXPECT_EQ(first["StartTime"], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(first["Period"], 3600);
  EXPECT_EQ(aws.params_of("describe_instances")[0]["Filters"].dump(),
            R"([{"Name":"instance-state-name","Values":["running"]}])");
  EXPECT_EQ(aws.params_of("describe_instances").size(), 2u);
  EXPECT_TRUE(aws.only_reads());
}

TEST(OversizedHost, UnpricedRegionsFallBackToTheBuiltInTableWithAWarning) {
  FakeAccount aws(fixture_estate());
  log::Capture capture;
  const auto findings = rule()->scan(*aws.session(), "ap-south-1", "default", {.scan_time = kScanTime});
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].estimated_monthly_waste_usd, 70.08);
  EXPECT_EQ(findings[0].adjusted_monthly_waste_usd, std::nullopt);  // no estimator
  EXPECT_EQ(findings[0].evidence["price_source"], "built-in table, us-east-1");
  EXPECT_TRUE(
      capture.contains(spdlog::level::warn,
                       "Using hardcoded us-east-1 price for m5.xlarge (region ap-south-1 not in snapshot)"));
  EXPECT_TRUE(
      capture.contains(spdlog::level::warn,
                       "Using hardcoded us-east-1 price for m5.large (region ap-south-1 not in snapshot)"));
}

// Low-CPU instances of `types` ("id" -> instance record fields) in each of
// `regions`.
Json low_cpu_estate(const std::vector<std::string>& regions, const std::vector<Json>& instances) {
  Json by_region = Json::object();
  for (const std::string& region : regions) {
    by_region[region] = {
        {"ec2",
         {{"describe_instances",
           Json::array({{{"reply", {{"Reservations", Json::array({{{"Instances", instances}}})}}}}})}}},
        {"cloudwatch",
         {{"get_metric_statistics",
           Json::array({{{"reply",
                          {{"Datapoints", Json::array({{{"Timestamp", "2026-01-14T00:00:00Z"},
                                                        {"Average", 1.0},
                                                        {"Maximum", 4.0},
                                                        {"Unit", "Percent"}}})}}}}})}}}};
  }
  return estate_of(by_region);
}

// Both prices of a resize come from one source: the snapshot's for the
// instance's region when it holds both, else the built-in us-east-1 table for
// both, named in the evidence. Spot and Capacity Block instances carry no
// on-demand waste; a metal size is not resized to the size below it, which
// is the same machine.
TEST(OversizedHost, BothPricesOfAResizeComeFromOneSource) {
  const std::vector<Json> instances = {
      {{"InstanceId", "i-big"}, {"InstanceType", "m5.8xlarge"}},
      {{"InstanceId", "i-mid"}, {"InstanceType", "m5.xlarge"}},
      {{"InstanceId", "i-arm"}, {"InstanceType", "c6g.large"}},
      {{"InstanceId", "i-spot"}, {"InstanceType", "m5.xlarge"}, {"InstanceLifecycle", "spot"}},
      {{"InstanceId", "i-block"}, {"InstanceType", "m5.xlarge"}, {"InstanceLifecycle", "capacity-block"}},
      {{"InstanceId", "i-metal"}, {"InstanceType", "m5.metal"}},
  };
  FakeAccount aws(low_cpu_estate({"us-east-1", "eu-west-1", "ap-southeast-2"}, instances));
  struct Expected {
    const char* region;
    const char* id;
    Json target, current_price, target_price;
    std::optional<double> monthly;
    Json price_source, lifecycle;  // null: the key is absent
  };
  const Json none = nullptr;
  const Json table = "built-in table, us-east-1";
  const Expected expected[] = {
      {"us-east-1", "i-big", "m5.4xlarge", 1.536, 0.768, 560.64, none, none},
      {"us-east-1", "i-mid", "m5.large", 0.192, 0.096, 70.08, none, none},
      {"us-east-1", "i-arm", "c6g.medium", 0.068, 0.034, 24.82, none, none},
      {"us-east-1", "i-spot", "m5.large", 0.192, 0.096, std::nullopt, none, "spot"},
      {"us-east-1", "i-block", "m5.large", 0.192, 0.096, std::nullopt, none, "capacity-block"},
      {"us-east-1", "i-metal", none, none, none, std::nullopt, none, none},
      // The snapshot lacks m5.8xlarge here: the table prices both sides.
      {"eu-west-1", "i-big", "m5.4xlarge", 1.536, 0.768, 560.64, table, none},
      {"eu-west-1", "i-mid", "m5.large", 0.214, 0.107, 78.11, none, none},
      // It holds c6g.large here but not c6g.medium: never one against the other.
      {"eu-west-1", "i-arm", "c6g.medium", 0.068, 0.034, 24.82, table, none},
      {"eu-west-1", "i-spot", "m5.large", 0.214, 0.107, std::nullopt, none, "spot"},
      {"eu-west-1", "i-block", "m5.large", 0.214, 0.107, std::nullopt, none, "capacity-block"},
      {"eu-west-1", "i-metal", none, none, none, std::nullopt, none, none},
      {"ap-southeast-2", "i-big", "m5.4xlarge", 1.536, 0.768, 560.64, table, none},
      {"ap-southeast-2", "i-mid", "m5.large", 0.192, 0.096, 70.08, table, none},
      {"ap-southeast-2", "i-arm", "c6g.medium", 0.068, 0.034, 24.82, table, none},
      {"ap-southeast-2", "i-spot", "m5.large", 0.192, 0.096, std::nullopt, table, "spot"},
      {"ap-southeast-2", "i-block", "m5.large", 0.192, 0.096, std::nullopt, table, "capacity-block"},
      {"ap-southeast-2", "i-metal", none, none, none, std::nullopt, none, none},
  };
  std::vector<Finding> findings;
  for (const char* region : {"us-east-1", "eu-west-1", "ap-southeast-2"}) {
    auto found = rule()->scan(*aws.session(), region, "default", {.scan_time = kScanTime});
    findings.insert(findings.end(), found.begin(), found.end());
  }
  ASSERT_EQ(findings.size(), std::size(expected));
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    const Expected& e = expected[i];
    SCOPED_TRACE(std::string(e.region) + " " + e.id);
    EXPECT_EQ(f.region, e.region);
    EXPECT_EQ(f.resource_id, e.id);
    EXPECT_EQ(f.evidence["recommended_instance_type"], e.target);
    EXPECT_EQ(f.evidence["current_hourly_price_usd"], e.current_price);
    EXPECT_EQ(f.evidence["recommended_hourly_price_usd"], e.target_price);
    EXPECT_EQ(f.estimated_monthly_waste_usd, e.monthly);
    EXPECT_EQ(f.evidence.value("price_source", Json()), e.price_source);
    EXPECT_EQ(f.evidence.value("instance_lifecycle", Json()), e.lifecycle);
  }
  // No resize to the same machine: a metal instance gets advice, no script.
  const Remediation metal = rule()->generate_remediation(findings[5]);
  EXPECT_FALSE(metal.cli_script.has_value());
}

// ---- the ladder and prices other plug-ins link --------------------------------

TEST(OversizedHost, LadderStepsOneRungDownWithinTheFamily) {
  struct Case {
    const char* type;
    std::optional<std::string> next;
  };
  const Case cases[] = {
      {"m5.xlarge", "m5.large"},  {"t3.large", "t3.medium"},     {"t2.nano", std::nullopt},
      {"m5.metal", std::nullopt}, {"m5.large", "m5.medium"},     {"c5.9xlarge", std::nullopt},
      {"m5", std::nullopt},       {"db.m5.large", std::nullopt}, {"m5.Large", std::nullopt},
      {".large", ".medium"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(_get_next_size_down(c.type), c.next);
  }
}

TEST(OversizedHost, BuiltInTableHoldsTheUsEast1Prices) {
  const auto& table = _HOURLY_PRICES_US_EAST_1();
  EXPECT_EQ(table.size(), 102u);
  EXPECT_EQ(table.at("c5.9xlarge"), 1.53);
  EXPECT_EQ(table.at("t3.nano"), 0.0052);
  EXPECT_EQ(table.at("r7i.4xlarge"), 1.0584);
  // The snapshot answers first; the table only where it cannot.
  log::Capture capture;
  EXPECT_EQ(_get_hourly_price("m5.large", "eu-west-1"), 0.107);
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(_get_hourly_price("m5.large"), 0.096);
  EXPECT_EQ(_get_hourly_price("m5.large", "af-south-1"), 0.096);
  EXPECT_EQ(_get_hourly_price("x9.large", "af-south-1"), std::nullopt);
}

// ---- remediation ------------------------------------------------------------

Finding instance_finding(const std::string& instance_id, Json evidence) {
  return Finding({.tenant_id = "default",
                  .cloud = Cloud::AWS,
                  .account_id = kAccount,
                  .region = "us-east-1",
                  .resource_id = instance_id,
                  .resource_type = "ec2:instance",
                  .rule_id = "AWS-EC2-002",
                  .category = Category::OVERPROVISIONED,
                  .confidence = Confidence::HIGH,
                  .evidence = std::move(evidence),
                  .blast_radius = BlastRadiusLevel::MEDIUM});
}

TEST(OversizedHost, RemediationTextsAreExact) {
  const Remediation r = rule()->generate_remediation(instance_finding(
      "i-0abc",
      Json{{"instance_type", "m5.xlarge"}, {"recommended_instance_type", "m5.large"}, {"avg_cpu_pct", 4.0}}));
  EXPECT_EQ(*r.cli_script, R"txt(#!/bin/bash
# Corvane — AWS-EC2-002: Resize i-0abc
# Current: m5.xlarge -> Recommended: m5.large
set -euo pipefail

STATE=$(aws ec2 describe-instances --instance-ids="i-0abc" --region="us-east-1" --query 'Reservations[0].Instances[0].State.Name' --output text)
if [ "$STATE" != "running" ]; then
  echo "Instance i-0abc is $STATE, not running. Aborting."
  exit 1
fi

OFFERED=$(aws ec2 describe-instance-type-offerings --location-type region --filters="Name=instance-type,Values=m5.large" --region="us-east-1" --query 'InstanceTypeOfferings[0].InstanceType' --output text)
if [ "$OFFERED" != "m5.large" ]; then
  echo "Instance type m5.large is not offered in us-east-1. Aborting."
  exit 1
fi

read -p "Stop i-0abc, resize to m5.large, and restart? Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

trap 'echo "Resize of i-0abc failed; starting it again as m5.xlarge."; aws ec2 start-instances --instance-ids="i-0abc" --region="us-east-1"' ERR
aws ec2 stop-instances --instance-ids="i-0abc" --region="us-east-1"
aws ec2 wait instance-stopped --instance-ids="i-0abc" --region="us-east-1"
aws ec2 modify-instance-attribute --instance-id="i-0abc" --instance-type="{\"Value\": \"m5.large\"}" --region="us-east-1"
trap - ERR
aws ec2 start-instances --instance-ids="i-0abc" --region="us-east-1"
echo "Resized i-0abc from m5.xlarge to m5.large"
)txt");
  EXPECT_EQ(*r.terraform, R"txt(# Corvane — AWS-EC2-002: i-0abc
# Resize from m5.xlarge to m5.large
# Update the instance_type attribute in your Terraform config:
# resource "aws_instance" "..." {
#   instance_type = "m5.large"
# }
)txt");
  EXPECT_EQ(*r.openops, R"txt(name: "resize-i-0abc"
steps:
  - notify:
      message: "Oversized EC2 i-0abc (m5.xlarge) — recommend m5.large, avg CPU 4.0%"
  - approve:
      timeout: 48h
  - execute:
      action: |
        set -euo pipefail
        test "$(aws ec2 describe-instance-type-offerings --location-type region --filters="Name=instance-type,Values=m5.large" --region="us-east-1" --query 'InstanceTypeOfferings[0].InstanceType' --output text)" = "m5.large"
        trap 'aws ec2 start-instances --instance-ids="i-0abc" --region="us-east-1"' ERR
        aws ec2 stop-instances --instance-ids="i-0abc" --region="us-east-1"
        aws ec2 wait instance-stopped --instance-ids="i-0abc" --region="us-east-1"
        aws ec2 modify-instance-attribute --instance-id="i-0abc" --instance-type="{\"Value\": \"m5.large\"}" --region="us-east-1"
        trap - ERR
        aws ec2 start-instances --instance-ids="i-0abc" --region="us-east-1"
)txt");
  EXPECT_EQ(bash_syntax_status(*r.cli_script), 0);
  const std::string action = r.openops->substr(r.openops->find("        set -e"));
  EXPECT_EQ(bash_syntax_status(action), 0);
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(r.preconditions,
            (std::vector<std::string>{"Instance is in running state",
                                      "Application supports brief downtime for resize",
                                      "Target instance type m5.large is available in us-east-1"}));
  EXPECT_EQ(r.estimated_effort_minutes, 30);
  EXPECT_EQ(r.rollback_steps,
            (std::vector<std::string>{"Stop instance and resize back to original instance type",
                                      "Start instance"}));
  EXPECT_TRUE(r.reversible);
  EXPECT_EQ(r.risk_summary, "Brief downtime during stop/start cycle");
  EXPECT_EQ(r.cli_script->find("PROPOSED REMEDIATION"), std::string::npos);  // banners come from stamping
}

TEST(OversizedHost, WithoutATargetTheProposalIsAnAdvisoryNote) {
  const Remediation r = rule()->generate_remediation(instance_finding(
      "i-0abc",
      Json{{"instance_type", "c5.9xlarge"}, {"recommended_instance_type", nullptr}, {"avg_cpu_pct", 3.17}}));
  EXPECT_FALSE(r.cli_script.has_value());
  EXPECT_FALSE(r.terraform.has_value());
  EXPECT_EQ(*r.openops, R"txt(# Corvane — AWS-EC2-002: i-0abc (c5.9xlarge) in us-east-1
# Average CPU 3.17% over the look-back window, but no smaller
# instance type with a known price was found. Choose a smaller type by hand
# and check that it is offered in us-east-1 before resizing.
)txt");
  EXPECT_EQ(r.preconditions.back(), "A smaller instance type offered in us-east-1 is chosen by hand");
}

// Outside text can neither start a line, end a quote, expand nor pass an
// option; a figure that is not a number is not written.
TEST(OversizedHost, HostileEvidenceCannotAddCommands) {
  const Remediation r = rule()->generate_remediation(instance_finding(
      "-i-1 --force\n$(reboot) `id` \"x\"",
      Json{{"recommended_instance_type", "m5.large'; rm -rf ~"}, {"avg_cpu_pct", "1\"\n  - execute: rm"}}));
  const auto lines = lines_of(*r.cli_script);
  EXPECT_EQ(lines[2], "# Current: unknown -> Recommended: m5.large rm -rf ");
  EXPECT_EQ(lines[21],
            R"(aws ec2 stop-instances --instance-ids="-i-1 --forcereboot id x" --region="us-east-1")");
  EXPECT_EQ(bash_syntax_status(*r.cli_script), 0);
  EXPECT_NE(r.openops->find("avg CPU ?%"), std::string::npos);
  EXPECT_EQ(lines_of(*r.openops).size(), 16u);
}

}  // namespace
}  // namespace corvane::rules::testing
