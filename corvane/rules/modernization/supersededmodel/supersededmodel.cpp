// AWS-BEDROCK-002: Bedrock provisioned throughput still bought for a model
// version that a newer version of the same family has superseded.
#include "corvane/rules/modernization/supersededmodel/supersededmodel.h"

#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/base/log.h"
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
  static const auto instance = log::get("corvane.rules.modernization.supersededmodel");
  return *instance;
}

constexpr std::string_view kBlastRadiusReason =
    "Switching to a newer model version is a behavioural change: output characteristics, prompt "
    "compatibility, and evaluation metrics must be re-validated before cutover. A parallel PT reservation is "
    "typically maintained during the validation window. No customer data is destroyed by this advisory.";

// Every model id of the catalogue: newer versions are taken from it alone
// when the region's model listing gave nothing.
const std::set<std::string>& catalogue_models() {
  static const std::set<std::string> models = [] {
    std::set<std::string> ids;
    for (const auto& [vendor, table] : aws::_ALL_FAMILIES)
      for (const auto& [family, versions] : *table) ids.insert(versions.begin(), versions.end());
    return ids;
  }();
  return models;
}

Json optional_number(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

class SupersededBedrockModelPT final : public DescribedRule<SupersededBedrockModelPT> {
 public:
  explicit SupersededBedrockModelPT(const pricing::SnapshotLoader* snapshot = nullptr)
      : snapshot_(snapshot) {}

  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-BEDROCK-002",
        .resource_type = "bedrock:provisioned-throughput",
        .category = Category::MODERNIZATION,
        .cloud = Cloud::AWS,
        .required_permissions = permissions_or_none("AWS-BEDROCK-002"),
        .api_calls =
            {
                ApiCallDescriptor("bedrock", "list_provisioned_model_throughputs", kFixedCall, 1,
                                  "Enumerate PT reservations in the region"),
                ApiCallDescriptor("bedrock", "list_foundation_models", kFixedCall, 1,
                                  "Enumerate models GA in the region"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // HIGH for every throughput: a model swap changes behaviour. Reads nothing.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::HIGH;
  }

 private:
  struct Context {
    aws::sdk::Client& bedrock;
    const std::set<std::string>& available_models;
    const std::string& listing_failure;  // why ListFoundationModels gave nothing, when it failed
    const ScanOptions& options;
    const std::string& region;
    const std::string& tenant_id;
    const std::string& account_id;
    TimePoint scan_time;
    const ExemptionCheckerInterface* exemption_checker;
  };
  const pricing::SnapshotLoader& snapshot() const {
    return snapshot_ != nullptr ? *snapshot_ : _get_snapshot();
  }
  std::set<std::string> _list_foundation_models(aws::sdk::Client& bedrock, std::string& failure) const;
  std::optional<Finding> _evaluate(const Json& pt, const Context& context) const;

  const pricing::SnapshotLoader* snapshot_;
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> SupersededBedrockModelPT::scan(const AwsSessionInterface& session,
                                                    const std::string& region, const std::string& tenant_id,
                                                    const ScanOptions& options) const {
  const TimePoint scan_time = options.effective_scan_time();
  auto listed = bedrock::open_region_throughputs(session, region, rule_id(), options, logger());
  if (!listed || listed->summaries.empty()) return {};

  std::string listing_failure;
  const std::set<std::string> available = _list_foundation_models(*listed->bedrock, listing_failure);
  const Context context{*listed->bedrock,   available, listing_failure,          options, region, tenant_id,
                        options.account_id, scan_time, options.exemption_checker};
  std::vector<Finding> findings;
  std::size_t position = 0;
  for (const Json& summary : listed->summaries) {
    ++position;
    auto finding = examine_or_skip(options, logger(), rule_id(), region, summary, "provisionedModelArn",
                                   position, [&] { return _evaluate(summary, context); });
    if (finding) findings.push_back(std::move(*finding));
  }
  return findings;
}

// The ids the region lists as foundation models; empty when the listing
// failed (refused, throttled, unreachable, malformed), `failure` then saying
// why, and the catalogue alone names newer versions.
std::set<std::string> SupersededBedrockModelPT::_list_foundation_models(aws::sdk::Client& bedrock,
                                                                        std::string& failure) const {
  std::set<std::string> models;
  try {
    const Json reply = bedrock.call("list_foundation_models", Json::object());
    for (const Json& summary : optional_list(reply, "modelSummaries")) {
      const std::string id = summary.is_object() ? optional_text(summary, "modelId") : "";
      if (!id.empty()) models.insert(id);
    }
  } catch (const std::exception& error) {
    if (dynamic_cast<const aws::sdk::SdkError*>(&error) == nullptr && !is_malformed_record(error)) throw;
    failure = failure_text("ListFoundationModels", error);
    return {};
  }
  return models;
}

// One finding for an in-service throughput on a catalogued model that a
// newer available version supersedes; none otherwise, or when exempt.
std::optional<Finding> SupersededBedrockModelPT::_evaluate(const Json& pt, const Context& context) const {
  const bedrock::Throughput throughput = bedrock::read_throughput(pt, "");
  const std::string pt_id = _strip_model_arn(throughput.arn);
  if (throughput.status != "InService") return std::nullopt;
  const std::optional<std::string> family = aws::classify_family(throughput.model_id);
  if (!family) return std::nullopt;
  const std::vector<std::string> newer = aws::newer_versions(
      throughput.model_id, context.available_models.empty() ? catalogue_models() : context.available_models);
  if (newer.empty()) return std::nullopt;

  const TagRead tag_read = bedrock::tag_read(context.bedrock, throughput.arn);
  if (context.exemption_checker != nullptr &&
      context.exemption_checker->is_exempt(to_tag_map(tag_read.tags()), context.scan_time))
    return std::nullopt;
  const Json& tags = tag_read.for_finding(context.options, logger(), rule_id(), context.region,
                                          pt_id.empty() ? throughput.arn : pt_id);

  const pricing::SnapshotLoader& prices = snapshot();
  const std::string& recommended = newer.front();
  const std::optional<double> current_price =
      prices.get_bedrock_pt_price(throughput.model_id, throughput.commitment, context.region);
  const std::optional<double> recommended_price =
      prices.get_bedrock_pt_price(recommended, throughput.commitment, context.region);
  const bool cheaper = current_price && recommended_price && *recommended_price < *current_price;

  Json evidence = Json::object();
  evidence["provisioned_model_arn"] = throughput.arn;
  evidence["provisioned_model_id"] = pt_id;
  evidence["model_id"] = throughput.model_id;
  evidence["family"] = *family;
  evidence["commitment_duration"] = throughput.commitment;
  evidence["model_units"] = throughput.model_units;
  evidence["newer_versions_available"] = newer;
  evidence["recommended_version"] = recommended;
  evidence["current_hourly_price_usd"] = optional_number(current_price);
  evidence["recommended_hourly_price_usd"] = optional_number(recommended_price);
  evidence["cheaper_available"] = cheaper;
  evidence["foundation_models_probe_succeeded"] = !context.available_models.empty();
  // The catalogue decided: the region's own listing may not offer the model.
  if (!context.listing_failure.empty()) {
    evidence["newer_versions_source"] = "built-in catalogue (" + context.listing_failure + ")";
    record_failed_read(context.options, logger(), rule_id(), context.region,
                       pt_id.empty() ? throughput.arn : pt_id, context.listing_failure);
  } else if (context.available_models.empty()) {
    evidence["newer_versions_source"] = "built-in catalogue (the region listed no foundation model)";
  }
  evidence["lookback_days"] = 0;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = kBlastRadiusReason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_ROUGH;

  Finding finding({
      .tenant_id = context.tenant_id,
      .cloud = Cloud::AWS,
      .account_id = context.account_id,
      .region = context.region,
      .resource_id = pt_id.empty() ? throughput.arn : pt_id,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = cheaper ? Confidence::MEDIUM : Confidence::LOW,
      .evidence = std::move(evidence),
      .tags = tags,
      .blast_radius = BlastRadiusLevel::HIGH,
      .pricing_basis = "bedrock-pt-snapshot",
      .ownership_signal = bedrock::has_owner_tag(tags) ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED,
      .scanned_at = iso_format(context.scan_time),
  });
  finding.remediation = stamp_proposal_headers(generate_remediation(finding));
  return finding;
}

// ---- remediation ------------------------------------------------------------

// Every value is an id of the evidence and passes the sanitiser.
constexpr std::string_view kAdvisory = R"txt(# Bedrock Model Version Advisory
# PT: {{pt_id}}
# Current model: {{model_id}} (family: {{family}})
# Recommended:   {{recommended}}
# Actions to evaluate:
#   1. Run regression tests against the newer model version
#   2. Compare prompt compatibility and output quality
#   3. Confirm MU pricing for the newer version in your region
#   4. Plan a parallel PT reservation during cutover
#   5. Only after validation, let the current PT lapse at term end
)txt";

// Throws TypeError when an id of the evidence is not text.
Remediation SupersededBedrockModelPT::generate_remediation(const Finding& finding) const {
  const Json& evidence = finding.evidence;
  const std::string pt_id = evidence.is_object() && evidence.contains("provisioned_model_id")
                                ? evidence_id(evidence, "provisioned_model_id")
                                : finding.resource_id;
  const ArtifactValues values = {
      {"pt_id", ArtifactValue::text(pt_id)},
      {"model_id", ArtifactValue::text(evidence_id(evidence, "model_id"))},
      {"recommended", ArtifactValue::text(evidence_id(evidence, "recommended_version"))},
      {"family", ArtifactValue::text(evidence_id(evidence, "family"))},
  };
  return advisory_alert(
      render_artifact(kAdvisory, values),
      {"Run evaluation benchmarks against the newer model version",
       "Compare MU pricing at the same commitment duration",
       "Plan parallel PT reservation during cutover validation",
       "Budget approval for potential overlapping commitments"},
      60,
      "No execution risk — advisory only. Model swap itself is a behavioural change requiring "
      "regression testing.");
}

}  // namespace

std::unique_ptr<BaseRule> make_superseded_model(const pricing::SnapshotLoader* snapshot) {
  return std::make_unique<SupersededBedrockModelPT>(snapshot);
}

const pricing::SnapshotLoader& _get_snapshot() { return bedrock::shared_snapshot(); }

std::string _strip_model_arn(const std::string& arn) { return aws::_strip_arn(arn); }

}  // namespace corvane::rules::modernization

CORVANE_RULE_PLUGIN(corvane::rules::modernization::SupersededBedrockModelPT)
