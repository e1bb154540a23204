// AWS-RDS-001 as loaded from its plug-in, scanning the fake AWS estate of
// fixtures/estate.json at a fixed scan time.
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/errors.h"
#include "corvane/pricing/cost_estimator.h"
#include "corvane/rules/testing/rule_harness.h"

namespace corvane::rules::testing {
namespace {

// A fixed instant, so scanned_at and every metric window derived from it are the same on every
// run.
const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");

// Loads a fresh rule from the built plug-in file on each call, so every test goes through the
// plug-in's registration.
std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-RDS-001"); }

// The estate lists its instances over three describe_db_instances pages, along with their tags and
// metrics.
Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

TEST(OversizedDb, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->resource_type(), "rds:db-instance");
  EXPECT_EQ(r->category(), Category::OVERPROVISIONED);
  EXPECT_FALSE(r->is_global());
  // Permissions come from RULE_PERMISSIONS, not from api_calls. cloudwatch:ListMetrics is
  // therefore required even though no listed call uses it, and sts appears in no permission.
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{"rds:DescribeDBInstances", "rds:ListTagsForResource",
                                      "cloudwatch:GetMetricStatistics", "cloudwatch:ListMetrics"}));
  // kFixedCall and kPerResourceCall compare equal to "fixed" and "per_resource" here, and the
  // order of the entries matters.
  EXPECT_EQ(r->api_calls(),
            (std::vector<ApiCallDescriptor>{
                {"sts", "get_caller_identity", "fixed", 1, "Resolve account ID"},
                {"rds", "describe_db_instances", "fixed", 1, "Paginated list of DB instances"},
                {"rds", "list_tags_for_resource", "per_resource", 1, "Tag fetch per DB instance"},
                {"cloudwatch", "get_metric_statistics", "per_resource", 1,
                 "CPU utilization per instance (14-day window)"},
                {"cloudwatch", "get_metric_statistics", "per_resource", 1,
                 "DatabaseConnections per instance (14-day window)"}}));
  // An empty estate is enough, because assess_blast_radius never touches the session.
  FakeAccount aws(estate_of(Json::object()));
  EXPECT_EQ(r->assess_blast_radius(*aws.session(), Json::object(), "us-east-1"), BlastRadiusLevel::HIGH);
  // Only the kind of the record is checked; an empty object already passes.
  EXPECT_THROW(r->assess_blast_radius(*aws.session(), Json::array(), "us-east-1"), TypeError);
}

