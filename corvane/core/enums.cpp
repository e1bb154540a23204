/*
 * Holds the out-of-line enumeration helpers: the shared error thrower and the cost-or-hygiene
 * classification of a finding.
 */
#include "corvane/core/enums.h"

#include <fmt/format.h>

#include "corvane/base/errors.h"

namespace corvane {

void throw_invalid_enum_value(std::string_view text, std::string_view enum_name) {
  throw ValueError(fmt::format("'{}' is not a valid {}", text, enum_name));
}

std::string classify_finding(std::string_view rule_id, std::optional<double> monthly_waste_usd) {
  if (HYGIENE_RULES_ALWAYS.contains(rule_id)) return std::string(FINDING_CLASS_HYGIENE);
  // A finding without a waste estimate is never a cost finding.
  if (!monthly_waste_usd) return std::string(FINDING_CLASS_HYGIENE);
  // The ceiling is exclusive: 0.99 is hygiene and 1.0 is cost.
  if (*monthly_waste_usd < _HYGIENE_COST_CEILING) return std::string(FINDING_CLASS_HYGIENE);
  return std::string(FINDING_CLASS_COST);
}

}  // namespace corvane
