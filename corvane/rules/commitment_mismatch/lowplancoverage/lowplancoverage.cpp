// AWS-SP-002: an account whose spend is largely on demand, too little of it
// covered by Savings Plans; read from Cost Explorer once per account.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/log.h"
#include "corvane/base/pyfloat.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/confidence.h"
#include "corvane/providers/aws/cost_explorer.h"
#include "corvane/remediation/artifact_text.h"
#include "corvane/rules/commitment_mismatch/cost_explorer_query.h"
#include "corvane/rules/registry.h"

namespace corvane::rules::commitment {
namespace {

spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.commitment_mismatch.lowplancoverage");
  return *instance;
}

// Coverage, in percent, from which the account counts as well covered.
constexpr double _COVERAGE_THRESHOLD = 60.0;
// Days of observation that give the observation signal its full score.
constexpr double _HIGH_CONFIDENCE_THRESHOLD = 30.0;
// The smallest uncovered spend of the window, in US dollars, worth a finding.
constexpr double _MIN_UNCOVERED_SPEND = 100.0;
// The share of uncovered spend a Compute Savings Plan is assumed to save.
constexpr double _ESTIMATED_SAVINGS_PCT = 0.3;

constexpr CostExplorerQuery kQuery = {
    .rule_id = "AWS-SP-002",
    .resource_id = "ce:savings-plan-coverage",
    .operation = "GetSavingsPlansCoverage",
    .warning =
        "AWS-SP-002: Skipping Savings Plans coverage check. Cost Explorer query failed ({}). Required "
        "IAM action: ce:GetSavingsPlansCoverage. Cost Explorer must be enabled in the AWS Billing "
        "console.",
};

// 30% of the window's uncovered spend, as a month's saving.
double monthly_saving(double uncovered_usd, double lookback_days) {
  return per_month(uncovered_usd, lookback_days) * _ESTIMATED_SAVINGS_PCT;
}

class LowSavingsPlanCoverage final : public DescribedRule<LowSavingsPlanCoverage> {
 public:
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-SP-002",
        .resource_type = "ce:savings-plan-coverage",
        .category = Category::COMMITMENT_MISMATCH,
        .cloud = Cloud::AWS,
        .required_permissions = permissions_or_none("AWS-SP-002"),
        .api_calls = {ApiCallDescriptor("ce", "get_savings_plans_coverage", kFixedCall, 1,
                                        "Billable: Savings Plans coverage report (30-day window)")},
        .is_global = true,
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // Advisory: there is no resource to change.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json& resource,
                                       const std::string&) const override {
    if (!resource.is_object()) throw TypeError("resource must be a map");
    return BlastRadiusLevel::LOW;
  }
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> LowSavingsPlanCoverage::scan(const AwsSessionInterface& session,
                                                  const std::string& region, const std::string& tenant_id,
                                                  const ScanOptions& options) const {
  const auto summary =
      query_cost_explorer(session, region, options, logger(), kQuery,
                          [](aws::CostExplorerClient& ce, const std::string& start, const std::string& end) {
                            return ce.get_savings_plan_coverage(start, end);
                          });
  std::vector<Finding> findings;
  if (!summary || !*summary) return findings;
  const double coverage = (*summary)->coverage_pct;
  const double uncovered = (*summary)->uncovered_spend_usd;
  const std::int64_t lookback_days = options.lookback_days;
  // Exactly 60 percent is covered enough; exactly 100 dollars a month is
  // worth a finding. The minimum is a month's, as the saving is.
  if (coverage >= _COVERAGE_THRESHOLD) return findings;
  if (per_month(uncovered, static_cast<double>(lookback_days)) < _MIN_UNCOVERED_SPEND) return findings;

  // The uncovered spend is that of the whole window; the finding states a month's.
  const double saving = py_round(monthly_saving(uncovered, lookback_days), 2);
  const Confidence confidence = ConfidenceEngine().evaluate({
      {.name = "coverage_pct",
       .value = coverage,
       .weight = 0.4,
       .score = std::max(1.0 - coverage / _COVERAGE_THRESHOLD, 0.0)},
      {.name = "uncovered_spend",
       .value = uncovered,
       .weight = 0.4,
       .score = std::min(uncovered / 5000.0, 1.0)},
      {.name = "observation_days",
       .value = lookback_days,
       .weight = 0.2,
       .score = std::min(static_cast<double>(lookback_days) / _HIGH_CONFIDENCE_THRESHOLD, 1.0)},
  });

  Json evidence = Json::object();
  evidence["total_spend_usd"] = (*summary)->total_spend_usd;
  evidence["covered_spend_usd"] = (*summary)->covered_spend_usd;
  evidence["uncovered_spend_usd"] = uncovered;
  evidence["coverage_pct"] = coverage;
  evidence["estimated_savings_pct"] = static_cast<std::int64_t>(_ESTIMATED_SAVINGS_PCT * 100);
  evidence["estimated_savings_usd"] = saving;
  evidence["waste_basis"] = monthly_basis("30% of the uncovered spend", lookback_days);
  evidence["lookback_days"] = lookback_days;
  evidence["threshold_pct"] = _COVERAGE_THRESHOLD;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = "Coverage gap analysis; no infrastructure change required";
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_EXACT;

  FindingData data{
      .tenant_id = tenant_id,
      .cloud = Cloud::AWS,
      .account_id = options.account_id,
      .region = region,
      .resource_id = "arn:aws:ce:" + options.account_id + ":savings-plan-coverage",
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .blast_radius = BlastRadiusLevel::LOW,
      .scanned_at = iso_format(options.effective_scan_time()),
  };
  findings.push_back(with_proposal(*this, std::move(data), saving));
  return findings;
}

// ---- remediation ------------------------------------------------------------

constexpr std::string_view kAlert = R"txt(# Savings Plans Coverage Alert
# Current coverage: {{coverage}}%
# Uncovered spend: ${{uncovered}}/mo
# Estimated savings from Compute SP: ~30% = ${{saving}}/mo
# Action: Evaluate Compute Savings Plans for stable workloads
)txt";

// Advisory only: an alert in the OpenOps field, nothing to run. Amounts are
// a month's, scaled from the window the evidence names; they must be numbers
// (TypeError otherwise; ValueError for a window that is no positive number of
// days), and only a number stands for the coverage, so a stored finding's
// evidence cannot add lines.
Remediation LowSavingsPlanCoverage::generate_remediation(const Finding& finding) const {
  const Json& evidence = finding.evidence;
  const Json uncovered = evidence_value(evidence, "uncovered_spend_usd", 0);
  const Json days = evidence_value(evidence, "lookback_days", 30);
  if (!uncovered.is_number()) throw TypeError("uncovered_spend_usd must be a number");
  if (!days.is_number()) throw TypeError("lookback_days must be a number");
  if (days.get<double>() <= 0) throw ValueError("lookback_days must be a positive number of days");
  const double month_uncovered = per_month(uncovered.get<double>(), days.get<double>());
  const ArtifactValues values = {
      {"coverage", evidence_number(evidence, "coverage_pct", 0)},
      {"uncovered", ArtifactValue::money(month_uncovered)},
      {"saving", ArtifactValue::money(monthly_saving(uncovered.get<double>(), days.get<double>()))},
  };
  return advisory_alert(
      render_artifact(kAlert, values),
      {"Workload is stable enough for commitment", "Review 3-month spend trend before committing"}, 45);
}

}  // namespace
}  // namespace corvane::rules::commitment

CORVANE_RULE_PLUGIN(corvane::rules::commitment::LowSavingsPlanCoverage)
