// AWS-RDS-002 as loaded from its plug-in, scanning fake AWS estates: the one
// of fixtures/estate.json and small ones made per case.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/log.h"
#include "corvane/rules/testing/rule_harness.h"

namespace corvane::rules::testing {
namespace {

const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");

std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-RDS-002"); }

Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

// An estate whose us-east-1 holds one untagged DB instance per class, ids "db-<n>".
Json estate_of_classes(const std::vector<std::string>& classes) {
  Json dbs = Json::array();
  for (std::size_t i = 0; i < classes.size(); ++i) {
    Json db{{"DBInstanceIdentifier", "db-" + std::to_string(i)},
            {"DBInstanceArn", "arn:db-" + std::to_string(i)}};
    if (!classes[i].empty()) db["DBInstanceClass"] = classes[i];
    dbs.push_back(db);
  }
  Json regions;
  regions["us-east-1"]["rds"]["describe_db_instances"] = Json::array({{{"reply", {{"DBInstances", dbs}}}}});
  return estate_of(regions);
}

TEST(OldGenDb, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-RDS-002");
  EXPECT_EQ(r->resource_type(), "rds:instance");
  EXPECT_EQ(r->category(), Category::MODERNIZATION);
  EXPECT_FALSE(r->is_global());
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{"rds:DescribeDBInstances", "rds:ListTagsForResource"}));
  EXPECT_EQ(r->api_calls(),
            (std::vector<ApiCallDescriptor>{
                {"sts", "get_caller_identity", "fixed", 1, "Resolve account ID"},
                {"rds", "describe_db_instances", "fixed", 1, "Paginated list of DB instances"},
                {"rds", "list_tags_for_resource", "per_resource", 1, "Tag fetch per DB instance"}}));
  const FakeAccount aws(estate_of(Json::object()));
  EXPECT_EQ(r->assess_blast_radius(*aws.session(), Json::object(), "us-east-1"), BlastRadiusLevel::HIGH);
}

// Tags come from ListTagsForResource for every instance; an instance whose
// tags cannot be read (refused, malformed, or no ARN to read them by) is
// reported with no tags, UNOWNED, and named as a failed read: its exemption
// could not be checked.
TEST(OldGenDb, ScanReportsOlderClassesAndNamesInstancesWithUnreadableTags) {
  FakeAccount aws(fixture_estate());
  TagExemptions exemptions;
  SkippedResources skipped;
  log::Capture capture;
  const auto findings =
      rule()->scan(*aws.session(), "us-east-1", "acme",
                   {.exemption_checker = &exemptions, .scan_time = kScanTime, .skipped = &skipped});

  ASSERT_EQ(findings.size(), 6u);
  EXPECT_EQ(findings[0].resource_id, "db-legacy-t2");
  EXPECT_EQ(
      findings[0].evidence.dump(),
      R"({"current_instance_class":"db.t2.micro","instance_family":"db.t2","recommended_family":"db.t3",)"
      R"("recommended_instance_class":"db.t3.micro","generation_gap":1,"engine":"mysql",)"
      R"("engine_version":"8.0.35","multi_az":false,"lookback_days":0,)"
      R"("blast_radius_reason":"Instance class change from db.t2.micro to db.t3.micro requires a reboot; )"
      R"(active connections will drop during the switch","cost_estimate_quality":"rough"})");
  EXPECT_EQ(findings[0].confidence, Confidence::MEDIUM);
  EXPECT_EQ(findings[0].ownership_signal, OwnershipSignal::UNOWNED);

  EXPECT_EQ(findings[1].resource_id, "db-orders");
  EXPECT_EQ(findings[1].evidence["recommended_instance_class"], "db.m6i.2xlarge");
  EXPECT_EQ(findings[1].evidence["multi_az"], true);
  EXPECT_EQ(findings[1].confidence, Confidence::MEDIUM);  // gap 2 with an owner tag: 0.52
  EXPECT_EQ(findings[1].ownership_signal, OwnershipSignal::OWNED);
  EXPECT_EQ(findings[1].tags.dump(), R"({"owner":"","app":"orders"})");

  // A stopped instance is reported; db.m6i has no medium class.
  EXPECT_EQ(findings[4].resource_id, "db-medium");
  EXPECT_EQ(findings[4].evidence["recommended_instance_class"], nullptr);
  EXPECT_EQ(
      findings[4].evidence["blast_radius_reason"],
      "Instance class change from db.m3.medium to the db.m6i family requires a reboot; active connections "
      "will drop during the switch");

  for (const Finding& f : findings) {
    SCOPED_TRACE(f.resource_id);
    EXPECT_EQ(f.account_id, kAccount);
    EXPECT_EQ(f.blast_radius, BlastRadiusLevel::HIGH);
    EXPECT_EQ(f.estimated_monthly_waste_usd, std::nullopt);
    EXPECT_EQ(f.scanned_at, "2026-01-15T00:00:00+00:00");
  }

  // Unreadable tags: reported untagged and UNOWNED, each failed read named.
  struct Unread {
    std::size_t at;
    const char* id;
    Confidence confidence;
    const char* reason;
  };
  const Unread unread[] = {
      {2, "db-denied", Confidence::HIGH, "ListTagsForResource failed (AccessDenied), exemption not checked"},
      {3, "db-badtag", Confidence::MEDIUM,
       "ListTagsForResource failed (missing field 'Value'), exemption not checked"},
      {5, "db-noarn", Confidence::MEDIUM,
       "ListTagsForResource failed (missing field 'DBInstanceArn'), exemption not checked"},
  };
  EXPECT_TRUE(skipped.items().empty());
  const auto failed_reads = skipped.failed_reads();
  ASSERT_EQ(failed_reads.size(), std::size(unread));
  for (std::size_t i = 0; i < std::size(unread); ++i) {
    const Unread& u = unread[i];
    SCOPED_TRACE(u.id);
    EXPECT_EQ(findings[u.at].resource_id, u.id);
    EXPECT_EQ(findings[u.at].tags, Json::object());
    EXPECT_EQ(findings[u.at].ownership_signal, OwnershipSignal::UNOWNED);
    EXPECT_EQ(findings[u.at].confidence, u.confidence);
    EXPECT_EQ(failed_reads[i].resource_id, u.id);
    EXPECT_EQ(failed_reads[i].reason, u.reason);
  }
  EXPECT_TRUE(
      capture.contains(spdlog::level::warn,
                       "AWS-RDS-002: ListTagsForResource failed (AccessDenied), exemption not checked "
                       "for db-denied in us-east-1"));

  // One tag read per listed instance with an ARN, current classes included.
  std::size_t tag_reads = 0;
  for (const auto& call : aws.calls()) tag_reads += call == "rds.list_tags_for_resource";
  EXPECT_EQ(tag_reads, 7u);
  EXPECT_EQ(aws.calls().front(), "sts.get_caller_identity");
  EXPECT_TRUE(aws.only_reads());
}

