// AWS-EIP-001: Elastic IP addresses associated with nothing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/log.h"
#include "corvane/core/base_rule.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/remediation/artifact_text.h"
#include "corvane/remediation/aws_names.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::orphaned {
namespace {

spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.orphaned.strayaddress");
  return *instance;
}

constexpr std::string_view kReason = "Elastic IPs have no downstream dependencies";

class OrphanedElasticIP final : public DescribedRule<OrphanedElasticIP> {
 public:
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-EIP-001",
        .resource_type = "ec2:eip",
        .category = Category::ORPHANED,
        .cloud = Cloud::AWS,
        .required_permissions = RULE_PERMISSIONS.at("AWS-EIP-001"),
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1),
                ApiCallDescriptor("ec2", "describe_addresses", kFixedCall, 1,
                                  "Returns all EIPs in the region"),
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
  std::optional<Finding> examine(const Json& address, const std::string& region, const std::string& tenant_id,
                                 const std::string& account_id, const ScanOptions& options,
                                 TimePoint scan_time) const;
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> OrphanedElasticIP::scan(const AwsSessionInterface& session, const std::string& region,
                                             const std::string& tenant_id, const ScanOptions& options) const {
  const TimePoint scan_time = options.effective_scan_time();
  auto ec2 = session.client("ec2", in_region(region));
  auto sts = session.client("sts", in_region(region));
  const std::string account_id = caller_account(*sts);

  std::vector<Finding> findings;
  std::size_t position = 0;
  for (const Json& address : optional_list(ec2->call("describe_addresses"), "Addresses")) {
    auto finding =
        examine_or_skip(options, logger(), rule_id(), region, address, "AllocationId", ++position,
                        [&] { return examine(address, region, tenant_id, account_id, options, scan_time); });
    if (finding) findings.push_back(std::move(*finding));
  }
  return findings;
}

// A finding for an address without association, or none when it is
// associated, exempt or parked.
std::optional<Finding> OrphanedElasticIP::examine(const Json& address, const std::string& region,
                                                  const std::string& tenant_id, const std::string& account_id,
                                                  const ScanOptions& options, TimePoint scan_time) const {
  if (!address.is_object()) throw TypeError("Addresses entries must be objects");
  if (!optional_text(address, "AssociationId").empty()) return std::nullopt;

  const std::string public_ip = optional_text(address, "PublicIp", "unknown");
  const std::string allocation_id =
      optional_text(address, "AllocationId", optional_text(address, "PublicIp", "unknown"));
  const Json tags = _extract_tags(optional_list(address, "Tags"));
  const ExemptionCheckerInterface* checker = options.exemption_checker;
  if (checker != nullptr && checker->is_exempt(to_tag_map(tags), scan_time)) return std::nullopt;
  if (checker != nullptr && checker->is_parked(to_tag_map(tags))) return std::nullopt;

  // No fallback price: without the snapshot's price the finding has no waste.
  std::optional<double> monthly, adjusted;
  if (const CostEstimatorInterface* estimator = options.cost_estimator) {
    monthly = estimator->estimate_monthly_waste("eip", region, "_default", 1.0);
    if (monthly) adjusted = estimator->apply_discount(*monthly);
  }

  Json evidence = Json::object();
  evidence["public_ip"] = public_ip;
  evidence["allocation_id"] = allocation_id;
  evidence["domain"] = optional_text(address, "Domain", "vpc");
  evidence["association_id"] = nullptr;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = kReason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_APPROXIMATE;
  note_expired_exemption(evidence, checker, tags, scan_time);

  return Finding({
      .tenant_id = tenant_id,
      .cloud = Cloud::AWS,
      .account_id = account_id,
      .region = region,
      .resource_id = allocation_id,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = Confidence::HIGH,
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

// Values stand in double quotes in every command; the proposal is made only
// for an allocation id and region AWS could have given and a finding id of
// the form Corvane gives.
constexpr std::string_view kBashScript = R"txt(#!/bin/bash
# Corvane Remediation — {{rule_id}}
# Finding: {{finding_id}}
# Resource: {{alloc_id}}
# Est. Monthly Waste: ${{waste}}
#
set -euo pipefail

ALLOC_ID="{{alloc_id}}"
REGION="{{region}}"

# Precondition: verify EIP is still unassociated
ASSOC=$(aws ec2 describe-addresses --allocation-ids "$ALLOC_ID" --region "$REGION" --query 'Addresses[0].AssociationId' --output text 2>/dev/null)
if [ "$ASSOC" != "None" ] && [ -n "$ASSOC" ]; then
  echo "EIP $ALLOC_ID is now associated ($ASSOC). Aborting."
  exit 1
fi

read -p "Release EIP $ALLOC_ID? Type YES to confirm: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

aws ec2 release-address --allocation-id "$ALLOC_ID" --region "$REGION"
echo "Released EIP $ALLOC_ID at $(date -u +%Y-%m-%dT%H:%M:%SZ)"
)txt";

constexpr std::string_view kTerraform = R"txt(# Corvane Remediation — {{rule_id}}
# Resource: {{alloc_id}}

removed {
  from = aws_eip.orphaned_{{alloc_address}}

  lifecycle {
    destroy = true
  }
}
)txt";

constexpr std::string_view kOpenOps = R"txt(name: "remediate-{{alloc_id}}"
trigger: manual
steps:
  - notify:
      message: "Orphaned EIP {{alloc_id}} — ${{waste}}/mo"
  - approve:
      timeout: 48h
  - execute:
      action: 'aws ec2 release-address --allocation-id "{{alloc_id}}" --region "{{region}}"'
)txt";

// An address listed without AllocationId (its public IP stands in), or a
// finding whose values were altered: nothing a command could name.
constexpr std::string_view kNotice = R"txt(name: "review-elastic-ip"
steps:
  - notify:
      message: "Orphaned EIP {{alloc_id}} in {{region}} has no allocation id a command can name; no command was written, release it by hand"
)txt";

Remediation OrphanedElasticIP::generate_remediation(const Finding& finding) const {
  const ArtifactValues values = {
      {"rule_id", ArtifactValue::text(rule_id())},
      {"finding_id", ArtifactValue::text(finding.finding_id)},
      {"alloc_id", ArtifactValue::text(finding.resource_id)},
      {"alloc_address", ArtifactValue::address(finding.resource_id)},
      {"region", ArtifactValue::text(finding.region)},
      {"waste", ArtifactValue::waste(finding.estimated_monthly_waste_usd)},
  };
  Remediation proposal{
      .safe_to_automate = true,
      .requires_approval = true,
      .preconditions = {"EIP is not associated to any instance or ENI"},
      .estimated_effort_minutes = 5,
      .rollback_steps = {"Allocate a new Elastic IP",
                         "Update DNS records and dependent services with new IP"},
      .reversible = true,
      .risk_summary = "DNS or service disruption until new IP is allocated and configured",
  };
  return with_artifacts(std::move(proposal),
                        is_elastic_ip_allocation_id(finding.resource_id) && is_region_name(finding.region) &&
                            is_uuid(finding.finding_id),
                        {kBashScript, kTerraform, kOpenOps, kNotice}, values);
}

}  // namespace
}  // namespace corvane::rules::orphaned

CORVANE_RULE_PLUGIN(corvane::rules::orphaned::OrphanedElasticIP)
