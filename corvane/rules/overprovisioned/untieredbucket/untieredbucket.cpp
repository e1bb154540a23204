// AWS-S3-002: buckets of the region holding 100 GB or more of STANDARD
// storage without lifecycle rules, without an Intelligent-Tiering
// configuration, or without both.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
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

// A function-local static, so the named logger is looked up once on first call and then shared by
// `scan()`, `examine()` and the helpers they pass it to.
spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.overprovisioned.untieredbucket");
  return *instance;
}

// Share of the STANDARD storage cost counted as waste; 30 in the evidence.
constexpr double _ESTIMATED_SAVINGS_RATIO = 0.3;
// 100 GB: a bucket of exactly this size is reported.
constexpr double _MIN_BUCKET_SIZE_BYTES = 107374182400.0;

// Copied verbatim into every finding's evidence; the scan test compares the whole evidence text,
// so any wording change must be made there too.
constexpr std::string_view kBlastRadiusReason = "Lifecycle policy change does not affect bucket consumers";

// ---- probes -----------------------------------------------------------------

// Whether the bucket has a lifecycle rule, enabled or not. No configuration
// is none; a read the service refuses throws ResourceReadError.
bool _has_lifecycle_rules(aws::sdk::Client& s3, const std::string& bucket_name) {
  // The optional is empty when the bucket has no configuration at all.
  const std::optional<Json> rules = read_bucket_lifecycle(s3, bucket_name);
  // A configuration whose rule list is empty counts as no rules, the same as having no
  // configuration.
  return rules && !rules->empty();
}

// Whether the bucket has an Intelligent-Tiering configuration, enabled or
// not, looking through every page until one is found. A read the service
// refuses throws ResourceReadError; a continuation token sent before makes
// the reply malformed (ValueError).
bool _has_intelligent_tiering(aws::sdk::Client& s3, const std::string& bucket_name) {
  // The first request carries only the bucket; each later page adds the token from the reply
  // before it.
  Json params{{"Bucket", bucket_name}};
  // Holds every token already sent, so a service that repeats a token ends the loop with an error
  // instead of paging forever.
  std::set<std::string> sent;
  while (true) {
    Json reply;
    try {
      // A client error is rethrown under the operation's name, which the scan test shows reported
      // as "ListBucketIntelligentTieringConfigurations failed (AccessDenied)" with the bucket
      // skipped.
      reply = s3.call("list_bucket_intelligent_tiering_configurations", params);
    } catch (const aws::sdk::ClientError& error) {
      throw ResourceReadError("ListBucketIntelligentTieringConfigurations", error);
    }
    // One configuration on any page settles the answer, so no further pages are fetched.
    if (!optional_list(reply, "IntelligentTieringConfigurationList").empty()) return true;
    const std::string next = optional_text(reply, "NextContinuationToken");
    const auto truncated = reply.find("IsTruncated");
    // Paging continues only when IsTruncated is present and equal to `true` and a non-empty token
    // came back; a missing flag, false or an empty token all end with false.
    if (truncated == reply.end() || *truncated != true || next.empty()) return false;
    // `insert().second` is false when the token is already in the set.
    if (!sent.insert(next).second)
      throw ValueError("ListBucketIntelligentTieringConfigurations sent a continuation token twice");
    // Assigning replaces the previous token, so each request carries only the latest one; the test
    // sees the second page requested with token "t1".
    params["ContinuationToken"] = next;
  }
}

