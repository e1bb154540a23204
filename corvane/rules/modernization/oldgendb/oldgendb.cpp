// AWS-RDS-002: RDS DB instances of an older instance class family, with the
// same size in the current family when that class exists.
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
#include "corvane/rules/modernization/db_instances.h"
#include "corvane/rules/modernization/generation.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::modernization {
namespace {

spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.modernization.oldgendb");
  return *instance;
}

// Older class family -> its current family.
const GenerationMap& generation_map() {
  static const GenerationMap map = {
      {"db.t2", "db.t3"}, {"db.m3", "db.m6i"}, {"db.m4", "db.m6i"}, {"db.r3", "db.r6i"}, {"db.r4", "db.r6i"},
  };
  return map;
}

// The sizes each current family offers: the same size is recommended only
// where the class exists (there is no db.m6i.medium or db.m6i.10xlarge).
const SizeTable& current_sizes() {
  static const std::set<std::string> large_up = {"large",    "xlarge",   "2xlarge",  "4xlarge", "8xlarge",
                                                 "12xlarge", "16xlarge", "24xlarge", "32xlarge"};
  static const SizeTable sizes = {
      {"db.t3", {"micro", "small", "medium", "large", "xlarge", "2xlarge"}},
      {"db.m6i", large_up},
      {"db.r6i", large_up},
  };
  return sizes;
}

class OlderGenRDSInstance final : public DescribedRule<OlderGenRDSInstance> {
 public:
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-RDS-002",
        .resource_type = "rds:instance",
        .category = Category::MODERNIZATION,
        .cloud = Cloud::AWS,
        .required_permissions = RULE_PERMISSIONS.at("AWS-RDS-002"),
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1, "Resolve account ID"),
                ApiCallDescriptor("rds", "describe_db_instances", kFixedCall, 1,
                                  "Paginated list of DB instances"),
                ApiCallDescriptor("rds", "list_tags_for_resource", kPerResourceCall, 1,
                                  "Tag fetch per DB instance"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // HIGH for every DB instance: a class change reboots the database. Calls nothing.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::HIGH;
  }

 private:
  std::optional<Finding> examine(const Json& db, aws::sdk::Client& rds, const std::string& region,
                                 const std::string& tenant_id, const std::string& account_id,
                                 TimePoint scan_time, const ScanOptions& options) const;
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> OlderGenRDSInstance::scan(const AwsSessionInterface& session, const std::string& region,
                                               const std::string& tenant_id,
                                               const ScanOptions& options) const {
  const TimePoint scan_time = options.effective_scan_time();
  return examine_db_instances(session, region, options, logger(), rule_id(),
                              [&](const Json& db, aws::sdk::Client& rds, const std::string& account_id) {
                                return examine(db, rds, region, tenant_id, account_id, scan_time, options);
                              });
}

// Where the size of "db.m4.large" starts, after the second "."; absent for
// a class with fewer than two dots.
std::optional<std::size_t> size_start(const std::string& instance_class) {
  const std::size_t first = instance_class.find('.');
  const std::size_t second = first == std::string::npos ? first : instance_class.find('.', first + 1);
  if (second == std::string::npos) return std::nullopt;
  return second + 1;
}

// One finding for a DB instance of a mapped older family, or none. Throws
// for a malformed record; tags that could not be read exempt nothing.
std::optional<Finding> OlderGenRDSInstance::examine(const Json& db, aws::sdk::Client& rds,
                                                    const std::string& region, const std::string& tenant_id,
                                                    const std::string& account_id, TimePoint scan_time,
                                                    const ScanOptions& options) const {
  const ExemptionCheckerInterface* checker = options.exemption_checker;
  const std::string db_id = required_text(db, "DBInstanceIdentifier");
  const std::string instance_class = optional_text(db, "DBInstanceClass", "unknown");
  const std::string engine = optional_text(db, "Engine", "unknown");
  const std::string engine_version = optional_text(db, "EngineVersion", "unknown");
  const TagRead tag_read = db_instance_tags(rds, db);
  if (checker != nullptr && checker->is_exempt(to_tag_map(tag_read.tags()), scan_time)) return std::nullopt;

  const auto size_at = size_start(instance_class);
  if (!size_at) return std::nullopt;
  const auto upgrade = find_upgrade(instance_class, *size_at, generation_map(), current_sizes());
  if (!upgrade) return std::nullopt;
  const Json multi_az = db.contains("MultiAZ") ? db["MultiAZ"] : Json(false);
  if (!multi_az.is_boolean()) throw TypeError("MultiAZ must be true or false");
  const Json& tags = tag_read.for_finding(options, logger(), rule_id(), region, db_id);
  const bool has_owner = has_owner_key(tags);
  const Confidence confidence = ConfidenceEngine().evaluate(generation_signals(upgrade->gap, has_owner));

  Json evidence = Json::object();
  evidence["current_instance_class"] = instance_class;
  evidence["instance_family"] = upgrade->family;
  evidence["recommended_family"] = upgrade->recommended_family;
  // No same-size class in the current family: no class is recommended.
  evidence["recommended_instance_class"] = upgrade->recommended ? Json(*upgrade->recommended) : Json(nullptr);
  evidence["generation_gap"] = upgrade->gap;
  evidence["engine"] = engine;
  evidence["engine_version"] = engine_version;
  evidence["multi_az"] = multi_az;
  evidence["lookback_days"] = 0;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] =
      "Instance class change from " + instance_class + " to " + upgrade->target_text() +
      " requires a reboot; active connections will drop during the switch";
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_ROUGH;

  return Finding({
      .tenant_id = tenant_id,
      .cloud = Cloud::AWS,
      .account_id = account_id,
      .region = region,
      .resource_id = db_id,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .blast_radius = BlastRadiusLevel::HIGH,
      .ownership_signal = has_owner ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED,
      .scanned_at = iso_format(scan_time),
  });
}

