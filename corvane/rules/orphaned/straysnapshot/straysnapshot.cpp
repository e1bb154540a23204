// AWS-SNAP-001: EBS snapshots of the account whose source volume is gone.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/log.h"
#include "corvane/base/pyfloat.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/confidence.h"
#include "corvane/pricing/snapshot_loader.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/remediation/artifact_text.h"
#include "corvane/rules/orphaned/snapshot_price.h"
#include "corvane/rules/paged_reads.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::orphaned {
namespace {

spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.orphaned.straysnapshot");
  return *instance;
}

// This plug-in's pricing snapshot, read at the first price asked and kept
// for the process; thread-safe to make.
const pricing::SnapshotLoader& _get_snap_snapshot() {
  static const pricing::SnapshotLoader loader;
  return loader;
}

constexpr double kMinAgeDays = 14.0;

constexpr std::string_view kReasonReferenced = "Snapshot referenced by AMI(s)";
constexpr std::string_view kReasonUnreferenced = "Source volume deleted and no AMI references";

// ---- probes -----------------------------------------------------------------

// True while the volume exists. An empty id is a volume that is gone (no
// request); "InvalidVolume.NotFound" is too. Any other failure of the lookup
// throws ResourceReadError: whether the snapshot is orphaned is unknown.
bool _volume_exists(aws::sdk::Client& ec2, const std::string& volume_id) {
  if (volume_id.empty()) return false;
  try {
    return !paged_list(ec2, "describe_volumes", Json{{"VolumeIds", Json::array({volume_id})}}, "Volumes")
                .empty();
  } catch (const aws::sdk::ClientError& error) {
    if (error.code() == "InvalidVolume.NotFound") return false;
    throw ResourceReadError("DescribeVolumes", error);
  } catch (const aws::sdk::SdkError& error) {
    throw ResourceReadError("DescribeVolumes", error);
  }
}

enum class AmiReference { kNone, kFound };

// Whether an image the account owns names the snapshot in a block device
// mapping. Throws ResourceReadError when the lookup fails (denied,
// throttled, unreachable): the answer is unknown.
AmiReference _ami_references_snapshot(aws::sdk::Client& ec2, const std::string& snapshot_id) {
  try {
    const Json images =
        paged_list(ec2, "describe_images",
                   Json{{"Filters", single_filter("block-device-mapping.snapshot-id", snapshot_id)},
                        {"Owners", Json::array({"self"})}},
                   "Images");
    return images.empty() ? AmiReference::kNone : AmiReference::kFound;
  } catch (const aws::sdk::SdkError& error) {
    throw ResourceReadError("DescribeImages", error);
  }
}

class OrphanedEBSSnapshot final : public DescribedRule<OrphanedEBSSnapshot> {
 public:
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-SNAP-001",
        .resource_type = "ec2:snapshot",
        .category = Category::ORPHANED,
        .cloud = Cloud::AWS,
        .required_permissions = RULE_PERMISSIONS.at("AWS-SNAP-001"),
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1),
                ApiCallDescriptor("ec2", "describe_snapshots", kFixedCall, 1,
                                  "Paginated; filtered to self-owned snapshots"),
                ApiCallDescriptor("ec2", "describe_volumes", kPerResourceCall, 1,
                                  "1 call per snapshot to check whether source volume still exists"),
                ApiCallDescriptor(
                    "ec2", "describe_images", kPerResourceConditionalCall, 1,
                    "1 call per orphaned snapshot candidate to check AMI references (blast radius)"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface& session, const Json& resource,
                                       const std::string& region) const override {
    try {
      return ami_reference(session, resource, region) == AmiReference::kNone ? BlastRadiusLevel::LOW
                                                                             : BlastRadiusLevel::HIGH;
    } catch (const ResourceReadError& error) {
      logger().debug("Failed to check AMI references: {}", error.what());
      return BlastRadiusLevel::HIGH;  // a failed lookup proves nothing
    }
  }

 private:
  std::optional<Finding> examine(const Json& snapshot, aws::sdk::Client& ec2, const std::string& region,
                                 const std::string& tenant_id, const std::string& account_id,
                                 const ScanOptions& options, TimePoint scan_time) const;
  AmiReference ami_reference(const AwsSessionInterface& session, const Json& resource,
                             const std::string& region) const;
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> OrphanedEBSSnapshot::scan(const AwsSessionInterface& session, const std::string& region,
                                               const std::string& tenant_id,
                                               const ScanOptions& options) const {
  const TimePoint scan_time = options.effective_scan_time();
  auto ec2 = session.client("ec2", in_region(region));
  auto sts = session.client("sts", in_region(region));
  const std::string account_id = caller_account(*sts);

  std::vector<Finding> findings;
  std::size_t position = 0;
  const Json request{{"OwnerIds", Json::array({"self"})}};
  for (const Json& page : ec2->paginate("describe_snapshots", request)) {
    for (const Json& snapshot : optional_list(page, "Snapshots")) {
      auto finding = examine_or_skip(
          options, logger(), rule_id(), region, snapshot, "SnapshotId", ++position,
          [&] { return examine(snapshot, *ec2, region, tenant_id, account_id, options, scan_time); });
      if (finding) findings.push_back(std::move(*finding));
    }
  }
  return findings;
}

