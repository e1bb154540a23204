// AWS-LAMBDA-003: x86_64 ZIP functions on a runtime Lambda also offers on
// arm64, where compute costs up to about a fifth less. Advisory only.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/log.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/confidence.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/remediation/aws_names.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::modernization {
namespace {

spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.modernization.armreadyfunction");
  return *instance;
}

// Runtime-name prefixes Lambda offers on arm64, compared case-sensitively.
constexpr std::string_view _GRAVITON_COMPATIBLE_PREFIXES[] = {
    "python3.", "nodejs18.", "nodejs20.", "nodejs22.", "java11",       "java17",
    "java21",   "dotnet6",   "dotnet8",   "ruby3.",    "provided.al2", "provided.al2023",
};

constexpr std::string_view kBlastRadiusReason =
    "Architecture change from x86_64 to arm64. Native compiled dependencies must be rebuilt for ARM. "
    "Requires "
    "testing.";

bool _is_graviton_compatible(std::string_view runtime) {
  for (const std::string_view prefix : _GRAVITON_COMPATIBLE_PREFIXES) {
    if (runtime.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

// True when the list holds the text `value`. TypeError for an entry that is not text.
bool holds(const Json& list, std::string_view value) {
  for (const Json& entry : list) {
    if (!entry.is_string()) throw TypeError("Architectures entries must be text");
    if (entry.get_ref<const std::string&>() == value) return true;
  }
  return false;
}

class LambdaGravitonAdoption final : public DescribedRule<LambdaGravitonAdoption> {
 public:
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-LAMBDA-003",
        .resource_type = "lambda:function",
        .category = Category::MODERNIZATION,
        .cloud = Cloud::AWS,
        .required_permissions = RULE_PERMISSIONS.at("AWS-LAMBDA-003"),
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1, "Resolve account ID"),
                ApiCallDescriptor("lambda", "list_functions", kFixedCall, 1,
                                  "Paginated list of Lambda functions"),
                ApiCallDescriptor("lambda", "list_tags", kPerResourceConditionalCall, 1,
                                  "Tags per x86_64 function on an arm64-capable runtime"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // HIGH for every function: the architecture changes. Reads nothing.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::HIGH;
  }

 private:
  std::optional<Finding> _evaluate_function(const Json& fn, aws::sdk::Client& lambda,
                                            const std::string& region, const std::string& tenant_id,
                                            const std::string& account_id, TimePoint scan_time,
                                            const ScanOptions& options) const;
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> LambdaGravitonAdoption::scan(const AwsSessionInterface& session,
                                                  const std::string& region, const std::string& tenant_id,
                                                  const ScanOptions& options) const {
  const TimePoint scan_time = options.effective_scan_time();
  auto lambda = session.client("lambda", in_region(region));
  auto sts = session.client("sts", in_region(region));
  const std::string account_id = caller_account(*sts);

  std::vector<Finding> findings;
  std::size_t position = 0;
  for (const Json& page : lambda->paginate("list_functions", Json::object())) {
    for (const Json& fn : optional_list(page, "Functions")) {
      ++position;
      auto finding = examine_or_skip(options, logger(), rule_id(), region, fn, "FunctionArn", position, [&] {
        return _evaluate_function(fn, *lambda, region, tenant_id, account_id, scan_time, options);
      });
      if (finding) findings.push_back(std::move(*finding));
    }
  }
  return findings;
}

// One finding for an x86_64 ZIP function on an arm64-capable runtime, or
// none. The listing carries no tags, so a candidate's are read with ListTags
// after the gates that need no read; tags that could not be read exempt
// nothing.
std::optional<Finding> LambdaGravitonAdoption::_evaluate_function(
    const Json& fn, aws::sdk::Client& lambda, const std::string& region, const std::string& tenant_id,
    const std::string& account_id, TimePoint scan_time, const ScanOptions& options) const {
  const std::string name = required_text(fn, "FunctionName");
  const std::string arn = required_text(fn, "FunctionArn");
  const std::string package_type = optional_text(fn, "PackageType", "Zip");
  if (package_type == "Image") return std::nullopt;
  const Json architectures = fn.contains("Architectures") && !fn["Architectures"].is_null()
                                 ? optional_list(fn, "Architectures")
                                 : Json::array({"x86_64"});
  if (holds(architectures, "arm64") || !holds(architectures, "x86_64")) return std::nullopt;
  const std::string runtime = optional_text(fn, "Runtime");
  if (!_is_graviton_compatible(runtime)) return std::nullopt;

  const TagRead tag_read = read_tags("ListTags", [&] {
    const Json read = lambda.call("list_tags", Json{{"Resource", arn}}).value("Tags", Json::object());
    return read.is_null() ? Json::object() : checked_tag_map(read, "Tags");
  });
  const ExemptionCheckerInterface* exemption_checker = options.exemption_checker;
  if (exemption_checker != nullptr && exemption_checker->is_exempt(to_tag_map(tag_read.tags()), scan_time))
    return std::nullopt;
  const Json& tags = tag_read.for_finding(options, logger(), rule_id(), region, arn);

  const bool has_owner = has_owner_key(tags);
  const Confidence confidence = ConfidenceEngine().evaluate({
      {.name = "graviton_compatible_runtime", .value = true, .weight = 0.6, .score = 1.0},
      {.name = "ownership", .value = !has_owner, .weight = 0.4, .score = has_owner ? 0.3 : 1.0},
  });

  Json evidence = Json::object();
  evidence["function_name"] = name;
  evidence["function_arn"] = arn;
  evidence["runtime"] = runtime;
  evidence["current_architecture"] = "x86_64";
  evidence["recommended_architecture"] = "arm64";
  evidence["estimated_savings_pct"] = "up to 20%";
  evidence["package_type"] = package_type;
  evidence["compatibility_unknown"] = true;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = kBlastRadiusReason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_APPROXIMATE;
  evidence["lookback_days"] = 0;

  return Finding({
      .tenant_id = tenant_id,
      .cloud = Cloud::AWS,
      .account_id = account_id,
      .region = region,
      .resource_id = arn,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .blast_radius = BlastRadiusLevel::HIGH,
      .estimated_monthly_waste_usd = 0.0,
      .ownership_signal = has_owner ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED,
      .scanned_at = iso_format(scan_time),
  });
}

// ---- remediation ------------------------------------------------------------

Remediation LambdaGravitonAdoption::generate_remediation(const Finding& finding) const {
  if (!finding.evidence.is_object()) throw TypeError("evidence must be a map");
  const auto it = finding.evidence.find("function_name");
  const std::string name = it == finding.evidence.end() ? "unknown"
                           : it->is_string()            ? it->get<std::string>()
                                                        : "";
  // The rollback step is a command a reader may paste: the name stands
  // quoted, and one AWS could not have made is left for the reader to fill in.
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .preconditions = {"Verify all Lambda layers are available for arm64",
                        "Test function with arm64 architecture in non-production",
                        "Rebuild any native compiled dependencies for ARM"},
      .estimated_effort_minutes = 30,
      .rollback_steps = {"Update function configuration to set Architectures back to x86_64: aws lambda "
                         "update-function-configuration --function-name " +
                         command_word(name, is_lambda_function_name(name), "<function-name>") +
                         " --architectures x86_64"},
      .reversible = true,
      .risk_summary =
          "Architecture change. Native dependencies must support ARM. AWS reports ~20% cost improvement.",
  };
}

}  // namespace
}  // namespace corvane::rules::modernization

CORVANE_RULE_PLUGIN(corvane::rules::modernization::LambdaGravitonAdoption)
