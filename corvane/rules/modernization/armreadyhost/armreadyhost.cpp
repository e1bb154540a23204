// AWS-EC2-005: running x86_64 instances whose family has a Graviton
// counterpart. Advisory only: no money figure, compatibility left open.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/log.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/confidence.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/rules/modernization/generation.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::modernization {
namespace {

spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.modernization.armreadyhost");
  return *instance;
}

// x86 family -> its Graviton family.
const GenerationMap& graviton_map() {
  static const GenerationMap map = {
      {"t3", "t4g"},  {"t3a", "t4g"}, {"m5", "m7g"},  {"m5a", "m7g"}, {"m5n", "m7g"},
      {"m6i", "m7g"}, {"c5", "c7g"},  {"c5a", "c7g"}, {"c5n", "c7g"}, {"c6i", "c7g"},
      {"r5", "r7g"},  {"r5a", "r7g"}, {"r5n", "r7g"}, {"r6i", "r7g"}, {"i3", "i4g"},
  };
  return map;
}

// The sizes each Graviton family offers: the same size is recommended only
// where it exists (there is no c7g.18xlarge, m7g.24xlarge or i4g.metal).
const SizeTable& graviton_sizes() {
  static const SizeTable sizes = {
      {"t4g", {"nano", "micro", "small", "medium", "large", "xlarge", "2xlarge"}},
      {"m7g",
       {"medium", "large", "xlarge", "2xlarge", "4xlarge", "8xlarge", "12xlarge", "16xlarge", "metal"}},
      {"c7g",
       {"medium", "large", "xlarge", "2xlarge", "4xlarge", "8xlarge", "12xlarge", "16xlarge", "metal"}},
      {"r7g",
       {"medium", "large", "xlarge", "2xlarge", "4xlarge", "8xlarge", "12xlarge", "16xlarge", "metal"}},
      {"i4g", {"large", "xlarge", "2xlarge", "4xlarge", "8xlarge", "16xlarge"}},
  };
  return sizes;
}

// The Graviton counterpart of an x86 type, or absent for an unmapped family.
std::optional<Upgrade> graviton_counterpart(const std::string& instance_type) {
  const auto size_at = instance_type_size_start(instance_type);
  if (!size_at) return std::nullopt;
  return find_upgrade(instance_type, *size_at, graviton_map(), graviton_sizes());
}

class GravitonAdoption final : public DescribedRule<GravitonAdoption> {
 public:
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-EC2-005",
        .resource_type = "ec2:instance",
        .category = Category::MODERNIZATION,
        .cloud = Cloud::AWS,
        .required_permissions = RULE_PERMISSIONS.at("AWS-EC2-005"),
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
  // HIGH for every instance: the architecture changes. Reads nothing.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::HIGH;
  }

 private:
  std::optional<Finding> _evaluate_instance(const Json& instance, const std::string& region,
                                            const std::string& tenant_id, const std::string& account_id,
                                            TimePoint scan_time,
                                            const ExemptionCheckerInterface* exemption_checker) const;
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> GravitonAdoption::scan(const AwsSessionInterface& session, const std::string& region,
                                            const std::string& tenant_id, const ScanOptions& options) const {
  const TimePoint scan_time = options.effective_scan_time();
  auto ec2 = session.client("ec2", in_region(region));
  auto sts = session.client("sts", in_region(region));
  const std::string account_id = caller_account(*sts);

  return examine_running_instances(*ec2, options, logger(), rule_id(), region, [&](const Json& instance) {
    return _evaluate_instance(instance, region, tenant_id, account_id, scan_time, options.exemption_checker);
  });
}

// One finding for a running x86_64 instance of a mapped family, or none.
// Throws for a malformed record (no "InstanceId" or "InstanceType", a broken
// tag entry, a member of the wrong kind).
std::optional<Finding> GravitonAdoption::_evaluate_instance(
    const Json& instance, const std::string& region, const std::string& tenant_id,
    const std::string& account_id, TimePoint scan_time,
    const ExemptionCheckerInterface* exemption_checker) const {
  const std::string instance_id = required_text(instance, "InstanceId");
  const std::string instance_type = required_text(instance, "InstanceType");
  const Json tags = _extract_tags(optional_list(instance, "Tags"));
  if (exemption_checker != nullptr && exemption_checker->is_exempt(to_tag_map(tags), scan_time))
    return std::nullopt;
  if (optional_text(instance, "Architecture", "x86_64") != "x86_64") return std::nullopt;
  const auto counterpart = graviton_counterpart(instance_type);
  if (!counterpart) return std::nullopt;

  const bool has_owner = has_owner_key(tags);
  std::vector<ConfidenceSignal> signals{
      {.name = "graviton_available", .value = true, .weight = 0.6, .score = 1.0}};
  if (has_owner) {
    signals.push_back({.name = "has_owner", .value = false, .weight = 0.4, .score = 0.3});
  } else {
    signals.push_back({.name = "untagged_owner", .value = true, .weight = 0.4, .score = 1.0});
  }
  const Confidence confidence = ConfidenceEngine().evaluate(signals);

  Json evidence = Json::object();
  evidence["current_instance_type"] = instance_type;
  evidence["current_architecture"] = "x86_64";
  // No type of the same size in the Graviton family: none is recommended.
  evidence["recommended_graviton_type"] =
      counterpart->recommended ? Json(*counterpart->recommended) : Json(nullptr);
  evidence["estimated_savings_pct"] = "20-40%";
  evidence["compatibility_unknown"] = true;
  evidence["lookback_days"] = 0;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] =
      "Architecture change from x86_64 to ARM64 (" + instance_type + " -> " + counterpart->target_text() +
      "). x86 binaries will not run on ARM. Requires application compatibility testing.";
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_APPROXIMATE;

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
      .blast_radius = BlastRadiusLevel::HIGH,
      .ownership_signal = has_owner ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED,
      .scanned_at = iso_format(scan_time),
  });
}

// ---- remediation ------------------------------------------------------------

const std::vector<std::string> kPreconditions = {
    "Verify application has no x86-specific binary dependencies",
    "Test workload on Graviton instance in non-production",
    "Schedule maintenance window for stop/start cycle",
};

Remediation GravitonAdoption::generate_remediation(const Finding& finding) const {
  if (!finding.evidence.is_object()) throw TypeError("evidence must be a map");
  const std::string current =
      evidence_text_or_absent(finding.evidence, "current_instance_type", "original type")
          .value_or("original type");
  const auto recommended = evidence_text_or_absent(finding.evidence, "recommended_graviton_type");
  std::vector<std::string> preconditions = kPreconditions;
  std::string target = recommended.value_or("unknown");
  if (!recommended) {
    // The same size does not exist in the Graviton family: the owner picks one.
    const auto counterpart = graviton_counterpart(current);
    const std::string family = counterpart ? counterpart->recommended_family : "Graviton";
    target = "the " + family + " family";
    preconditions.insert(preconditions.begin(), "Choose a size in the " + family + " family for " + current +
                                                    ": the same size does not exist there");
  }
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .preconditions = std::move(preconditions),
      .estimated_effort_minutes = 60,
      .rollback_steps = {"Stop instance, modify back to " + current + ", start instance"},
      .reversible = true,
      .risk_summary =
          "Architecture change to ARM64 (" + target +
          "). x86 binaries won't run on ARM. Test workload compatibility first. AWS reports 20-40% "
          "price-performance improvement.",
  };
}

}  // namespace
}  // namespace corvane::rules::modernization

CORVANE_RULE_PLUGIN(corvane::rules::modernization::GravitonAdoption)
