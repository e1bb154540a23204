// AWS-SP-001: Savings Plans used below 80 percent over the look-back window,
// read from Cost Explorer once per account.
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
  static const auto instance = log::get("corvane.rules.commitment_mismatch.underusedplan");
  return *instance;
}

// Percent; fixed: no option overrides it.
constexpr double _UTILIZATION_THRESHOLD = 80.0;

constexpr CostExplorerQuery kQuery = {
    .rule_id = "AWS-SP-001",
    .resource_id = "ce:savings-plan",
    .operation = "GetSavingsPlansUtilizationDetails",
    .warning =
        "AWS-SP-001: Skipping Savings Plans utilization check. Cost Explorer query failed ({}). "
        "Required IAM actions: ce:GetSavingsPlansUtilization, ce:GetSavingsPlansUtilizationDetails. "
        "Cost Explorer must be enabled in the AWS Billing console.",
};

using Row = aws::SavingsPlanUtilizationRow;

class UnderutilizedSavingsPlan final : public DescribedRule<UnderutilizedSavingsPlan> {
 public:
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-SP-001",
        .resource_type = "ce:savings-plan",
        .category = Category::COMMITMENT_MISMATCH,
        .cloud = Cloud::AWS,
        .required_permissions = permissions_or_none("AWS-SP-001"),
        .api_calls = {ApiCallDescriptor("ce", "get_savings_plans_utilization_details", kFixedCall, 1,
                                        "Billable: Savings Plans utilization report (30-day window)")},
        .is_global = true,
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // Commitments price the whole account: MEDIUM, without a request.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json& resource,
                                       const std::string&) const override {
    if (!resource.is_object()) throw TypeError("resource must be a map");
    return BlastRadiusLevel::MEDIUM;
  }

 private:
  Finding examine(const Row& row, double utilization_pct, const std::string& region,
                  const std::string& tenant_id, const ScanOptions& options) const;
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> UnderutilizedSavingsPlan::scan(const AwsSessionInterface& session,
                                                    const std::string& region, const std::string& tenant_id,
                                                    const ScanOptions& options) const {
  const auto rows =
      query_cost_explorer(session, region, options, logger(), kQuery,
                          [](aws::CostExplorerClient& ce, const std::string& start, const std::string& end) {
                            return ce.get_savings_plan_utilization(start, end);
                          });
  std::vector<Finding> findings;
  if (!rows) return findings;
  for (const Row& row : *rows) {
    // Without a percentage the plan's use is unknown: no finding on a guess.
    if (!row.utilization_pct) {
      skip_resource(options, logger(), rule_id(), region, row.plan_arn,
                    "no UtilizationPercentage in the Cost Explorer reply");
      continue;
    }
    // Used exactly at the threshold is not underused.
    if (*row.utilization_pct >= _UTILIZATION_THRESHOLD) continue;
    findings.push_back(examine(row, *row.utilization_pct, region, tenant_id, options));
  }
  return findings;
}

// The finding of one plan used below the threshold over the window.
Finding UnderutilizedSavingsPlan::examine(const Row& row, double utilization_pct, const std::string& region,
                                          const std::string& tenant_id, const ScanOptions& options) const {
  const std::int64_t lookback_days = options.lookback_days;
  const double utilization_score = 1.0 - utilization_pct / _UTILIZATION_THRESHOLD;
  const Confidence confidence = ConfidenceEngine().evaluate({
      {.name = "utilization_pct",
       .value = utilization_pct,
       .weight = 0.5,
       .score = utilization_score > 0.0 ? utilization_score : 0.0},
      {.name = "commitment_size",
       .value = row.commitment_usd,
       .weight = 0.3,
       .score = std::min(row.commitment_usd / 1000.0, 1.0)},
      {.name = "observation_days",
       .value = lookback_days,
       .weight = 0.2,
       .score = std::min(static_cast<double>(lookback_days) / 30.0, 1.0)},
  });

  // The unused commitment is that of the whole window; the finding states a month's.
  const double unused = row.unused_usd.value_or(0.0);
  const double monthly_waste = py_round(per_month(unused, lookback_days), 2);

  Json evidence = Json::object();
  evidence["plan_arn"] = row.plan_arn;
  evidence["plan_type"] = row.plan_type;
  evidence["commitment_usd"] = row.commitment_usd;
  evidence["used_usd"] = row.used_usd.value_or(0.0);
  evidence["unused_usd"] = unused;
  evidence["monthly_waste_usd"] = monthly_waste;
  evidence["waste_basis"] = monthly_basis("Unused commitment", lookback_days);
  evidence["utilization_pct"] = utilization_pct;
  evidence["lookback_days"] = lookback_days;
  evidence["threshold_pct"] = _UTILIZATION_THRESHOLD;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = "Savings Plan changes affect account-wide pricing";
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_EXACT;

  FindingData data{
      .tenant_id = tenant_id,
      .cloud = Cloud::AWS,
      .account_id = options.account_id,
      .region = region,
      .resource_id = row.plan_arn,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .blast_radius = BlastRadiusLevel::MEDIUM,
      .scanned_at = iso_format(options.effective_scan_time()),
  };
  return with_proposal(*this, std::move(data), monthly_waste);
}

// ---- remediation ------------------------------------------------------------

constexpr std::string_view kAlert = R"txt(# Savings Plan Utilization Alert
# Plan: {{plan}}
# Utilization: {{utilization}}% (threshold: {{threshold}}%)
# Action: Review SP terms and consider right-sizing on renewal
)txt";

// Advisory only: an alert in the OpenOps field, nothing to run. The ARN is
// sanitised and only a number stands for the utilization, so a stored
// finding's evidence cannot add lines to the alert.
Remediation UnderutilizedSavingsPlan::generate_remediation(const Finding& finding) const {
  const Json& evidence = finding.evidence;
  const ArtifactValues values = {
      {"plan", ArtifactValue::text(evidence_id(evidence, "plan_arn"))},
      {"utilization", evidence_number(evidence, "utilization_pct", 0)},
      {"threshold", ArtifactValue::text(py_repr(_UTILIZATION_THRESHOLD))},
  };
  return advisory_alert(
      render_artifact(kAlert, values),
      {"Review SP terms and remaining commitment period", "Evaluate workload changes before SP modification"},
      60);
}

}  // namespace
}  // namespace corvane::rules::commitment

CORVANE_RULE_PLUGIN(corvane::rules::commitment::UnderutilizedSavingsPlan)
