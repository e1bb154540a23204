#include "corvane/pricing/decay.h"

#include <vector>

#include <gtest/gtest.h>

namespace corvane::pricing {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

TEST(CostDecayCurve, MonthsAreDaysOver30Point44) {
  CostDecayCurveCalculator curve;
  const TimePoint scan = parse_iso("2025-06-01T00:00:00+00:00");
  const auto month = microseconds(static_cast<std::int64_t>(30.44 * 86400) * 1000000);
  EXPECT_EQ(curve.calculate_months_since(scan - month, scan), 1.0);
  EXPECT_EQ(curve.calculate_months_since(scan - seconds(60 * 86400), scan), 1.9710906701708277);
  EXPECT_LT(curve.calculate_months_since(scan, scan - seconds(86400)), 0.0);
}

TEST(CostDecayCurve, CumulativeWasteRoundedToCents) {
  CostDecayCurveCalculator curve;
  const TimePoint scan = parse_iso("2025-06-01T12:00:00+00:00");
  struct Case {
    double monthly;
    std::optional<TimePoint> idle_since;
    std::optional<double> cumulative;
  };
  const std::vector<Case> cases = {
      {10.0, scan - seconds(60 * 86400), 19.71},
      {12.5, scan - seconds(30 * 86400), 12.32},
      {10.0, scan - seconds(1), 0.0},  // positive months, rounds to nothing
      {10.0, scan, 0.0},
      {10.0, scan + seconds(3600), 0.0},  // idle since after the scan
      {10.0, std::nullopt, std::nullopt},
      {-4.0, scan - seconds(60 * 86400), -7.88},  // unvalidated
  };
  for (const Case& c : cases) {
    EXPECT_EQ(curve.calculate_cumulative_waste(c.monthly, c.idle_since, scan), c.cumulative)
        << c.monthly << " since " << (c.idle_since ? iso_format(*c.idle_since) : "absent");
  }
}

}  // namespace
}  // namespace corvane::pricing
