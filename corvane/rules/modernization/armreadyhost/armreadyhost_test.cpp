// AWS-EC2-005 as loaded from its plug-in, scanning fake AWS estates: the one
// of fixtures/estate.json and small ones made per case.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/rules/testing/rule_harness.h"

namespace corvane::rules::testing {
namespace {

const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");

std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-EC2-005"); }

Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

// An estate whose us-east-1 runs one instance per type, ids "i-<n>".
Json estate_running(const std::vector<std::string>& types) {
  Json instances = Json::array();
  for (std::size_t i = 0; i < types.size(); ++i)
    instances.push_back({{"InstanceId", "i-" + std::to_string(i)}, {"InstanceType", types[i]}});
  Json regions;
  regions["us-east-1"]["ec2"]["describe_instances"] =
      Json::array({{{"reply", {{"Reservations", Json::array({{{"Instances", instances}}})}}}}});
  return estate_of(regions);
}

Finding finding_with(const Json& evidence) {
  return Finding({.tenant_id = "acme",
                  .cloud = Cloud::AWS,
                  .account_id = kAccount,
                  .region = "us-east-1",
                  .resource_id = "i-1",
                  .resource_type = "ec2:instance",
                  .rule_id = "AWS-EC2-005",
                  .category = Category::MODERNIZATION,
                  .confidence = Confidence::HIGH,
                  .evidence = evidence,
                  .blast_radius = BlastRadiusLevel::HIGH});
}

TEST(ArmReadyHost, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-EC2-005");
  EXPECT_EQ(r->resource_type(), "ec2:instance");
  EXPECT_EQ(r->category(), Category::MODERNIZATION);
  EXPECT_FALSE(r->is_global());
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{"ec2:DescribeInstances", "ec2:DescribeTags"}));
  EXPECT_EQ(r->api_calls(),
            (std::vector<ApiCallDescriptor>{
                {"sts", "get_caller_identity", "fixed", 1, "Resolve account ID"},
                {"ec2", "describe_instances", "fixed", 1, "Paginated list of running instances"}}));
  const FakeAccount aws(estate_of(Json::object()));
  EXPECT_EQ(r->assess_blast_radius(*aws.session(), Json::object(), "us-east-1"), BlastRadiusLevel::HIGH);
}

// Two pages of reservations: arm64, exempt, unmapped and Mac instances are
// not reported; a type whose size the Graviton family lacks is reported
// without a type; an instance without a type is skipped by name.
TEST(ArmReadyHost, ScanReportsRunningX86InstancesWithAGravitonFamily) {
  FakeAccount aws(fixture_estate());
  TagExemptions exemptions;
  SkippedResources skipped;
  const auto findings =
      rule()->scan(*aws.session(), "us-east-1", "acme",
                   {.exemption_checker = &exemptions, .scan_time = kScanTime, .skipped = &skipped});

  ASSERT_EQ(findings.size(), 3u);
  EXPECT_EQ(findings[0].resource_id, "i-00000000000m5big");
  EXPECT_EQ(
      findings[0].evidence.dump(),
      R"({"current_instance_type":"m5.2xlarge","current_architecture":"x86_64",)"
      R"("recommended_graviton_type":"m7g.2xlarge","estimated_savings_pct":"20-40%",)"
      R"("compatibility_unknown":true,"lookback_days":0,"blast_radius_reason":"Architecture change from )"
      R"(x86_64 to ARM64 (m5.2xlarge -> m7g.2xlarge). x86 binaries will not run on ARM. Requires )"
      R"(application compatibility testing.","cost_estimate_quality":"approximate"})");
  EXPECT_EQ(findings[0].confidence, Confidence::HIGH);
  EXPECT_EQ(findings[0].ownership_signal, OwnershipSignal::UNOWNED);
  EXPECT_EQ(findings[0].tags, Json::object());

  // An owner key with an empty value still counts.
  EXPECT_EQ(findings[1].resource_id, "i-00000000000t3own");
  EXPECT_EQ(findings[1].evidence["recommended_graviton_type"], "t4g.nano");
  EXPECT_EQ(findings[1].confidence, Confidence::MEDIUM);
  EXPECT_EQ(findings[1].ownership_signal, OwnershipSignal::OWNED);

  EXPECT_EQ(findings[2].resource_id, "i-0000000000000c5n");
  EXPECT_EQ(findings[2].evidence["recommended_graviton_type"], Json(nullptr));
  EXPECT_EQ(
      findings[2].evidence["blast_radius_reason"],
      "Architecture change from x86_64 to ARM64 (c5n.18xlarge -> the c7g family). x86 binaries will not "
      "run on ARM. Requires application compatibility testing.");
  EXPECT_EQ(findings[2].tags.dump(), R"({"Name":"hpc"})");

  for (const Finding& f : findings) {
    SCOPED_TRACE(f.resource_id);
    EXPECT_EQ(f.account_id, kAccount);
    EXPECT_EQ(f.blast_radius, BlastRadiusLevel::HIGH);
    EXPECT_EQ(f.estimated_monthly_waste_usd, std::nullopt);
    EXPECT_EQ(f.finding_class, "hygiene");  // no waste estimate
    EXPECT_EQ(f.pricing_basis, "on-demand");
    EXPECT_EQ(f.scanned_at, "2026-01-15T00:00:00+00:00");
    EXPECT_FALSE(f.remediation.has_value());
  }
  ASSERT_EQ(skipped.items().size(), 1u);
  EXPECT_EQ(skipped.items()[0].resource_id, "i-00000000000notyp");
  EXPECT_EQ(skipped.items()[0].reason, "missing field 'InstanceType'");

  EXPECT_EQ(aws.calls(), (std::vector<std::string>{"sts.get_caller_identity", "ec2.describe_instances",
                                                   "ec2.describe_instances"}));
  EXPECT_EQ(aws.params_of("describe_instances")[0]["Filters"].dump(),
            R"([{"Name":"instance-state-name","Values":["running"]}])");
  EXPECT_TRUE(aws.only_reads());
}

