// AWS-RDS-003 as loaded from its plug-in, scanning the fake AWS estate of
// fixtures/estate.json at fixed scan times.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/log.h"
#include "corvane/rules/testing/rule_harness.h"

namespace corvane::rules::testing {
namespace {

const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");

std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-RDS-003"); }

Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

std::vector<std::string> ids_of(const std::vector<Finding>& findings) {
  std::vector<std::string> ids;
  for (const Finding& f : findings) ids.push_back(f.resource_id);
  return ids;
}

TEST(ExtendedSupport, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-RDS-003");
  EXPECT_EQ(r->resource_type(), "rds:instance");
  EXPECT_EQ(r->category(), Category::MODERNIZATION);
  EXPECT_FALSE(r->is_global());
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{"rds:DescribeDBInstances", "rds:ListTagsForResource"}));
  EXPECT_EQ(r->api_calls(),
            (std::vector<ApiCallDescriptor>{
                {"sts", "get_caller_identity", "fixed", 1, "Resolve account ID"},
                {"rds", "describe_db_instances", "fixed", 1, "Paginated list of DB instances"},
                {"rds", "list_tags_for_resource", "per_resource", 1,
                 "Tag fetch per extended-support DB instance"}}));
  const FakeAccount aws(estate_of(Json::object()));
  EXPECT_EQ(r->assess_blast_radius(*aws.session(), Json::object(), "us-east-1"), BlastRadiusLevel::HIGH);
}

TEST(ExtendedSupport, ReportsVersionsBilledUnderExtendedSupportWithTheFee) {
  FakeAccount aws(fixture_estate());
  TagExemptions exemptions;
  SkippedResources skipped;
  log::Capture capture;
  const auto findings =
      rule()->scan(*aws.session(), "us-east-1", "acme",
                   {.exemption_checker = &exemptions, .scan_time = kScanTime, .skipped = &skipped});

  // MySQL 8.0 and PostgreSQL 13 are not billed yet in January 2026.
  ASSERT_EQ(ids_of(findings), (std::vector<std::string>{"db-mysql57", "db-aurora57", "db-pg11",
                                                        "db-aurorapg11", "db-pg12", "db-denied"}));
  EXPECT_EQ(
      findings[0].evidence.dump(),
      R"({"engine":"mysql","engine_version":"5.7.44","major_version":"5.7","upgrade_target":"8.0",)"
      R"("instance_class":"db.r5.large","estimated_vcpus":2,"vcpu_estimate_method":"known",)"
      R"("extended_support_cost_per_vcpu_monthly":73.0,"multi_az":false,"support_year":2,)"
      R"("billed_instances":1,)"
      R"("blast_radius_reason":"Major version upgrade (mysql 5.7 -> 8.0) cannot be reversed. )"
      R"(Application SQL must be tested first.","cost_estimate_quality":"approximate","lookback_days":0,)"
      R"("price_source":"built-in table, us-east-1"})");

  struct Expected {
    const char* target;
    int vcpus;
    const char* method;
    double waste;
    OwnershipSignal ownership;
  };
  const Expected expected[] = {
      {"8.0", 2, "known", 146.0, OwnershipSignal::UNOWNED},
      {"8.0", 4, "known", 292.0, OwnershipSignal::OWNED},  // "team" with an empty value
      {"15", 8, "heuristic", 584.0, OwnershipSignal::UNOWNED},
      {"15", 2, "heuristic", 146.0, OwnershipSignal::UNOWNED},  // no class: "unknown"
      {"16", 2, "known", 146.0, OwnershipSignal::UNOWNED},
      {"15", 2, "known", 146.0, OwnershipSignal::UNOWNED},  // tags refused
  };
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    SCOPED_TRACE(f.resource_id);
    EXPECT_EQ(f.evidence["upgrade_target"], expected[i].target);
    EXPECT_EQ(f.evidence["estimated_vcpus"], expected[i].vcpus);
    EXPECT_EQ(f.evidence["vcpu_estimate_method"], expected[i].method);
    EXPECT_EQ(f.estimated_monthly_waste_usd, expected[i].waste);
    EXPECT_EQ(f.ownership_signal, expected[i].ownership);
    EXPECT_EQ(f.confidence, Confidence::HIGH);
    EXPECT_EQ(f.blast_radius, BlastRadiusLevel::HIGH);
    EXPECT_EQ(f.account_id, kAccount);
    EXPECT_EQ(f.pricing_basis, "on-demand");
    EXPECT_FALSE(f.remediation.has_value());
  }
  EXPECT_EQ(findings[1].evidence["engine"], "aurora-mysql");
  EXPECT_EQ(findings[1].evidence["multi_az"], true);
  EXPECT_EQ(findings[3].evidence["instance_class"], "unknown");

  // Tags are read only for billed versions; an instance whose tags are
  // refused is reported untagged, its exemption named as not checked.
  EXPECT_EQ(findings[5].tags, Json::object());
  EXPECT_TRUE(skipped.items().empty());
  ASSERT_EQ(skipped.failed_reads().size(), 1u);
  EXPECT_EQ(skipped.failed_reads()[0].resource_id, "db-denied");
  EXPECT_EQ(skipped.failed_reads()[0].reason,
            "ListTagsForResource failed (AccessDenied), exemption not checked");
  EXPECT_EQ(aws.params_of("list_tags_for_resource").size(), 7u);
  EXPECT_TRUE(aws.only_reads());
}

