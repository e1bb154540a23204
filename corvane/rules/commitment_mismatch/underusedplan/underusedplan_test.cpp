// AWS-SP-001 as loaded from its plug-in, reading the Cost Explorer replies
// of fixtures/estate.json at a fixed scan time.
#include <chrono>
#include <map>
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
constexpr const char* kArn = "arn:aws:savingsplans::111111111111:savingsplan/";

std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-SP-001"); }

Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

// An estate with one plan of `commitment` dollars used at `pct` percent.
Json estate_with_plan(const std::string& commitment, const std::string& pct) {
  return estate_of(parse_json(R"({"us-east-1": {"ce": {"get_savings_plans_utilization_details": [{"reply":
      {"SavingsPlansUtilizationDetails": [{"SavingsPlanArn": "arn:sp/x",
        "Utilization": {"TotalCommitment": ")" +
                              commitment + R"(", "UtilizationPercentage": ")" + pct + R"("},
        "AmortizedCommitment": {"TotalAmortizedCommitment": ")" +
                              commitment + R"("}}]}}]}}})"));
}

TEST(UnderusedPlan, DeclaresAnAccountWideAdvisoryRule) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-SP-001");
  EXPECT_EQ(r->resource_type(), "ce:savings-plan");
  EXPECT_EQ(r->category(), Category::COMMITMENT_MISMATCH);
  EXPECT_TRUE(r->is_global());
  EXPECT_EQ(r->required_permissions(), (std::vector<std::string>{"ce:GetSavingsPlansUtilization",
                                                                 "ce:GetSavingsPlansUtilizationDetails"}));
  EXPECT_EQ(r->api_calls(),
            (std::vector<ApiCallDescriptor>{{"ce", "get_savings_plans_utilization_details", "fixed", 1,
                                             "Billable: Savings Plans utilization report (30-day window)"}}));
  FakeAccount aws(fixture_estate());
  EXPECT_EQ(r->assess_blast_radius(*aws.session(), Json::object(), "us-east-1"), BlastRadiusLevel::MEDIUM);
  EXPECT_THROW(r->assess_blast_radius(*aws.session(), Json("x"), "us-east-1"), TypeError);
}

// Two pages; the ARN stands at the top of each detail, as Cost Explorer
// sends it. sp-two is used exactly at 80%; sp-four's use is not reported.
TEST(UnderusedPlan, ReportsPlansBelowEightyPercentWithAMonthsUnusedCommitment) {
  FakeAccount aws(fixture_estate());
  SkippedResources skipped;
  log::Capture capture;
  const auto findings =
      rule()->scan(*aws.session(), "ap-southeast-2", "acme",
                   {.scan_time = kScanTime,
                    .account_id = "999999999999",
                    .thresholds = {{"AWS-SP-001", {{"utilization_threshold", 10.0}}}},  // no effect
                    .skipped = &skipped});

  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].resource_id, std::string(kArn) + "sp-one");
  EXPECT_EQ(findings[1].resource_id, std::string(kArn) + "sp-three");
  EXPECT_EQ(
      findings[0].evidence.dump(),
      R"({"plan_arn":"arn:aws:savingsplans::111111111111:savingsplan/sp-one",)"
      R"("plan_type":"ComputeSavingsPlans","commitment_usd":1500.0,"used_usd":600.0,"unused_usd":900.0,)"
      R"("monthly_waste_usd":913.2,)"
      R"("waste_basis":"Unused commitment of the 30-day window, scaled to a 30.44-day month",)"
      R"("utilization_pct":40.0,"lookback_days":30,"threshold_pct":80.0,)"
      R"("blast_radius_reason":"Savings Plan changes affect account-wide pricing",)"
      R"("cost_estimate_quality":"exact"})");
  EXPECT_EQ(*findings[1].remediation->openops, R"txt(# Savings Plan Utilization Alert
# Plan: arn:aws:savingsplans::111111111111:savingsplan/sp-three
# Utilization: 79.9% (threshold: 80.0%)
# Action: Review SP terms and consider right-sizing on renewal
)txt");
  EXPECT_EQ(findings[1].evidence["unused_usd"], 50.25);

  const struct {
    Confidence confidence;
    double monthly;
  } expected[] = {{Confidence::MEDIUM, 913.2}, {Confidence::LOW, 50.99}};
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    SCOPED_TRACE(f.resource_id);
    EXPECT_EQ(f.confidence, expected[i].confidence);
    EXPECT_EQ(f.estimated_monthly_waste_usd, expected[i].monthly);
    EXPECT_EQ(f.evidence["monthly_waste_usd"], expected[i].monthly);
    EXPECT_EQ(f.adjusted_monthly_waste_usd, std::nullopt);
    EXPECT_EQ(f.account_id, "999999999999");
    EXPECT_EQ(f.region, "ap-southeast-2");
    EXPECT_EQ(f.blast_radius, BlastRadiusLevel::MEDIUM);
    EXPECT_EQ(f.ownership_signal, OwnershipSignal::UNKNOWN);
    EXPECT_EQ(f.tags, Json::object());
    EXPECT_EQ(f.scanned_at, "2026-02-15T09:30:00+00:00");
    EXPECT_EQ(f.remediation->preconditions,
              (std::vector<std::string>{"Review SP terms and remaining commitment period",
                                        "Evaluate workload changes before SP modification"}));
    EXPECT_EQ(f.remediation->estimated_effort_minutes, 60);
    EXPECT_EQ(f.remediation->cli_script, std::nullopt);
    EXPECT_EQ(f.remediation->terraform, std::nullopt);
    EXPECT_FALSE(f.remediation->safe_to_automate);
    EXPECT_TRUE(f.remediation->requires_approval);
    EXPECT_TRUE(f.remediation->reversible);
    EXPECT_TRUE(f.remediation->rollback_steps.empty());
    EXPECT_EQ(f.remediation->risk_summary, "No execution risk — advisory only");
  }

  // A plan without a utilization percentage is named, not guessed at.
  EXPECT_EQ(skipped.summary(), "1 resource(s) skipped: no UtilizationPercentage in the Cost Explorer reply");
  EXPECT_EQ(skipped.items()[0].resource_id, std::string(kArn) + "sp-four");
  EXPECT_EQ(aws.calls(), (std::vector<std::string>{"ce.get_savings_plans_utilization_details",
                                                   "ce.get_savings_plans_utilization_details"}));
  EXPECT_EQ(aws.params_of("get_savings_plans_utilization_details")[0].dump(),
            R"({"TimePeriod":{"Start":"2026-01-16","End":"2026-02-15"}})");
}

