// AWS-S3-001: empty S3 buckets of the region without a lifecycle configuration.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/log.h"
#include "corvane/base/pyfloat.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/blast_radius.h"
#include "corvane/core/confidence.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/remediation/artifact_text.h"
#include "corvane/remediation/aws_names.h"
#include "corvane/rules/bucket_location.h"
#include "corvane/rules/bucket_probes.h"
#include "corvane/rules/paged_reads.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::orphaned {
namespace {

// Built on the first call and kept for the process. A function-local static is initialized only
// once, even when threads call at the same time, so every method of the rule logs through the one
// named logger.
spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.orphaned.straybucket");
  return *instance;
}

// This is the blast-radius reason for a successful notification read that the assessor rates
// MEDIUM. assess_dependencies chooses it by comparing the returned level, not by looking at the
// read itself.
constexpr std::string_view kReasonNotifications =
    "Bucket has event notifications configured (SNS/SQS/Lambda)";
// This reason covers every level other than MEDIUM that comes from a successful read. In the
// tests, a bucket without notifications rates LOW.
constexpr std::string_view kReasonNone = "No downstream dependencies detected";
// A refused notification read proves nothing: the bucket keeps the level it
// would have with notifications, and the reason says so.
constexpr std::string_view kReasonCheckFailed =
    "Notification check failed; event notifications could not be ruled out";

// Presence of any of these keys, whatever the value, makes a bucket tagged.
constexpr std::string_view kOwnerKeys[] = {"Owner", "owner", "Team", "team", "Environment", "environment"};

// It is only reported, as lookback_days in each finding's evidence. The age signal in examine
// reaches its top at 60 days through its own literal, so changing one does not change the other.
constexpr std::int64_t kLookbackDays = 60;

// Holds what assess_dependencies returns. The reason is a view of one of the static reason strings
// above, so it stays valid after the call.
struct Dependencies {
  BlastRadiusLevel level;
  std::string_view reason;
  // It is empty after a successful read. examine records any text here as a failed read but keeps
  // the finding.
  std::string failure;  // why the probe failed, when it did
};

// Returns true when none of the six owner keys is present. The lookup is exact and case-sensitive,
// so "OWNER" does not count but a key with an empty value does. An empty tag object is untagged.
bool is_untagged(const Json& tags) {
  return std::none_of(std::begin(kOwnerKeys), std::end(kOwnerKeys),
                      [&](std::string_view key) { return tags.contains(std::string(key)); });
}

// scan hands each in-region bucket to examine, and examine calls assess_dependencies for the blast
// radius. assess_blast_radius exposes the same check alone. generate_remediation works from a
// finding only and makes no AWS call.
class OrphanedS3Bucket final : public DescribedRule<OrphanedS3Bucket> {
 public:
  // Holds the static metadata. RULE_PERMISSIONS.at throws std::out_of_range if the id has no
  // entry. The conditional call counts follow the gate order in examine: location for every
  // bucket, listing for in-region ones, lifecycle for empty ones, tagging for those without
  // lifecycle, and notifications for those past the exemption check.
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-S3-001",
        .resource_type = "s3:bucket",
        .category = Category::ORPHANED,
        .cloud = Cloud::AWS,
        .required_permissions = RULE_PERMISSIONS.at("AWS-S3-001"),
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1),
                ApiCallDescriptor("s3", "list_buckets", kFixedCall, 1),
                ApiCallDescriptor("s3", "get_bucket_location", kPerResourceCall, 1,
                                  "1 call per bucket to filter to target region"),
                ApiCallDescriptor("s3", "list_objects_v2", kPerResourceConditionalCall, 1,
                                  "1 call per in-region bucket to check emptiness"),
                ApiCallDescriptor("s3", "get_bucket_lifecycle_configuration", kPerResourceConditionalCall, 1,
                                  "1 call per empty in-region bucket"),
                ApiCallDescriptor("s3", "get_bucket_tagging", kPerResourceConditionalCall, 1,
                                  "1 call per empty bucket without lifecycle"),
                ApiCallDescriptor("s3", "get_bucket_notification_configuration", kPerResourceConditionalCall,
                                  1, "1 call per candidate bucket to assess blast radius"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface& session, const Json& resource,
                                       const std::string& region) const override {
    // Keeps only the level and drops the reason and the failure text. A refused notification read
    // still yields MEDIUM here, but nothing is recorded as a failed read.
    return assess_dependencies(session, resource, region).level;
  }

 private:
  std::optional<Finding> examine(const AwsSessionInterface& session, const Json& bucket, aws::sdk::Client& s3,
                                 const std::string& region, const std::string& tenant_id,
                                 const std::string& account_id, const ScanOptions& options,
                                 TimePoint scan_time) const;
  Dependencies assess_dependencies(const AwsSessionInterface& session, const Json& resource,
                                   const std::string& region) const;
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> OrphanedS3Bucket::scan(const AwsSessionInterface& session, const std::string& region,
                                            const std::string& tenant_id, const ScanOptions& options) const {
  // One instant serves the whole run, so every bucket's age, exemption check and scanned_at agree.
  const TimePoint scan_time = options.effective_scan_time();
  // The listing and every per-bucket gate in examine share this one client. assess_dependencies
  // opens its own client.
  auto s3 = session.client("s3", in_region(region));
  auto sts = session.client("sts", in_region(region));
  // Read once per scan and stamped on every finding.
  const std::string account_id = caller_account(*sts);

  // S3 lists every bucket of the account; each is judged in its own region only.
  return examine_regional_buckets(
      *s3, region, rule_id(), options, logger(), [&](const RegionalBucket& bucket) {
        // The helper calls this only for buckets it has already placed in the region. As the tests
        // show, it turns an exception from examine into a skipped and named resource, while a
        // failed bucket listing fails the whole scan.
        return examine(session, bucket.record, *s3, region, tenant_id, account_id, options, scan_time);
      });
}

