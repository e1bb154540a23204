// AWS-EC2-004: running EC2 instances of an older instance family, with the
// same size in the current family when that type exists.
#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/log.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/confidence.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/remediation/artifact_text.h"
#include "corvane/rules/modernization/generation.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::modernization {
namespace {

spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.modernization.oldgenhost");
  return *instance;
}

// Older family -> its current family.
const GenerationMap& generation_map() {
  static const GenerationMap map = {
      {"t2", "t3"},  {"m3", "m6i"}, {"m4", "m6i"},  {"c3", "c6i"}, {"c4", "c6i"},
      {"r3", "r6i"}, {"r4", "r6i"}, {"i3", "i3en"}, {"d2", "d3"},
  };
  return map;
}

// The sizes each current family offers: the same size is recommended only
// where the type exists (there is no m6i.medium, i3en.4xlarge or m6i.10xlarge).
const SizeTable& current_sizes() {
  static const SizeTable sizes = {
      {"t3", {"nano", "micro", "small", "medium", "large", "xlarge", "2xlarge"}},
      {"m6i",
       {"large", "xlarge", "2xlarge", "4xlarge", "8xlarge", "12xlarge", "16xlarge", "24xlarge", "32xlarge",
        "metal"}},
      {"c6i",
       {"large", "xlarge", "2xlarge", "4xlarge", "8xlarge", "12xlarge", "16xlarge", "24xlarge", "32xlarge",
        "metal"}},
      {"r6i",
       {"large", "xlarge", "2xlarge", "4xlarge", "8xlarge", "12xlarge", "16xlarge", "24xlarge", "32xlarge",
        "metal"}},
      {"i3en", {"large", "xlarge", "2xlarge", "3xlarge", "6xlarge", "12xlarge", "24xlarge", "metal"}},
      {"d3", {"xlarge", "2xlarge", "4xlarge", "8xlarge"}},
  };
  return sizes;
}

class OlderGenEC2Instance final : public DescribedRule<OlderGenEC2Instance> {
 public:
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-EC2-004",
        .resource_type = "ec2:instance",
        .category = Category::MODERNIZATION,
        .cloud = Cloud::AWS,
        .required_permissions = RULE_PERMISSIONS.at("AWS-EC2-004"),
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1, "Resolve account ID"),
                ApiCallDescriptor("ec2", "describe_instances", kFixedCall, 1,
                                  "Paginated list of running instances"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // MEDIUM for every instance: a type change needs a stop/start. Calls nothing.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::MEDIUM;
  }

 private:
  std::optional<Finding> examine(const Json& instance, const std::string& region,
                                 const std::string& tenant_id, const std::string& account_id,
                                 TimePoint scan_time, const ExemptionCheckerInterface* checker,
                                 int min_gap) const;
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> OlderGenEC2Instance::scan(const AwsSessionInterface& session, const std::string& region,
                                               const std::string& tenant_id,
                                               const ScanOptions& options) const {
  const TimePoint scan_time = options.effective_scan_time();
  // A fraction is cut toward zero (2.9 acts as 2); below 1 acts as 1.
  const double threshold = options.threshold(rule_id(), "min_generation_gap", 1.0);
  const int min_gap = std::isfinite(threshold) ? static_cast<int>(std::clamp(threshold, -1e6, 1e6)) : 1;
  auto ec2 = session.client("ec2", in_region(region));
  auto sts = session.client("sts", in_region(region));
  const std::string account_id = caller_account(*sts);

  return examine_running_instances(*ec2, options, logger(), rule_id(), region, [&](const Json& instance) {
    return examine(instance, region, tenant_id, account_id, scan_time, options.exemption_checker, min_gap);
  });
}