// One finding for a snapshot whose volume is gone, or none.
std::optional<Finding> OrphanedEBSSnapshot::examine(const Json& snapshot, aws::sdk::Client& ec2,
                                                    const std::string& region, const std::string& tenant_id,
                                                    const std::string& account_id, const ScanOptions& options,
                                                    TimePoint scan_time) const {
  const std::string snapshot_id = required_text(snapshot, "SnapshotId");
  const std::string volume_id = optional_text(snapshot, "VolumeId");
  const Json tags = _extract_tags(optional_list(snapshot, "Tags"));
  const ExemptionCheckerInterface* checker = options.exemption_checker;
  if (checker != nullptr && checker->is_exempt(to_tag_map(tags), scan_time)) return std::nullopt;
  if (checker != nullptr && checker->is_parked(to_tag_map(tags))) return std::nullopt;

  if (_volume_exists(ec2, volume_id)) return std::nullopt;

  const TimePoint started = parse_iso(required_text(snapshot, "StartTime"));
  const double age = age_days(started, scan_time);
  if (age < kMinAgeDays) return std::nullopt;

  const std::string description = optional_text(snapshot, "Description");
  const bool has_description = !description.empty();
  const Confidence confidence = ConfidenceEngine().evaluate({
      {.name = "volume_deleted", .value = true, .weight = 0.5, .score = 1.0},
      {.name = "age_days", .value = age, .weight = 0.3, .score = std::min(age / 30.0, 1.0)},
      {.name = "has_description",
       .value = has_description,
       .weight = 0.2,
       .score = has_description ? 0.0 : 1.0},
  });

  // An image of the account still uses the snapshot: AWS refuses to delete it
  // while the image exists, and its storage is the image's waste, which
  // AWS-AMI-001 reports. Not orphaned. When the lookup fails the snapshot is
  // skipped (ResourceReadError): reporting it could count that storage twice.
  if (_ami_references_snapshot(ec2, snapshot_id) == AmiReference::kFound) {
    logger().debug("Skipping snapshot {}: an image of the account uses it", snapshot_id);
    return std::nullopt;
  }
  const BlastRadiusLevel blast_radius = BlastRadiusLevel::LOW;
  const std::string_view reason = kReasonUnreferenced;

  const std::int64_t size_gb = optional_size_gib(snapshot, "VolumeSize");
  const SnapshotStoragePrice price = snapshot_storage_price(_get_snap_snapshot, region, logger());
  const double monthly = static_cast<double>(size_gb) * price.usd;
  std::optional<double> adjusted;
  if (options.cost_estimator != nullptr) adjusted = options.cost_estimator->apply_discount(monthly);

  Json evidence = Json::object();
  evidence["snapshot_id"] = snapshot_id;
  evidence["source_volume_id"] = volume_id;
  evidence["volume_deleted"] = true;
  evidence["size_gb"] = size_gb;
  evidence["age_days"] = py_round(age, 1);
  evidence["start_time"] = iso_format(started);
  evidence["description"] = description;
  evidence["lookback_days"] = 30;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = reason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_APPROXIMATE;
  note_expired_exemption(evidence, checker, tags, scan_time);
  note_price_source(evidence, price);

  return Finding({
      .tenant_id = tenant_id,
      .cloud = Cloud::AWS,
      .account_id = account_id,
      .region = region,
      .resource_id = snapshot_id,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .blast_radius = blast_radius,
      .estimated_monthly_waste_usd = monthly,
      .adjusted_monthly_waste_usd = adjusted,
      .ownership_signal = _determine_ownership(tags),
      .scanned_at = iso_format(scan_time),
  });
}

