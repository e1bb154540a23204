// AWS-RI-001: Reserved Instances used below a threshold over the look-back
// window, read from Cost Explorer once per account.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/log.h"
#include "corvane/base/pyfloat.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/confidence.h"
#include "corvane/providers/aws/cost_explorer.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/remediation/artifact_text.h"
#include "corvane/rules/commitment_mismatch/cost_explorer_query.h"
#include "corvane/rules/registry.h"

namespace corvane::rules::commitment {
namespace {

spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.commitment_mismatch.underusedreservation");
  return *instance;
}

// Percent; a "utilization_threshold" under the rule's id overrides it.
constexpr double _UTILIZATION_THRESHOLD = 80.0;

constexpr CostExplorerQuery kQuery = {
    .rule_id = "AWS-RI-001",
    .resource_id = "ce:reservation",
    .operation = "GetReservationUtilization",
    .warning =
        "AWS-RI-001: Skipping RI utilization check. Cost Explorer query failed ({}). Required IAM "
        "action: ce:GetReservationUtilization. Cost Explorer must be enabled in the AWS Billing "
        "console.",
};

using Row = aws::ReservationUtilizationRow;

// One row per reservation over the whole window: Cost Explorer reports a
// reservation once per period, and a window that spans two months would
// otherwise report it twice. Hours and fees are summed and the utilization
// recomputed from the sums; rows without a reservation id are never merged,
// since nothing says they are the same reservation. First-seen order.
std::vector<Row> per_reservation(const std::vector<Row>& rows) {
  std::vector<Row> merged;
  std::vector<int> periods;
  std::map<std::string, std::size_t> index;
  for (const Row& row : rows) {
    const auto it = row.reservation_id == "unknown" ? index.end() : index.find(row.reservation_id);
    if (it == index.end()) {
      if (row.reservation_id != "unknown") index.emplace(row.reservation_id, merged.size());
      merged.push_back(row);
      periods.push_back(1);
      continue;
    }
    Row& total = merged[it->second];
    total.purchased_hours += row.purchased_hours;
    total.used_hours += row.used_hours;
    total.unused_hours += row.unused_hours;
    total.monthly_waste_usd += row.monthly_waste_usd;
    ++periods[it->second];
  }
  for (std::size_t i = 0; i < merged.size(); ++i) {
    if (periods[i] == 1) continue;  // a single period keeps the client's figures
    Row& total = merged[i];
    total.purchased_hours = py_round(total.purchased_hours, 1);
    total.used_hours = py_round(total.used_hours, 1);
    total.unused_hours = py_round(total.unused_hours, 1);
    total.monthly_waste_usd = py_round(total.monthly_waste_usd, 2);
    if (total.purchased_hours > 0) {
      total.utilization_pct = py_round(total.used_hours / total.purchased_hours * 100.0, 1);
    }
  }
  return merged;
}

class UnderutilizedReservedInstance final : public DescribedRule<UnderutilizedReservedInstance> {
 public:
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-RI-001",
        .resource_type = "ce:reservation",
        .category = Category::COMMITMENT_MISMATCH,
        .cloud = Cloud::AWS,
        .required_permissions = permissions_or_none("AWS-RI-001"),
        .api_calls = {ApiCallDescriptor("ce", "get_reservation_utilization", kFixedCall, 1,
                                        "Billable: RI utilization report (30-day window)")},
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
  Finding examine(const Row& row, const std::string& region, const std::string& tenant_id,
                  const ScanOptions& options, double threshold) const;
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> UnderutilizedReservedInstance::scan(const AwsSessionInterface& session,
                                                         const std::string& region,
                                                         const std::string& tenant_id,
                                                         const ScanOptions& options) const {
  const double threshold = options.threshold(rule_id(), "utilization_threshold", _UTILIZATION_THRESHOLD);
  const auto rows =
      query_cost_explorer(session, region, options, logger(), kQuery,
                          [](aws::CostExplorerClient& ce, const std::string& start, const std::string& end) {
                            return ce.get_reservation_utilization(start, end);
                          });
  std::vector<Finding> findings;
  if (!rows) return findings;
  for (const Row& row : per_reservation(*rows)) {
    // Used exactly at the threshold is not underused.
    if (row.utilization_pct >= threshold) continue;
    findings.push_back(examine(row, region, tenant_id, options, threshold));
  }
  return findings;
}

// The finding of one reservation used below `threshold` over the window.
Finding UnderutilizedReservedInstance::examine(const Row& row, const std::string& region,
                                               const std::string& tenant_id, const ScanOptions& options,
                                               double threshold) const {
  const std::int64_t lookback_days = options.lookback_days;
  const double utilization_score = 1.0 - row.utilization_pct / threshold;
  const Confidence confidence = ConfidenceEngine().evaluate({
      {.name = "utilization_pct",
       .value = row.utilization_pct,
       .weight = 0.5,
       .score = utilization_score > 0.0 ? utilization_score : 0.0},
      {.name = "unused_hours",
       .value = row.unused_hours,
       .weight = 0.3,
       .score = std::min(row.unused_hours / 500.0, 1.0)},
      {.name = "observation_days",
       .value = lookback_days,
       .weight = 0.2,
       .score = std::min(static_cast<double>(lookback_days) / 30.0, 1.0)},
  });

  // Cost Explorer's fee is that of the whole window; the finding states a month's.
  const double monthly_waste = py_round(per_month(row.monthly_waste_usd, lookback_days), 2);

  Json evidence = Json::object();
  evidence["reservation_id"] = row.reservation_id;
  evidence["service"] = row.service;
  evidence["instance_type"] = row.instance_type;
  evidence["region"] = row.region;
  evidence["purchased_hours"] = row.purchased_hours;
  evidence["used_hours"] = row.used_hours;
  evidence["unused_hours"] = row.unused_hours;
  evidence["utilization_pct"] = row.utilization_pct;
  evidence["window_waste_usd"] = row.monthly_waste_usd;
  evidence["monthly_waste_usd"] = monthly_waste;
  evidence["waste_basis"] = monthly_basis("Recurring fee of the unused hours", lookback_days);
  evidence["lookback_days"] = lookback_days;
  evidence["threshold_pct"] = threshold;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = "Commitment changes affect account-wide pricing";
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_EXACT;

  FindingData data{
      .tenant_id = tenant_id,
      .cloud = Cloud::AWS,
      .account_id = options.account_id,
      .region = region,
      .resource_id = row.reservation_id,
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

constexpr std::string_view kAlert = R"txt(# Reserved Instance Utilization Alert
# Reservation: {{reservation}}
# Instance type: {{instance_type}}
# Utilization: {{utilization}}% (threshold: {{threshold}}%)
# Action: Consider selling on RI Marketplace or modifying RI
)txt";

// Advisory only: an alert in the OpenOps field, nothing to run. Ids are
// sanitised and only numbers stand for the percentages, so a stored
// finding's evidence cannot add lines to the alert.
Remediation UnderutilizedReservedInstance::generate_remediation(const Finding& finding) const {
  const Json& evidence = finding.evidence;
  const ArtifactValues values = {
      {"reservation", ArtifactValue::text(evidence_id(evidence, "reservation_id"))},
      {"instance_type", ArtifactValue::text(evidence_id(evidence, "instance_type"))},
      {"utilization", evidence_number(evidence, "utilization_pct", 0)},
      {"threshold", evidence_number(evidence, "threshold_pct", _UTILIZATION_THRESHOLD)},
  };
  return advisory_alert(
      render_artifact(kAlert, values),
      {"Check RI marketplace eligibility", "Verify workload won't scale up to use this capacity"}, 60);
}

}  // namespace
}  // namespace corvane::rules::commitment

CORVANE_RULE_PLUGIN(corvane::rules::commitment::UnderutilizedReservedInstance)
