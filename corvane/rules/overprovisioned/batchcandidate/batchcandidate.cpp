// AWS-BEDROCK-004: on-demand Bedrock traffic whose daily shape fits batch
// inference: 95 % of 14 days of invocations within at most 4 hours of the day.
#include "corvane/rules/overprovisioned/batchcandidate/batchcandidate.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/base/log.h"
#include "corvane/base/pyfloat.h"
#include "corvane/core/base_rule.h"
#include "corvane/providers/aws/cloudwatch.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/remediation/artifact_text.h"
#include "corvane/rules/advisory.h"
#include "corvane/rules/bedrock_rules.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::overprovisioned {
namespace {

spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.overprovisioned.batchcandidate");
  return *instance;
}

constexpr std::int64_t _LOOKBACK_DAYS = 14;
constexpr std::int64_t _WINDOW_HOURS = 4;
constexpr double _MIN_MEDIUM_SPEND_USD = 100.0;
constexpr double _BATCH_SAVINGS_RATIO = 0.5;
// Cost Explorer's window for the spend, whole days before the scan day.
constexpr int kSpendWindowDays = 30;

constexpr std::string_view kBlastRadiusReason =
    "Moving a workload from on-demand invoke to Batch Inference introduces asynchronous processing and "
    "latency-tolerance requirements the application may not currently handle. No data is destroyed. Cutover "
    "requires application-level changes, not infrastructure changes — hence MEDIUM rather than HIGH.";

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