// Extended Support is billed from a day of its own per engine and version.
TEST(ExtendedSupport, LaterVersionsCountOnceTheirBillingHasBegun) {
  struct Case {
    const char* scan_time;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"2026-02-28T23:59:59.999999+00:00",
       {"db-mysql57", "db-aurora57", "db-pg11", "db-aurorapg11", "db-pg12", "db-denied"}},
      {"2026-03-01T00:00:00+00:00",
       {"db-mysql57", "db-aurora57", "db-pg11", "db-aurorapg11", "db-pg12", "db-pg13", "db-denied"}},
      {"2026-12-13T00:00:00+00:00",
       {"db-mysql57", "db-aurora57", "db-pg11", "db-aurorapg11", "db-pg12", "db-mysql80", "db-pg13",
        "db-denied"}},
      {"2024-03-15T00:00:00+00:00", {"db-mysql57"}},
  };
  FakeAccount aws(fixture_estate());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scan_time);
    TagExemptions exemptions;
    SkippedResources skipped;
    const auto findings = rule()->scan(
        *aws.session(), "us-east-1", "acme",
        {.exemption_checker = &exemptions, .scan_time = parse_iso(c.scan_time), .skipped = &skipped});
    EXPECT_EQ(ids_of(findings), c.ids);
  }
  const auto december = rule()->scan(*aws.session(), "us-east-1", "acme",
                                     {.scan_time = parse_iso("2026-12-13T00:00:00+00:00")});
  for (const Finding& f : december) {
    if (f.resource_id == "db-mysql80") {
      EXPECT_EQ(f.evidence["upgrade_target"], "8.4");
    }
    if (f.resource_id == "db-pg13") {
      EXPECT_EQ(f.evidence["upgrade_target"], "17");
    }
  }
}

// DB instances of `records` (each given an ARN from its identifier) in
// us-east-1, every tag list empty.
Json db_estate(std::vector<Json> records) {
  for (Json& db : records)
    db["DBInstanceArn"] =
        "arn:aws:rds:us-east-1:111111111111:db:" + db["DBInstanceIdentifier"].get<std::string>();
  return estate_of(
      {{"us-east-1",
        {{"rds",
          {{"describe_db_instances", Json::array({{{"reply", {{"DBInstances", records}}}}})},
           {"list_tags_for_resource", Json::array({{{"reply", {{"TagList", Json::array()}}}}})}}}}}});
}

// The fee follows the support year (AWS doubles the per-vCPU rate in the
// third, except for Aurora MySQL) and counts a Multi-AZ standby; Aurora
// Serverless has no vCPU count to bill by, so no fee is stated. The upgrade
// target is never a version itself billed at the scan time.
TEST(ExtendedSupport, TheFeeFollowsTheSupportYearTheStandbyAndTheClass) {
  FakeAccount aws(db_estate({
      {{"DBInstanceIdentifier", "db-maz"},
       {"Engine", "mysql"},
       {"EngineVersion", "5.7.44"},
       {"DBInstanceClass", "db.r5.large"},
       {"MultiAZ", true}},
      {{"DBInstanceIdentifier", "db-single"},
       {"Engine", "mysql"},
       {"EngineVersion", "5.7.44"},
       {"DBInstanceClass", "db.r5.large"},
       {"MultiAZ", false}},
      {{"DBInstanceIdentifier", "db-aurora"},
       {"Engine", "aurora-mysql"},
       {"EngineVersion", "5.7.mysql_aurora.2.11.2"},
       {"DBInstanceClass", "db.r5.large"},
       {"MultiAZ", true}},
      {{"DBInstanceIdentifier", "db-serverless"},
       {"Engine", "aurora-postgresql"},
       {"EngineVersion", "11.21"},
       {"DBInstanceClass", "db.serverless"}},
  }));
  struct Expected {
    const char* scan_time;
    const char* id;
    std::optional<double> fee;
    int year;
    int billed_instances;
    Json vcpus;
    double rate;
    const char* target;
  };
  const Expected expected[] = {
      {"2026-01-15T00:00:00+00:00", "db-maz", 292.0, 2, 2, 2, 73.0, "8.0"},
      {"2026-01-15T00:00:00+00:00", "db-single", 146.0, 2, 1, 2, 73.0, "8.0"},
      {"2026-01-15T00:00:00+00:00", "db-aurora", 146.0, 2, 1, 2, 73.0, "8.0"},
      {"2026-01-15T00:00:00+00:00", "db-serverless", std::nullopt, 2, 1, nullptr, 73.0, "15"},
      // MySQL 8.0 is itself billed from August 2026: the target moves on to 8.4.
      {"2026-12-13T00:00:00+00:00", "db-maz", 584.0, 3, 2, 2, 146.0, "8.4"},
      {"2026-12-13T00:00:00+00:00", "db-single", 292.0, 3, 1, 2, 146.0, "8.4"},
      {"2026-12-13T00:00:00+00:00", "db-aurora", 146.0, 3, 1, 2, 73.0, "8.0"},
      {"2026-12-13T00:00:00+00:00", "db-serverless", std::nullopt, 3, 1, nullptr, 146.0, "15"},
  };
  std::vector<Finding> findings;
  for (const char* when : {"2026-01-15T00:00:00+00:00", "2026-12-13T00:00:00+00:00"}) {
    auto found = rule()->scan(*aws.session(), "us-east-1", "acme", {.scan_time = parse_iso(when)});
    findings.insert(findings.end(), found.begin(), found.end());
  }
  ASSERT_EQ(findings.size(), std::size(expected));
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    const Expected& e = expected[i];
    SCOPED_TRACE(std::string(e.scan_time) + " " + e.id);
    EXPECT_EQ(f.resource_id, e.id);
    EXPECT_EQ(f.estimated_monthly_waste_usd, e.fee);
    EXPECT_EQ(f.evidence["support_year"], e.year);
    EXPECT_EQ(f.evidence["billed_instances"], e.billed_instances);
    EXPECT_EQ(f.evidence["estimated_vcpus"], e.vcpus);
    EXPECT_EQ(f.evidence["extended_support_cost_per_vcpu_monthly"], e.rate);
    EXPECT_EQ(f.evidence["upgrade_target"], e.target);
    EXPECT_EQ(f.evidence.contains("price_source"), e.fee.has_value());
  }
  EXPECT_EQ(findings[3].evidence["vcpu_estimate_method"], "serverless");
}