TEST(OldGenDb, EachOlderFamilyMapsToAnExistingCurrentClass) {
  struct Case {
    const char* instance_class;
    const char* recommended;  // nullptr: reported without a class
    int gap;
    Confidence confidence;
  };
  const Case cases[] = {
      {"db.t2.micro", "db.t3.micro", 1, Confidence::MEDIUM},
      {"db.t2.2xlarge", "db.t3.2xlarge", 1, Confidence::MEDIUM},
      {"db.m3.large", "db.m6i.large", 3, Confidence::HIGH},
      {"db.m3.medium", nullptr, 3, Confidence::HIGH},
      {"db.m4.2xlarge", "db.m6i.2xlarge", 2, Confidence::HIGH},  // exactly 0.8
      {"db.m4.10xlarge", nullptr, 2, Confidence::HIGH},
      {"db.r3.large", "db.r6i.large", 3, Confidence::HIGH},
      {"db.r4.16xlarge", "db.r6i.16xlarge", 2, Confidence::HIGH},
  };
  std::vector<std::string> classes;
  for (const Case& c : cases) classes.push_back(c.instance_class);
  for (const char* other : {"db.m5.large", "db.t3.micro", "db.r6i.xlarge", "db.x1.16xlarge", "db.m4", ""})
    classes.push_back(other);

  FakeAccount aws(estate_of_classes(classes));
  const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme", {.scan_time = kScanTime});
  ASSERT_EQ(findings.size(), std::size(cases));
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.instance_class);
    const Json& e = findings[i].evidence;
    EXPECT_EQ(e["recommended_instance_class"], c.recommended ? Json(c.recommended) : Json(nullptr));
    EXPECT_EQ(e["generation_gap"], c.gap);
    EXPECT_EQ(e["engine"], "unknown");
    EXPECT_EQ(findings[i].confidence, c.confidence);
  }
}

TEST(OldGenDb, FailedListingEndsTheScan) {
  FakeAccount aws(estate_of(parse_json(R"({"us-east-1": {"rds": {"describe_db_instances": [
      {"error": {"status": 400, "code": "Throttling", "message": "slow down"}}]}}})")));
  EXPECT_ANY_THROW(rule()->scan(*aws.session(), "us-east-1", "acme", {.scan_time = kScanTime}));

  FakeAccount empty(estate_of(Json::object()));
  EXPECT_TRUE(rule()->scan(*empty.session(), "us-east-1", "acme", {.scan_time = kScanTime}).empty());
  EXPECT_EQ(empty.calls(),
            (std::vector<std::string>{"sts.get_caller_identity", "rds.describe_db_instances"}));
}

