#include "corvane/base/isotime.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(IsoTime, FormatsWithOffsetAndMicrosecondsOnlyWhenPresent) {
  const TimePoint t = parse_iso("2026-01-15T10:30:00");
  EXPECT_EQ(iso_format(t), "2026-01-15T10:30:00+00:00");
  EXPECT_EQ(iso_format(t + std::chrono::microseconds(1500)), "2026-01-15T10:30:00.001500+00:00");
}

TEST(IsoTime, ParsesTheFormsAwsAndUsersWrite) {
  const struct {
    const char* text;
    const char* utc;
  } cases[] = {
      {"2026-01-15", "2026-01-15T00:00:00+00:00"},
      {"2026-01-15T10:30:00Z", "2026-01-15T10:30:00+00:00"},
      {"2026-01-15T10:30:00.123Z", "2026-01-15T10:30:00.123000+00:00"},
      {"2026-01-15T12:30:00+02:00", "2026-01-15T10:30:00+00:00"},
      {"2026-01-15T05:30:00-0500", "2026-01-15T10:30:00+00:00"},
      {"2026-01-15 10:30", "2026-01-15T10:30:00+00:00"},
      {"2026-01-15T10:30:00.1234567+00:00", "2026-01-15T10:30:00.123456+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso_format(parse_iso(c.text)), c.utc) << c.text;
}

TEST(IsoTime, RejectsWhatIsNoDate) {
  for (const char* bad : {"", "soon", "2026-13-01", "2026-02-30", "2026-01-15T25:00", "2026-01-15Tx",
                          "2026-01-15T10:30:00+xx"}) {
    EXPECT_THROW(parse_iso(bad), std::invalid_argument) << bad;
  }
}

TEST(IsoTime, DaysBetween) {
  EXPECT_DOUBLE_EQ(days_between(parse_iso("2026-01-01"), parse_iso("2026-01-16T12:00:00")), 15.5);
}

}  // namespace
}  // namespace corvane
