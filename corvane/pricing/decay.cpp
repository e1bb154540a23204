#include "corvane/pricing/decay.h"

#include "corvane/base/pyfloat.h"

namespace corvane::pricing {

double CostDecayCurveCalculator::calculate_months_since(TimePoint idle_since, TimePoint scan_time) const {
  double seconds = static_cast<double>((scan_time - idle_since).count()) / 1e6;
  return seconds / 86400.0 / kDaysPerMonth;
}

std::optional<double> CostDecayCurveCalculator::calculate_cumulative_waste(
    double monthly_waste_usd, std::optional<TimePoint> idle_since, TimePoint scan_time) const {
  if (!idle_since) return std::nullopt;
  double months = calculate_months_since(*idle_since, scan_time);
  if (months <= 0) return 0.0;
  return py_round(monthly_waste_usd * months, 2);
}

}  // namespace corvane::pricing