// ---- remediation ----------------------------------------------------------

Finding db_finding(const std::string& db_id, const std::string& region, Json evidence) {
  return Finding({.tenant_id = "default",
                  .cloud = Cloud::AWS,
                  .account_id = kAccount,
                  .region = region,
                  .resource_id = db_id,
                  .resource_type = "rds:instance",
                  .rule_id = "AWS-EC2-999",
                  .category = Category::MODERNIZATION,
                  .confidence = Confidence::HIGH,
                  .evidence = std::move(evidence),
                  .blast_radius = BlastRadiusLevel::HIGH});
}

TEST(OldGenDb, RemediationTextsAreExact) {
  const Remediation r = rule()->generate_remediation(db_finding(
      "db-prod-1", "eu-west-1",
      parse_json(
          R"({"current_instance_class": "db.m4.large", "recommended_instance_class": "db.m6i.large"})")));
  EXPECT_EQ(*r.cli_script, R"txt(#!/bin/bash
# Corvane — AWS-RDS-002: Upgrade db-prod-1
# Current: db.m4.large -> Recommended: db.m6i.large
set -euo pipefail

read -p "Change db-prod-1 from db.m4.large to db.m6i.large? This will require a reboot. Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

aws rds modify-db-instance --db-instance-identifier="db-prod-1" --db-instance-class="db.m6i.large" --no-apply-immediately --region="eu-west-1"
echo "Instance db-prod-1 class change to db.m6i.large scheduled for next maintenance window"
)txt");
  EXPECT_EQ(*r.terraform, R"txt(# Corvane — AWS-RDS-002: db-prod-1
# Upgrade from db.m4.large to db.m6i.large
# resource "aws_db_instance" "..." {
#   instance_class = "db.m6i.large"
# }
)txt");
  EXPECT_EQ(*r.openops, R"txt(name: "upgrade-rds-db-prod-1"
steps:
  - notify:
      message: "Older-gen RDS db-prod-1 (db.m4.large) — recommend db.m6i.large"
  - approve:
      timeout: 48h
  - execute:
      action: |
        aws rds modify-db-instance --db-instance-identifier="db-prod-1" --db-instance-class="db.m6i.large" --no-apply-immediately --region="eu-west-1"
)txt");
  EXPECT_EQ(
      r.rollback_steps,
      (std::vector<std::string>{
          R"(aws rds modify-db-instance --db-instance-identifier="db-prod-1" --db-instance-class="db.m4.large" --no-apply-immediately --region="eu-west-1")"}));
  EXPECT_EQ(bash_syntax_status(*r.cli_script), 0);
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(r.estimated_effort_minutes, 30);
  EXPECT_EQ(r.preconditions.size(), 4u);
  EXPECT_EQ(r.risk_summary,
            "Requires reboot during maintenance window; active connections will drop. Verify application "
            "compatibility before applying.");

  const Remediation stamped = rule()->stamp_proposal_headers(r);
  EXPECT_EQ(stamped.terraform->rfind("# =====", 0), 0u);
  EXPECT_EQ(stamped.openops, r.openops);
}

TEST(OldGenDb, RemediationWithoutATargetIsAdviceAndValuesAreSanitised) {
  const Remediation advice = rule()->generate_remediation(
      db_finding("db-1", "us-east-1",
                 parse_json(R"({"current_instance_class": "db.m3.medium", "recommended_family": "db.m6i",
                     "recommended_instance_class": null})")));
  EXPECT_FALSE(advice.cli_script.has_value());
  EXPECT_FALSE(advice.terraform.has_value());
  EXPECT_FALSE(advice.openops.has_value());
  EXPECT_EQ(advice.preconditions[0],
            "Choose a size in the db.m6i family for db.m3.medium: the same size does not exist there");

  const Remediation hostile = rule()->generate_remediation(db_finding(
      "db-1;$(reboot)", "us-east-1\"", parse_json(R"({"current_instance_class": "db.m4.large`id`"})")));
  EXPECT_EQ(lines_of(*hostile.cli_script)[2], "# Current: db.m4.largeid -> Recommended: unknown");
  EXPECT_EQ(
      hostile.rollback_steps[0],
      R"(aws rds modify-db-instance --db-instance-identifier="db-1reboot" --db-instance-class="db.m4.largeid" --no-apply-immediately --region="us-east-1")");
  EXPECT_EQ(bash_syntax_status(*hostile.cli_script), 0);
}

}  // namespace
}  // namespace corvane::rules::testing
