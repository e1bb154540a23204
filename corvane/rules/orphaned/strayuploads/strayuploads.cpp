// AWS-S3-003: buckets of the region holding incomplete multipart uploads a
// week old or more, with no enabled lifecycle rule that aborts them.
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
#include "corvane/providers/aws/permissions.h"
#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/remediation/artifact_text.h"
#include "corvane/remediation/aws_names.h"
#include "corvane/remediation/lifecycle_script.h"
#include "corvane/rules/bucket_location.h"
#include "corvane/rules/bucket_probes.h"
#include "corvane/rules/paged_reads.h"
#include "corvane/rules/price_source.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::orphaned {
namespace {

spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.orphaned.strayuploads");
  return *instance;
}

// US dollars per GB-month of S3 Standard storage; the only price the rule uses.
constexpr double _S3_STANDARD_PRICE_PER_GB = 0.023;
// An upload pending this many days or more is stale.
constexpr double _MIN_STALE_DAYS = 7;
// At most this many stale uploads of a bucket are sized.
constexpr std::size_t _MAX_UPLOADS_TO_INSPECT = 10;

constexpr double kBytesPerGb = 1073741824.0;

// The id of the lifecycle rule the proposal puts.
constexpr std::string_view kAbortRuleId = "corvane-abort-incomplete";

constexpr std::string_view kReasonNone =
    "Aborting stale incomplete uploads does not affect completed objects";

// Written after the evidence keys the rule always had: whether the bucket's
// lifecycle configuration holds rules other than the proposal's own, which
// the proposal would replace.
constexpr const char* kHasOtherLifecycleRules = "has_other_lifecycle_rules";

// ---- probes -----------------------------------------------------------------

// What the bucket's lifecycle configuration says.
struct LifecycleFacts {
  bool aborts_incomplete = false;  // an enabled rule aborts incomplete uploads
  bool has_other_rules = false;    // a rule whose ID is not kAbortRuleId
};

// Any enabled rule with a non-empty AbortIncompleteMultipartUpload counts,
// whatever its filter or days. No configuration is no rule; a read the
// service refuses throws ResourceReadError.
LifecycleFacts _has_abort_incomplete_rule(aws::sdk::Client& s3, const std::string& bucket_name) {
  LifecycleFacts facts;
  const std::optional<Json> rules = read_bucket_lifecycle(s3, bucket_name);
  if (!rules) return facts;
  for (const Json& rule : *rules) {
    if (!rule.is_object()) throw TypeError("lifecycle Rules entries must be objects");
    if (optional_text(rule, "ID") != kAbortRuleId) facts.has_other_rules = true;
    if (optional_text(rule, "Status") != "Enabled") continue;
    const auto abort = rule.find("AbortIncompleteMultipartUpload");
    if (abort != rule.end() && !abort->is_null() && !abort->empty()) facts.aborts_incomplete = true;
  }
  return facts;
}

// The uploads of every listing page pending at least _MIN_STALE_DAYS at
// `scan_time`, in listing order, as {"key", "upload_id", "initiated",
// "age_days"}. An upload without "Initiated" is passed over; one whose
// "Initiated" is no date makes the listing malformed (std::invalid_argument).
// ResourceReadError when a page of the listing is refused.
std::vector<Json> _get_stale_uploads(aws::sdk::Client& s3, const std::string& bucket_name,
                                     TimePoint scan_time) {
  std::vector<Json> stale;
  for (const Json& upload : paged_for_resource(s3, "list_multipart_uploads", Json{{"Bucket", bucket_name}},
                                               "Uploads", "ListMultipartUploads")) {
    if (!upload.is_object()) throw TypeError("Uploads entries must be objects");
    const auto initiated_at = upload.find("Initiated");
    if (initiated_at == upload.end() || initiated_at->is_null()) continue;
    if (!initiated_at->is_string()) throw TypeError("Initiated must be a date-time");
    const TimePoint initiated = parse_iso(initiated_at->get<std::string>());
    const double age = age_days(initiated, scan_time);
    if (age < _MIN_STALE_DAYS) continue;
    Json record = Json::object();
    record["key"] = optional_text(upload, "Key");
    record["upload_id"] = optional_text(upload, "UploadId");
    record["initiated"] = iso_format(initiated);
    record["age_days"] = py_round(age, 1);
    stale.push_back(std::move(record));
  }
  return stale;
}