// A finding for an empty bucket of `region` without lifecycle configuration,
// or none. Gates run cheapest first and stop at the first that fails.
std::optional<Finding> OrphanedS3Bucket::examine(const AwsSessionInterface& session, const Json& bucket,
                                                 aws::sdk::Client& s3, const std::string& region,
                                                 const std::string& tenant_id, const std::string& account_id,
                                                 const ScanOptions& options, TimePoint scan_time) const {
  // required_text throws when a field is missing, so a record without Name or CreationDate is
  // skipped and named rather than reported.
  const std::string name = required_text(bucket, "Name");
  const TimePoint created = parse_iso(required_text(bucket, "CreationDate"));

  // A page without keys that says more follows is not an empty bucket.
  const auto key_count = [](const Json& page) {
    const std::int64_t count = optional_count(page, "KeyCount");
    // No listing from AWS carries a negative count. The ValueError skips the bucket with this
    // exact message, for example "KeyCount -1 is not a count AWS returns".
    if (count < 0) throw ValueError("KeyCount " + std::to_string(count) + " is not a count AWS returns");
    return count;
  };
  Json listing;
  try {
    // MaxKeys 1 is all that emptiness needs. first_page_that follows continuation tokens until a
    // page holds a key or no pages are left, so a truncated page without keys does not end the
    // read early.
    listing = first_page_that(s3, "list_objects_v2", Json{{"Bucket", name}, {"MaxKeys", 1}},
                              [&](const Json& page) { return key_count(page) != 0; });
  } catch (const aws::sdk::ClientError& error) {
    throw ResourceReadError("ListObjectsV2", error);
  } catch (const aws::sdk::PaginationError& error) {
    throw ResourceReadError("ListObjectsV2", error);
  }
  // The page is checked again because first_page_that also returns when the pages run out without
  // a match. A count of zero here means every page was empty.
  if (key_count(listing) != 0) return std::nullopt;

  // A configured lifecycle rules the bucket out. In the tests, the NoSuchLifecycleConfiguration
  // answer counts as none, and a refused read skips the bucket.
  if (read_bucket_lifecycle(s3, name)) return std::nullopt;

  // Tags are read only for buckets past the two earlier gates. This keeps get_bucket_tagging to
  // one call per empty bucket without lifecycle.
  const TagRead tag_read = bucket_tag_read(s3, name);
  const ExemptionCheckerInterface* checker = options.exemption_checker;
  // An exempt or parked bucket ends here, before the notification read, so it costs no more calls.
  if (exempt_or_parked(checker, tag_read, scan_time)) return std::nullopt;
  // After a failed tag read the finding still goes ahead with an empty tag object. The failure is
  // logged as a warning naming the rule, bucket and region, and it is counted as a failed read.
  const Json& tags = tag_read.for_finding(options, logger(), rule_id(), region, name);

  // A failed tag read therefore reports the bucket as untagged and unowned.
  const bool untagged = is_untagged(tags);
  // The age is in fractional days. It is negative when the creation time lies after scan_time.
  const double age = age_days(created, scan_time);
  // The test figures match a weighted mean. For example, a bucket that is untagged and 45 days old
  // gives (0.3 + 0.2 + 0.2 + 0.3 × 0.75) / 1.0 = 0.925, which is HIGH.
  std::vector<ConfidenceSignal> signals = {
      {.name = "is_empty", .value = true, .weight = 0.3, .score = 1.0},
      {.name = "no_lifecycle", .value = true, .weight = 0.2, .score = 1.0},
  };
  // A tagged bucket drops this signal rather than scoring it zero, so its weights total 0.8. For
  // example, owner-tagged and 20 days old gives (0.5 + 0.1) / 0.8 = 0.75, which is MEDIUM.
  if (untagged) signals.push_back({.name = "untagged", .value = true, .weight = 0.2, .score = 1.0});
  // The score rises linearly to 1 at 60 days and has no lower bound. A bucket created 60 days
  // after scan_time scores -1, so an untagged one totals 0.4, which is LOW.
  signals.push_back({.name = "age_days", .value = age, .weight = 0.3, .score = std::min(age / 60.0, 1.0)});
  const Confidence confidence = ConfidenceEngine().evaluate(signals);

  // A failed check keeps the finding at MEDIUM and makes the run partial.
  const Dependencies dependencies = assess_dependencies(session, Json{{"Name", name}}, region);
  if (!dependencies.failure.empty())
    record_failed_read(options, logger(), rule_id(), region, name, dependencies.failure);

  std::optional<double> adjusted;
  // The waste estimate is fixed at zero, so the adjusted value is whatever the estimator makes of
  // zero. Without an estimator it stays null.
  if (options.cost_estimator != nullptr) adjusted = options.cost_estimator->apply_discount(0.0);

  // Keys keep this insertion order when serialized, as the tests' exact dumps show. Reordering
  // these lines changes the evidence text.
  Json evidence = Json::object();
  evidence["is_empty"] = true;
  evidence["has_lifecycle"] = false;
  evidence["is_untagged"] = untagged;
  // Rounding to one decimal applies to evidence only; confidence used the unrounded age. For
  // example, 44.26 days is shown as 44.3.
  evidence["days_since_creation"] = py_round(age, 1);
  evidence["create_time"] = iso_format(created);
  evidence["lookback_days"] = kLookbackDays;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = dependencies.reason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_EXACT;
  // Adds "exempt_expired": true after the fixed keys for a bucket like the tests' expired-exempt
  // one.
  note_expired_exemption(evidence, checker, tags, scan_time);

  // The ownership signal follows the same owner-key test as the untagged signal.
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
      .blast_radius = dependencies.level,
      .estimated_monthly_waste_usd = 0.0,
      .adjusted_monthly_waste_usd = adjusted,
      .ownership_signal = untagged ? OwnershipSignal::UNOWNED : OwnershipSignal::OWNED,
      .scanned_at = iso_format(scan_time),
  });
}

