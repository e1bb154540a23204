// AWS-S3-004: versioned buckets of the region holding 10 GB or more of
// STANDARD storage whose old object versions are never expired or moved.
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
#include "corvane/providers/aws/cloudwatch.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/remediation/artifact_text.h"
#include "corvane/remediation/aws_names.h"
#include "corvane/remediation/lifecycle_script.h"
#include "corvane/rules/bucket_location.h"
#include "corvane/rules/bucket_probes.h"
#include "corvane/rules/bucket_size.h"
#include "corvane/rules/overprovisioned/bucket_storage.h"
#include "corvane/rules/price_source.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::overprovisioned {
namespace {

spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.overprovisioned.unexpiredversions");
  return *instance;
}

// Share of the STANDARD storage counted as noncurrent versions; 20 in the evidence.
constexpr double _NONCURRENT_OVERHEAD_RATIO = 0.2;
// 10 GB: a bucket of exactly this size is reported.
constexpr double _MIN_BUCKET_SIZE_BYTES = 10737418240.0;

// The ID of the lifecycle rule the proposal puts.
constexpr std::string_view kExpirationRuleId = "corvane-noncurrent-expiration";

constexpr std::string_view kBlastRadiusReason =
    "Adding noncurrent version expiration does not affect current objects";

// Written after the rule's other evidence keys: whether the bucket's lifecycle
// configuration holds rules other than the proposal's own, which putting the
// proposal's configuration would replace.
constexpr const char* kHasOtherLifecycleRules = "has_other_lifecycle_rules";

// ---- probes -----------------------------------------------------------------

// Whether the bucket's versioning status is "Enabled" ("Suspended" and never
// enabled are not). A read the service refuses throws ResourceReadError: it
// shows no status.
bool _is_versioning_enabled(aws::sdk::Client& s3, const std::string& bucket_name) {
  Json reply;
  try {
    reply = s3.call("get_bucket_versioning", Json{{"Bucket", bucket_name}});
  } catch (const aws::sdk::ClientError& error) {
    throw ResourceReadError("GetBucketVersioning", error);
  }
  return optional_text(reply, "Status") == "Enabled";
}

// What the bucket's lifecycle configuration says of noncurrent versions.
struct NoncurrentFacts {
  bool handled = false;          // an enabled rule expires or moves them
  bool has_other_rules = false;  // a rule whose ID is not kExpirationRuleId
};

// True when `rule` holds a non-empty value under `key`.
bool holds(const Json& rule, const char* key) {
  const auto it = rule.find(key);
  return it != rule.end() && !it->is_null() && !it->empty();
}

// Any enabled rule with a NoncurrentVersionExpiration or
// NoncurrentVersionTransitions counts, whatever its days or filter. No
// configuration is no rule; a read the service refuses throws
// ResourceReadError.
NoncurrentFacts _has_noncurrent_expiration(aws::sdk::Client& s3, const std::string& bucket_name) {
  NoncurrentFacts facts;
  const std::optional<Json> rules = read_bucket_lifecycle(s3, bucket_name);
  if (!rules) return facts;
  for (const Json& rule : *rules) {
    if (!rule.is_object()) throw TypeError("lifecycle Rules entries must be objects");
    if (optional_text(rule, "ID") != kExpirationRuleId) facts.has_other_rules = true;
    if (optional_text(rule, "Status") != "Enabled") continue;
    if (holds(rule, "NoncurrentVersionExpiration") || holds(rule, "NoncurrentVersionTransitions"))
      facts.handled = true;
  }
  return facts;
}

class VersioningWithoutLifecycle final : public DescribedRule<VersioningWithoutLifecycle> {
 public:
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-S3-004",
        .resource_type = "s3:bucket",
        .category = Category::OVERPROVISIONED,
        .cloud = Cloud::AWS,
        .required_permissions = RULE_PERMISSIONS.at("AWS-S3-004"),
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1, "Resolve account ID"),
                ApiCallDescriptor("s3", "list_buckets", kFixedCall, 1, "List all buckets (global)"),
                ApiCallDescriptor("s3", "get_bucket_location", kPerResourceCall, 1,
                                  "Region filter per bucket"),
                ApiCallDescriptor("s3", "get_bucket_tagging", kPerResourceCall, 1, "Tag fetch per bucket"),
                ApiCallDescriptor("s3", "get_bucket_versioning", kPerResourceCall, 1,
                                  "Check versioning status per bucket"),
                ApiCallDescriptor("s3", "get_bucket_lifecycle_configuration", kPerResourceConditionalCall, 1,
                                  "Only for versioned buckets"),
                ApiCallDescriptor(
                    "cloudwatch", "get_metric_statistics", kPerResourceConditionalCall, 1,
                    "BucketSizeBytes for versioned buckets without noncurrent expiration (3-day window)"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // LOW for every bucket; reads nothing.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::LOW;
  }

 private:
  std::optional<Finding> examine(const std::string& bucket, const BucketScanContext& context) const;
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> VersioningWithoutLifecycle::scan(const AwsSessionInterface& session,
                                                      const std::string& region, const std::string& tenant_id,
                                                      const ScanOptions& options) const {
  return scan_region_buckets(
      session, region, tenant_id, options, rule_id(), logger(),
      [&](const std::string& bucket, const BucketScanContext& context) { return examine(bucket, context); });
}

