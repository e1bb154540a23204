// AWS-EBS-001: EBS volumes in the "available" state, attached to nothing.
#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/log.h"
#include "corvane/base/pyfloat.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/blast_radius.h"
#include "corvane/core/confidence.h"
#include "corvane/pricing/decay.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/remediation/artifact_text.h"
#include "corvane/rules/paged_reads.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::orphaned {
namespace {

// Reports each EBS volume that a region lists as available, meaning attached to nothing, as an
// orphaned finding, and writes delete scripts for such findings. scan reads the account id once,
// lists available volumes page by page and passes each one to examine through examine_or_skip, so
// a malformed record is skipped instead of ending the run. examine drops exempt or parked volumes,
// scores confidence from age and prices the waste when an estimator is set. It takes the blast
// radius from snapshot_dependencies, which assess_blast_radius also reaches with a client of its
// own. generate_remediation fills three text templates from a finding's fields.
spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.orphaned.strayvolume");
  return *instance;
}

// Chosen whenever the assessor returns MEDIUM for a probe that succeeded; kReasonNone covers every
// other level.
constexpr std::string_view kReasonSnapshots = "Has dependent snapshots that may be affected by deletion";
constexpr std::string_view kReasonNone = "No downstream dependencies detected";
// A failed snapshot query proves nothing: the volume keeps the level it would
// have with snapshots, and the reason says so.
constexpr std::string_view kReasonCheckFailed =
    "Snapshot check failed; dependent snapshots could not be ruled out";

// What the snapshot query found, with the reason the finding records.
struct Dependencies {
  // MEDIUM when snapshots were found or the query failed, otherwise whatever BlastRadiusAssessor
  // returns for a context with no snapshots.
  BlastRadiusLevel level;
  // Always points at one of the constexpr reason strings above, so the view never outlives its
  // text.
  std::string_view reason;
  // Empty on success; examine checks for emptiness to decide whether to record a failed read.
  std::string failure;  // why the query failed, when it did
};

// describe() supplies the metadata that the tests read back through rule_id(), resource_type(),
// category(), cloud(), required_permissions() and api_calls().
class OrphanedEBSVolume final : public DescribedRule<OrphanedEBSVolume> {
 public:
  // RULE_PERMISSIONS.at throws if no entry exists for this id; the per-resource describe_snapshots
  // entry counts one call per available volume.
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-EBS-001",
        .resource_type = "ec2:volume",
        .category = Category::ORPHANED,
        .cloud = Cloud::AWS,
        .required_permissions = RULE_PERMISSIONS.at("AWS-EBS-001"),
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1),
                ApiCallDescriptor("ec2", "describe_volumes", kFixedCall, 1,
                                  "Paginated; filtered to available volumes"),
                ApiCallDescriptor(
                    "ec2", "describe_snapshots", kPerResourceCall, 1,
                    "1 call per available volume to check for backing snapshots (blast radius)"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface& session, const Json& resource,
                                       const std::string& region) const override {
    // Only the level comes back: the reason and the failure text are dropped, so a failed query
    // here yields MEDIUM with nothing recorded.
    return assess_dependencies(session, resource, region).level;
  }

 private:
  // Returns nullopt for exempt or parked volumes and throws on a malformed record; scan's
  // examine_or_skip turns that throw into a skipped entry.
  std::optional<Finding> examine(const Json& volume, aws::sdk::Client& ec2, const std::string& region,
                                 const std::string& tenant_id, const std::string& account_id,
                                 const ScanOptions& options, TimePoint scan_time) const;
  Dependencies assess_dependencies(const AwsSessionInterface& session, const Json& resource,
                                   const std::string& region) const;
  // Any std::exception from the paged query, including a page loop, becomes a MEDIUM result with
  // failure text instead of propagating.
  Dependencies snapshot_dependencies(aws::sdk::Client& ec2, const std::string& volume_id) const;
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> OrphanedEBSVolume::scan(const AwsSessionInterface& session, const std::string& region,
                                             const std::string& tenant_id, const ScanOptions& options) const {
  // Fixed once, so every finding shares the same scanned_at, and ages and exemption expiry are all
  // measured from one instant.
  const TimePoint scan_time = options.effective_scan_time();
  auto ec2 = session.client("ec2", in_region(region));
  auto sts = session.client("sts", in_region(region));
  // The account id comes from STS, not options.account_id; if this call fails the exception ends
  // the scan before any volume is listed.
  const std::string account_id = caller_account(*sts);

  std::vector<Finding> findings;
  // Counts from 1 across all pages; a record with no VolumeId is named by it, so the second record
  // shows as "#2".
  std::size_t position = 0;
  // Filtering on the server means only unattached volumes ever reach examine.
  const Json request{{"Filters", single_filter("status", "available")}};
  // Pages are requested as the loop advances, so each page's snapshot probes run before the next
  // listing call; a listing failure propagates and fails the run.
  for (const Json& page : ec2->paginate("describe_volumes", request)) {
    for (const Json& volume : optional_list(page, "Volumes")) {
      // position is incremented before the lambda runs, so the label always matches the current
      // record even when examine throws.
      auto finding = examine_or_skip(
          options, logger(), rule_id(), region, volume, "VolumeId", ++position,
          [&] { return examine(volume, *ec2, region, tenant_id, account_id, options, scan_time); });
      if (finding) findings.push_back(std::move(*finding));
    }
  }
  return findings;
}

