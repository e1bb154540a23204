// AWS-BEDROCK-005: an account whose Bedrock spend of 30 days goes mostly to
// top-tier models. Advisory: a prompt for a conversation, never a switch.
#include "corvane/rules/modernization/toptiermix/toptiermix.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/base/log.h"
#include "corvane/base/pyfloat.h"
#include "corvane/core/base_rule.h"
#include "corvane/providers/aws/bedrock_catalogue.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/remediation/artifact_text.h"
#include "corvane/rules/advisory.h"
#include "corvane/rules/bedrock_rules.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::modernization {
namespace {

spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.modernization.toptiermix");
  return *instance;
}

constexpr int _LOOKBACK_DAYS = 30;
constexpr double _MEDIUM_THRESHOLD = 0.6;
constexpr double _LOW_THRESHOLD = 0.4;

constexpr std::string_view kBlastRadiusReason =
    "This finding does not propose any action. It flags an observation (cost concentration on top-tier "
    "models) for the customer to discuss with their AI engineering team. No resource is modified.";

class TopTierBedrockConcentration final : public DescribedRule<TopTierBedrockConcentration> {
 public:
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-BEDROCK-005",
        .resource_type = "bedrock:usage-profile",
        .category = Category::MODERNIZATION,
        .cloud = Cloud::AWS,
        .required_permissions = permissions_or_none("AWS-BEDROCK-005"),
        // One billed request at least; every further page of the grouped
        // reply is another.
        .api_calls = {ApiCallDescriptor("ce", "get_cost_and_usage", kFixedCall, 1,
                                        "Billable: Bedrock cost grouped by USAGE_TYPE over 30 days")},
        .is_global = true,
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // LOW: the rule acts on nothing. Reads nothing.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::LOW;
  }
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> TopTierBedrockConcentration::scan(const AwsSessionInterface& session,
                                                       const std::string& region,
                                                       const std::string& tenant_id,
                                                       const ScanOptions& options) const {
  const TimePoint scan_time = options.effective_scan_time();
  const std::string& account_id = options.account_id;
  const std::string resource_id = "bedrock-usage-" + account_id;
  // Spend that could not be read is a failed run, never a clean account.
  const auto unread = [&](const std::string& why) {
    if (options.skipped != nullptr) options.skipped->add(resource_id, why);
  };

  std::unique_ptr<aws::sdk::Client> ce;
  try {
    ce = session.client("ce", in_region("us-east-1"));
  } catch (const std::exception& error) {
    logger().warn("AWS-BEDROCK-005: CE client not available ({})", error_type_name(error));
    unread(failure_text("Cost Explorer client", error));
    return {};
  }
  Json response;
  try {
    response = bedrock::bedrock_cost_by_usage_type(*ce, scan_time, _LOOKBACK_DAYS);
  } catch (const std::exception& error) {
    logger().warn("AWS-BEDROCK-005: CE get_cost_and_usage failed ({}). Required IAM: ce:GetCostAndUsage.",
                  error_type_name(error));
    unread(failure_text("GetCostAndUsage", error));
    return {};
  }

  const ModelSpend spend = _aggregate_by_model(response);
  bedrock::skip_unreadable_amounts(options, logger(), rule_id(), region, spend.unreadable);
  if (!(spend.total > 0.0)) return {};
  double top_tier_cost = 0.0;
  for (const auto& [model, cost] : spend.by_model)
    if (aws::is_top_tier(model)) top_tier_cost += cost;
  const double share = top_tier_cost / spend.total;
  if (share < _LOW_THRESHOLD) return {};
  const Confidence confidence = share > _MEDIUM_THRESHOLD ? Confidence::MEDIUM : Confidence::LOW;

  std::vector<std::string> top_tier, other;
  for (const auto& [model, cost] : spend.by_model)
    (aws::is_top_tier(model) ? top_tier : other).push_back(model);

  Json evidence = Json::object();
  evidence["top_tier_share_pct"] = py_round(share * 100.0, 1);
  evidence["top_tier_cost_usd"] = py_round(top_tier_cost, 2);
  evidence["total_bedrock_cost_usd"] = py_round(spend.total, 2);
  evidence["top_tier_models_observed"] = top_tier;
  evidence["other_models_observed"] = other;
  evidence["top_tier_catalog"] =
      std::vector<std::string>(aws::TOP_TIER_MODELS.begin(), aws::TOP_TIER_MODELS.end());
  evidence["threshold_medium_pct"] = py_round(_MEDIUM_THRESHOLD * 100.0, 1);
  evidence["threshold_low_pct"] = py_round(_LOW_THRESHOLD * 100.0, 1);
  evidence["lookback_days"] = _LOOKBACK_DAYS;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = kBlastRadiusReason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_ROUGH;

  Finding finding({
      .tenant_id = tenant_id,
      .cloud = Cloud::AWS,
      .account_id = account_id,
      .region = region,
      .resource_id = resource_id,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = Json::object(),
      .blast_radius = BlastRadiusLevel::LOW,
      .estimated_monthly_waste_usd = std::nullopt,
      .pricing_basis = "ce-amortized",
      .ownership_signal = OwnershipSignal::UNKNOWN,
      .scanned_at = iso_format(scan_time),
  });
  finding.remediation = stamp_proposal_headers(generate_remediation(finding));
  return {std::move(finding)};
}

// ---- remediation ------------------------------------------------------------

// Numbers of the evidence are written only as numbers ("?" otherwise).
constexpr std::string_view kAdvisory = R"txt(# Bedrock Top-Tier Concentration Observation
# Top-tier share: {{share}}% of ${{total}}/mo Bedrock spend
# This is NOT a recommendation to switch models — that
# decision requires task-quality benchmarks Corvane cannot
# produce. It is a conversation starter:
#   1. Which use cases run on top-tier models today?
#   2. Have lower-tier models been evaluated for any of them?
#   3. Is prompt caching enabled where viable?
#   4. Is batch inference viable for any of these flows?
)txt";

Remediation TopTierBedrockConcentration::generate_remediation(const Finding& finding) const {
  const ArtifactValues values = {
      {"share", evidence_number(finding.evidence, "top_tier_share_pct", 0)},
      {"total", evidence_number(finding.evidence, "total_bedrock_cost_usd", 0)},
  };
  return advisory_alert(
      render_artifact(kAdvisory, values),
      {"Review list of active use cases and their model selection rationale",
       "Confirm whether eval harnesses exist for lower-tier comparison",
       "Identify which workloads are latency-sensitive vs batch-compatible"},
      45,
      "No execution risk — advisory only. This finding proposes no action; it surfaces a data "
      "point for the AI engineering team to consider.");
}

}  // namespace

ModelSpend _aggregate_by_model(const Json& ce_response) {
  ModelSpend spend;
  for (const bedrock::UsageCost& cost : bedrock::usage_costs(ce_response)) {
    if (!cost.amount) {
      spend.unreadable.push_back(cost.usage_type);
      continue;
    }
    if (!(*cost.amount > 0.0)) continue;
    std::string bucket = "other";
    for (const std::string& id : aws::TOP_TIER_MODELS) {
      const auto dot = id.find('.');
      const std::string tail = dot == std::string::npos ? id : id.substr(dot + 1);
      if (cost.usage_type.find(tail) != std::string::npos) {
        bucket = id;
        break;
      }
    }
    spend.by_model[bucket] += *cost.amount;
    spend.total += *cost.amount;
  }
  return spend;
}

}  // namespace corvane::rules::modernization

CORVANE_RULE_PLUGIN(corvane::rules::modernization::TopTierBedrockConcentration)