// CRTP rule whose `describe()` supplies the metadata the test reads back through `rule_id()`,
// `category()`, `required_permissions()` and `api_calls()`.
class S3StorageClassOptimization final : public DescribedRule<S3StorageClassOptimization> {
 public:
  // The call list is compared entry by entry by the test, including order and the conditional
  // kinds shown there as "per_resource_conditional".
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-S3-002",
        .resource_type = "s3:bucket",
        .category = Category::OVERPROVISIONED,
        .cloud = Cloud::AWS,
        .required_permissions = RULE_PERMISSIONS.at("AWS-S3-002"),
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1, "Resolve account ID"),
                ApiCallDescriptor("s3", "list_buckets", kFixedCall, 1, "List all buckets (global)"),
                ApiCallDescriptor("s3", "get_bucket_location", kPerResourceCall, 1,
                                  "Region filter per bucket"),
                ApiCallDescriptor("s3", "get_bucket_tagging", kPerResourceCall, 1, "Tag fetch per bucket"),
                ApiCallDescriptor("cloudwatch", "get_metric_statistics", kPerResourceCall, 1,
                                  "BucketSizeBytes per bucket (3-day window)"),
                ApiCallDescriptor("s3", "get_bucket_lifecycle_configuration", kPerResourceConditionalCall, 1,
                                  "Only for buckets >= 100 GB"),
                ApiCallDescriptor("s3", "list_bucket_intelligent_tiering_configurations",
                                  kPerResourceConditionalCall, 1,
                                  "Only for buckets >= 100 GB without lifecycle"),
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
  // Judges one bucket; throws ResourceReadError when a probe is refused, leaving `scan()`'s helper
  // to record the skip.
  std::optional<Finding> examine(const std::string& bucket, const BucketScanContext& context) const;
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> S3StorageClassOptimization::scan(const AwsSessionInterface& session,
                                                      const std::string& region, const std::string& tenant_id,
                                                      const ScanOptions& options) const {
  // Listing, region filtering and skip bookkeeping happen in `scan_region_buckets`; this rule
  // supplies only the per-bucket judgement through the lambda.
  return scan_region_buckets(
      session, region, tenant_id, options, rule_id(), logger(),
      [&](const std::string& bucket, const BucketScanContext& context) { return examine(bucket, context); });
}

// One finding for a bucket of 100 GB or more missing lifecycle rules or
// Intelligent-Tiering; none when exempt, parked, smaller or having both. A
// bucket whose tags, size or configuration could not be read is skipped and
// named: a failed read answers neither "has it" nor "has it not".
std::optional<Finding> S3StorageClassOptimization::examine(const std::string& bucket,
                                                           const BucketScanContext& context) const {
  // Tags are read before size, so exempt and parked buckets cost no metric call; the scan test
  // checks they never reach `get_metric_statistics`.
  const std::optional<TagRead> tag_read =
      bucket_tags_unless_exempt(context.s3, bucket, context.options, context.scan_time);
  if (!tag_read) return std::nullopt;

  // Empty below 100 GB or when the size could not be read; such buckets get neither probe.
  const std::optional<double> size_gb =
      storage_gb_from(context, bucket, _MIN_BUCKET_SIZE_BYTES, rule_id(), logger());
  if (!size_gb) return std::nullopt;

  // Both probes run for every bucket of the size, whatever the first answers, and either may throw
  // out of `examine()`.
  const bool has_lifecycle = _has_lifecycle_rules(context.s3, bucket);
  const bool has_intelligent_tiering = _has_intelligent_tiering(context.s3, bucket);
  // Missing either configuration is enough for a finding.
  if (has_lifecycle && has_intelligent_tiering) return std::nullopt;
  // Tags for the finding are settled only once a finding is certain; a bucket whose tag read was
  // refused gets empty tags here.
  const Json& tags = tag_read->for_finding(context.options, logger(), rule_id(), context.region, bucket);

  const double gb = *size_gb;
  // The weights add to 1.0; a 100 GB bucket lacking both scores its three signals 1.0, 0.2
  // (100/500) and 1.0, while any bucket of 500 GB or more scores 1.0 on size.
  const Confidence confidence = ConfidenceEngine().evaluate({
      {.name = "no_lifecycle", .value = !has_lifecycle, .weight = 0.4, .score = has_lifecycle ? 0.0 : 1.0},
      {.name = "large_bucket", .value = gb, .weight = 0.3, .score = std::min(gb / 500.0, 1.0)},
      {.name = "no_intelligent_tiering",
       .value = !has_intelligent_tiering,
       .weight = 0.3,
       .score = has_intelligent_tiering ? 0.0 : 1.0},
  });
  // With the scan test's estimator, 1000 GB gives 6.9 monthly and 4.83 adjusted; with no
  // estimator, the adjusted figure is empty.
  const StorageWaste waste = storage_waste(gb, _ESTIMATED_SAVINGS_RATIO, context.options.cost_estimator);

  Json evidence = Json::object();
  evidence["bucket_name"] = bucket;
  // Rounded to one decimal, so 100 GB appears as 100.0.
  evidence["bucket_size_gb"] = py_round(gb, 1);
  evidence["has_lifecycle"] = has_lifecycle;
  evidence["has_intelligent_tiering"] = has_intelligent_tiering;
  evidence["estimated_savings_pct"] = static_cast<std::int64_t>(_ESTIMATED_SAVINGS_RATIO * 100);
  evidence["storage_class"] = "STANDARD";
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = kBlastRadiusReason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_ROUGH;
  evidence["lookback_days"] = kStorageLookbackDays;
  // Always records the us-east-1 built-in table, also for buckets judged in other regions.
  note_price_source(evidence, kBuiltInTableUsEast1);

  // The blast radius is fixed at LOW, matching `assess_blast_radius()`; ownership is judged from
  // the same tags stored on the finding.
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

constexpr LifecycleRuleTexts kTieringRule = {
    .own_rule_id = "corvane-intelligent-tiering",
    .document = R"txt({
  "Rules": [
    {
      "ID": "corvane-intelligent-tiering",
      "Status": "Enabled",
      "Filter": {"Prefix": ""},
      "Transitions": [
        {
          "Days": 30,
          "StorageClass": "INTELLIGENT_TIERING"
        }
      ]
    }
  ]
}
)txt",
    .rule_block = R"txt(  rule {
    id     = "corvane-intelligent-tiering"
    status = "Enabled"

    transition {
      days          = 30
      storage_class = "INTELLIGENT_TIERING"
    }
  }
)txt",
    .resource_prefix = "corvane_",
    .about =
        "# Adds a lifecycle policy to transition objects to Intelligent-Tiering.\n"
        "# Aborts if conflicting lifecycle rules already exist.\n",
    .announce = "About to apply lifecycle policy to $BUCKET",
    .applied = "Lifecycle policy applied to $BUCKET",
};