// One finding for an available volume, or none when it is exempt or parked.
std::optional<Finding> OrphanedEBSVolume::examine(const Json& volume, aws::sdk::Client& ec2,
                                                  const std::string& region, const std::string& tenant_id,
                                                  const std::string& account_id, const ScanOptions& options,
                                                  TimePoint scan_time) const {
  const std::string volume_id = required_text(volume, "VolumeId");
  // Tags are parsed before the exemption check, so a tag with no Value skips the volume even if it
  // would have been exempt.
  const Json tags = _extract_tags(optional_list(volume, "Tags"));
  const ExemptionCheckerInterface* checker = options.exemption_checker;
  // Exemption takes the scan time because an exemption can expire; parking takes none. Exemption
  // is checked first, so a volume that is both is logged as exempt.
  if (checker != nullptr && checker->is_exempt(to_tag_map(tags), scan_time)) {
    logger().debug("Skipping exempt volume {}", volume_id);
    return std::nullopt;
  }
  if (checker != nullptr && checker->is_parked(to_tag_map(tags))) {
    logger().debug("Skipping parked volume {}", volume_id);
    return std::nullopt;
  }

  // A missing CreateTime throws here, and the volume is skipped with "missing field 'CreateTime'".
  const TimePoint created = parse_iso(required_text(volume, "CreateTime"));
  const double age = age_days(created, scan_time);
  // The score rises linearly and caps at 1.0 from 14 days on: 7 days gives 0.5. The tests fix 11.2
  // days, a score of exactly 0.8, as the last MEDIUM age; anything older is HIGH.
  const Confidence confidence = ConfidenceEngine().evaluate({{.name = "unattached_duration_days",
                                                              .value = age,
                                                              .weight = 1.0,
                                                              .score = std::min(age / 14.0, 1.0)}});

  // A failed query (a page loop included) keeps the finding at MEDIUM and
  // makes the run partial.
  const Dependencies dependencies = snapshot_dependencies(ec2, volume_id);
  // The finding is still returned; the failure is only recorded so the run can report it.
  if (!dependencies.failure.empty())
    record_failed_read(options, logger(), rule_id(), region, volume_id, dependencies.failure);

  const std::string volume_type = optional_text(volume, "VolumeType", "gp2");
  // Throws for sizes outside what AWS returns, such as -8 or 70000, which skips the volume.
  const std::int64_t size_gb = optional_size_gib(volume, "Size");

  // No fallback price: without one the finding carries no waste figures.
  std::optional<double> monthly, adjusted, cumulative;
  // Without an estimator all three figures stay nullopt.
  if (const CostEstimatorInterface* estimator = options.cost_estimator) {
    monthly =
        estimator->estimate_monthly_waste("ec2_volume", region, volume_type, static_cast<double>(size_gb));
    // A region with no price leaves all three absent. adjusted is nullopt when the estimator has
    // no discount; with a 0.25 discount, 10.0 becomes 7.5.
    if (monthly) {
      adjusted = estimator->apply_discount(*monthly);
      cumulative =
          pricing::CostDecayCurveCalculator().calculate_cumulative_waste(*monthly, created, scan_time);
    }
  }

  // The tests compare the dumped text, which keeps keys in insertion order, so reordering these
  // lines changes the output.
  Json evidence = Json::object();
  evidence["volume_type"] = volume_type;
  evidence["size_gb"] = size_gb;
  evidence["status"] = "available";
  evidence["create_time"] = iso_format(created);
  // Rounded to one decimal: 45 days gives 45.0, two hours gives 0.1, and an hour before creation
  // gives -0.0.
  evidence["days_unattached"] = py_round(age, 1);
  // Matches the 14-day divisor of the confidence score above.
  evidence["lookback_days"] = 14;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = dependencies.reason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_APPROXIMATE;
  // Appends "exempt_expired": true after the other keys when the volume's exemption has lapsed.
  note_expired_exemption(evidence, checker, tags, scan_time);

  // No remediation is attached; generate_remediation is a separate call.
  return Finding({
      .tenant_id = tenant_id,
      .cloud = Cloud::AWS,
      .account_id = account_id,
      .region = region,
      .resource_id = volume_id,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .blast_radius = dependencies.level,
      .estimated_monthly_waste_usd = monthly,
      .cumulative_waste_usd = cumulative,
      .adjusted_monthly_waste_usd = adjusted,
      .ownership_signal = _determine_ownership(tags),
      .scanned_at = iso_format(scan_time),
  });
}

