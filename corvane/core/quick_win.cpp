#include "corvane/core/quick_win.h"

#include <algorithm>
#include <cctype>

namespace corvane {

namespace {

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

}  // namespace

bool is_quick_win(const Finding& f) {
  if (f.finding_class != FINDING_CLASS_COST) return false;
  if (!f.estimated_monthly_waste_usd || !(*f.estimated_monthly_waste_usd >= _QW_MIN_COST_USD)) return false;
  if (upper(f.confidence.text()) != "HIGH") return false;
  if (upper(f.blast_radius.text()) != "LOW") return false;
  if (ADVISORY_RULES.contains(f.rule_id)) return false;
  const long long effort = f.remediation ? f.remediation->estimated_effort_minutes : _QW_DEFAULT_EFFORT;
  return effort <= _QW_EFFORT_THRESHOLD;
}

}  // namespace corvane
