// Signal-quality guards: does the evidence really cover the observation
// window a rule claims? A rule lowers HIGH to MEDIUM when it does not.
// Pure functions; any thread may call them.
#pragma once

#include <optional>
#include <string>

#include "corvane/base/isotime.h"

namespace corvane {

inline constexpr double DEFAULT_MIN_COVERAGE = 0.5;

// An immutable verdict. `reason` is empty exactly when `is_sufficient`.
struct SignalQualityResult {
  const bool is_sufficient;
  // Datapoints received, or the resource's age in days.
  const double observed;
  // Datapoints the window should hold, or the look-back in days.
  const double expected;
  // observed / expected, unrounded and unclamped; 1.0 where the guard cannot judge.
  const double coverage_ratio;
  const std::string reason;

  friend bool operator==(const SignalQualityResult&, const SignalQualityResult&) = default;
};

// Compares `datapoint_count` with lookback_days * expected_per_day. A window
// or rate of zero or less cannot be judged and is sufficient. Throws
// ValueError when `min_coverage` is not a finite number.
SignalQualityResult assess_sample_density(long long datapoint_count, long long lookback_days,
                                          long long expected_per_day,
                                          double min_coverage = DEFAULT_MIN_COVERAGE);

// Compares the resource's age at `scan_time` with the look-back. No
// timestamp means no age signal and is sufficient; a timestamp after the scan
// counts as age 0. Throws ValueError when `min_fraction` is not finite.
SignalQualityResult assess_resource_age(std::optional<TimePoint> resource_timestamp, TimePoint scan_time,
                                        long long lookback_days, double min_fraction = DEFAULT_MIN_COVERAGE);

}  // namespace corvane