// ---- blast radius -----------------------------------------------------------

// Snapshots the account owns of this volume: MEDIUM with any, LOW with none,
// MEDIUM again when the query fails (denied, throttled, unreachable).
Dependencies OrphanedEBSVolume::assess_dependencies(const AwsSessionInterface& session, const Json& resource,
                                                    const std::string& region) const {
  // A record without VolumeId is not rejected: the snapshot query runs with an empty id.
  if (!resource.is_object()) throw TypeError("resource must be a volume record");
  const std::string volume_id = optional_text(resource, "VolumeId");
  // This opens a new client on each call, unlike the scan path, which reuses its own.
  auto ec2 = session.client("ec2", in_region(region));
  return snapshot_dependencies(*ec2, volume_id);
}

// The scan passes its own client: one per region and scan, not per volume.
Dependencies OrphanedEBSVolume::snapshot_dependencies(aws::sdk::Client& ec2,
                                                      const std::string& volume_id) const {
  // Stays at its default of no snapshots when the listing comes back empty.
  DependencyContext context;
  try {
    // Follows NextToken through every page and gathers each "Snapshots" list. OwnerIds "self"
    // keeps the query to snapshots this account owns, and a token handed back unchanged ends with
    // a PaginationError.
    const Json snapshots = paged_list(
        ec2, "describe_snapshots",
        Json{{"Filters", single_filter("volume-id", volume_id)}, {"OwnerIds", Json::array({"self"})}},
        "Snapshots");
    if (!snapshots.empty()) {
      context.has_snapshots = true;
      context.snapshot_count = static_cast<std::int64_t>(snapshots.size());
    }
  } catch (const std::exception& error) {
    // Produces text such as "DescribeSnapshots failed (Unavailable)", which ends up in the run's
    // failed-read summary.
    return {BlastRadiusLevel::MEDIUM, kReasonCheckFailed, failure_text("DescribeSnapshots", error)};
  }
  const BlastRadiusLevel level = BlastRadiusAssessor().assess(context);
  // The reason follows the level rather than has_snapshots, so it always agrees with the level
  // reported.
  return {level, level == BlastRadiusLevel::MEDIUM ? kReasonSnapshots : kReasonNone, ""};
}

// ---- remediation ------------------------------------------------------------