// The whole estate over three pages: average CPU right at 10, a lone CPU
// signal on the knife-edge of HIGH, stopped (its tags unreadable too, which
// does not matter: a stopped instance is never reported), exempt, unreadable
// tags, no ARN, a class whose smaller neighbour does not exist, a refused
// metric read, no datapoints.
TEST(OversizedDb, ScanReportsLowCpuDatabasesWithExistingTargetsOnly) {
  FakeAccount aws(fixture_estate());
  TagExemptions exemptions;
  SkippedResources skipped;
  // The discount is 0.3, so every adjusted figure below is 0.7 of its monthly one: 124.83 becomes
  // 87.381 and 175.2 becomes 122.64.
  const auto cost =
      std::make_shared<pricing::CostEstimator>(std::make_shared<pricing::PricingClient>(nullptr, true), 0.3);
  // The exemptions and the skipped list live in this test and are handed over by pointer. The
  // skipped list is read back after the scan.
  const ScanOptions options{.exemption_checker = &exemptions,
                            .cost_estimator = cost.get(),
                            .scan_time = kScanTime,
                            .skipped = &skipped};
  const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme", options);

  struct Expected {
    const char* db_id;
    Confidence confidence;
    OwnershipSignal ownership;
    const char* target;  // nullptr: none
    std::optional<double> monthly, adjusted;
  };
  // Findings come in listing order. db-knife (db.t3.micro) has no smaller rung, and db-m5large's
  // candidate db.m5.medium has no price, so neither has a target or a waste figure.
  const Expected expected[] = {
      {"db-edge", Confidence::LOW, OwnershipSignal::OWNED, "db.m5.large", 124.83, 87.381},
      {"db-knife", Confidence::HIGH, OwnershipSignal::UNOWNED, nullptr, std::nullopt, std::nullopt},
      {"db-m5large", Confidence::HIGH, OwnershipSignal::UNOWNED, nullptr, std::nullopt, std::nullopt},
      {"db-r5", Confidence::LOW, OwnershipSignal::UNOWNED, "db.r5.large", 175.2, 122.64},
  };
  // This is an ASSERT, so the loop and the fixed indexes below never read past the end.
  ASSERT_EQ(findings.size(), std::size(expected));
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    // Names the instance in any failure message from the checks that follow.
    SCOPED_TRACE(expected[i].db_id);
    EXPECT_EQ(f.resource_id, expected[i].db_id);
    EXPECT_EQ(f.confidence, expected[i].confidence);
    EXPECT_EQ(f.ownership_signal, expected[i].ownership);
    EXPECT_EQ(f.evidence["recommended_instance_class"],
              expected[i].target ? Json(expected[i].target) : Json(nullptr));
    EXPECT_EQ(f.estimated_monthly_waste_usd, expected[i].monthly);
    EXPECT_EQ(f.adjusted_monthly_waste_usd, expected[i].adjusted);
    EXPECT_EQ(f.blast_radius, BlastRadiusLevel::HIGH);
    EXPECT_EQ(f.resource_type, "rds:db-instance");
    EXPECT_EQ(f.account_id, kAccount);
    EXPECT_EQ(f.scanned_at, "2026-01-15T00:00:00+00:00");
    // The scan leaves remediation empty; generate_remediation produces it separately.
    EXPECT_FALSE(f.remediation.has_value());
  }
  // An exact dump: keys in insertion order, 9.99 and 12.0 after rounding, and no price-source key
  // even though a monthly figure exists.
  EXPECT_EQ(
      findings[0].evidence.dump(),
      R"({"db_instance_class":"db.m5.xlarge","db_engine":"mysql","avg_cpu_pct":9.99,"max_cpu_pct":12.0,)"
      R"("avg_connections":1.0,"max_connections":2.0,"lookback_days":14,)"
      R"("recommended_instance_class":"db.m5.large",)"
      R"("blast_radius_reason":"Database resize affects all connected applications",)"
      R"("cost_estimate_quality":"approximate"})");
  // Average CPU 2.0 alone: 0.4 x 0.8 / 0.4 is 0.8000000000000002, HIGH.
  EXPECT_EQ(
      findings[1].evidence.dump(),
      R"({"db_instance_class":"db.t3.micro","db_engine":"postgres","avg_cpu_pct":2.0,"max_cpu_pct":null,)"
      R"("avg_connections":null,"max_connections":null,"lookback_days":14,)"
      R"("recommended_instance_class":null,)"
      R"("blast_radius_reason":"Database resize affects all connected applications",)"
      R"("cost_estimate_quality":"approximate"})");
  // The entry that has no Value comes out as "Name": "".
  EXPECT_EQ(findings[3].tags.dump(), R"({"TEAM":"data","Name":""})");

  const auto items = skipped.items();
  // The instance whose tags were refused is judged without them: without
  // CPU datapoints nothing would report it, so nothing records it.
  ASSERT_EQ(items.size(), 2u);
  // The message is the one required_text gives for the missing ARN, passed on through
  // examine_or_skip.
  EXPECT_EQ(items[0].resource_id, "db-noarn");
  EXPECT_EQ(items[0].reason, "missing field 'DBInstanceArn'");
  // The failed CPU read is recorded through metric_failure_text. The connections read was still
  // made, as the list below shows.
  EXPECT_EQ(items[1].resource_id, "db-cwfail");
  EXPECT_EQ(items[1].reason, "GetMetricStatistics failed (Throttling)");

  // Tags are read for every available instance with an ARN; metrics only
  // for the unexempt ones, CPU then connections.
  EXPECT_EQ(aws.params_of("list_tags_for_resource").size(), 9u);
  std::vector<std::string> asked;
  for (const Json& params : aws.params_of("get_metric_statistics"))
    asked.push_back(params["Dimensions"][0]["Value"].get<std::string>() + ":" +
                    params["MetricName"].get<std::string>());
  // db-busy and db-nodata are read even though they yield no finding. db-cwfail gets both reads
  // even though its first one failed.
  EXPECT_EQ(asked,
            (std::vector<std::string>{
                "db-busy:CPUUtilization", "db-busy:DatabaseConnections", "db-edge:CPUUtilization",
                "db-edge:DatabaseConnections", "db-knife:CPUUtilization", "db-knife:DatabaseConnections",
                "db-tagfail:CPUUtilization", "db-tagfail:DatabaseConnections", "db-m5large:CPUUtilization",
                "db-m5large:DatabaseConnections", "db-cwfail:CPUUtilization", "db-cwfail:DatabaseConnections",
                "db-nodata:CPUUtilization", "db-nodata:DatabaseConnections", "db-r5:CPUUtilization",
                "db-r5:DatabaseConnections"}));
  // One call per page, and there are three pages.
  EXPECT_EQ(aws.params_of("describe_db_instances").size(), 3u);
  // The scan makes no write calls.
  EXPECT_TRUE(aws.only_reads());
}

// ---- remediation ------------------------------------------------------------

Finding db_finding(Json evidence) {
  return Finding({.tenant_id = "default",
                  .cloud = Cloud::AWS,
                  .account_id = kAccount,
                  .region = "eu-west-1",
                  .resource_id = "orders-db",
                  .resource_type = "rds:db-instance",
                  .rule_id = "AWS-RDS-001",
                  .category = Category::OVERPROVISIONED,
                  .confidence = Confidence::HIGH,
                  .evidence = std::move(evidence),
                  .blast_radius = BlastRadiusLevel::HIGH});
}

