#include "corvane/core/samplegauge.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "corvane/base/errors.h"

namespace corvane {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;

const std::string kDash = "\u2014";

TEST(SampleDensity, ThinSeriesIsNarrated) {
  const auto r = assess_sample_density(2, 14, 24);
  EXPECT_FALSE(r.is_sufficient);
  EXPECT_EQ(r.observed, 2.0);
  EXPECT_EQ(r.expected, 336.0);
  EXPECT_EQ(r.coverage_ratio, 2.0 / 336.0);
  EXPECT_EQ(r.reason,
            "Only 2 CloudWatch datapoint(s) over a 14-day window; expected ~336 (24/day \u00d7 14d). "
            "Coverage 1% is "
            "below the 50% minimum (168 datapoints) required for HIGH confidence " +
                kDash +
                " this likely reflects a recently-deployed resource or a metric gap, not genuine "
                "under-utilisation.");
}

TEST(SampleDensity, BoundariesAndUnjudgeableWindows) {
  struct Case {
    long long count, days, per_day;
    double min;
    bool sufficient;
    double expected, ratio;
    const char* reason_part;  // checked when not sufficient
  };
  const Case cases[] = {
      {168, 14, 24, 0.5, true, 336.0, 0.5, ""},
      {167, 14, 24, 0.5, false, 336.0, 167.0 / 336.0,
       "Coverage 50% is below the 50% minimum (168 datapoints)"},
      {400, 14, 24, 0.5, true, 336.0, 400.0 / 336.0, ""},
      {20, 100, 1, 0.29, false, 100.0, 0.2, "Coverage 20% is below the 28% minimum (29 datapoints)"},
      {5, 0, 24, 0.5, true, 0.0, 1.0, ""},
      {5, 14, 0, 0.5, true, 0.0, 1.0, ""},
      {5, -3, -1, 0.5, true, 0.0, 1.0, ""},
      {0, 14, 24, 0.5, false, 336.0, 0.0, "Only 0 CloudWatch"},
      {1, 8, 1, 0.5, false, 8.0, 0.125, "Coverage 12% is below"},  // a percentage tie goes to even
  };
  for (const auto& c : cases) {
    const auto r = assess_sample_density(c.count, c.days, c.per_day, c.min);
    SCOPED_TRACE(testing::Message() << c.count << "/" << c.days << "x" << c.per_day);
    EXPECT_EQ(r.is_sufficient, c.sufficient);
    EXPECT_EQ(r.observed, static_cast<double>(c.count));
    EXPECT_EQ(r.expected, c.expected);
    EXPECT_EQ(r.coverage_ratio, c.ratio);
    if (c.sufficient) {
      EXPECT_EQ(r.reason, "");
    } else {
      EXPECT_NE(r.reason.find(c.reason_part), std::string::npos) << r.reason;
    }
  }
}

TEST(ResourceAge, YoungResourceIsNarrated) {
  const TimePoint scan = parse_iso("2026-03-01T10:00:00+00:00");
  const auto r = assess_resource_age(scan - hours(72), scan, 30);
  EXPECT_FALSE(r.is_sufficient);
  EXPECT_EQ(r.observed, 3.0);
  EXPECT_EQ(r.expected, 30.0);
  EXPECT_EQ(r.coverage_ratio, 0.1);
  EXPECT_EQ(
      r.reason,
      "Resource is only 3.0 day(s) old, but the rule relies on a 30-day observation window. Coverage 10% is "
      "below the 50% minimum (15.0 days) required for HIGH confidence " +
          kDash + " there is not yet enough history to distinguish 'genuinely idle' from 'newly deployed'.");
}

TEST(ResourceAge, BoundariesAndMissingSignals) {
  const TimePoint scan = parse_iso("2026-03-01T10:00:00+00:00");
  EXPECT_EQ(assess_resource_age(std::nullopt, scan, 30), (SignalQualityResult{true, 30.0, 30.0, 1.0, ""}));
  EXPECT_EQ(assess_resource_age(scan - hours(15 * 24), scan, 30),
            (SignalQualityResult{true, 15.0, 30.0, 0.5, ""}));
  const auto barely = assess_resource_age(scan - hours(15 * 24) + microseconds(1), scan, 30);
  EXPECT_FALSE(barely.is_sufficient);
  EXPECT_NE(barely.reason.find("only 15.0 day(s)"), std::string::npos) << barely.reason;

  const auto future = assess_resource_age(scan + hours(1), scan, 30);
  EXPECT_FALSE(future.is_sufficient);
  EXPECT_EQ(future.observed, 0.0);
  EXPECT_EQ(future.coverage_ratio, 0.0);
  EXPECT_EQ(future.reason.rfind("Resource is only 0.0 day(s) old", 0), 0u);

  const auto no_window = assess_resource_age(scan - hours(1), scan, 0, 1.0);
  EXPECT_TRUE(no_window.is_sufficient);
  EXPECT_EQ(no_window.coverage_ratio, 1.0);

  // Six hours is 0.25 days: one decimal rounds the exact tie to even.
  const auto quarter = assess_resource_age(scan - hours(6), scan, 1);
  EXPECT_NE(quarter.reason.find("only 0.2 day(s)"), std::string::npos) << quarter.reason;
  EXPECT_NE(quarter.reason.find("Coverage 25%"), std::string::npos) << quarter.reason;
}

TEST(ResourceAge, ZonedAndNaiveTimesAreInstants) {
  const TimePoint scan = parse_iso("2026-03-01T10:00:00");
  const auto naive = assess_resource_age(parse_iso("2026-02-25T10:00:00"), scan, 30);
  const auto utc = assess_resource_age(parse_iso("2026-02-25T10:00:00+00:00"), scan, 30);
  const auto zoned = assess_resource_age(parse_iso("2026-02-25T12:00:00+02:00"), scan, 30);
  EXPECT_EQ(naive, utc);
  EXPECT_EQ(zoned, utc);
  EXPECT_EQ(utc.observed, 4.0);
}

TEST(SignalQuality, NonFiniteMinimumIsRefused) {
  const TimePoint scan = parse_iso("2026-03-01T10:00:00+00:00");
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(assess_sample_density(1, 14, 24, bad), ValueError);
    EXPECT_THROW(assess_resource_age(scan, scan, 30, bad), ValueError);
  }
}

}  // namespace
}  // namespace corvane
