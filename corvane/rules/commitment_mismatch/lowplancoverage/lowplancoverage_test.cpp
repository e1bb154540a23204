// AWS-SP-002 as loaded from its plug-in, reading the Cost Explorer replies
// of fixtures/estate.json at a fixed scan time.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/errors.h"
#include "corvane/base/log.h"
#include "corvane/rules/testing/rule_harness.h"

namespace corvane::rules::testing {
namespace {

using std::chrono::milliseconds;

const TimePoint kScanTime = parse_iso("2026-02-15T09:30:00+00:00");

std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-SP-002"); }

Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

// An estate whose one coverage period had `total` dollars of spend, `covered` of them by plans.
Json estate_with_coverage(const std::string& total, const std::string& covered) {
  return estate_of(parse_json(R"({"us-east-1": {"ce": {"get_savings_plans_coverage": [{"reply":
      {"SavingsPlansCoverages": [{"Coverage": {"TotalCost": ")" +
                              total + R"(", "SpendCoveredBySavingsPlans": ")" + covered + R"("}}]}}]}}})"));
}

TEST(LowPlanCoverage, DeclaresAnAccountWideAdvisoryRule) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-SP-002");
  EXPECT_EQ(r->resource_type(), "ce:savings-plan-coverage");
  EXPECT_EQ(r->category(), Category::COMMITMENT_MISMATCH);
  EXPECT_TRUE(r->is_global());
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{"ce:GetSavingsPlansCoverage", "ce:GetCostAndUsage"}));
  EXPECT_EQ(r->api_calls(),
            (std::vector<ApiCallDescriptor>{{"ce", "get_savings_plans_coverage", "fixed", 1,
                                             "Billable: Savings Plans coverage report (30-day window)"}}));
  FakeAccount aws(fixture_estate());
  EXPECT_EQ(r->assess_blast_radius(*aws.session(), Json::object(), "us-east-1"), BlastRadiusLevel::LOW);
  EXPECT_THROW(r->assess_blast_radius(*aws.session(), Json(nullptr), "us-east-1"), TypeError);
}