class BatchCompatibleBedrockTraffic final : public DescribedRule<BatchCompatibleBedrockTraffic> {
 public:
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-BEDROCK-004",
        .resource_type = "bedrock:on-demand-usage",
        .category = Category::OVERPROVISIONED,
        .cloud = Cloud::AWS,
        .required_permissions = permissions_or_none("AWS-BEDROCK-004"),
        .api_calls =
            {
                ApiCallDescriptor("cloudwatch", "list_metrics", kFixedCall, 1,
                                  "Discover Bedrock Invocations metric dimensions"),
                ApiCallDescriptor("cloudwatch", "get_metric_statistics", kPerResourceCall, 0,
                                  "Invocations (Sum) at hourly granularity over 14 days"),
                // One billed request at least; every further page of the
                // grouped reply is another.
                ApiCallDescriptor("ce", "get_cost_and_usage", kFixedCall, 1,
                                  "Billable: Bedrock on-demand spend over 30-day window"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // MEDIUM for every region; reads nothing.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::MEDIUM;
  }

 private:
  std::optional<std::set<std::string>> _discover_active_models(aws::sdk::Client& cw_client,
                                                               const std::string& region,
                                                               const ScanOptions& options) const;
  std::optional<double> _get_bedrock_on_demand_spend(const AwsSessionInterface& session, TimePoint scan_time,
                                                     const std::string& region,
                                                     const ScanOptions& options) const;
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> BatchCompatibleBedrockTraffic::scan(const AwsSessionInterface& session,
                                                         const std::string& region,
                                                         const std::string& tenant_id,
                                                         const ScanOptions& options) const {
  const TimePoint scan_time = options.effective_scan_time();
  std::unique_ptr<aws::sdk::Client> cw_client;
  try {
    cw_client = session.client("cloudwatch", in_region(region));
  } catch (const std::exception& error) {
    logger().warn("AWS-BEDROCK-004: CloudWatch client not available in {} ({})", region,
                  error_type_name(error));
    if (options.skipped != nullptr) options.skipped->add(region, failure_text("CloudWatch client", error));
    return {};
  }
  const auto models = _discover_active_models(*cw_client, region, options);
  if (!models || models->empty()) return {};

  aws::CloudWatchMetricsCollector collector(session, region);
  std::map<int, double> hourly_totals;
  double grand_total = 0.0;
  bool all_read = true;
  for (const std::string& model_id : *models) {
    aws::MetricQuery query;
    query.statistics = std::vector<std::string>{"Sum"};
    query.period_seconds = 3600;
    query.lookback_days = _LOOKBACK_DAYS;
    query.scan_time = scan_time;
    const aws::MetricSeries series =
        collector.fetch_metric_statistics("AWS/Bedrock", "Invocations", {{"ModelId", model_id}}, query);
    // The concentration of part of the traffic is no concentration.
    if (!series.ok()) {
      skip_resource(options, logger(), rule_id(), region, model_id,
                    failure_text("GetMetricStatistics", *series.error));
      all_read = false;
      continue;
    }
    for (const Json& datapoint : series.datapoints) {
      if (!datapoint.is_object()) continue;
      const Json sum = datapoint.value("Sum", Json());
      if (!sum.is_null() && !sum.is_number()) {
        skip_resource(options, logger(), rule_id(), region, model_id, "datapoint Sum must be a number");
        all_read = false;
        break;
      }
      const double count = sum.is_number() ? sum.get<double>() : 0.0;
      if (!(count > 0.0) || !datapoint.contains("Timestamp") || datapoint["Timestamp"].is_null()) continue;
      hourly_totals[_timestamp_to_hour(datapoint["Timestamp"])] += count;
      grand_total += count;
    }
  }
  if (!all_read || grand_total <= 0.0) return {};

  const auto [share, window] = _compute_concentration(hourly_totals);
  if (share < _CONCENTRATION_THRESHOLD || window > _WINDOW_HOURS) return {};

  const std::optional<double> spend = _get_bedrock_on_demand_spend(session, scan_time, region, options);
  Json spend_usd = nullptr, saving_usd = nullptr;
  if (spend) {
    spend_usd = py_round(*spend, 2);
    saving_usd = py_round(*spend * _BATCH_SAVINGS_RATIO, 2);
  }
  // A spend that could not be read grades as the lowest.
  const Confidence confidence =
      spend && *spend >= _MIN_MEDIUM_SPEND_USD ? Confidence::MEDIUM : Confidence::LOW;

  Json evidence = Json::object();
  evidence["models_observed"] = Json(std::vector<std::string>(models->begin(), models->end()));
  evidence["total_invocations_14d"] = static_cast<std::int64_t>(std::trunc(grand_total));
  evidence["concentration_pct"] = py_round(share * 100.0, 1);
  evidence["window_hours"] = window;
  evidence["concentration_threshold_pct"] = py_round(_CONCENTRATION_THRESHOLD * 100.0, 1);
  evidence["window_threshold_hours"] = _WINDOW_HOURS;
  evidence["on_demand_monthly_spend_usd"] = spend_usd;
  evidence["potential_batch_savings_usd"] = saving_usd;
  evidence["batch_savings_ratio"] = _BATCH_SAVINGS_RATIO;
  evidence["lookback_days"] = _LOOKBACK_DAYS;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = kBlastRadiusReason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_ROUGH;

  const Json tags = Json::object();
  if (options.exemption_checker != nullptr &&
      options.exemption_checker->is_exempt(to_tag_map(tags), scan_time))
    return {};

  Finding finding({
      .tenant_id = tenant_id,
      .cloud = Cloud::AWS,
      .account_id = options.account_id,
      .region = region,
      .resource_id = "bedrock-ondemand-" + region,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .blast_radius = BlastRadiusLevel::MEDIUM,
      .estimated_monthly_waste_usd = std::nullopt,
      .pricing_basis = "ce-amortized",
      .ownership_signal = OwnershipSignal::UNKNOWN,
      .scanned_at = iso_format(scan_time),
  });
  finding.remediation = stamp_proposal_headers(generate_remediation(finding));
  return {std::move(finding)};
}

// The model ids of the region's Bedrock "Invocations" metrics, every page
// read. Absent, after a warning, when a page could not be read: models
// found so far would give the concentration of part of the traffic.
std::optional<std::set<std::string>> BatchCompatibleBedrockTraffic::_discover_active_models(
    aws::sdk::Client& cw_client, const std::string& region, const ScanOptions& options) const {
  std::set<std::string> models;
  try {
    for (const Json& page : cw_client.paginate(
             "list_metrics", Json{{"Namespace", "AWS/Bedrock"}, {"MetricName", "Invocations"}})) {
      for (const Json& metric : optional_list(page, "Metrics")) {
        for (const Json& dimension : optional_list(metric, "Dimensions")) {
          if (optional_text(dimension, "Name") != "ModelId") continue;
          const std::string value = optional_text(dimension, "Value");
          if (!value.empty()) models.insert(value);
        }
      }
    }
  } catch (const std::exception& error) {
    logger().warn("AWS-BEDROCK-004: list_metrics failed ({})", error_type_name(error));
    if (options.skipped != nullptr) options.skipped->add(region, failure_text("ListMetrics", error));
    return std::nullopt;
  }
  return models;
}

// The account's on-demand Bedrock spend of the 30 days before the scan day,
// every page of Cost Explorer's reply summed, provisioned throughput and
// commitments left out. Absent, after a warning naming the error, when it
// could not be read: a spend that could not be read is not 0.0.
std::optional<double> BatchCompatibleBedrockTraffic::_get_bedrock_on_demand_spend(
    const AwsSessionInterface& session, TimePoint scan_time, const std::string& region,
    const ScanOptions& options) const {
  Json reply;
  try {
    auto ce = session.client("ce", in_region("us-east-1"));
    reply = bedrock::bedrock_cost_by_usage_type(*ce, scan_time, kSpendWindowDays);
  } catch (const std::exception& error) {
    logger().warn("AWS-BEDROCK-004: CE get_cost_and_usage failed ({})", error_type_name(error));
    if (options.skipped != nullptr)
      options.skipped->add("bedrock-ondemand-" + region, failure_text("GetCostAndUsage", error));
    return std::nullopt;
  }
  double total = 0.0;
  std::vector<std::string> unreadable;
  for (const bedrock::UsageCost& cost : bedrock::usage_costs(reply)) {
    const std::string type = lower(cost.usage_type);
    if (type.find("commit") != std::string::npos || type.find("provisionedthroughput") != std::string::npos)
      continue;
    if (!cost.amount) {
      unreadable.push_back(cost.usage_type);
      continue;
    }
    total += *cost.amount;  // credits included
  }
  bedrock::skip_unreadable_amounts(options, logger(), rule_id(), region, unreadable);
  return std::max(total, 0.0);
}

// ---- remediation ------------------------------------------------------------

// Numbers of the evidence are written only as numbers ("?" otherwise).
constexpr std::string_view kAdvisory = R"txt(# Bedrock Batch Inference Opportunity
# Observed concentration: {{concentration}}% of invocations in {{window}}h window
# Estimated savings (up to 50% of on-demand): ~${{savings}}/mo
# Actions to evaluate:
#   1. Identify which workloads can tolerate batch latency
#   2. Review Bedrock Batch Inference prerequisites and limits
#   3. Pilot batch mode on one workload, compare results + cost
#   4. Migrate approved workloads; keep on-demand for interactive
# Docs: https://docs.aws.amazon.com/bedrock/latest/userguide/batch-inference.html
)txt";

Remediation BatchCompatibleBedrockTraffic::generate_remediation(const Finding& finding) const {
  const Json& evidence = finding.evidence;
  const ArtifactValues values = {
      {"concentration", evidence_number(evidence, "concentration_pct", 0)},
      {"window", evidence_number(evidence, "window_hours", 0)},
      {"savings", evidence_number(evidence, "potential_batch_savings_usd", 0)},
  };
  return advisory_alert(render_artifact(kAdvisory, values),
                        {"Confirm batch-compatible workloads exist (identify via app-level logs)",
                         "Validate latency tolerance with product stakeholders",
                         "Review Bedrock Batch Inference quotas and supported models",
                         "Plan input/output S3 bucket structure for batch jobs"},
                        60,
                        "No execution risk — advisory only. Cutover requires application-level changes and "
                        "latency-tolerance validation.");
}

}  // namespace

