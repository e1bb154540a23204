// Waste accumulated since a resource became idle: a linear curve.
#pragma once

#include <optional>

#include "corvane/base/isotime.h"

namespace corvane::pricing {

// Stateless; safe to share between threads.
class CostDecayCurveCalculator {
 public:
  // A month, for this curve: 30.44 days of 86400 seconds.
  static constexpr double kDaysPerMonth = 30.44;

  // monthly_waste_usd × months since `idle_since`, rounded to 2 places; 0.0
  // when `idle_since` is not before `scan_time`; absent without `idle_since`.
  std::optional<double> calculate_cumulative_waste(double monthly_waste_usd,
                                                   std::optional<TimePoint> idle_since,
                                                   TimePoint scan_time) const;

  // Months (fractional) from `idle_since` to `scan_time`; negative when
  // `idle_since` is later.
  double calculate_months_since(TimePoint idle_since, TimePoint scan_time) const;
};

}  // namespace corvane::pricing