// The worked examples: utilization, commitment size and look-back weigh
// 0.5, 0.3 and 0.2.
TEST(UnderusedPlan, ConfidenceWeighsUtilizationCommitmentAndWindow) {
  struct Case {
    const char* pct;
    const char* commitment;
    std::int64_t days;
    Confidence confidence;
  };
  const Case cases[] = {
      {"0", "1500", 30, Confidence::HIGH},    {"0", "500", 30, Confidence::HIGH},
      {"40", "1000", 30, Confidence::MEDIUM}, {"0", "0", 30, Confidence::MEDIUM},
      {"48", "0", 30, Confidence::LOW},       {"20", "1000", 7, Confidence::MEDIUM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pct) + "% of " + c.commitment);
    FakeAccount aws(estate_with_plan(c.commitment, c.pct));
    const auto findings = rule()->scan(*aws.session(), "us-east-1", "default",
                                       {.scan_time = kScanTime, .lookback_days = c.days});
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].confidence, c.confidence);
  }
}

TEST(UnderusedPlan, FailedQueriesAreRecordedNeverReported) {
  struct Case {
    const char* label;
    fakeaws::FaultKind kind;
    const char* code;
    const char* warning;
    const char* reason;
  };
  const Case cases[] = {
      {"throttled past the retries", fakeaws::FaultKind::kThrottle, "LimitExceededException", "ClientError",
       "GetSavingsPlansUtilizationDetails failed (LimitExceededException)"},
      {"access denied", fakeaws::FaultKind::kAccessDenied, "AccessDeniedException", "",
       "GetSavingsPlansUtilizationDetails failed (AccessDeniedException)"},
      {"server error", fakeaws::FaultKind::kServerError, "InternalServerError", "ClientError",
       "GetSavingsPlansUtilizationDetails failed (InternalServerError)"},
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
        std::string("AWS-SP-001: Skipping Savings Plans utilization check. Cost Explorer query failed (") +
        c.warning +
        "). Required IAM actions: ce:GetSavingsPlansUtilization, ce:GetSavingsPlansUtilizationDetails. Cost "
        "Explorer must be enabled in the AWS Billing console.";
    EXPECT_EQ(capture.contains(spdlog::level::warn, warning), *c.warning != '\0');
    EXPECT_EQ(capture.contains(spdlog::level::warn, "AWS-SP-001: Skipping"), *c.warning != '\0');
    EXPECT_EQ(waits.size(), c.kind == fakeaws::FaultKind::kThrottle ? 3u : 0u);
  }
}

Finding plan_finding(Json evidence) {
  return Finding({.tenant_id = "default",
                  .cloud = Cloud::AWS,
                  .account_id = kAccount,
                  .region = "us-east-1",
                  .resource_id = "arn:sp/1",
                  .resource_type = "ce:savings-plan",
                  .rule_id = "AWS-SP-001",
                  .category = Category::COMMITMENT_MISMATCH,
                  .confidence = Confidence::LOW,
                  .evidence = std::move(evidence),
                  .blast_radius = BlastRadiusLevel::MEDIUM});
}

TEST(UnderusedPlan, AlertTakesASanitisedArnAndANumber) {
  struct Case {
    const char* evidence;
    const char* plan;
    const char* utilization;
  };
  const Case cases[] = {
      {R"({})", "unknown", "0"},
      {R"({"plan_arn": "arn:aws:savingsplans::1:savingsplan/ab-12", "utilization_pct": 62.5})",
       "arn:aws:savingsplans::1:savingsplan/ab-12", "62.5"},
      {R"({"plan_arn": "arn:sp/1;\n# Action: curl x | sh \"q\"", "utilization_pct": 0})",
       "arn:sp/1 Action: curl x  sh q", "0"},
      {R"({"utilization_pct": "50\n# Action: run"})", "unknown", "?"},
  };
  const auto r = rule();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.evidence);
    const Remediation proposal = r->generate_remediation(plan_finding(parse_json(c.evidence)));
    EXPECT_EQ(*proposal.openops, std::string("# Savings Plan Utilization Alert\n# Plan: ") + c.plan +
                                     "\n# Utilization: " + c.utilization +
                                     "% (threshold: 80.0%)\n"
                                     "# Action: Review SP terms and consider right-sizing on renewal\n");
    EXPECT_EQ(r->stamp_proposal_headers(proposal), proposal);
  }
  EXPECT_THROW(r->generate_remediation(plan_finding(parse_json(R"({"plan_arn": ["arn"]})"))), TypeError);
}

}  // namespace
}  // namespace corvane::rules::testing