// ---- blast radius -----------------------------------------------------------

// MEDIUM when the bucket sends event notifications, LOW when it sends none,
// MEDIUM again when the service refuses the read.
Dependencies OrphanedS3Bucket::assess_dependencies(const AwsSessionInterface& session, const Json& resource,
                                                   const std::string& region) const {
  // A non-object resource, such as an array, raises TypeError before any call. An object without
  // Name goes on to the read, where the tests expect the client to refuse it.
  if (!resource.is_object()) throw TypeError("resource must be a bucket record");
  const std::string name = optional_text(resource, "Name");
  // Opens its own client because assess_blast_radius can be called outside a scan.
  auto s3 = session.client("s3", in_region(region));
  std::string failure;
  // nullopt means the read failed, and failure is then filled in. Otherwise the value says whether
  // any notification is configured.
  const std::optional<bool> notifications = read_bucket_notifications(*s3, name, failure);
  // A failed read gets the same MEDIUM that notifications would give.
  if (!notifications) return {BlastRadiusLevel::MEDIUM, kReasonCheckFailed, failure};
  DependencyContext context;
  context.has_event_notifications = *notifications;
  const BlastRadiusLevel level = BlastRadiusAssessor().assess(context);
  // The reason follows whatever level the assessor returned, so any level other than MEDIUM gets
  // kReasonNone.
  return {level, level == BlastRadiusLevel::MEDIUM ? kReasonNotifications : kReasonNone, ""};
}

