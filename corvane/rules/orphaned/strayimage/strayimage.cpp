// AWS-AMI-001: machine images of the account that no instance uses, kept for
// at least 30 days with their backing EBS snapshots.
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
  static const auto instance = log::get("corvane.rules.orphaned.strayimage");
  return *instance;
}

// This plug-in's pricing snapshot, read at the first price asked and kept
// for the process; thread-safe to make.
const pricing::SnapshotLoader& _get_ami_snapshot() {
  static const pricing::SnapshotLoader loader;
  return loader;
}

constexpr double kMinAgeDays = 30.0;

constexpr std::string_view kReasonReferenced = "AMI referenced by launch templates";
constexpr std::string_view kReasonUnreferenced = "No active instances or launch templates use this AMI";
constexpr std::string_view kReasonCheckFailed =
    "Launch template check failed; launch template references could not be ruled out";

// ---- probes -----------------------------------------------------------------

// The snapshot ids of the image's EBS mappings, in mapping order, duplicates kept.
std::vector<std::string> _get_snapshot_ids(const Json& image) {
  std::vector<std::string> ids;
  for (const Json& mapping : optional_list(image, "BlockDeviceMappings")) {
    const Json ebs = mapping.value("Ebs", Json::object());
    if (ebs.contains("SnapshotId")) ids.push_back(required_text(ebs, "SnapshotId"));
  }
  return ids;
}

// GB of the image's snapshot-backed EBS mappings: the volume sizes the
// mappings record, each mapping counted.
double _get_snapshot_total_size(const Json& image) {
  double total = 0.0;
  for (const Json& mapping : optional_list(image, "BlockDeviceMappings")) {
    const Json ebs = mapping.value("Ebs", Json::object());
    if (ebs.contains("SnapshotId")) total += static_cast<double>(optional_size_gib(ebs, "VolumeSize"));
  }
  return total;
}

// Instances launched from the image, in any state DescribeInstances lists.
// Throws ResourceReadError when the lookup fails: whether the image is in use
// is then unknown.
std::int64_t _instances_using_ami(aws::sdk::Client& ec2, const std::string& ami_id) {
  try {
    std::int64_t count = 0;
    for (const Json& page :
         ec2.paginate("describe_instances", Json{{"Filters", single_filter("image-id", ami_id)}})) {
      for (const Json& reservation : optional_list(page, "Reservations")) {
        count += static_cast<std::int64_t>(optional_list(reservation, "Instances").size());
      }
    }
    return count;
  } catch (const aws::sdk::SdkError& error) {
    throw ResourceReadError("DescribeInstances", error);
  }
}

enum class TemplateReference { kNone, kFound, kUnknown };

// What the launch-template probe found; `failure` says why it is kUnknown.
struct TemplateCheck {
  TemplateReference reference = TemplateReference::kNone;
  std::string failure;
};

// Whether the latest version of a launch template of the region launches the
// image. kUnknown when the templates could not be listed, or when a template
// without a readable id, or whose versions could not be read, leaves the
// question open and no other template matched: neither proves that nothing
// refers to the image.
TemplateCheck _launch_template_references_ami(aws::sdk::Client& ec2, const std::string& ami_id) {
  std::string failure;
  try {
    for (const Json& page : ec2.paginate("describe_launch_templates")) {
      for (const Json& launch_template : optional_list(page, "LaunchTemplates")) {
        const auto id = launch_template.find("LaunchTemplateId");
        if (id == launch_template.end() || !id->is_string()) {
          if (failure.empty()) failure = "DescribeLaunchTemplates listed a template without LaunchTemplateId";
          continue;
        }
        Json versions;
        try {
          versions = paged_list(ec2, "describe_launch_template_versions",
                                Json{{"LaunchTemplateId", *id}, {"Versions", Json::array({"$Latest"})}},
                                "LaunchTemplateVersions");
        } catch (const aws::sdk::SdkError& error) {
          if (failure.empty()) failure = failure_text("DescribeLaunchTemplateVersions", error);
          continue;
        }
        for (const Json& version : versions) {
          const Json data = version.value("LaunchTemplateData", Json::object());
          if (data.contains("ImageId") && data["ImageId"] == ami_id) return {TemplateReference::kFound, ""};
        }
      }
    }
  } catch (const aws::sdk::SdkError& error) {
    return {TemplateReference::kUnknown, failure_text("DescribeLaunchTemplates", error)};
  }
  if (!failure.empty()) return {TemplateReference::kUnknown, failure};
  return {TemplateReference::kNone, ""};
}