// One finding for a running instance of a mapped older family whose gap
// reaches `min_gap`, or none. Throws for a malformed record.
std::optional<Finding> OlderGenEC2Instance::examine(const Json& instance, const std::string& region,
                                                    const std::string& tenant_id,
                                                    const std::string& account_id, TimePoint scan_time,
                                                    const ExemptionCheckerInterface* checker,
                                                    int min_gap) const {
  const std::string instance_id = required_text(instance, "InstanceId");
  const std::string instance_type = optional_text(instance, "InstanceType", "unknown");
  const Json tags = _extract_tags(optional_list(instance, "Tags"));
  if (checker != nullptr && checker->is_exempt(to_tag_map(tags), scan_time)) return std::nullopt;

  const auto size_at = instance_type_size_start(instance_type);
  if (!size_at) return std::nullopt;
  const auto upgrade = find_upgrade(instance_type, *size_at, generation_map(), current_sizes());
  if (!upgrade || upgrade->gap < min_gap) return std::nullopt;
  const bool has_owner = has_owner_key(tags);
  const Confidence confidence = ConfidenceEngine().evaluate(generation_signals(upgrade->gap, has_owner));

  Json evidence = Json::object();
  evidence["current_instance_type"] = instance_type;
  evidence["instance_family"] = upgrade->family;
  evidence["recommended_family"] = upgrade->recommended_family;
  // No same-size type in the current family: no type is recommended.
  evidence["recommended_instance_type"] = upgrade->recommended ? Json(*upgrade->recommended) : Json(nullptr);
  evidence["generation_gap"] = upgrade->gap;
  evidence["min_generation_gap"] = min_gap;
  evidence["lookback_days"] = 0;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] =
      "Instance type change from " + instance_type + " to " + upgrade->target_text() +
      " requires a stop/start cycle; verify application compatibility";
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_ROUGH;

  return Finding({
      .tenant_id = tenant_id,
      .cloud = Cloud::AWS,
      .account_id = account_id,
      .region = region,
      .resource_id = instance_id,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .blast_radius = BlastRadiusLevel::MEDIUM,
      .ownership_signal = has_owner ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED,
      .scanned_at = iso_format(scan_time),
  });
}

// ---- remediation ------------------------------------------------------------

// Values stand inside double quotes, joined to their option by "=". The
// script checks that the new type is offered in the instance's zone before
// it stops anything, starts the instance again only when it was running, and
// restarts it on the old type when the change is refused.
constexpr std::string_view kBashScript = R"txt(#!/bin/bash
# Corvane — {{rule_id}}: Upgrade {{iid}}
# Current: {{current}} -> Recommended: {{recommended}}
set -euo pipefail

STATE=$(aws ec2 describe-instances --instance-ids="{{iid}}" --region="{{region}}" --query 'Reservations[0].Instances[0].State.Name' --output text)
if [ "$STATE" != "running" ] && [ "$STATE" != "stopped" ]; then
  echo "Instance {{iid}} is $STATE. Aborting."
  exit 1
fi

ZONE=$(aws ec2 describe-instances --instance-ids="{{iid}}" --region="{{region}}" --query 'Reservations[0].Instances[0].Placement.AvailabilityZone' --output text)
OFFERED=$(aws ec2 describe-instance-type-offerings --location-type availability-zone --filters "Name=location,Values=$ZONE" "Name=instance-type,Values={{recommended}}" --region="{{region}}" --query 'length(InstanceTypeOfferings)' --output text)
if [ "$OFFERED" = "0" ]; then
  echo "Type {{recommended}} is not offered in $ZONE. Aborting."
  exit 1
fi

read -p "Change {{iid}} from {{current}} to {{recommended}}? This requires a stop/start. Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

if [ "$STATE" = "running" ]; then
  aws ec2 stop-instances --instance-ids="{{iid}}" --region="{{region}}"
  aws ec2 wait instance-stopped --instance-ids="{{iid}}" --region="{{region}}"
fi

if ! aws ec2 modify-instance-attribute --instance-id="{{iid}}" --instance-type="Value={{recommended}}" --region="{{region}}"; then
  echo "Type change refused; instance {{iid}} keeps {{current}}."
  if [ "$STATE" = "running" ]; then
    aws ec2 start-instances --instance-ids="{{iid}}" --region="{{region}}"
  fi
  exit 1
fi

if [ "$STATE" = "running" ]; then
  aws ec2 start-instances --instance-ids="{{iid}}" --region="{{region}}"
  echo "Instance {{iid}} changed to {{recommended}} and started"
else
  echo "Instance {{iid}} changed to {{recommended}}; it stays stopped"
fi
)txt";