// Values pass as shell-safe text inside double quotes, and as "--opt=value"
// so that a value starting with "-" can never read as an option.
constexpr std::string_view kBashScript = R"txt(#!/bin/bash
# Corvane Remediation — {{rule_id}}
# Finding: {{finding_id}}
# Resource: {{volume_id}}
# Est. Monthly Waste: ${{waste}}
# Confidence: {{confidence}}
# Blast Radius: {{blast_radius}}
#
# PRECONDITIONS:
#   1. Volume is still in 'available' state
#   2. Volume is not the source of active snapshots in use
#
set -euo pipefail

VOLUME_ID="{{volume_id}}"
REGION="{{region}}"

# Precondition: verify volume still exists and is available
STATUS=$(aws ec2 describe-volumes --volume-ids="$VOLUME_ID" --region="$REGION" --query 'Volumes[0].State' --output text 2>/dev/null)
if [ "$STATUS" != "available" ]; then
  echo "Volume $VOLUME_ID is not in available state (current: $STATUS). Aborting."
  exit 1
fi

# Approval gate
echo "About to DELETE volume $VOLUME_ID in $REGION"
read -p "Type YES to confirm: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then
  echo "Aborted."
  exit 0
fi

aws ec2 delete-volume --volume-id="$VOLUME_ID" --region="$REGION"
echo "Deleted volume $VOLUME_ID at $(date -u +%Y-%m-%dT%H:%M:%SZ)"
)txt";

// volume_address turns every character of the cleaned id that is not a letter or digit into "_",
// so vol-0abc123 becomes orphaned_vol_0abc123.
constexpr std::string_view kTerraform = R"txt(# Corvane Remediation — {{rule_id}}
# Finding: {{finding_id}}
# Resource: {{volume_id}}
# Est. Monthly Waste: ${{waste}}
# Confidence: {{confidence}}
# Blast Radius: {{blast_radius}}

removed {
  from = aws_ebs_volume.orphaned_{{volume_address}}

  lifecycle {
    destroy = true
  }
}
)txt";

// The execute step quotes values and passes them as --opt=value, the same way the bash script
// does.
constexpr std::string_view kOpenOps = R"txt(# Corvane Remediation — {{rule_id}}
name: "remediate-{{volume_id}}"
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        Orphaned EBS volume {{volume_id}} in {{region}}
        Monthly waste: ${{waste}}
        Confidence: {{confidence}}
  - approve:
      timeout: 48h
      approvers: [resource-owner]
  - execute:
      action: "aws ec2 delete-volume --volume-id=\"{{volume_id}}\" --region=\"{{region}}\""
  - log:
      outcome: completed
)txt";

Remediation OrphanedEBSVolume::generate_remediation(const Finding& finding) const {
  // waste renders as the shortest number text, such as 12.5 or 5e-05, and as N/A for zero or an
  // absent value.
  const ArtifactValues values = {
      {"rule_id", ArtifactValue::text(rule_id())},
      {"finding_id", ArtifactValue::text(finding.finding_id)},
      {"volume_id", ArtifactValue::text(finding.resource_id)},
      {"volume_address", ArtifactValue::address(finding.resource_id)},
      {"region", ArtifactValue::text(finding.region)},
      {"waste", ArtifactValue::waste(finding.estimated_monthly_waste_usd)},
      {"confidence", ArtifactValue::text(finding.confidence.text())},
      {"blast_radius", ArtifactValue::text(finding.blast_radius.text())},
  };
  // Never automated: every artifact needs a human approval step before deleting.
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = render_artifact(kBashScript, values),
      .terraform = render_artifact(kTerraform, values),
      .openops = render_artifact(kOpenOps, values),
      .preconditions = {"Volume is in 'available' state",
                        "Volume is not the source of active snapshots in use"},
      .estimated_effort_minutes = 10,
      .rollback_steps = {"Restore volume from snapshot if one exists",
                         "Recreate volume with same configuration (type, size, AZ)"},
      .reversible = true,
      .risk_summary = "Permanent data loss if volume contains unsnapshotted data",
  };
}

}  // namespace
}  // namespace corvane::rules::orphaned

// Exports the class as this plug-in's rule; the tests fetch it by id with load_rule.
CORVANE_RULE_PLUGIN(corvane::rules::orphaned::OrphanedEBSVolume)