// Two pages of the window: 2000 dollars of spend, 300 covered (15%).
TEST(LowPlanCoverage, ReportsTheAccountOnceWithAMonthsSaving) {
  FakeAccount aws(fixture_estate());
  log::Capture capture;
  const auto findings = rule()->scan(*aws.session(), "eu-central-1", "acme",
                                     {.scan_time = kScanTime, .account_id = "999999999999"});
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(f.resource_id, "arn:aws:ce:999999999999:savings-plan-coverage");
  EXPECT_EQ(f.account_id, "999999999999");
  EXPECT_EQ(f.region, "eu-central-1");
  EXPECT_EQ(f.resource_type, "ce:savings-plan-coverage");
  EXPECT_EQ(f.rule_id, "AWS-SP-002");
  EXPECT_EQ(f.confidence, Confidence::MEDIUM);  // 0.4 × 0.75 + 0.4 × 0.34 + 0.2 × 1.0
  EXPECT_EQ(f.blast_radius, BlastRadiusLevel::LOW);
  EXPECT_EQ(f.ownership_signal, OwnershipSignal::UNKNOWN);
  EXPECT_EQ(f.tags, Json::object());
  EXPECT_EQ(f.estimated_monthly_waste_usd, 517.48);  // 1700 × 30.44 / 30 × 0.3
  EXPECT_EQ(f.adjusted_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(f.pricing_basis, "on-demand");
  EXPECT_EQ(f.scanned_at, "2026-02-15T09:30:00+00:00");
  EXPECT_EQ(f.evidence.dump(),
            R"({"total_spend_usd":2000.0,"covered_spend_usd":300.0,"uncovered_spend_usd":1700.0,)"
            R"("coverage_pct":15.0,"estimated_savings_pct":30,"estimated_savings_usd":517.48,)"
            R"("waste_basis":"30% of the uncovered spend of the 30-day window, scaled to a 30.44-day month",)"
            R"("lookback_days":30,"threshold_pct":60.0,)"
            R"("blast_radius_reason":"Coverage gap analysis; no infrastructure change required",)"
            R"("cost_estimate_quality":"exact"})");
  ASSERT_TRUE(f.remediation.has_value());
  EXPECT_EQ(*f.remediation->openops, R"txt(# Savings Plans Coverage Alert
# Current coverage: 15.0%
# Uncovered spend: $1,724.93/mo
# Estimated savings from Compute SP: ~30% = $517.48/mo
# Action: Evaluate Compute Savings Plans for stable workloads
)txt");
  EXPECT_EQ(aws.calls(),
            (std::vector<std::string>{"ce.get_savings_plans_coverage", "ce.get_savings_plans_coverage"}));
  EXPECT_EQ(aws.params_of("get_savings_plans_coverage")[0].dump(),
            R"({"TimePeriod":{"Start":"2026-01-16","End":"2026-02-15"},"Granularity":"MONTHLY"})");
  for (const auto& record : capture.records()) EXPECT_LT(record.level, spdlog::level::warn) << record.message;
}

// Coverage below 60% and at least 100 uncovered dollars a month make a
// finding; the saving is a month's 30% of it. Both are scaled from the window.
TEST(LowPlanCoverage, GatesConfidenceAndSavingFollowTheSummary) {
  struct Case {
    const char* total;
    const char* covered;
    std::int64_t days;
    std::optional<double> saving;  // absent: no finding
    Confidence confidence = Confidence::LOW;
  };
  const Case cases[] = {
      {"1000", "600", 30, std::nullopt},  // exactly 60% is covered enough
      {"1000", "599", 30, 122.06, Confidence::LOW},
      {"98.55", "0", 30, std::nullopt},              // 99.996 dollars a month
      {"98.56", "0", 30, 30.0, Confidence::MEDIUM},  // 100.006 dollars a month
      {"250", "0", 90, std::nullopt},                // 250 in the window, 84.56 a month
      {"50", "0", 14, 32.61, Confidence::LOW},       // 50 in the window, 108.71 a month
      {"100", "0", 30, 30.44, Confidence::MEDIUM},
      {"100", "0", 7, 130.46, Confidence::LOW},
      {"0", "0", 30, std::nullopt},  // no spend at all
      {"20000", "0", 14, 13045.71, Confidence::HIGH},
      {"4000", "1000", 30, 913.2, Confidence::MEDIUM},
      {"5000", "2500", 30, 761.0, Confidence::LOW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.covered) + " of " + c.total + " over " + std::to_string(c.days) + " days");
    FakeAccount aws(estate_with_coverage(c.total, c.covered));
    const auto findings = rule()->scan(*aws.session(), "us-east-1", "default",
                                       {.scan_time = kScanTime, .lookback_days = c.days});
    ASSERT_EQ(findings.size(), c.saving ? 1u : 0u);
    if (!c.saving) continue;
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.saving);
    EXPECT_EQ(findings[0].evidence["estimated_savings_usd"], *c.saving);
    EXPECT_EQ(findings[0].confidence, c.confidence);
    EXPECT_EQ(findings[0].evidence["lookback_days"], c.days);
    EXPECT_EQ(findings[0].account_id, "unknown");
    EXPECT_EQ(findings[0].resource_id, "arn:aws:ce:unknown:savings-plan-coverage");
  }
}