// The {{size}}, {{state}} and {{waste}} placeholders come from the values built in
// `generate_remediation()`; with no waste estimate the test shows "$N/A".
constexpr std::string_view kOpenOps = R"txt(name: "optimise-{{bucket}}"
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        S3 bucket {{bucket}} ({{size}} GB)
        {{state}} Est. savings: ${{waste}}/mo
  - approve:
      timeout: 48h
      approvers: [data-team]
  - execute:
      action: apply lifecycle configuration
)txt";

// For a finding whose bucket AWS could not have named.
constexpr std::string_view kNotice = R"txt(name: "review-storage-class"
steps:
  - notify:
      message: "Storage-class finding names no valid bucket ({{bucket}}); no command was written, check the bucket by hand"
)txt";

// What the bucket lacks, as the evidence says.
std::string_view missing_configuration(const Finding& finding) {
  // Lifecycle is checked first, so a bucket lacking both reads "No lifecycle policy."; evidence
  // without either key falls through to the generic text.
  if (evidence_is(finding, "has_lifecycle", false)) return "No lifecycle policy.";
  if (evidence_is(finding, "has_intelligent_tiering", false)) return "No Intelligent-Tiering configuration.";
  return "Storage class not optimised.";
}

Remediation S3StorageClassOptimization::generate_remediation(const Finding& finding) const {
  // Base values from the rule texts, bucket and waste; the size and state entries are appended for
  // the workflow template.
  ArtifactValues values =
      lifecycle_values(kTieringRule, rule_id(), finding.resource_id, finding.estimated_monthly_waste_usd);
  values.emplace_back("size", size_text(finding));
  values.emplace_back("state", ArtifactValue::rendered(std::string(missing_configuration(finding))));
  // Never automated and always behind approval, whatever the finding says.
  Remediation proposal{
      .safe_to_automate = false,
      .requires_approval = true,
      .preconditions = {"No existing lifecycle rules that would conflict",
                        "Application tolerates objects moving to Intelligent-Tiering"},
      .estimated_effort_minutes = 15,
      .rollback_steps = {"Remove the lifecycle rule from the bucket"},
      .reversible = true,
      .risk_summary = "None — lifecycle rules can be removed at any time",
  };
  // Only a finding that says the bucket has no lifecycle rule gets a block
  // that would own its whole lifecycle configuration.
  const std::string_view terraform = lifecycle_terraform(evidence_is(finding, "has_lifecycle", false));
  // For a name AWS could not have issued, the test shows no script or Terraform, only the notice
  // workflow.
  return with_artifacts(std::move(proposal), is_bucket_name(finding.resource_id),
                        {kLifecycleScript, terraform, kOpenOps, kNotice}, values);
}

}  // namespace
}  // namespace corvane::rules::overprovisioned

// Exports the rule from the plug-in, which the tests load by file and rule id.
CORVANE_RULE_PLUGIN(corvane::rules::overprovisioned::S3StorageClassOptimization)