class OrphanedAMI final : public DescribedRule<OrphanedAMI> {
 public:
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-AMI-001",
        .resource_type = "ec2:image",
        .category = Category::ORPHANED,
        .cloud = Cloud::AWS,
        .required_permissions = RULE_PERMISSIONS.at("AWS-AMI-001"),
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1),
                ApiCallDescriptor("ec2", "describe_images", kFixedCall, 1, "Filtered to self-owned AMIs"),
                ApiCallDescriptor("ec2", "describe_instances", kPerResourceCall, 1,
                                  "1 paginated call per AMI older than 30 days to count using instances"),
                ApiCallDescriptor("ec2", "describe_launch_templates", kPerResourceCall, 1,
                                  "1 paginated call per AMI candidate to check launch template references "
                                  "(blast radius)"),
                ApiCallDescriptor("ec2", "describe_launch_template_versions", kPerResourceConditionalCall, 1,
                                  "1 call per launch template when checking AMI reference"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface& session, const Json& resource,
                                       const std::string& region) const override {
    return template_reference(session, resource, region).reference == TemplateReference::kNone
               ? BlastRadiusLevel::LOW
               : BlastRadiusLevel::HIGH;
  }

 private:
  std::optional<Finding> examine(const Json& image, aws::sdk::Client& ec2, const std::string& region,
                                 const std::string& tenant_id, const std::string& account_id,
                                 const ScanOptions& options, TimePoint scan_time) const;
  TemplateCheck template_reference(const AwsSessionInterface& session, const Json& resource,
                                   const std::string& region) const;
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> OrphanedAMI::scan(const AwsSessionInterface& session, const std::string& region,
                                       const std::string& tenant_id, const ScanOptions& options) const {
  const TimePoint scan_time = options.effective_scan_time();
  auto ec2 = session.client("ec2", in_region(region));
  auto sts = session.client("sts", in_region(region));
  const std::string account_id = caller_account(*sts);

  std::vector<Finding> findings;
  const Json images = paged_list(*ec2, "describe_images", Json{{"Owners", Json::array({"self"})}}, "Images");
  std::size_t position = 0;
  for (const Json& image : images) {
    auto finding = examine_or_skip(options, logger(), rule_id(), region, image, "ImageId", ++position, [&] {
      return examine(image, *ec2, region, tenant_id, account_id, options, scan_time);
    });
    if (finding) findings.push_back(std::move(*finding));
  }
  return findings;
}

// One finding for an unused image at least 30 days old, or none. The gates
// run from cheap to costly: tags, age, then the instance lookup.
std::optional<Finding> OrphanedAMI::examine(const Json& image, aws::sdk::Client& ec2,
                                            const std::string& region, const std::string& tenant_id,
                                            const std::string& account_id, const ScanOptions& options,
                                            TimePoint scan_time) const {
  const std::string ami_id = required_text(image, "ImageId");
  const Json tags = _extract_tags(optional_list(image, "Tags"));
  const ExemptionCheckerInterface* checker = options.exemption_checker;
  if (checker != nullptr && checker->is_exempt(to_tag_map(tags), scan_time)) return std::nullopt;
  if (checker != nullptr && checker->is_parked(to_tag_map(tags))) return std::nullopt;

  // Without a creation date the image has age 0 and is never reported.
  const std::string creation_date = optional_text(image, "CreationDate");
  const TimePoint created = creation_date.empty() ? scan_time : parse_iso(creation_date);
  const double age = age_days(created, scan_time);
  if (age < kMinAgeDays) return std::nullopt;

  // Only a confirmed zero counts; a failed lookup skips the image, named.
  if (_instances_using_ami(ec2, ami_id) != 0) return std::nullopt;

  const std::vector<std::string> snapshot_ids = _get_snapshot_ids(image);
  const auto snapshot_count = static_cast<std::int64_t>(snapshot_ids.size());
  const Confidence confidence = ConfidenceEngine().evaluate({
      {.name = "no_instances", .value = true, .weight = 0.5, .score = 1.0},
      {.name = "age_days", .value = age, .weight = 0.3, .score = std::min(age / 90.0, 1.0)},
      {.name = "snapshot_count",
       .value = snapshot_count,
       .weight = 0.2,
       .score = std::min(static_cast<double>(snapshot_count) / 3.0, 1.0)},
  });

  // A failed check keeps the finding at HIGH and makes the run partial.
  const TemplateCheck check = _launch_template_references_ami(ec2, ami_id);
  const TemplateReference reference = check.reference;
  if (!check.failure.empty()) record_failed_read(options, logger(), rule_id(), region, ami_id, check.failure);
  const BlastRadiusLevel blast_radius =
      reference == TemplateReference::kNone ? BlastRadiusLevel::LOW : BlastRadiusLevel::HIGH;
  const std::string_view reason = reference == TemplateReference::kFound  ? kReasonReferenced
                                  : reference == TemplateReference::kNone ? kReasonUnreferenced
                                                                          : kReasonCheckFailed;

  const double snapshot_gb = _get_snapshot_total_size(image);
  const SnapshotStoragePrice price = snapshot_storage_price(_get_ami_snapshot, region, logger());
  const double monthly = snapshot_gb * price.usd;
  std::optional<double> adjusted;
  if (options.cost_estimator != nullptr) adjusted = options.cost_estimator->apply_discount(monthly);

  Json evidence = Json::object();
  evidence["ami_id"] = ami_id;
  evidence["name"] = optional_text(image, "Name");
  evidence["creation_date"] = creation_date;
  evidence["age_days"] = py_round(age, 1);
  evidence["instance_count"] = 0;
  evidence["snapshot_count"] = snapshot_count;
  evidence["total_snapshot_gb"] = snapshot_gb;
  evidence["snapshot_ids"] = snapshot_ids;
  evidence["lookback_days"] = 90;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = reason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_APPROXIMATE;
  note_price_source(evidence, price);

  return Finding({
      .tenant_id = tenant_id,
      .cloud = Cloud::AWS,
      .account_id = account_id,
      .region = region,
      .resource_id = ami_id,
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

// HIGH when the latest version of a launch template launches the image, and
// HIGH as well when that could not be checked: a failed lookup proves
// nothing. LOW otherwise. The scan asks through its own client instead of
// making one per image.
TemplateCheck OrphanedAMI::template_reference(const AwsSessionInterface& session, const Json& resource,
                                              const std::string& region) const {
  if (!resource.is_object()) throw TypeError("resource must be an image record");
  auto ec2 = session.client("ec2", in_region(region));
  return _launch_template_references_ami(*ec2, optional_text(resource, "ImageId"));
}

// ---- remediation ------------------------------------------------------------

// Values pass as shell-safe text inside double quotes, and as "--opt=value"
// so that a value starting with "-" can never read as an option.
constexpr std::string_view kBashScript = R"txt(#!/bin/bash
# Corvane Remediation — {{rule_id}}
# Resource: {{ami_id}}
# Est. Monthly Waste: ${{waste}}
#
set -euo pipefail

AMI_ID="{{ami_id}}"
REGION="{{region}}"

# Approval gate
echo "About to DEREGISTER AMI $AMI_ID and delete {{snapshot_count}} backing snapshots"
read -p "Type YES to confirm: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then
  echo "Aborted."
  exit 0
fi

aws ec2 deregister-image --image-id="$AMI_ID" --region="$REGION"
echo "Deregistered AMI $AMI_ID"

# Delete backing snapshots
{{deletion_lines}}
echo "Cleanup complete at $(date -u +%Y-%m-%dT%H:%M:%SZ)"
)txt";

// One line per backing snapshot, in the evidence's order.
constexpr std::string_view kDeletionLine =
    R"txt(aws ec2 delete-snapshot --snapshot-id="{{snapshot_id}}" --region="$REGION")txt";

constexpr std::string_view kTerraform = R"txt(# Corvane Remediation — {{rule_id}}
# Resource: {{ami_id}}

removed {
  from = aws_ami.orphaned_{{ami_address}}

  lifecycle {
    destroy = true
  }
}
)txt";

constexpr std::string_view kOpenOps = R"txt(name: "remediate-{{ami_id}}"
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        Orphaned AMI {{ami_id}} in {{region}}
        {{recorded_snapshot_count}} backing snapshots
        Monthly waste: ${{waste}}
  - approve:
      timeout: 48h
      approvers: [resource-owner]
  - execute:
      action: "aws ec2 deregister-image --image-id=\"{{ami_id}}\" --region=\"{{region}}\""
)txt";

