// AWS-RI-002 as loaded from its plug-in, scanning the fake AWS estate of
// fixtures/estate.json (two regions) and small ones made per case.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/log.h"
#include "corvane/rules/testing/rule_harness.h"

namespace corvane::rules::testing {
namespace {

const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");

std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-RI-002"); }

Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

std::vector<std::string> ids_of(const std::vector<Finding>& findings) {
  std::vector<std::string> ids;
  for (const Finding& f : findings) ids.push_back(f.resource_id);
  return ids;
}

TEST(ExpiringReservation, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-RI-002");
  EXPECT_EQ(r->resource_type(), "ec2:reserved-instance");
  EXPECT_EQ(r->category(), Category::COMMITMENT_MISMATCH);
  EXPECT_FALSE(r->is_global());  // reservations are listed in every region
  EXPECT_EQ(r->required_permissions(), std::vector<std::string>{"ec2:DescribeReservedInstances"});
  EXPECT_EQ(r->api_calls(), (std::vector<ApiCallDescriptor>{{"ec2", "describe_reserved_instances", "fixed", 1,
                                                             "List active reserved instances"}}));
  const FakeAccount aws(estate_of(Json::object()));
  EXPECT_EQ(r->assess_blast_radius(*aws.session(), Json::object(), "us-east-1"), BlastRadiusLevel::MEDIUM);
}

// The window's ends: at the scan time and exactly 60 days on are reported,
// a second later or a second earlier are not; a reservation without "End"
// is passed over and one with a negative count is skipped by name. The
// commitment counts every instance's upfront and hourly fees.
TEST(ExpiringReservation, ScanReportsReservationsEndingWithinTheWindow) {
  FakeAccount aws(fixture_estate());
  SkippedResources skipped;
  const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme",
                                     {.scan_time = kScanTime, .account_id = kAccount, .skipped = &skipped});

  ASSERT_EQ(ids_of(findings), (std::vector<std::string>{"ri-0000000000at-scan", "ri-00000000at-window",
                                                        "ri-0000000000noupfront"}));
  EXPECT_EQ(
      findings[0].evidence.dump(),
      R"({"ri_id":"ri-0000000000at-scan","instance_type":"m5.large","instance_count":5,)"
      R"("offering_type":"All Upfront","expiration_date":"2026-01-15T00:00:00+00:00",)"
      R"("days_until_expiry":0.0,"monthly_commitment_usd":410.96,"warning_days":60,"lookback_days":0,)"
      R"("blast_radius_reason":"RI expiration affects account-wide pricing; on-demand rates apply after )"
      R"(expiry","cost_estimate_quality":"approximate"})");
  EXPECT_EQ(findings[0].confidence, Confidence::HIGH);
  // Partial Upfront: the hourly fee sits in RecurringCharges.
  EXPECT_EQ(findings[1].evidence["monthly_commitment_usd"], 77.6);
  EXPECT_EQ(findings[1].evidence["days_until_expiry"], 60.0);
  EXPECT_EQ(findings[1].confidence, Confidence::LOW);
  // No Upfront, two instances: 0.1 an hour each.
  EXPECT_EQ(findings[2].evidence["monthly_commitment_usd"], 146.0);
  EXPECT_EQ(findings[2].evidence["expiration_date"], "2026-01-25T00:00:00+00:00");
  EXPECT_EQ(findings[2].confidence, Confidence::MEDIUM);

  for (const Finding& f : findings) {
    SCOPED_TRACE(f.resource_id);
    EXPECT_EQ(f.account_id, kAccount);
    EXPECT_EQ(f.region, "us-east-1");
    EXPECT_EQ(f.blast_radius, BlastRadiusLevel::MEDIUM);
    EXPECT_EQ(f.ownership_signal, OwnershipSignal::UNKNOWN);
    // A commitment in use is no waste: the figure stays in the evidence.
    EXPECT_EQ(f.estimated_monthly_waste_usd, std::nullopt);
    EXPECT_EQ(f.tags, Json::object());
    ASSERT_TRUE(f.remediation.has_value());
    EXPECT_NE(f.remediation->openops->find("# Reservation: " + f.resource_id + "\n"), std::string::npos);
  }
  ASSERT_EQ(skipped.items().size(), 1u);
  EXPECT_EQ(skipped.items()[0].resource_id, "ri-0000000000badcount");
  EXPECT_EQ(skipped.items()[0].reason, "InstanceCount -1 is negative");
  EXPECT_EQ(aws.params_of("describe_reserved_instances")[0]["Filters"].dump(),
            R"([{"Name":"state","Values":["active"]}])");
  EXPECT_TRUE(aws.only_reads());
}