// One finding for a versioned bucket of 10 GB or more without an enabled
// rule for noncurrent versions; none when exempt, parked, unversioned,
// handled or smaller. A bucket whose tags, versioning, lifecycle
// configuration or size could not be read is skipped and named.
std::optional<Finding> VersioningWithoutLifecycle::examine(const std::string& bucket,
                                                           const BucketScanContext& context) const {
  const std::optional<TagRead> tag_read =
      bucket_tags_unless_exempt(context.s3, bucket, context.options, context.scan_time);
  if (!tag_read) return std::nullopt;
  if (!_is_versioning_enabled(context.s3, bucket)) return std::nullopt;
  const NoncurrentFacts lifecycle = _has_noncurrent_expiration(context.s3, bucket);
  if (lifecycle.handled) return std::nullopt;

  const std::optional<double> size_gb =
      storage_gb_from(context, bucket, _MIN_BUCKET_SIZE_BYTES, rule_id(), logger());
  if (!size_gb) return std::nullopt;
  const Json& tags = tag_read->for_finding(context.options, logger(), rule_id(), context.region, bucket);

  const double gb = *size_gb;
  const Confidence confidence = ConfidenceEngine().evaluate({
      {.name = "versioning_enabled", .value = true, .weight = 0.3, .score = 1.0},
      {.name = "no_noncurrent_expiration", .value = true, .weight = 0.4, .score = 1.0},
      {.name = "large_bucket", .value = gb, .weight = 0.3, .score = std::min(gb / 100.0, 1.0)},
  });
  const StorageWaste waste = storage_waste(gb, _NONCURRENT_OVERHEAD_RATIO, context.options.cost_estimator);

  Json evidence = Json::object();
  evidence["bucket_name"] = bucket;
  evidence["bucket_size_gb"] = py_round(gb, 1);
  evidence["versioning_status"] = "Enabled";
  evidence["has_noncurrent_expiration"] = false;
  evidence["estimated_noncurrent_overhead_pct"] = static_cast<std::int64_t>(_NONCURRENT_OVERHEAD_RATIO * 100);
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = kBlastRadiusReason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_ROUGH;
  evidence["lookback_days"] = kStorageLookbackDays;
  evidence[kHasOtherLifecycleRules] = lifecycle.has_other_rules;
  note_price_source(evidence, kBuiltInTableUsEast1);

  return Finding({
      .tenant_id = context.tenant_id,
      .cloud = Cloud::AWS,
      .account_id = context.account_id,
      .region = context.region,
      .resource_id = bucket,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .blast_radius = BlastRadiusLevel::LOW,
      .estimated_monthly_waste_usd = waste.monthly,
      .adjusted_monthly_waste_usd = waste.adjusted,
      .ownership_signal = _determine_ownership(tags),
      .scanned_at = iso_format(context.scan_time),
  });
}

// ---- remediation ------------------------------------------------------------

constexpr LifecycleRuleTexts kExpirationRule = {
    .own_rule_id = kExpirationRuleId,
    .document = R"txt({
  "Rules": [
    {
      "ID": "corvane-noncurrent-expiration",
      "Status": "Enabled",
      "Filter": {"Prefix": ""},
      "NoncurrentVersionExpiration": {
        "NoncurrentDays": 30
      }
    }
  ]
}
)txt",
    .rule_block = R"txt(  rule {
    id     = "corvane-noncurrent-expiration"
    status = "Enabled"

    noncurrent_version_expiration {
      noncurrent_days = 30
    }
  }
)txt",
    .resource_prefix = "corvane_noncurrent_",
    .about = "# Adds a NoncurrentVersionExpiration lifecycle rule (30 days).\n",
    .announce = "About to add noncurrent-version-expiration lifecycle rule to $BUCKET",
    .applied = "Lifecycle rule applied to $BUCKET",
};

constexpr std::string_view kOpenOps = R"txt(name: "noncurrent-expiry-{{bucket}}"
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        S3 bucket {{bucket}} ({{size}} GB) has versioning
        enabled without noncurrent version expiration.
        Est. savings: ${{waste}}/mo
  - approve:
      timeout: 48h
      approvers: [data-team]
  - execute:
      action: apply noncurrent-version-expiration lifecycle rule
)txt";

// For a finding whose bucket AWS could not have named.
constexpr std::string_view kNotice = R"txt(name: "review-noncurrent-versions"
steps:
  - notify:
      message: "Noncurrent-version finding names no valid bucket ({{bucket}}); no command was written, check the bucket by hand"
)txt";

// Expired versions are gone for good: the proposal is not reversible.
Remediation VersioningWithoutLifecycle::generate_remediation(const Finding& finding) const {
  ArtifactValues values =
      lifecycle_values(kExpirationRule, rule_id(), finding.resource_id, finding.estimated_monthly_waste_usd);
  values.emplace_back("size", size_text(finding));
  Remediation proposal{
      .safe_to_automate = false,
      .requires_approval = true,
      .preconditions = {"No existing lifecycle rules that would conflict",
                        "Team accepts 30-day noncurrent version retention period"},
      .estimated_effort_minutes = 15,
      .rollback_steps = {"Remove the noncurrent-version-expiration lifecycle rule"},
      .reversible = false,
      .risk_summary = "Noncurrent object versions older than 30 days will be permanently deleted",
  };
  // Only a finding that says the bucket has no other lifecycle rule gets a
  // block that would own its whole lifecycle configuration.
  const std::string_view terraform =
      lifecycle_terraform(evidence_is(finding, kHasOtherLifecycleRules, false));
  return with_artifacts(std::move(proposal), is_bucket_name(finding.resource_id),
                        {kLifecycleScript, terraform, kOpenOps, kNotice}, values);
}

}  // namespace
}  // namespace corvane::rules::overprovisioned

CORVANE_RULE_PLUGIN(corvane::rules::overprovisioned::VersioningWithoutLifecycle)
