/*
 * Defines the rule layer's out-of-line parts: the base rule destructor, the time and threshold
 * lookups of scan options, the planner's view of a rule descriptor, and the stamping of banners
 * onto proposal text.
 */
#include "corvane/core/base_rule.h"

namespace corvane {

BaseRule::~BaseRule() = default;

// Without a fixed scan_time, each call reads the clock again, so two calls can differ.
TimePoint ScanOptions::effective_scan_time() const { return scan_time ? *scan_time : utc_now(); }

// A two-level lookup: the default applies when either the rule or the name is missing.
double ScanOptions::threshold(const std::string& rule_id, const std::string& name,
                              double default_value) const {
  auto rule = thresholds.find(rule_id);
  if (rule == thresholds.end()) return default_value;
  auto value = rule->second.find(name);
  return value == rule->second.end() ? default_value : value->second;
}

PlannedRule planned_rule(const RuleDescriptor& descriptor) {
  return {descriptor.rule_id, descriptor.is_global, descriptor.api_calls, descriptor.required_permissions};
}

// The bash banner goes after a leading "#!/bin/bash\n", so "#!/bin/bash\naws ..." becomes the
// shebang, then the banner, then "aws ...". Text that already contains its banner is left
// unchanged, so stamping twice adds nothing. Absent or empty fields and the openops field are not
// touched.
Remediation stamp_proposal_headers(const Remediation& remediation) {
  static constexpr std::string_view kShebang = "#!/bin/bash\n";
  Remediation out = remediation;
  if (out.cli_script && !out.cli_script->empty() &&
      out.cli_script->find(PROPOSAL_HEADER_BASH) == std::string::npos) {
    const std::string& script = *out.cli_script;
    if (script.starts_with(kShebang)) {
      out.cli_script =
          std::string(kShebang) + std::string(PROPOSAL_HEADER_BASH) + script.substr(kShebang.size());
    } else {
      out.cli_script = std::string(PROPOSAL_HEADER_BASH) + script;
    }
  }
  if (out.terraform && !out.terraform->empty() &&
      out.terraform->find(PROPOSAL_HEADER_TF) == std::string::npos) {
    out.terraform = std::string(PROPOSAL_HEADER_TF) + *out.terraform;
  }
  return out;
}

}  // namespace corvane