TEST(ExtendedSupport, FailedListingEndsTheScan) {
  FakeAccount aws(estate_of(parse_json(R"({"us-east-1": {"rds": {"describe_db_instances": [
      {"error": {"status": 403, "code": "AccessDenied", "message": "no"}}]}}})")));
  EXPECT_ANY_THROW(rule()->scan(*aws.session(), "us-east-1", "acme", {.scan_time = kScanTime}));
  FakeAccount empty(estate_of(Json::object()));
  EXPECT_TRUE(rule()->scan(*empty.session(), "us-east-1", "acme", {.scan_time = kScanTime}).empty());
}

// ---- remediation ----------------------------------------------------------

Finding support_finding(Json evidence) {
  return Finding({.tenant_id = "default",
                  .cloud = Cloud::AWS,
                  .account_id = kAccount,
                  .region = "us-east-1",
                  .resource_id = "db-1",
                  .resource_type = "rds:instance",
                  .rule_id = "AWS-RDS-003",
                  .category = Category::MODERNIZATION,
                  .confidence = Confidence::HIGH,
                  .evidence = std::move(evidence),
                  .blast_radius = BlastRadiusLevel::HIGH});
}

TEST(ExtendedSupport, RemediationIsAnAdvisoryChecklist) {
  const Remediation r = rule()->generate_remediation(support_finding(
      parse_json(R"({"engine": "aurora-mysql", "major_version": "5.7", "upgrade_target": "8.0"})")));
  EXPECT_EQ(r.preconditions,
            (std::vector<std::string>{"Run RDS upgrade pre-check for aurora-mysql 5.7 -> 8.0",
                                      "Test application SQL against aurora-mysql 8.0 in non-production",
                                      "Review AWS RDS version-specific deprecations and breaking changes",
                                      "Create manual snapshot before upgrade"}));
  EXPECT_EQ(r.rollback_steps,
            (std::vector<std::string>{"RDS does not support major version downgrade",
                                      "Restore from pre-upgrade snapshot if upgrade fails"}));
  EXPECT_EQ(
      r.risk_summary,
      "Major version upgrade (aurora-mysql 5.7 -> 8.0) cannot be reversed. Application SQL must be tested. "
      "AWS charges Extended Support fees (approximately $0.10/vCPU-hour, $0.20 from the third year; varying "
      "by region) until upgrade is completed.");
  EXPECT_FALSE(r.cli_script.has_value());
  EXPECT_FALSE(r.terraform.has_value());
  EXPECT_FALSE(r.openops.has_value());
  EXPECT_FALSE(r.reversible);
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(r.estimated_effort_minutes, 60);

  const Remediation bare =
      rule()->generate_remediation(support_finding(parse_json(R"({"major_version": 11})")));
  EXPECT_EQ(bare.preconditions[0], "Run RDS upgrade pre-check for unknown 11 -> unknown");
}

}  // namespace
}  // namespace corvane::rules::testing
