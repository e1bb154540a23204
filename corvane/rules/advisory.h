// What the advisory and spend rules share: their permissions entry, the
// name of a failure in their warnings, how their alert lines read a finding's
// evidence, and the shape of a proposal that only advises. Header-only; each
// plug-in carries its own copy.
#pragma once

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "corvane/base/errors.h"
#include "corvane/base/json.h"
#include "corvane/core/remediation.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/remediation/artifact_text.h"

namespace corvane::rules {

// The rule's entry of RULE_PERMISSIONS, or no actions when it has none.
inline PermissionList permissions_or_none(const std::string& rule_id) {
  return RULE_PERMISSIONS.contains(rule_id) ? RULE_PERMISSIONS.at(rule_id) : PermissionList{};
}

// The value of `key` in a finding's evidence, or `fallback` when the key or
// the whole evidence object is missing.
inline Json evidence_value(const Json& evidence, const char* key, Json fallback) {
  if (!evidence.is_object()) return fallback;
  const auto it = evidence.find(key);
  return it == evidence.end() ? fallback : *it;
}

// An id of the evidence for an alert line: "unknown" when missing, "" when
// present without a value, the text otherwise. Throws TypeError naming the
// key for any other kind of value.
inline std::string evidence_id(const Json& evidence, const char* key) {
  const Json value = evidence_value(evidence, key, "unknown");
  if (value.is_null()) return "";
  if (!value.is_string()) throw TypeError(std::string(key) + " must be text");
  return value.get<std::string>();
}

// A number of the evidence for an alert line: its plain form, `fallback`'s
// when the key is missing, "?" for a value that is no number (outside text
// never stands where a number goes).
inline ArtifactValue evidence_number(const Json& evidence, const char* key, const Json& fallback) {
  const Json value = evidence_value(evidence, key, fallback);
  return ArtifactValue::number(&value, "?");
}

// The unqualified name of the error's dynamic type ("ClientError",
// "ValueError"), as the rules' warnings give it.
inline std::string error_type_name(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  const std::size_t colons = name.rfind("::");
  return colons == std::string::npos ? name : name.substr(colons + 2);
}

// An advisory proposal: `alert` in the OpenOps field and nothing to run, so
// it needs approval, is reversible and carries no execution risk.
inline Remediation advisory_alert(std::string alert, std::vector<std::string> preconditions,
                                  long long effort_minutes,
                                  std::string risk_summary = "No execution risk — advisory only") {
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .openops = std::move(alert),
      .preconditions = std::move(preconditions),
      .estimated_effort_minutes = effort_minutes,
      .rollback_steps = {},
      .reversible = true,
      .risk_summary = std::move(risk_summary),
  };
}

}  // namespace corvane::rules