int _timestamp_to_hour(const Json& timestamp) {
  if (!timestamp.is_string()) return 0;
  std::string text = timestamp.get<std::string>();
  for (std::size_t at = text.find('Z'); at != std::string::npos; at = text.find('Z', at))
    text.replace(at, 1, "+00:00");
  try {
    parse_iso(text);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  // The hour as written: an offset in the text is not applied.
  if (text.size() < 13 || (text[10] != 'T' && text[10] != ' ')) return 0;
  return (text[11] - '0') * 10 + (text[12] - '0');
}

std::pair<double, std::int64_t> _compute_concentration(const std::map<int, double>& hourly_totals) {
  if (hourly_totals.empty()) return {0.0, 24};
  double total = 0.0;
  for (const auto& [hour, count] : hourly_totals) total += count;
  if (total <= 0.0) return {0.0, 24};
  double buckets[24] = {};
  for (const auto& [hour, count] : hourly_totals)
    if (hour >= 0 && hour < 24) buckets[hour] = count;
  double share = 0.0;
  for (int width = 1; width <= 24; ++width) {
    double best = 0.0;
    for (int start = 0; start < 24; ++start) {
      double sum = 0.0;
      for (int k = 0; k < width; ++k) sum += buckets[(start + k) % 24];
      if (sum > best) best = sum;
    }
    share = best / total;
    if (share >= _CONCENTRATION_THRESHOLD) return {share, width};
  }
  return {share, 24};
}

}  // namespace corvane::rules::overprovisioned

CORVANE_RULE_PLUGIN(corvane::rules::overprovisioned::BatchCompatibleBedrockTraffic)