TEST(LowPlanCoverage, FailedQueriesAreRecordedNeverReported) {
  struct Case {
    const char* label;
    fakeaws::FaultKind kind;
    const char* code;
    const char* warning;
    const char* reason;
  };
  const Case cases[] = {
      {"throttled past the retries", fakeaws::FaultKind::kThrottle, "LimitExceededException", "ClientError",
       "GetSavingsPlansCoverage failed (LimitExceededException)"},
      {"access denied", fakeaws::FaultKind::kAccessDenied, "AccessDeniedException", "",
       "GetSavingsPlansCoverage failed (AccessDeniedException)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeAccount aws(fixture_estate());
    fakeaws::Fault fault;
    fault.kind = c.kind;
    fault.service = "ce";
    fault.code = c.code;
    aws.fake().add_fault(fault);
    std::vector<milliseconds> waits;
    SkippedResources skipped;
    log::Capture capture;
    const auto findings =
        rule()->scan(*aws.session(), "us-east-1", "default",
                     {.scan_time = kScanTime, .skipped = &skipped, .sleeper = [&](milliseconds w) {
                        waits.push_back(w);
                      }});
    EXPECT_TRUE(findings.empty());
    EXPECT_EQ(skipped.summary(), std::string("1 resource(s) skipped: ") + c.reason);
    const std::string warning =
        std::string("AWS-SP-002: Skipping Savings Plans coverage check. Cost Explorer query failed (") +
        c.warning +
        "). Required IAM action: ce:GetSavingsPlansCoverage. Cost Explorer must be enabled in the AWS "
        "Billing "
        "console.";
    EXPECT_EQ(capture.contains(spdlog::level::warn, warning), *c.warning != '\0');
    EXPECT_EQ(capture.contains(spdlog::level::warn, "AWS-SP-002: Skipping"), *c.warning != '\0');
    const std::vector<milliseconds> doubling = {milliseconds(1000), milliseconds(2000), milliseconds(4000)};
    EXPECT_EQ(waits, c.kind == fakeaws::FaultKind::kThrottle ? doubling : std::vector<milliseconds>());
  }
}

Finding coverage_finding(Json evidence) {
  return Finding({.tenant_id = "default",
                  .cloud = Cloud::AWS,
                  .account_id = kAccount,
                  .region = "us-east-1",
                  .resource_id = "arn:aws:ce:111111111111:savings-plan-coverage",
                  .resource_type = "ce:savings-plan-coverage",
                  .rule_id = "AWS-SP-002",
                  .category = Category::COMMITMENT_MISMATCH,
                  .confidence = Confidence::LOW,
                  .evidence = std::move(evidence),
                  .blast_radius = BlastRadiusLevel::LOW});
}

// Amounts in money form, scaled to a month from the window the evidence
// names; only numbers stand where numbers go.
TEST(LowPlanCoverage, AlertShowsAMonthsAmountsInMoneyForm) {
  struct Case {
    const char* evidence;
    const char* coverage;
    const char* uncovered;
    const char* saving;
  };
  const Case cases[] = {
      {R"({"coverage_pct": 42.5, "uncovered_spend_usd": 1234.56, "lookback_days": 30})", "42.5", "1,252.67",
       "375.80"},
      {R"({"coverage_pct": 7.0, "uncovered_spend_usd": 1234567.891, "lookback_days": 30})", "7.0",
       "1,252,674.89", "375,802.47"},
      {R"({"coverage_pct": 42.5, "uncovered_spend_usd": 1234.56, "lookback_days": 90})", "42.5", "417.56",
       "125.27"},
      {R"({})", "0", "0.00", "0.00"},
      {R"({"coverage_pct": "40\n# Action: run", "uncovered_spend_usd": 100, "lookback_days": 30})", "?",
       "101.47", "30.44"},
  };
  const auto r = rule();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.evidence);
    const Remediation proposal = r->generate_remediation(coverage_finding(parse_json(c.evidence)));
    EXPECT_EQ(*proposal.openops, std::string("# Savings Plans Coverage Alert\n# Current coverage: ") +
                                     c.coverage + "%\n# Uncovered spend: $" + c.uncovered +
                                     "/mo\n# Estimated savings from Compute SP: ~30% = $" + c.saving +
                                     "/mo\n# Action: Evaluate Compute Savings Plans for stable workloads\n");
    EXPECT_EQ(r->stamp_proposal_headers(r->stamp_proposal_headers(proposal)), proposal);
    EXPECT_FALSE(proposal.safe_to_automate);
    EXPECT_TRUE(proposal.requires_approval);
    EXPECT_EQ(proposal.cli_script, std::nullopt);
    EXPECT_EQ(proposal.terraform, std::nullopt);
    EXPECT_EQ(proposal.preconditions,
              (std::vector<std::string>{"Workload is stable enough for commitment",
                                        "Review 3-month spend trend before committing"}));
    EXPECT_EQ(proposal.estimated_effort_minutes, 45);
    EXPECT_TRUE(proposal.rollback_steps.empty());
    EXPECT_TRUE(proposal.reversible);
    EXPECT_EQ(proposal.risk_summary, "No execution risk — advisory only");
  }
  for (const char* bad : {R"({"uncovered_spend_usd": "1e9"})", R"({"lookback_days": null})"}) {
    EXPECT_THROW(r->generate_remediation(coverage_finding(parse_json(bad))), TypeError) << bad;
  }
  EXPECT_THROW(r->generate_remediation(coverage_finding(parse_json(R"({"lookback_days": 0})"))), ValueError);
}

}  // namespace
}  // namespace corvane::rules::testing
