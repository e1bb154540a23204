// AWS-BEDROCK-001: Bedrock provisioned throughput whose hourly utilisation
// over 14 days stays well below the model units bought for the term.
#include "corvane/rules/commitment_mismatch/idlethroughput/idlethroughput.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/base/log.h"
#include "corvane/base/pyfloat.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/samplegauge.h"
#include "corvane/providers/aws/cloudwatch.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/remediation/artifact_text.h"
#include "corvane/rules/advisory.h"
#include "corvane/rules/bedrock_rules.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::commitment {
namespace {

spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.commitment_mismatch.idlethroughput");
  return *instance;
}

// Percent of the p95 hourly utilisation.
constexpr double _HIGH_CONFIDENCE_MAX = 20.0;
constexpr double _MEDIUM_CONFIDENCE_MAX = 50.0;
constexpr double _LOW_CONFIDENCE_MAX = 80.0;
constexpr std::int64_t _LOOKBACK_DAYS = 14;
constexpr std::int64_t _HOURS_PER_MONTH = 730;
constexpr std::int64_t _STALE_SNAPSHOT_DAYS = 30;
constexpr std::int64_t kDatapointsPerDay = 24;

constexpr std::string_view kBlastRadiusReason =
    "Deleting an active Provisioned Throughput reservation before its commitment term ends may incur AWS "
    "early-termination charges. Traffic currently routed to this PT will need on-demand failover or will "
    "receive HTTP 429 errors. No customer data is destroyed.";