// ---- blast radius -----------------------------------------------------------

// Whether an image of the account uses the snapshot; ResourceReadError when
// that could not be checked.
AmiReference OrphanedEBSSnapshot::ami_reference(const AwsSessionInterface& session, const Json& resource,
                                                const std::string& region) const {
  if (!resource.is_object()) throw TypeError("resource must be a snapshot record");
  auto ec2 = session.client("ec2", in_region(region));
  return _ami_references_snapshot(*ec2, optional_text(resource, "SnapshotId"));
}

// ---- remediation ------------------------------------------------------------

// Values pass as shell-safe text inside double quotes, and as "--opt=value"
// so that a value starting with "-" can never read as an option.
constexpr std::string_view kBashScript = R"txt(#!/bin/bash
# Corvane Remediation — {{rule_id}}
# Finding: {{finding_id}}
# Resource: {{snapshot_id}}
# Est. Monthly Waste: ${{waste}}
# Confidence: {{confidence}}
#
set -euo pipefail

SNAPSHOT_ID="{{snapshot_id}}"
REGION="{{region}}"

# Approval gate
echo "About to DELETE snapshot $SNAPSHOT_ID in $REGION"
read -p "Type YES to confirm: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then
  echo "Aborted."
  exit 0
fi

aws ec2 delete-snapshot --snapshot-id="$SNAPSHOT_ID" --region="$REGION"
echo "Deleted snapshot $SNAPSHOT_ID at $(date -u +%Y-%m-%dT%H:%M:%SZ)"
)txt";

constexpr std::string_view kTerraform = R"txt(# Corvane Remediation — {{rule_id}}
# Resource: {{snapshot_id}}

removed {
  from = aws_ebs_snapshot.orphaned_{{snapshot_address}}

  lifecycle {
    destroy = true
  }
}
)txt";

constexpr std::string_view kOpenOps = R"txt(name: "remediate-{{snapshot_id}}"
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        Orphaned EBS snapshot {{snapshot_id}} in {{region}}
        Source volume deleted. Monthly waste: ${{waste}}
  - approve:
      timeout: 48h
      approvers: [resource-owner]
  - execute:
      action: "aws ec2 delete-snapshot --snapshot-id=\"{{snapshot_id}}\" --region=\"{{region}}\""
)txt";

Remediation OrphanedEBSSnapshot::generate_remediation(const Finding& finding) const {
  const ArtifactValues values = {
      {"rule_id", ArtifactValue::text(rule_id())},
      {"finding_id", ArtifactValue::text(finding.finding_id)},
      {"snapshot_id", ArtifactValue::text(finding.resource_id)},
      {"snapshot_address", ArtifactValue::address(finding.resource_id)},
      {"region", ArtifactValue::text(finding.region)},
      {"waste", ArtifactValue::waste(finding.estimated_monthly_waste_usd)},
      {"confidence", ArtifactValue::text(finding.confidence.text())},
  };
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = render_artifact(kBashScript, values),
      .terraform = render_artifact(kTerraform, values),
      .openops = render_artifact(kOpenOps, values),
      .preconditions = {"Snapshot is not referenced by any AMI",
                        "No pending volume restores from this snapshot"},
      .estimated_effort_minutes = 10,
      .rollback_steps = {"Warning: snapshot deletion is irreversible",
                         "No recovery path exists after deletion"},
      .reversible = false,
      .risk_summary = "Permanent data loss — snapshot cannot be recovered",
  };
}

}  // namespace
}  // namespace corvane::rules::orphaned

CORVANE_RULE_PLUGIN(corvane::rules::orphaned::OrphanedEBSSnapshot)