// A regional rule: each region lists and reports its own reservations.
TEST(ExpiringReservation, EachRegionReportsItsOwnReservations) {
  FakeAccount aws(fixture_estate());
  const auto west = rule()->scan(*aws.session(), "eu-west-1", "acme", {.scan_time = kScanTime});
  ASSERT_EQ(ids_of(west), std::vector<std::string>{"ri-00000000000000west"});
  EXPECT_EQ(west[0].region, "eu-west-1");
  EXPECT_EQ(west[0].account_id, "unknown");  // no account option given
  EXPECT_EQ(west[0].evidence["monthly_commitment_usd"], 91.98);
  EXPECT_EQ(west[0].evidence["instance_type"], "r5.xlarge");
}

// The window from the threshold; one of no days is refused with a warning.
TEST(ExpiringReservation, TheWarningWindowComesFromTheThreshold) {
  struct Case {
    double warning_days;
    Json written;
    std::vector<std::string> reported;
    bool warned;
  };
  const Case cases[] = {
      {30, 30, {"ri-0000000000at-scan", "ri-0000000000noupfront"}, false},
      {0, 60, {"ri-0000000000at-scan", "ri-00000000at-window", "ri-0000000000noupfront"}, true},
      {-5, 60, {"ri-0000000000at-scan", "ri-00000000at-window", "ri-0000000000noupfront"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning_days);
    FakeAccount aws(fixture_estate());
    log::Capture capture;
    ScanOptions options{.scan_time = kScanTime};
    options.thresholds["AWS-RI-002"]["warning_days"] = c.warning_days;
    options.thresholds["AWS-RI-001"]["warning_days"] = 1;  // another rule's entry changes nothing
    const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme", options);
    EXPECT_EQ(ids_of(findings), c.reported);
    ASSERT_FALSE(findings.empty());
    EXPECT_EQ(findings[0].evidence["warning_days"], c.written);
    EXPECT_EQ(capture.contains(spdlog::level::warn, "AWS-RI-002: warning_days threshold must be"), c.warned);
  }
}

// `expiration_date` is the End instant to the microsecond, in UTC as the
// reply gives it: a fraction of a second is kept, never cut.
TEST(ExpiringReservation, TheExpirationDateKeepsFractionalSeconds) {
  struct Case {
    const char* end;
    const char* written;
  };
  const Case cases[] = {
      {"2026-02-01T11:46:35.8448Z", "2026-02-01T11:46:35.844800+00:00"},
      {"2026-02-01T11:46:35.000001Z", "2026-02-01T11:46:35.000001+00:00"},
      {"2026-02-01T11:46:35Z", "2026-02-01T11:46:35+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    const Json reservation = {{"ReservedInstancesId", "ri-1"},
                              {"InstanceType", "m5.large"},
                              {"InstanceCount", 1},
                              {"State", "active"},
                              {"End", c.end}};
    FakeAccount aws(estate_of(
        {{"us-east-1",
          {{"ec2",
            {{"describe_reserved_instances",
              Json::array({{{"reply", {{"ReservedInstances", Json::array({reservation})}}}}})}}}}}}));
    const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme", {.scan_time = kScanTime});
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].evidence["expiration_date"], c.written);
  }
}