// Bytes held by the parts of the first _MAX_UPLOADS_TO_INSPECT stale uploads
// (every page of parts each). A refused page of a part listing throws
// ResourceReadError: a size missing an upload is no size. ValueError for a
// negative part size.
std::int64_t _estimate_upload_size_bytes(aws::sdk::Client& s3, const std::string& bucket_name,
                                         const std::vector<Json>& stale_uploads) {
  std::int64_t total = 0;
  const std::size_t inspected = std::min(stale_uploads.size(), _MAX_UPLOADS_TO_INSPECT);
  for (std::size_t i = 0; i < inspected; ++i) {
    const Json& upload = stale_uploads[i];
    const Json parts = paged_for_resource(
        s3, "list_parts",
        Json{{"Bucket", bucket_name}, {"Key", upload.at("key")}, {"UploadId", upload.at("upload_id")}}, "Parts",
        "ListParts");
    for (const Json& part : parts) {
      const std::int64_t size = optional_count(part, "Size");
      if (size < 0) throw ValueError("part Size " + std::to_string(size) + " is not a size AWS returns");
      total += size;
    }
  }
  return total;
}

class IncompleteMultipartUploads final : public DescribedRule<IncompleteMultipartUploads> {
 public:
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-S3-003",
        .resource_type = "s3:bucket",
        .category = Category::ORPHANED,
        .cloud = Cloud::AWS,
        .required_permissions = RULE_PERMISSIONS.at("AWS-S3-003"),
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1),
                ApiCallDescriptor("s3", "list_buckets", kFixedCall, 1),
                ApiCallDescriptor("s3", "get_bucket_location", kPerResourceCall, 1,
                                  "1 call per bucket to filter to target region"),
                ApiCallDescriptor("s3", "get_bucket_tagging", kPerResourceConditionalCall, 1,
                                  "1 call per in-region bucket for exemption/ownership check"),
                ApiCallDescriptor(
                    "s3", "get_bucket_lifecycle_configuration", kPerResourceConditionalCall, 1,
                    "1 call per in-region bucket to check for AbortIncompleteMultipartUpload rule"),
                ApiCallDescriptor("s3", "list_multipart_uploads", kPerResourceConditionalCall, 1,
                                  "1 call per bucket without abort-incomplete lifecycle rule"),
                ApiCallDescriptor(
                    "s3", "list_parts", kPerResourceConditionalCall, 1,
                    "1 call per stale incomplete upload (capped at 10) to estimate storage size"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::LOW;
  }

 private:
  std::optional<Finding> examine(const std::string& name, aws::sdk::Client& s3, const std::string& region,
                                 const std::string& tenant_id, const std::string& account_id,
                                 const ScanOptions& options, TimePoint scan_time) const;
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> IncompleteMultipartUploads::scan(const AwsSessionInterface& session,
                                                      const std::string& region, const std::string& tenant_id,
                                                      const ScanOptions& options) const {
  const TimePoint scan_time = options.effective_scan_time();
  auto s3 = session.client("s3", in_region(region));
  auto sts = session.client("sts", in_region(region));
  const std::string account_id = caller_account(*sts);

  // A bucket list that could not be read is no empty account: the run fails.
  return examine_regional_buckets(*s3, region, rule_id(), options, logger(), [&](const std::string& bucket) {
    return examine(bucket, *s3, region, tenant_id, account_id, options, scan_time);
  });
}

// A finding for a bucket of `region` with stale uploads and no abort rule, or
// none. Each probe runs only for a bucket that passed the ones before it.
std::optional<Finding> IncompleteMultipartUploads::examine(
    const std::string& name, aws::sdk::Client& s3, const std::string& region, const std::string& tenant_id,
    const std::string& account_id, const ScanOptions& options, TimePoint scan_time) const {
  const TagRead tag_read = bucket_tag_read(s3, name);
  if (exempt_or_parked(options.exemption_checker, tag_read, scan_time)) return std::nullopt;

  const LifecycleFacts lifecycle = _has_abort_incomplete_rule(s3, name);
  if (lifecycle.aborts_incomplete) return std::nullopt;

  const std::vector<Json> stale = _get_stale_uploads(s3, name, scan_time);
  if (stale.empty()) return std::nullopt;
  const std::int64_t bytes = _estimate_upload_size_bytes(s3, name, stale);
  const Json& tags = tag_read.for_finding(options, logger(), rule_id(), region, name);
  const double size_gb = static_cast<double>(bytes) / kBytesPerGb;
  const double monthly = py_round(size_gb * _S3_STANDARD_PRICE_PER_GB, 2);
  std::optional<double> adjusted;
  if (options.cost_estimator != nullptr) adjusted = options.cost_estimator->apply_discount(monthly);

  double oldest = stale.front().at("age_days").get<double>();
  for (const Json& upload : stale) oldest = std::max(oldest, upload.at("age_days").get<double>());
  const auto count = static_cast<std::int64_t>(stale.size());

  const Confidence confidence = ConfidenceEngine().evaluate({
      {.name = "stale_upload_count",
       .value = count,
       .weight = 0.3,
       .score = std::min(static_cast<double>(count) / 5.0, 1.0)},
      {.name = "max_age_days", .value = oldest, .weight = 0.4, .score = std::min(oldest / 30.0, 1.0)},
      {.name = "no_abort_rule", .value = true, .weight = 0.3, .score = 1.0},
  });

  Json evidence = Json::object();
  evidence["stale_upload_count"] = count;
  evidence["max_age_days"] = py_round(oldest, 1);
  evidence["estimated_size_gb"] = py_round(size_gb, 2);
  evidence["has_abort_lifecycle_rule"] = false;
  evidence["lookback_days"] = py_round(oldest, 0);
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = kReasonNone;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_APPROXIMATE;
  evidence[kHasOtherLifecycleRules] = lifecycle.has_other_rules;
  note_price_source(evidence, kBuiltInTableUsEast1);

  return Finding({
      .tenant_id = tenant_id,
      .cloud = Cloud::AWS,
      .account_id = account_id,
      .region = region,
      .resource_id = name,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .blast_radius = BlastRadiusLevel::LOW,
      .estimated_monthly_waste_usd = monthly,
      .adjusted_monthly_waste_usd = adjusted,
      .ownership_signal = _determine_ownership(tags),
      .scanned_at = iso_format(scan_time),
  });
}

