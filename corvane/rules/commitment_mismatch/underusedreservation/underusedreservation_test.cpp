// AWS-RI-001 as loaded from its plug-in, reading the Cost Explorer replies
// of fixtures/estate.json at a fixed scan time.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/errors.h"
#include "corvane/base/log.h"
#include "corvane/base/pyfloat.h"
#include "corvane/rules/testing/rule_harness.h"

namespace corvane::rules::testing {
namespace {

using std::chrono::milliseconds;

// The window is 2026-01-16 to 2026-02-15, which spans two calendar months.
const TimePoint kScanTime = parse_iso("2026-02-15T09:30:00+00:00");

std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-RI-001"); }

Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

// An estate whose one period holds `groups`.
Json estate_with_groups(const Json& groups) {
  return estate_of(parse_json(R"({"us-east-1": {"ce": {"get_reservation_utilization": [{"reply":
      {"UtilizationsByTime": [{"TimePeriod": {"Start": "2026-01-16", "End": "2026-02-15"}, "Groups": )" +
                              groups.dump() + "}]}}]}}}"));
}

Json group(const std::string& id, const std::string& pct, const std::string& unused) {
  return Json{
      {"Attributes", {{"reservationId", id}, {"instanceType", "m5.large"}}},
      {"Utilization", {{"PurchasedHours", "1000"}, {"UnusedHours", unused}, {"UtilizationPercentage", pct}}}};
}

std::vector<std::string> resource_ids(const std::vector<Finding>& findings) {
  std::vector<std::string> ids;
  for (const auto& f : findings) ids.push_back(f.resource_id);
  return ids;
}

TEST(UnderusedReservation, DeclaresAnAccountWideAdvisoryRule) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-RI-001");
  EXPECT_EQ(r->resource_type(), "ce:reservation");
  EXPECT_EQ(r->category(), Category::COMMITMENT_MISMATCH);
  EXPECT_EQ(r->cloud(), Cloud::AWS);
  EXPECT_TRUE(r->is_global());
  EXPECT_EQ(r->required_permissions(), (std::vector<std::string>{"ce:GetReservationUtilization"}));
  EXPECT_EQ(r->api_calls(),
            (std::vector<ApiCallDescriptor>{{"ce", "get_reservation_utilization", "fixed", 1,
                                             "Billable: RI utilization report (30-day window)"}}));
  FakeAccount aws(fixture_estate());
  EXPECT_EQ(r->assess_blast_radius(*aws.session(), Json::object(), "eu-west-1"), BlastRadiusLevel::MEDIUM);
  EXPECT_THROW(r->assess_blast_radius(*aws.session(), Json::array(), "eu-west-1"), TypeError);
  EXPECT_TRUE(aws.calls().empty());
}

// Two pages, two periods: ri-0001 is reported once with the sums of both
// periods; ri-0002 (90%) and ri-0003 (exactly 80%) are used enough.
TEST(UnderusedReservation, ReportsEachReservationBelowTheThresholdOnceOverTheWindow) {
  FakeAccount aws(fixture_estate());
  log::Capture capture;
  const auto findings = rule()->scan(*aws.session(), "eu-west-1", "acme",
                                     {.scan_time = kScanTime, .account_id = "999999999999"});

  ASSERT_EQ(resource_ids(findings), (std::vector<std::string>{"ri-0001", "ri-0004"}));
  EXPECT_EQ(
      findings[0].evidence.dump(),
      R"({"reservation_id":"ri-0001","service":"Amazon Elastic Compute Cloud - Compute",)"
      R"("instance_type":"m5.large","region":"us-east-1","purchased_hours":720.0,"used_hours":276.0,)"
      R"("unused_hours":444.0,"utilization_pct":38.3,"window_waste_usd":44.4,"monthly_waste_usd":45.05,)"
      R"("waste_basis":"Recurring fee of the unused hours of the 30-day window, scaled to a 30.44-day month",)"
      R"("lookback_days":30,"threshold_pct":80.0,)"
      R"("blast_radius_reason":"Commitment changes affect account-wide pricing",)"
      R"("cost_estimate_quality":"exact"})");
  EXPECT_EQ(*findings[0].remediation->openops, R"txt(# Reserved Instance Utilization Alert
# Reservation: ri-0001
# Instance type: m5.large
# Utilization: 38.3% (threshold: 80.0%)
# Action: Consider selling on RI Marketplace or modifying RI
)txt");
  // A single period keeps the client's figures.
  EXPECT_EQ(findings[1].evidence["utilization_pct"], 79.9);
  EXPECT_EQ(findings[1].evidence["window_waste_usd"], 20.1);

  const struct {
    Confidence confidence;
    double monthly;
  } expected[] = {{Confidence::MEDIUM, 45.05}, {Confidence::LOW, 20.39}};
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    SCOPED_TRACE(f.resource_id);
    EXPECT_EQ(f.confidence, expected[i].confidence);
    EXPECT_EQ(f.estimated_monthly_waste_usd, expected[i].monthly);
    EXPECT_EQ(f.evidence["monthly_waste_usd"], expected[i].monthly);
    EXPECT_EQ(f.adjusted_monthly_waste_usd, std::nullopt);
    EXPECT_EQ(f.tenant_id, "acme");
    EXPECT_EQ(f.account_id, "999999999999");  // the option, not STS
    EXPECT_EQ(f.region, "eu-west-1");         // the scanned region, not the reservation's
    EXPECT_EQ(f.rule_id, "AWS-RI-001");
    EXPECT_EQ(f.resource_type, "ce:reservation");
    EXPECT_EQ(f.blast_radius, BlastRadiusLevel::MEDIUM);
    EXPECT_EQ(f.ownership_signal, OwnershipSignal::UNKNOWN);
    EXPECT_EQ(f.tags, Json::object());
    EXPECT_EQ(f.pricing_basis, "on-demand");
    EXPECT_EQ(f.scanned_at, "2026-02-15T09:30:00+00:00");
    ASSERT_TRUE(f.remediation.has_value());
    EXPECT_EQ(f.remediation->cli_script, std::nullopt);
    EXPECT_EQ(f.remediation->terraform, std::nullopt);
  }

  // One query over both pages, for the window ending on the scan day.
  EXPECT_EQ(aws.calls(),
            (std::vector<std::string>{"ce.get_reservation_utilization", "ce.get_reservation_utilization"}));
  EXPECT_EQ(aws.params_of("get_reservation_utilization")[0]["TimePeriod"].dump(),
            R"({"Start":"2026-01-16","End":"2026-02-15"})");
  for (const auto& record : capture.records()) EXPECT_LT(record.level, spdlog::level::warn) << record.message;
}

TEST(UnderusedReservation, ThresholdComesFromTheRulesOwnEntry) {
  FakeAccount aws(fixture_estate());
  struct Case {
    const char* label;
    std::map<std::string, std::map<std::string, double>> thresholds;
    std::vector<std::string> reported;
    double threshold;
  };
  const Case cases[] = {
      {"none", {}, {"ri-0001", "ri-0004"}, 80.0},
      {"another rule's", {{"AWS-SP-001", {{"utilization_threshold", 10.0}}}}, {"ri-0001", "ri-0004"}, 80.0},
      {"another name", {{"AWS-RI-001", {{"threshold", 10.0}}}}, {"ri-0001", "ri-0004"}, 80.0},
      {"lowered", {{"AWS-RI-001", {{"utilization_threshold", 50.0}}}}, {"ri-0001"}, 50.0},
      {"raised",
       {{"AWS-RI-001", {{"utilization_threshold", 95.0}}}},
       {"ri-0001", "ri-0002", "ri-0003", "ri-0004"},
       95.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto findings = rule()->scan(*aws.session(), "us-east-1", "default",
                                       {.scan_time = kScanTime, .thresholds = c.thresholds});
    EXPECT_EQ(resource_ids(findings), c.reported);
    for (const auto& f : findings) {
      EXPECT_EQ(f.evidence["threshold_pct"], c.threshold);
      EXPECT_NE(f.remediation->openops->find("(threshold: " + py_repr(c.threshold) + "%)"),
                std::string::npos);
    }
  }
}

// The worked examples: utilization, unused hours and look-back weigh 0.5,
// 0.3 and 0.2; the window's fee becomes a month's by 30.44 / days.
TEST(UnderusedReservation, ConfidenceAndMonthlyWasteFollowTheWindow) {
  struct Case {
    const char* pct;
    const char* unused;
    std::int64_t days;
    Confidence confidence;
  };
  const Case cases[] = {
      {"40", "300", 30, Confidence::MEDIUM},
      {"10", "600", 30, Confidence::HIGH},
      {"0", "0", 30, Confidence::MEDIUM},
      {"70", "50", 7, Confidence::LOW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pct) + "% " + c.unused + "h");
    Json g = group("ri-x", c.pct, c.unused);
    g["Utilization"]["AmortizedRecurringFee"] = "100";  // 0.1 an hour
    FakeAccount aws(estate_with_groups(Json::array({g})));
    const auto findings = rule()->scan(*aws.session(), "us-east-1", "default",
                                       {.scan_time = kScanTime, .lookback_days = c.days});
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].confidence, c.confidence);
    EXPECT_EQ(findings[0].evidence["lookback_days"], c.days);
    const double window = std::stod(c.unused) * 0.1;
    EXPECT_EQ(findings[0].evidence["window_waste_usd"], py_round(window, 2));
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, py_round(py_round(window, 2) * 30.44 / c.days, 2));
    EXPECT_EQ(aws.params_of("get_reservation_utilization")[0]["TimePeriod"]["Start"],
              c.days == 7 ? "2026-02-08" : "2026-01-16");
  }
}