// ---- remediation ------------------------------------------------------------

// Values stand in double quotes in every command; the proposal is made only
// for a bucket and region AWS could have named.
constexpr std::string_view kBashScript = R"txt(#!/bin/bash
# Corvane Remediation — {{rule_id}}
# Bucket: {{bucket}}
set -euo pipefail

# Check versioning — aws s3 rb fails on versioned buckets
VERSIONING=$(aws s3api get-bucket-versioning --bucket "{{bucket}}" --query 'Status' --output text 2>/dev/null)
if [ "$VERSIONING" = "Enabled" ] || [ "$VERSIONING" = "Suspended" ]; then
  echo "WARNING: Bucket {{bucket}} has versioning ($VERSIONING)."
  echo "Delete all object versions first, then re-run this script."
  exit 1
fi

COUNT=$(aws s3api list-objects-v2 --bucket "{{bucket}}" --max-items 1 --query 'KeyCount' --output text 2>/dev/null)
if [ "$COUNT" != "0" ]; then
  echo "Bucket {{bucket}} is no longer empty. Aborting."
  exit 1
fi

read -p "Delete bucket {{bucket}}? Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

aws s3 rb "s3://{{bucket}}" --region "{{region}}"
echo "Deleted bucket {{bucket}}"
)txt";

// Terraform's removed block with destroy = true drops the bucket from configuration and destroys
// it. The address comes from bucket_label, so "logs.archive-01" becomes orphaned_logs_archive_01.
constexpr std::string_view kTerraform = R"txt(# Corvane — {{rule_id}}: {{bucket}}
removed {
  from = aws_s3_bucket.orphaned_{{bucket_label}}
  lifecycle { destroy = true }
}
)txt";

// Runs the same delete command as the script, after a notification and a 48-hour approval step. It
// has none of the script's versioning or emptiness re-checks.
constexpr std::string_view kOpenOps = R"txt(name: "remediate-{{bucket}}"
steps:
  - notify:
      message: "Orphaned S3 bucket {{bucket}}"
  - approve:
      timeout: 48h
  - execute:
      action: 'aws s3 rb "s3://{{bucket}}" --region "{{region}}"'
)txt";

// For a finding whose bucket or region AWS could not have named.
constexpr std::string_view kNotice = R"txt(name: "review-orphaned-bucket"
steps:
  - notify:
      message: "Orphaned S3 bucket finding names no valid bucket and region ({{bucket}} in {{region}}); no command was written, check the bucket by hand"
)txt";

// Works from the finding alone and makes no AWS call.
Remediation OrphanedS3Bucket::generate_remediation(const Finding& finding) const {
  // The text form drops double quotes, semicolons and pipes, as the test's hostile name shows. The
  // address form turns the name into a Terraform identifier.
  const ArtifactValues values = {
      {"rule_id", ArtifactValue::text(rule_id())},
      {"bucket", ArtifactValue::text(finding.resource_id)},
      {"bucket_label", ArtifactValue::address(finding.resource_id)},
      {"region", ArtifactValue::text(finding.region)},
  };
  // These proposal fields stay the same whether or not commands are written.
  Remediation proposal{
      .safe_to_automate = false,
      .requires_approval = true,
      .preconditions = {"Bucket is empty",
                        "Bucket versioning is disabled, or all object versions have been deleted",
                        "Bucket has no event notifications"},
      .estimated_effort_minutes = 10,
      .rollback_steps = {"Recreate bucket with the same name and configuration"},
      .reversible = true,
      .risk_summary = "Bucket name may be claimed by another account after deletion",
  };
  // When both names pass validation, the first three templates are filled. Otherwise only kNotice
  // is filled, as the OpenOps text, with no script or Terraform. Legacy names such as
  // "Legacy_Bucket" pass in us-east-1.
  return with_artifacts(std::move(proposal),
                        is_bucket_name(finding.resource_id) && is_region_name(finding.region),
                        {kBashScript, kTerraform, kOpenOps, kNotice}, values);
}

}  // namespace
}  // namespace corvane::rules::orphaned

// Registers the rule so that it can be loaded by id from its plug-in, as the tests' load_rule
// does.
CORVANE_RULE_PLUGIN(corvane::rules::orphaned::OrphanedS3Bucket)
