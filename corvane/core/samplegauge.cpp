#include "corvane/core/samplegauge.h"

#include <cmath>

#include <fmt/format.h>

#include "corvane/base/errors.h"

namespace corvane {

namespace {

void require_finite(double minimum, const char* name) {
  if (!std::isfinite(minimum)) throw ValueError(fmt::format("{} must be a finite number", name));
}

// The ratio as a whole percentage: ratio * 100 correctly rounded, ties to even.
std::string whole_percent(double ratio) { return fmt::format("{:.0f}%", ratio * 100.0 + 0.0); }

// The minimum truncated toward zero to a whole percentage, without "%".
std::string truncated_percent(double minimum) {
  return fmt::format("{:.0f}", std::trunc(minimum * 100.0) + 0.0);
}

}  // namespace

SignalQualityResult assess_sample_density(long long datapoint_count, long long lookback_days,
                                          long long expected_per_day, double min_coverage) {
  require_finite(min_coverage, "min_coverage");
  const double count = static_cast<double>(datapoint_count);
  if (lookback_days <= 0 || expected_per_day <= 0) return {true, count, 0.0, 1.0, ""};
  const long long expected = lookback_days * expected_per_day;
  const double ratio = count / static_cast<double>(expected);
  if (ratio >= min_coverage) return {true, count, static_cast<double>(expected), ratio, ""};
  const double min_needed = std::ceil(static_cast<double>(expected) * min_coverage) + 0.0;
  std::string reason = fmt::format(
      "Only {} CloudWatch datapoint(s) over a {}-day window; expected ~{} ({}/day \u00d7 {}d). Coverage {} "
      "is "
      "below the {}% minimum ({:.0f} datapoints) required for HIGH confidence \u2014 this likely reflects a "
      "recently-deployed resource or a metric gap, not genuine under-utilisation.",
      datapoint_count, lookback_days, expected, expected_per_day, lookback_days, whole_percent(ratio),
      truncated_percent(min_coverage), min_needed);
  return {false, count, static_cast<double>(expected), ratio, std::move(reason)};
}

SignalQualityResult assess_resource_age(std::optional<TimePoint> resource_timestamp, TimePoint scan_time,
                                        long long lookback_days, double min_fraction) {
  require_finite(min_fraction, "min_fraction");
  const double lookback = static_cast<double>(lookback_days);
  if (!resource_timestamp) return {true, lookback, lookback, 1.0, ""};
  const auto micros = (scan_time - *resource_timestamp).count();
  const double age_seconds = micros > 0 ? static_cast<double>(micros) / 1e6 : 0.0;
  const double age_days = age_seconds / 86400.0;
  const double ratio = lookback_days > 0 ? age_days / lookback : 1.0;
  if (ratio >= min_fraction) return {true, age_days, lookback, ratio, ""};
  const double min_age_days = lookback * min_fraction;
  std::string reason = fmt::format(
      "Resource is only {:.1f} day(s) old, but the rule relies on a {}-day observation window. Coverage {} "
      "is "
      "below the {}% minimum ({:.1f} days) required for HIGH confidence \u2014 there is not yet enough "
      "history "
      "to distinguish 'genuinely idle' from 'newly deployed'.",
      age_days, lookback_days, whole_percent(ratio), truncated_percent(min_fraction), min_age_days);
  return {false, age_days, lookback, ratio, std::move(reason)};
}

}  // namespace corvane
