#include "corvane/core/priority.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "corvane/base/pyfloat.h"

namespace corvane {

namespace {

constexpr std::string_view kAgeKeys[] = {"days_unattached", "days_stopped", "days_since_last_event",
                                         "age_days"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single underscores only between two digits; appends the digits
// to `out`. Returns the position after them, or npos when there are none or
// an underscore is misplaced.
size_t scan_digits(std::string_view s, size_t i, std::string& out) {
  const size_t start = i;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out += s[i++];
    } else if (s[i] == '_' && i > start && is_digit(s[i - 1]) && i + 1 < s.size() && is_digit(s[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return i == start ? std::string_view::npos : i;
}

// A text that reads as a decimal floating-point literal (surrounding white
// space allowed, underscores between digits, no hexadecimal). The words inf,
// infinity and nan give non-finite values, which the caller discards anyway.
std::optional<double> parse_decimal(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  s = s.substr(first, s.find_last_not_of(kSpace) - first + 1);

  std::string clean;
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') clean += s[i++];
  bool digits = false;
  if (i < s.size() && is_digit(s[i])) {
    i = scan_digits(s, i, clean);
    if (i == std::string_view::npos) return std::nullopt;
    digits = true;
  }
  if (i < s.size() && s[i] == '.') {
    clean += s[i++];
    if (i < s.size() && is_digit(s[i])) {
      i = scan_digits(s, i, clean);
      if (i == std::string_view::npos) return std::nullopt;
      digits = true;
    }
  }
  if (!digits) return std::nullopt;  // also refuses inf / nan words
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean += s[i++];
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    i = scan_digits(s, i, clean);
    if (i == std::string_view::npos) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return std::strtod(clean.c_str(), nullptr);  // overflow gives inf, underflow 0 or a subnormal
}

// The evidence value as a real number of days, if it is one.
std::optional<double> as_days(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_decimal(value.get_ref<const std::string&>());
  return std::nullopt;
}

PriorityLabel label_for(double score) {
  if (score >= PriorityEngine::P1_THRESHOLD) return PriorityLabel::P1;
  if (score >= PriorityEngine::P2_THRESHOLD) return PriorityLabel::P2;
  if (score >= PriorityEngine::P3_THRESHOLD) return PriorityLabel::P3;
  return PriorityLabel::P4;
}

}  // namespace

double PriorityEngine::_waste_score(std::optional<double> monthly_waste_usd) {
  // Pricing unavailable: a middle value, so the finding is not buried. A
  // non-finite figure is no price either and must not push toward P1.
  if (!monthly_waste_usd || !std::isfinite(*monthly_waste_usd)) return 0.3;
  const double waste = *monthly_waste_usd;
  if (waste <= 0.0) return 0.0;
  const double q = waste / 500.0;
  return q < 1.0 ? q : 1.0;
}

double PriorityEngine::_confidence_score(const ConfidenceValue& level) {
  const std::string& t = level.text();
  if (t == "HIGH") return 1.0;
  if (t == "MEDIUM") return 0.6;
  return 0.2;
}

double PriorityEngine::_blast_score(const BlastRadiusValue& level) {
  const std::string& t = level.text();
  if (t == "LOW") return 1.0;
  if (t == "MEDIUM") return 0.6;
  if (t == "HIGH") return 0.3;
  if (t == "CRITICAL") return 0.1;
  return 0.5;
}

double PriorityEngine::_age_score(const Finding& finding) {
  // Evidence read back as null holds no age.
  if (!finding.evidence.is_object()) return 0.5;
  for (std::string_view key : kAgeKeys) {
    auto it = finding.evidence.find(std::string(key));
    if (it == finding.evidence.end() || it->is_null()) continue;
    const std::optional<double> days = as_days(*it);
    // A non-finite day count is no age: it must not push toward P1.
    if (!days || !std::isfinite(*days)) continue;
    const double q = *days / 90.0;
    return q < 1.0 ? q : 1.0;
  }
  return 0.5;
}

double PriorityEngine::_effort_score(const Finding& finding) {
  if (!finding.remediation) return 0.5;
  const long long minutes = finding.remediation->estimated_effort_minutes;
  if (minutes <= 5) return 1.0;
  if (minutes >= 30) return 0.2;
  return 1.0 - (static_cast<double>(minutes - 5) / 25.0) * 0.8;
}

std::pair<double, PriorityLabel> PriorityEngine::score(const Finding& finding) const {
  const double waste = WASTE_WEIGHT * _waste_score(finding.estimated_monthly_waste_usd);
  const double confidence = CONFIDENCE_WEIGHT * _confidence_score(finding.confidence);
  const double blast = BLAST_WEIGHT * _blast_score(finding.blast_radius);
  const double age = AGE_WEIGHT * _age_score(finding);
  const double effort = EFFORT_WEIGHT * _effort_score(finding);
  const double raw = waste + confidence + blast + age + effort;  // left to right
  double clamped = raw < 1.0 ? raw : 1.0;
  clamped = clamped > 0.0 ? clamped : 0.0;
  return {clamped, label_for(clamped)};
}

std::vector<Finding>& PriorityEngine::score_batch(std::vector<Finding>& findings) const {
  for (Finding& f : findings) {
    const auto [value, label] = score(f);
    f.priority_score = py_round(value, 4);
    f.priority_label = std::string(to_text(label));
  }
  return findings;
}

}  // namespace corvane