// ---- remediation ------------------------------------------------------------

// Values stand inside double quotes, joined to their option by "=".
constexpr std::string_view kBashScript = R"txt(#!/bin/bash
# Corvane — {{rule_id}}: Upgrade {{db_id}}
# Current: {{current}} -> Recommended: {{recommended}}
set -euo pipefail

read -p "Change {{db_id}} from {{current}} to {{recommended}}? This will require a reboot. Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

aws rds modify-db-instance --db-instance-identifier="{{db_id}}" --db-instance-class="{{recommended}}" --no-apply-immediately --region="{{region}}"
echo "Instance {{db_id}} class change to {{recommended}} scheduled for next maintenance window"
)txt";

constexpr std::string_view kTerraform = R"txt(# Corvane — {{rule_id}}: {{db_id}}
# Upgrade from {{current}} to {{recommended}}
# resource "aws_db_instance" "..." {
#   instance_class = "{{recommended}}"
# }
)txt";

constexpr std::string_view kOpenOps = R"txt(name: "upgrade-rds-{{db_id}}"
steps:
  - notify:
      message: "Older-gen RDS {{db_id}} ({{current}}) — recommend {{recommended}}"
  - approve:
      timeout: 48h
  - execute:
      action: |
        aws rds modify-db-instance --db-instance-identifier="{{db_id}}" --db-instance-class="{{recommended}}" --no-apply-immediately --region="{{region}}"
)txt";

constexpr std::string_view kRollback =
    R"txt(aws rds modify-db-instance --db-instance-identifier="{{db_id}}" --db-instance-class="{{current}}" --no-apply-immediately --region="{{region}}")txt";

const std::vector<std::string> kPreconditions = {
    "Test application compatibility with new instance class in non-production",
    "Schedule maintenance window for reboot (connections will drop)",
    "Verify Multi-AZ failover behavior during instance class change",
    "Review parameter group compatibility with new instance family",
};
constexpr const char* kRiskSummary =
    "Requires reboot during maintenance window; active connections will drop. Verify application "
    "compatibility "
    "before applying.";

Remediation OlderGenRDSInstance::generate_remediation(const Finding& finding) const {
  if (!finding.evidence.is_object()) throw TypeError("evidence must be a map");
  const std::string current =
      evidence_text_or_absent(finding.evidence, "current_instance_class").value_or("unknown");
  const auto recommended = evidence_text_or_absent(finding.evidence, "recommended_instance_class");
  const ArtifactValues values = {
      {"rule_id", ArtifactValue::text(rule_id())},
      {"db_id", ArtifactValue::text(finding.resource_id)},
      {"region", ArtifactValue::text(finding.region)},
      {"current", ArtifactValue::text(current)},
      {"recommended", ArtifactValue::text(recommended.value_or(""))},
  };
  if (!recommended) {
    // No class of the same size exists in the current family: the choice of
    // size is the owner's, so the proposal is advice only.
    std::vector<std::string> preconditions = {
        choose_size_precondition(finding.evidence, "current_instance_class")};
    preconditions.insert(preconditions.end(), kPreconditions.begin(), kPreconditions.end());
    return Remediation{
        .safe_to_automate = false,
        .requires_approval = true,
        .preconditions = std::move(preconditions),
        .estimated_effort_minutes = 30,
        .rollback_steps = {render_artifact(kRollback, values)},
        .reversible = true,
        .risk_summary = kRiskSummary,
    };
  }
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = render_artifact(kBashScript, values),
      .terraform = render_artifact(kTerraform, values),
      .openops = render_artifact(kOpenOps, values),
      .preconditions = kPreconditions,
      .estimated_effort_minutes = 30,
      .rollback_steps = {render_artifact(kRollback, values)},
      .reversible = true,
      .risk_summary = kRiskSummary,
  };
}

}  // namespace
}  // namespace corvane::rules::modernization

CORVANE_RULE_PLUGIN(corvane::rules::modernization::OlderGenRDSInstance)