// Every mapped family, sizes the Graviton family offers and lacks, and the
// types that are not reported at all. No recommendation names a size its
// family does not offer.
TEST(ArmReadyHost, RecommendsOnlySizesTheGravitonFamilyOffers) {
  struct Case {
    const char* type;
    const char* recommended;  // nullptr: reported without a type
  };
  const Case cases[] = {
      {"t3.micro", "t4g.micro"},      {"t3a.nano", "t4g.nano"},         {"t3.2xlarge", "t4g.2xlarge"},
      {"m5.large", "m7g.large"},      {"m5a.16xlarge", "m7g.16xlarge"}, {"m5n.xlarge", "m7g.xlarge"},
      {"m6i.metal", "m7g.metal"},     {"m5.24xlarge", nullptr},         {"m6i.32xlarge", nullptr},
      {"c5.9xlarge", nullptr},        {"c5a.12xlarge", "c7g.12xlarge"}, {"c5n.18xlarge", nullptr},
      {"c6i.24xlarge", nullptr},      {"c6i.large", "c7g.large"},       {"r5.metal", "r7g.metal"},
      {"r5a.4xlarge", "r7g.4xlarge"}, {"r5n.24xlarge", nullptr},        {"r6i.8xlarge", "r7g.8xlarge"},
      {"i3.large", "i4g.large"},      {"i3.16xlarge", "i4g.16xlarge"},  {"i3.metal", nullptr},
  };
  std::vector<std::string> types;
  for (const Case& c : cases) types.push_back(c.type);
  for (const char* type : {"m6a.large", "M5.large", "m5", "m5.large.x", ".large", "c7i.large", "t2.micro"})
    types.push_back(type);

  FakeAccount aws(estate_running(types));
  const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme", {.scan_time = kScanTime});
  ASSERT_EQ(findings.size(), std::size(cases));
  for (std::size_t i = 0; i < findings.size(); ++i) {
    SCOPED_TRACE(cases[i].type);
    EXPECT_EQ(findings[i].evidence["current_instance_type"], cases[i].type);
    EXPECT_EQ(findings[i].evidence["recommended_graviton_type"],
              cases[i].recommended ? Json(cases[i].recommended) : Json(nullptr));
  }
}

TEST(ArmReadyHost, ProposalNamesTheTypeOrAsksForASize) {
  const Remediation same_size = rule()->generate_remediation(
      finding_with({{"current_instance_type", "m5.large"}, {"recommended_graviton_type", "m7g.large"}}));
  EXPECT_EQ(same_size.preconditions,
            (std::vector<std::string>{"Verify application has no x86-specific binary dependencies",
                                      "Test workload on Graviton instance in non-production",
                                      "Schedule maintenance window for stop/start cycle"}));
  EXPECT_EQ(same_size.rollback_steps,
            std::vector<std::string>{"Stop instance, modify back to m5.large, start instance"});
  EXPECT_EQ(same_size.risk_summary,
            "Architecture change to ARM64 (m7g.large). x86 binaries won't run on ARM. Test workload "
            "compatibility first. AWS reports 20-40% price-performance improvement.");
  EXPECT_EQ(same_size.estimated_effort_minutes, 60);
  EXPECT_FALSE(same_size.safe_to_automate);
  EXPECT_TRUE(same_size.requires_approval);
  EXPECT_TRUE(same_size.reversible);
  EXPECT_FALSE(same_size.cli_script.has_value());
  EXPECT_FALSE(same_size.terraform.has_value());
  EXPECT_FALSE(same_size.openops.has_value());

  const Remediation no_size = rule()->generate_remediation(
      finding_with({{"current_instance_type", "c5n.18xlarge"}, {"recommended_graviton_type", nullptr}}));
  EXPECT_EQ(no_size.preconditions.front(),
            "Choose a size in the c7g family for c5n.18xlarge: the same size does not exist there");
  EXPECT_EQ(no_size.preconditions.size(), 4u);
  EXPECT_EQ(no_size.risk_summary,
            "Architecture change to ARM64 (the c7g family). x86 binaries won't run on ARM. Test workload "
            "compatibility first. AWS reports 20-40% price-performance improvement.");

  const Remediation bare = rule()->generate_remediation(finding_with(Json::object()));
  EXPECT_EQ(bare.rollback_steps,
            std::vector<std::string>{"Stop instance, modify back to original type, start instance"});
  EXPECT_EQ(
      bare.risk_summary,
      "Architecture change to ARM64 (unknown). x86 binaries won't run on ARM. Test workload compatibility "
      "first. AWS reports 20-40% price-performance improvement.");
}

}  // namespace
}  // namespace corvane::rules::testing