TEST(OversizedDb, RemediationTextsAreExact) {
  const Remediation r =
      rule()->generate_remediation(db_finding(Json{{"db_instance_class", "db.m5.xlarge"},
                                                   {"db_engine", "mysql"},
                                                   {"avg_cpu_pct", 3.17},
                                                   {"recommended_instance_class", "db.m5.large"}}));
  // Every placeholder is filled, and each value sits quoted in the --opt="value" form.
  EXPECT_EQ(*r.cli_script, R"txt(#!/bin/bash
# Corvane — AWS-RDS-001: Resize orders-db
# Current: db.m5.xlarge -> Recommended: db.m5.large
set -euo pipefail

STATUS=$(aws rds describe-db-instances --db-instance-identifier="orders-db" --region="eu-west-1" --query 'DBInstances[0].DBInstanceStatus' --output text)
if [ "$STATUS" != "available" ]; then
  echo "RDS orders-db is $STATUS, not available. Aborting."
  exit 1
fi

read -p "Resize orders-db to db.m5.large? This will cause a brief outage. Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

aws rds modify-db-instance --db-instance-identifier="orders-db" --db-instance-class="db.m5.large" --no-apply-immediately --region="eu-west-1"
# WARNING: This applies during the next maintenance window.
# Add --apply-immediately instead only if you accept a brief outage NOW.
echo "Resize scheduled for orders-db to db.m5.large (next maintenance window)"
)txt");
  EXPECT_EQ(*r.terraform, R"txt(# Corvane — AWS-RDS-001: orders-db
# Resize from db.m5.xlarge to db.m5.large
# Update the instance_class attribute in your Terraform config:
# resource "aws_db_instance" "..." {
#   instance_class = "db.m5.large"
# }
)txt");
  EXPECT_EQ(*r.openops, R"txt(name: "resize-rds-orders-db"
steps:
  - notify:
      message: "Oversized RDS orders-db (db.m5.xlarge) — recommend db.m5.large, avg CPU 3.17%"
  - approve:
      timeout: 48h
  - execute:
      action: |
        aws rds modify-db-instance --db-instance-identifier="orders-db" --db-instance-class="db.m5.large" --no-apply-immediately --region="eu-west-1"
)txt");
  // Checks that the script parses as bash, with status 0, without running it.
  EXPECT_EQ(bash_syntax_status(*r.cli_script), 0);
  // The fourth precondition is the one added when a target is known.
  EXPECT_EQ(r.preconditions,
            (std::vector<std::string>{"RDS instance is in available state",
                                      "Application tolerates brief downtime during resize",
                                      "Multi-AZ deployment provides failover during modification",
                                      "Target class db.m5.large supports mysql"}));
  EXPECT_EQ(r.estimated_effort_minutes, 45);
  EXPECT_EQ(r.rollback_steps,
            (std::vector<std::string>{"Modify RDS instance back to original instance class"}));
  EXPECT_TRUE(r.reversible);
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(r.risk_summary, "Brief failover if Multi-AZ; verify connections before proceeding");
}

TEST(OversizedDb, MissingEvidenceTakesItsDefaultsAndNoTargetGivesANote) {
  // With empty evidence, the target falls back to "unknown". That is not empty, so the full
  // scripts are still rendered around that word.
  const Remediation defaults = rule()->generate_remediation(db_finding(Json::object()));
  EXPECT_NE(defaults.cli_script->find(R"(--db-instance-class="unknown" --no-apply-immediately)"),
            std::string::npos);
  EXPECT_EQ(defaults.preconditions.back(), "Target class unknown supports engine");
  // The missing average renders as "?".
  EXPECT_NE(defaults.openops->find("avg CPU ?%"), std::string::npos);

  // A null target reads as "", which selects the advisory. The missing engine reads as "engine".
  const Remediation note = rule()->generate_remediation(db_finding(Json{
      {"db_instance_class", "db.t3.micro"}, {"avg_cpu_pct", 2.0}, {"recommended_instance_class", nullptr}}));
  EXPECT_FALSE(note.cli_script.has_value());
  EXPECT_FALSE(note.terraform.has_value());
  // The average 2.0 renders as "2.0", and no runnable command appears.
  EXPECT_EQ(*note.openops, R"txt(# Corvane — AWS-RDS-001: orders-db (db.t3.micro) in eu-west-1
# Average CPU 2.0% over the look-back window, but no smaller
# instance class with a known price was found. Choose a smaller class by hand
# and check that it supports engine before resizing.
)txt");
  EXPECT_EQ(note.preconditions.back(), "A smaller instance class that supports engine is chosen by hand");
}

}  // namespace
}  // namespace corvane::rules::testing