// A read that fails yields no finding, the rule's warning naming the error's
// type, and a skip record that marks the run partial.
TEST(UnderusedReservation, FailedQueriesAreRecordedNeverReported) {
  struct Case {
    const char* label;
    int throttled;  // requests answered LimitExceededException
    const char* refused;
    std::int64_t lookback_days;
    const char* warning;  // the rule's own, or "" for none
    const char* reason;
    std::vector<milliseconds> waits;
  };
  const Case cases[] = {
      {"throttled past the retries",
       3,
       "",
       30,
       "ClientError",
       "GetReservationUtilization failed (LimitExceededException)",
       {milliseconds(1000), milliseconds(2000), milliseconds(4000)}},
      {"throttled once", 1, "", 30, "", "", {milliseconds(1000)}},
      {"access denied",
       0,
       "AccessDeniedException",
       30,
       "",
       "GetReservationUtilization failed (AccessDeniedException)",
       {}},
      {"no window",
       0,
       "",
       0,
       "ValueError",
       "GetReservationUtilization failed (lookback_days must be a positive "
       "number of days, not 0)",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeAccount aws(fixture_estate());
    if (c.throttled > 0) {
      fakeaws::Fault fault;
      fault.kind = fakeaws::FaultKind::kThrottle;
      fault.service = "ce";
      fault.remaining = c.throttled;
      fault.code = "LimitExceededException";
      aws.fake().add_fault(fault);
    }
    if (*c.refused) {
      fakeaws::Fault fault;
      fault.kind = fakeaws::FaultKind::kAccessDenied;
      fault.service = "ce";
      fault.code = c.refused;
      aws.fake().add_fault(fault);
    }
    std::vector<milliseconds> waits;
    SkippedResources skipped;
    log::Capture capture;
    const auto findings = rule()->scan(*aws.session(), "us-east-1", "default",
                                       {.scan_time = kScanTime,
                                        .lookback_days = c.lookback_days,
                                        .skipped = &skipped,
                                        .sleeper = [&](milliseconds wait) { waits.push_back(wait); }});
    EXPECT_EQ(waits, c.waits);
    const std::string rule_warning =
        std::string("AWS-RI-001: Skipping RI utilization check. Cost Explorer query failed (") + c.warning +
        "). Required IAM action: ce:GetReservationUtilization. Cost Explorer must be enabled in the AWS "
        "Billing console.";
    if (*c.reason == '\0') {  // recovered: the reservations are reported
      EXPECT_EQ(findings.size(), 2u);
      EXPECT_TRUE(skipped.empty());
      continue;
    }
    EXPECT_TRUE(findings.empty());
    EXPECT_EQ(skipped.summary(), std::string("1 resource(s) skipped: ") + c.reason);
    int rule_warnings = 0;
    for (const auto& record : capture.records()) rule_warnings += record.message.rfind("AWS-RI-001", 0) == 0;
    EXPECT_EQ(rule_warnings, *c.warning ? 1 : 0);
    EXPECT_EQ(capture.contains(spdlog::level::warn, rule_warning), *c.warning != '\0');
  }
}

Finding reservation_finding(Json evidence) {
  return Finding({.tenant_id = "default",
                  .cloud = Cloud::AWS,
                  .account_id = kAccount,
                  .region = "us-east-1",
                  .resource_id = "ri-1",
                  .resource_type = "ce:reservation",
                  .rule_id = "AWS-RI-001",
                  .category = Category::COMMITMENT_MISMATCH,
                  .confidence = Confidence::LOW,
                  .evidence = std::move(evidence),
                  .blast_radius = BlastRadiusLevel::MEDIUM});
}

// The alert of a stored finding: ids are sanitised, defaults fill what is
// missing, and only numbers stand where numbers go ("?" for anything else).
TEST(UnderusedReservation, AlertTakesSanitisedIdsAndNumbersOnly) {
  struct Case {
    const char* evidence;
    const char* alert;
  };
  const Case cases[] = {
      {R"({})",
       "# Reserved Instance Utilization Alert\n# Reservation: unknown\n# Instance type: unknown\n"
       "# Utilization: 0% (threshold: 80.0%)\n"
       "# Action: Consider selling on RI Marketplace or modifying RI\n"},
      {R"({"reservation_id": "ri-0a1b-2c3d", "instance_type": "m5.large", "utilization_pct": 45.5,
           "threshold_pct": 90})",
       "# Reserved Instance Utilization Alert\n# Reservation: ri-0a1b-2c3d\n# Instance type: m5.large\n"
       "# Utilization: 45.5% (threshold: 90%)\n"
       "# Action: Consider selling on RI Marketplace or modifying RI\n"},
      {R"({"reservation_id": "ri-1;\n# Action: rm -rf / \"x\"", "instance_type": null, "utilization_pct": 100})",
       "# Reserved Instance Utilization Alert\n# Reservation: ri-1 Action: rm -rf / x\n# Instance type: \n"
       "# Utilization: 100% (threshold: 80.0%)\n"
       "# Action: Consider selling on RI Marketplace or modifying RI\n"},
      {R"({"utilization_pct": "50\n# Action: run", "threshold_pct": true})",
       "# Reserved Instance Utilization Alert\n# Reservation: unknown\n# Instance type: unknown\n"
       "# Utilization: ?% (threshold: ?%)\n"
       "# Action: Consider selling on RI Marketplace or modifying RI\n"},
  };
  const auto r = rule();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.evidence);
    const Remediation proposal = r->generate_remediation(reservation_finding(parse_json(c.evidence)));
    EXPECT_EQ(*proposal.openops, c.alert);
    EXPECT_EQ(r->stamp_proposal_headers(proposal), proposal);
    EXPECT_FALSE(proposal.safe_to_automate);
    EXPECT_TRUE(proposal.requires_approval);
    EXPECT_EQ(proposal.cli_script, std::nullopt);
    EXPECT_EQ(proposal.terraform, std::nullopt);
    EXPECT_EQ(proposal.preconditions,
              (std::vector<std::string>{"Check RI marketplace eligibility",
                                        "Verify workload won't scale up to use this capacity"}));
    EXPECT_EQ(proposal.estimated_effort_minutes, 60);
    EXPECT_TRUE(proposal.rollback_steps.empty());
    EXPECT_TRUE(proposal.reversible);
    EXPECT_EQ(proposal.risk_summary, "No execution risk — advisory only");
  }
  const std::string long_id(300, 'a');
  EXPECT_NE(r->generate_remediation(reservation_finding({{"reservation_id", long_id}}))
                .openops->find("# Reservation: " + std::string(256, 'a') + "\n"),
            std::string::npos);
  EXPECT_THROW(r->generate_remediation(reservation_finding({{"reservation_id", 42}})), TypeError);
}

}  // namespace
}  // namespace corvane::rules::testing