// A failed listing says so in the Part's words and makes the run partial.
TEST(ExpiringReservation, AFailedListingIsRecordedNotTakenForNone) {
  Json regions;
  regions["us-east-1"]["ec2"]["describe_reserved_instances"] = Json::array(
      {{{"error", {{"code", "UnauthorizedOperation"}, {"message", "not allowed"}, {"status", 403}}}}});
  FakeAccount aws(estate_of(regions));
  SkippedResources skipped;
  log::Capture capture;
  const auto findings =
      rule()->scan(*aws.session(), "us-east-1", "acme", {.scan_time = kScanTime, .skipped = &skipped});
  EXPECT_TRUE(findings.empty());
  EXPECT_TRUE(
      capture.contains(spdlog::level::warn, "AWS-RI-002: Could not describe reserved instances — skipping"));
  ASSERT_EQ(skipped.items().size(), 1u);
  EXPECT_EQ(skipped.items()[0].resource_id, "ec2:reserved-instances");
  EXPECT_EQ(skipped.items()[0].reason, "DescribeReservedInstances failed (UnauthorizedOperation)");
}

TEST(ExpiringReservation, AdvisoryWritesSanitisedIdsAndOnlyNumbers) {
  struct Case {
    Json evidence;
    const char* alert;
  };
  const Case cases[] = {
      {{{"ri_id", "ri-1"}, {"instance_type", "m5.large"}, {"days_until_expiry", 12.5}},
       "# Reserved Instance Expiration Alert\n# Reservation: ri-1\n# Instance type: m5.large\n# Expires in: "
       "12.5 "
       "days\n# Actions to evaluate:\n#   1. Renew the RI if workload is steady\n#   2. Convert to Savings "
       "Plan "
       "for flexibility\n#   3. Let expire if workload is being decommissioned\n"},
      {Json::object(),
       "# Reserved Instance Expiration Alert\n# Reservation: unknown\n# Instance type: unknown\n# Expires "
       "in: ? "
       "days\n# Actions to evaluate:\n#   1. Renew the RI if workload is steady\n#   2. Convert to Savings "
       "Plan "
       "for flexibility\n#   3. Let expire if workload is being decommissioned\n"},
      // From a tampered scan file: a line break or shell text never leaves the comment.
      {{{"ri_id", "ri-2\nrm -rf ~; $(x)"}, {"instance_type", nullptr}, {"days_until_expiry", "7\necho hi"}},
       "# Reserved Instance Expiration Alert\n# Reservation: ri-2rm -rf  x\n# Instance type: \n# Expires in: "
       "? "
       "days\n# Actions to evaluate:\n#   1. Renew the RI if workload is steady\n#   2. Convert to Savings "
       "Plan "
       "for flexibility\n#   3. Let expire if workload is being decommissioned\n"},
      {{{"days_until_expiry", 7}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.evidence.dump());
    const Finding finding({.tenant_id = "acme",
                           .cloud = Cloud::AWS,
                           .account_id = kAccount,
                           .region = "us-east-1",
                           .resource_id = "ri",
                           .resource_type = "ec2:reserved-instance",
                           .rule_id = "AWS-RI-002",
                           .category = Category::COMMITMENT_MISMATCH,
                           .confidence = Confidence::LOW,
                           .evidence = c.evidence,
                           .blast_radius = BlastRadiusLevel::MEDIUM});
    const Remediation r = rule()->generate_remediation(finding);
    if (c.alert != nullptr) {
      EXPECT_EQ(r.openops, c.alert);
    } else {
      EXPECT_NE(r.openops->find("# Expires in: 7 days\n"), std::string::npos);
    }
    EXPECT_FALSE(r.cli_script.has_value());
    EXPECT_FALSE(r.terraform.has_value());
    EXPECT_FALSE(r.safe_to_automate);
    EXPECT_TRUE(r.requires_approval);
    EXPECT_TRUE(r.reversible);
    EXPECT_TRUE(r.rollback_steps.empty());
    EXPECT_EQ(r.estimated_effort_minutes, 60);
    EXPECT_EQ(r.risk_summary, "No execution risk — advisory only");
    EXPECT_EQ(r.preconditions, (std::vector<std::string>{
                                   "Review workload forecast for the next 1-3 years",
                                   "Compare RI renewal vs Savings Plan pricing",
                                   "Check if the instance type is still appropriate (right-size first)"}));
  }
}

}  // namespace
}  // namespace corvane::rules::testing