Remediation OrphanedAMI::generate_remediation(const Finding& finding) const {
  const Json& evidence = finding.evidence;
  const Json snapshot_ids = evidence.is_object() ? optional_list(evidence, "snapshot_ids") : Json::array();
  std::string deletion_lines;
  for (const Json& snapshot_id : snapshot_ids) {
    if (!snapshot_id.is_string()) throw TypeError("snapshot_ids must hold snapshot id texts");
    if (!deletion_lines.empty()) deletion_lines += '\n';
    deletion_lines += render_artifact(kDeletionLine,
                                      {{"snapshot_id", ArtifactValue::text(snapshot_id.get<std::string>())}});
  }
  // The workflow states the count the scan recorded, not the list's length.
  const std::int64_t recorded_count = evidence.is_object() ? optional_count(evidence, "snapshot_count") : 0;

  const ArtifactValues values = {
      {"rule_id", ArtifactValue::text(rule_id())},
      {"ami_id", ArtifactValue::text(finding.resource_id)},
      {"ami_address", ArtifactValue::address(finding.resource_id)},
      {"region", ArtifactValue::text(finding.region)},
      {"waste", ArtifactValue::waste(finding.estimated_monthly_waste_usd)},
      {"snapshot_count", ArtifactValue::count(static_cast<long long>(snapshot_ids.size()))},
      {"recorded_snapshot_count", ArtifactValue::count(recorded_count)},
      {"deletion_lines", ArtifactValue::rendered(std::move(deletion_lines))},
  };
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = render_artifact(kBashScript, values),
      .terraform = render_artifact(kTerraform, values),
      .openops = render_artifact(kOpenOps, values),
      .preconditions = {"AMI is not referenced by any launch template or ASG",
                        "No instances currently using this AMI"},
      .estimated_effort_minutes = 15,
      .rollback_steps = {"Warning: AMI deregistration is irreversible",
                         "Re-create AMI from a running instance if source still exists"},
      .reversible = false,
      .risk_summary = "Cannot launch instances from this AMI after deregistration",
  };
}

}  // namespace
}  // namespace corvane::rules::orphaned

CORVANE_RULE_PLUGIN(corvane::rules::orphaned::OrphanedAMI)