Json optional_number(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

class UnderUtilisedBedrockPT final : public DescribedRule<UnderUtilisedBedrockPT> {
 public:
  using Clock = std::function<TimePoint()>;

  explicit UnderUtilisedBedrockPT(Clock clock = utc_now, const pricing::SnapshotLoader* snapshot = nullptr)
      : clock_(std::move(clock)), snapshot_(snapshot) {}

  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-BEDROCK-001",
        .resource_type = "bedrock:provisioned-throughput",
        .category = Category::COMMITMENT_MISMATCH,
        .cloud = Cloud::AWS,
        .required_permissions = permissions_or_none("AWS-BEDROCK-001"),
        .api_calls =
            {
                ApiCallDescriptor("bedrock", "list_provisioned_model_throughputs", kFixedCall, 1,
                                  "Enumerate PT reservations in the region"),
                ApiCallDescriptor("bedrock", "list_tags_for_resource", kPerResourceCall, 0,
                                  "Fetch tags for each PT for ownership signal"),
                ApiCallDescriptor("cloudwatch", "get_metric_statistics", kPerResourceCall, 0,
                                  "ProvisionedModelThroughputUtilization per PT (14-day window)"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // MEDIUM for every throughput; reads nothing.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::MEDIUM;
  }

 private:
  struct Context {
    aws::sdk::Client& bedrock;
    aws::CloudWatchMetricsCollector& cw;
    const std::string& region;
    const std::string& tenant_id;
    const std::string& account_id;
    TimePoint scan_time;
    const ScanOptions& options;
  };
  const pricing::SnapshotLoader& snapshot() const {
    return snapshot_ != nullptr ? *snapshot_ : _get_snapshot();
  }
  std::optional<Finding> _evaluate_pt(const Json& pt, const Context& context) const;

  Clock clock_;
  const pricing::SnapshotLoader* snapshot_;
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> UnderUtilisedBedrockPT::scan(const AwsSessionInterface& session,
                                                  const std::string& region, const std::string& tenant_id,
                                                  const ScanOptions& options) const {
  const TimePoint scan_time = options.effective_scan_time();
  auto listed = bedrock::open_region_throughputs(session, region, rule_id(), options, logger(),
                                                 ". Bedrock may not be GA in this region.");
  if (!listed || listed->summaries.empty()) return {};
  const std::vector<Json>& summaries = listed->summaries;

  aws::CloudWatchMetricsCollector cw(session, region);
  const Context context{*listed->bedrock, cw, region, tenant_id, options.account_id, scan_time, options};
  std::vector<Finding> findings;
  std::size_t position = 0;
  for (const Json& summary : summaries) {
    ++position;
    auto finding = examine_or_skip(options, logger(), rule_id(), region, summary, "provisionedModelArn",
                                   position, [&] { return _evaluate_pt(summary, context); });
    if (finding) findings.push_back(std::move(*finding));
  }
  return findings;
}

// One finding for an in-service throughput whose p95 utilisation stays below
// 80 %; none when it is not in service, exempt, without datapoints or well
// used. Its utilisation that cannot be read skips it (named); tags that
// cannot be read exempt nothing.
std::optional<Finding> UnderUtilisedBedrockPT::_evaluate_pt(const Json& pt, const Context& context) const {
  const bedrock::Throughput throughput = bedrock::read_throughput(pt, "unknown");
  const std::string pt_id = _extract_pt_id_from_arn(throughput.arn);
  if (throughput.status != "InService") return std::nullopt;

  const TagRead tag_read = bedrock::tag_read(context.bedrock, throughput.arn);
  const ExemptionCheckerInterface* checker = context.options.exemption_checker;
  if (checker != nullptr && checker->is_exempt(to_tag_map(tag_read.tags()), context.scan_time))
    return std::nullopt;

  aws::MetricQuery query;
  query.statistics = std::vector<std::string>{"Average"};
  query.period_seconds = 3600;
  query.lookback_days = _LOOKBACK_DAYS;
  query.scan_time = context.scan_time;
  const aws::MetricSeries series = context.cw.fetch_metric_statistics(
      "AWS/Bedrock", "ProvisionedModelThroughputUtilization", {{"ProvisionedModelId", pt_id}}, query);
  if (!series.ok()) {
    skip_resource(context.options, logger(), rule_id(), context.region,
                  throughput.arn.empty() ? pt_id : throughput.arn,
                  failure_text("GetMetricStatistics", *series.error));
    return std::nullopt;
  }
  if (series.datapoints.empty()) {
    logger().debug("AWS-BEDROCK-001: No CloudWatch data for PT {} — skipping", pt_id);
    return std::nullopt;
  }

  std::vector<double> utilisation;
  for (const Json& datapoint : series.datapoints) {
    if (!datapoint.is_object() || !datapoint.contains("Average")) continue;
    const Json& average = datapoint["Average"];
    if (!average.is_number()) throw TypeError("datapoint Average must be a number");
    const double value = average.get<double>();
    if (!(value >= 0.0)) throw ValueError("datapoint Average " + average.dump() + " is not a utilisation");
    utilisation.push_back(value);
  }
  if (utilisation.empty()) return std::nullopt;

  const double p95 = *_compute_p95(utilisation);
  double sum = 0.0;
  for (double value : utilisation) sum += value;
  const double mean = sum / static_cast<double>(utilisation.size());
  if (p95 >= _LOW_CONFIDENCE_MAX) return std::nullopt;
  const Json& tags = tag_read.for_finding(context.options, logger(), rule_id(), context.region, pt_id);

  Confidence confidence = p95 < _HIGH_CONFIDENCE_MAX     ? Confidence::HIGH
                          : p95 < _MEDIUM_CONFIDENCE_MAX ? Confidence::MEDIUM
                                                         : Confidence::LOW;
  const SignalQualityResult density =
      assess_sample_density(static_cast<long long>(utilisation.size()), _LOOKBACK_DAYS, kDatapointsPerDay);
  if (confidence == Confidence::HIGH && !density.is_sufficient) confidence = Confidence::MEDIUM;

  // The age is measured at the clock, not at the scan time: a saved scan time
  // must not make an old price look fresh.
  const pricing::SnapshotLoader& prices = snapshot();
  const std::optional<std::int64_t> age = prices.bedrock_snapshot_age_days(clock_());
  const bool stale = !age || *age > _STALE_SNAPSHOT_DAYS;
  if (confidence == Confidence::HIGH && stale) confidence = Confidence::MEDIUM;

  const std::optional<double> hourly =
      prices.get_bedrock_pt_price(throughput.model_id, throughput.commitment, context.region);
  const double wasted_hours =
      throughput.model_units != 0
          ? py_round((1.0 - p95 / 100.0) * static_cast<double>(throughput.model_units) *
                         static_cast<double>(_HOURS_PER_MONTH),
                     2)
          : 0.0;
  std::optional<double> monthly, adjusted;
  if (hourly && !stale && throughput.model_units != 0) monthly = py_round(wasted_hours * *hourly, 2);
  if (monthly && context.options.cost_estimator != nullptr)
    adjusted = context.options.cost_estimator->apply_discount(*monthly);

  Json evidence = Json::object();
  evidence["provisioned_model_arn"] = throughput.arn;
  evidence["provisioned_model_id"] = pt_id;
  evidence["model_id"] = throughput.model_id;
  evidence["model_units"] = throughput.model_units;
  evidence["commitment_duration"] = throughput.commitment;
  evidence["status"] = throughput.status;
  evidence["p95_utilization_pct"] = py_round(p95, 2);
  evidence["mean_utilization_pct"] = py_round(mean, 2);
  evidence["utilization_datapoints"] = static_cast<std::int64_t>(utilisation.size());
  evidence["wasted_mu_hours_per_month"] = wasted_hours;
  evidence["monthly_waste_usd"] = optional_number(monthly);
  evidence["hourly_mu_price_usd"] = optional_number(hourly);
  evidence["pricing_snapshot_stale"] = stale;
  evidence["pricing_snapshot_age_days"] = age ? Json(*age) : Json(nullptr);
  evidence["lookback_days"] = _LOOKBACK_DAYS;
  evidence["threshold_high_pct"] = _HIGH_CONFIDENCE_MAX;
  evidence["threshold_medium_pct"] = _MEDIUM_CONFIDENCE_MAX;
  evidence["threshold_low_pct"] = _LOW_CONFIDENCE_MAX;
  evidence["sample_coverage_ratio"] = py_round(density.coverage_ratio, 3);
  evidence["sample_density_sufficient"] = density.is_sufficient;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = kBlastRadiusReason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] =
      monthly ? EvidenceKeys::QUALITY_APPROXIMATE : EvidenceKeys::QUALITY_ROUGH;
  if (!density.reason.empty()) evidence["confidence_downgrade_reason"] = density.reason;

  Finding finding({
      .tenant_id = context.tenant_id,
      .cloud = Cloud::AWS,
      .account_id = context.account_id,
      .region = context.region,
      .resource_id = pt_id,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .blast_radius = BlastRadiusLevel::MEDIUM,
      .estimated_monthly_waste_usd = monthly,
      .adjusted_monthly_waste_usd = adjusted,
      .pricing_basis = "bedrock-pt-snapshot",
      .ownership_signal = bedrock::has_owner_tag(tags) ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED,
      .scanned_at = iso_format(context.scan_time),
  });
  finding.remediation = stamp_proposal_headers(generate_remediation(finding));
  return finding;
}

// ---- remediation ------------------------------------------------------------

// Ids pass the sanitiser and stand in double quotes; numbers are written only
// as numbers ("?" otherwise), so a tampered saved scan cannot end a comment.
constexpr std::string_view kBashScript = R"txt(#!/bin/bash
# Corvane — {{rule_id}}: Delete Provisioned Throughput {{pt_id}}
# Model: {{model_id}} | Units: {{model_units}} | Commitment: {{commitment}}
# p95 utilisation (14d): {{p95}}%
#
# WARNING: If this PT is still inside its {{commitment}} commitment term,
# AWS may charge early-termination fees. Verify commitment end-date
# before running this script. When in doubt, let the term expire and
# simply do not renew.
set -euo pipefail

PT_ID="{{pt_id}}"
REGION="{{region}}"

# Preflight: confirm PT is InService
STATUS=$(aws bedrock get-provisioned-model-throughput \
    --provisioned-model-id "$PT_ID" --region "$REGION" \
    --query 'status' --output text)
if [ "$STATUS" != "InService" ]; then
  echo "PT $PT_ID is in state '$STATUS', not InService. Aborting."
  exit 1
fi

read -p "Delete PT $PT_ID (irreversible; may incur term-end fees)? Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

aws bedrock delete-provisioned-model-throughput \
    --provisioned-model-id "$PT_ID" --region "$REGION"
echo "Deleted PT $PT_ID."
)txt";

constexpr std::string_view kAlert = R"txt(# Bedrock PT Utilisation Alert
# PT: {{pt_id}} ({{model_id}}, {{model_units}} MU, {{commitment}})
# p95 utilisation: {{p95}}% over 14 days
# Action: do not renew at term end; route traffic to on-demand.
)txt";