constexpr std::string_view kTerraform = R"txt(# Corvane — {{rule_id}}: {{iid}}
# Upgrade from {{current}} to {{recommended}}
# Update instance_type in your Terraform config:
# resource "aws_instance" "..." {
#   instance_type = "{{recommended}}"
# }
)txt";

constexpr std::string_view kOpenOps = R"txt(name: "upgrade-instance-{{iid}}"
steps:
  - notify:
      message: "Older-gen instance {{iid}} ({{current}}) — recommend {{recommended}}"
  - approve:
      timeout: 48h
  - execute:
      action: |
        set -euo pipefail
        STATE=$(aws ec2 describe-instances --instance-ids="{{iid}}" --region="{{region}}" --query 'Reservations[0].Instances[0].State.Name' --output text)
        ZONE=$(aws ec2 describe-instances --instance-ids="{{iid}}" --region="{{region}}" --query 'Reservations[0].Instances[0].Placement.AvailabilityZone' --output text)
        test "$(aws ec2 describe-instance-type-offerings --location-type availability-zone --filters "Name=location,Values=$ZONE" "Name=instance-type,Values={{recommended}}" --region="{{region}}" --query 'length(InstanceTypeOfferings)' --output text)" != "0"
        if [ "$STATE" = "running" ]; then aws ec2 stop-instances --instance-ids="{{iid}}" --region="{{region}}"; aws ec2 wait instance-stopped --instance-ids="{{iid}}" --region="{{region}}"; fi
        aws ec2 modify-instance-attribute --instance-id="{{iid}}" --instance-type="Value={{recommended}}" --region="{{region}}" || { if [ "$STATE" = "running" ]; then aws ec2 start-instances --instance-ids="{{iid}}" --region="{{region}}"; fi; exit 1; }
        if [ "$STATE" = "running" ]; then aws ec2 start-instances --instance-ids="{{iid}}" --region="{{region}}"; fi
)txt";

const std::vector<std::string> kPreconditions = {
    "Verify application compatibility with new instance type",
    "Check for instance store volumes (data will be lost on stop)",
    "Schedule maintenance window for the stop/start cycle",
};
constexpr const char* kRiskSummary = "Requires stop/start cycle; verify application compatibility";

Remediation OlderGenEC2Instance::generate_remediation(const Finding& finding) const {
  if (!finding.evidence.is_object()) throw TypeError("evidence must be a map");
  const std::string current =
      evidence_text_or_absent(finding.evidence, "current_instance_type").value_or("unknown");
  const auto recommended = evidence_text_or_absent(finding.evidence, "recommended_instance_type");
  if (!recommended) {
    // No type of the same size exists in the current family: the choice of
    // size is the owner's, so the proposal is advice only.
    std::vector<std::string> preconditions = {
        choose_size_precondition(finding.evidence, "current_instance_type")};
    preconditions.insert(preconditions.end(), kPreconditions.begin(), kPreconditions.end());
    return Remediation{
        .safe_to_automate = false,
        .requires_approval = true,
        .preconditions = std::move(preconditions),
        .estimated_effort_minutes = 30,
        .rollback_steps = {"Change instance type back to " + sanitize_shell_arg(current),
                           "Start the instance again if it was running before"},
        .reversible = true,
        .risk_summary = kRiskSummary,
    };
  }

  const ArtifactValues values = {
      {"rule_id", ArtifactValue::text(rule_id())},        {"iid", ArtifactValue::text(finding.resource_id)},
      {"region", ArtifactValue::text(finding.region)},    {"current", ArtifactValue::text(current)},
      {"recommended", ArtifactValue::text(*recommended)},
  };
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = render_artifact(kBashScript, values),
      .terraform = render_artifact(kTerraform, values),
      .openops = render_artifact(kOpenOps, values),
      .preconditions = kPreconditions,
      .estimated_effort_minutes = 30,
      .rollback_steps = {"Change instance type back to " + sanitize_shell_arg(current),
                         "Start the instance again if it was running before"},
      .reversible = true,
      .risk_summary = kRiskSummary,
  };
}

}  // namespace
}  // namespace corvane::rules::modernization

CORVANE_RULE_PLUGIN(corvane::rules::modernization::OlderGenEC2Instance)