// ---- remediation ------------------------------------------------------------

// The rule the proposal puts; the script and Terraform around it are the
// shared ones of lifecycle_script.h.
constexpr LifecycleRuleTexts kAbortRule = {
    .own_rule_id = kAbortRuleId,
    .document = R"txt({
  "Rules": [
    {
      "ID": "corvane-abort-incomplete",
      "Status": "Enabled",
      "Filter": {"Prefix": ""},
      "AbortIncompleteMultipartUpload": {
        "DaysAfterInitiation": 7
      }
    }
  ]
}
)txt",
    .rule_block = R"txt(  rule {
    id     = "corvane-abort-incomplete"
    status = "Enabled"

    abort_incomplete_multipart_upload {
      days_after_initiation = 7
    }
  }
)txt",
    .resource_prefix = "corvane_abort_",
    .about = "# Adds an AbortIncompleteMultipartUpload lifecycle rule.\n",
    .announce = "About to add abort-incomplete-multipart lifecycle rule to $BUCKET",
    .applied = "Lifecycle rule applied to $BUCKET",
};

constexpr std::string_view kOpenOps = R"txt(name: "abort-incomplete-{{bucket}}"
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        S3 bucket {{bucket}} has {{count}} stale incomplete uploads
        Est. savings: ${{waste}}/mo
  - approve:
      timeout: 48h
  - execute:
      action: apply abort-incomplete lifecycle rule
)txt";

// For a finding whose bucket AWS could not have named.
constexpr std::string_view kNotice = R"txt(name: "review-incomplete-uploads"
steps:
  - notify:
      message: "Incomplete multipart uploads finding names no valid bucket ({{bucket}}); no command was written, check the bucket by hand"
)txt";

Remediation IncompleteMultipartUploads::generate_remediation(const Finding& finding) const {
  const auto count =
      finding.evidence.is_object() ? finding.evidence.find("stale_upload_count") : finding.evidence.end();
  ArtifactValues values =
      lifecycle_values(kAbortRule, rule_id(), finding.resource_id, finding.estimated_monthly_waste_usd);
  values.emplace_back("count",
                      ArtifactValue::number(count == finding.evidence.end() ? nullptr : &*count, "0"));
  Remediation proposal{
      .safe_to_automate = true,
      .requires_approval = true,
      .preconditions = {"No existing lifecycle rules that would conflict",
                        "No active multipart uploads that should complete"},
      .estimated_effort_minutes = 10,
      .rollback_steps = {"Remove the abort-incomplete lifecycle rule from the bucket"},
      .reversible = true,
      .risk_summary = "None — only affects incomplete uploads, not completed objects",
  };
  // Only a finding that says the bucket has no other rule gets a block that
  // would own its whole lifecycle configuration.
  const bool no_other_rules = finding.evidence.is_object() &&
                              finding.evidence.contains(kHasOtherLifecycleRules) &&
                              finding.evidence[kHasOtherLifecycleRules] == false;
  return with_artifacts(std::move(proposal), is_bucket_name(finding.resource_id),
                        {kLifecycleScript, lifecycle_terraform(no_other_rules), kOpenOps, kNotice}, values);
}

}  // namespace
}  // namespace corvane::rules::orphaned

CORVANE_RULE_PLUGIN(corvane::rules::orphaned::IncompleteMultipartUploads)