// Throws TypeError when an id of the evidence is not text, ValueError for a
// throughput id the sanitiser would have to cut.
Remediation UnderUtilisedBedrockPT::generate_remediation(const Finding& finding) const {
  const Json& evidence = finding.evidence;
  const std::string pt_id = evidence.is_object() && evidence.contains("provisioned_model_id")
                                ? evidence_id(evidence, "provisioned_model_id")
                                : finding.resource_id;
  const ArtifactValues values = {
      {"rule_id", ArtifactValue::text(rule_id())},
      {"pt_id", ArtifactValue::identifier(pt_id)},
      {"region", ArtifactValue::text(finding.region)},
      {"model_id", ArtifactValue::text(evidence_id(evidence, "model_id"))},
      {"model_units", evidence_number(evidence, "model_units", 0)},
      {"commitment", ArtifactValue::text(evidence_id(evidence, "commitment_duration"))},
      {"p95", evidence_number(evidence, "p95_utilization_pct", 0)},
  };
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = render_artifact(kBashScript, values),
      .terraform = std::nullopt,
      .openops = render_artifact(kAlert, values),
      .preconditions = {"Verify current commitment term end-date and any early-termination fees",
                        "Deploy on-demand failover logic BEFORE deletion (traffic routed to this PT will "
                        "otherwise receive HTTP 429 errors)",
                        "Confirm no dependent application relies on latency guarantees of this PT",
                        "Archive CloudWatch utilisation data for post-mortem"},
      .estimated_effort_minutes = 45,
      .rollback_steps =
          {"WARNING: Deletion is effectively irreversible. Re-purchase Provisioned Throughput for "
           "the same model (subject to AWS availability and a new commitment term)."},
      .reversible = false,
      .risk_summary =
          "Medium risk: no customer data destroyed, but in-flight traffic may see 429 errors if "
          "on-demand failover is not in place. Commitment-term fees may apply.",
  };
}

}  // namespace

std::unique_ptr<BaseRule> make_idle_throughput(std::function<TimePoint()> clock,
                                               const pricing::SnapshotLoader* snapshot) {
  return std::make_unique<UnderUtilisedBedrockPT>(
      clock ? std::move(clock) : UnderUtilisedBedrockPT::Clock(utc_now), snapshot);
}

const pricing::SnapshotLoader& _get_snapshot() { return bedrock::shared_snapshot(); }

std::optional<double> _compute_p95(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  std::size_t index = static_cast<std::size_t>(static_cast<double>(n) * 0.95);
  if (index >= n - 1) index = n - 1;
  return values[index];
}

std::string _extract_pt_id_from_arn(const std::string& arn) {
  if (arn.empty()) return "unknown";
  return aws::_strip_arn(arn);
}

}  // namespace corvane::rules::commitment

CORVANE_RULE_PLUGIN(corvane::rules::commitment::UnderUtilisedBedrockPT)
