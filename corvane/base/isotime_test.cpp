#include "corvane/base/isotime.h"

#include <limits>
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

// `read(input)` gives the instant written `utc`, or (`utc` null) is refused.
template <typename Read, typename Input>
void expect_read(Read read, const Input& input, const char* utc) {
  if (utc) {
    EXPECT_EQ(iso_format(read(input)), utc);
  } else {
    EXPECT_THROW(read(input), std::invalid_argument);
  }
}

TEST(IsoTime, AcceptsYearsOneToNineThousandNineHundredNinetyNineOnly) {
  const struct {
    const char* text;
    const char* utc;  // null: rejected
  } cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00+00:00"},
      {"0000-12-31T23:59:59Z", nullptr},
      {"0001-01-01T00:30:00+01:00", nullptr},
      {"9999-12-31T23:59:59.999999Z", "9999-12-31T23:59:59.999999+00:00"},
      {"9999-12-31T23:30:00-01:00", nullptr},
      {"10000-01-01T00:00:00Z", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expect_read(parse_iso, c.text, c.utc);
  }
}

TEST(EpochTime, ReadsSecondsAndMillisecondsWithinYearsOneToNineThousandNineHundredNinetyNine) {
  constexpr double kFirst = -62135596800.0;  // 0001-01-01T00:00:00Z
  constexpr double kLast = 253402300799.0;   // 9999-12-31T23:59:59Z
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double seconds;
    const char* utc;  // null: rejected
  } cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1.5, "1970-01-01T00:00:01.500000+00:00"},
      {kFirst, "0001-01-01T00:00:00+00:00"},
      {kFirst - 1, nullptr},
      {kLast, "9999-12-31T23:59:59+00:00"},
      {kLast + 1, nullptr},
      {9223372036855.0, nullptr},
      {1e16, nullptr},
      {-1e300, nullptr},
      {nan, nullptr},
      {inf, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    expect_read(from_epoch_seconds, c.seconds, c.utc);
    expect_read(from_epoch_millis, c.seconds * 1000, c.utc);
  }
}

TEST(Rfc822Time, ReadsWellFormedHttpDatesOnly) {
  const struct {
    const char* text;
    const char* utc;  // null: rejected
  } cases[] = {
      {"Wed, 21 Oct 2015 07:28:00 GMT", "2015-10-21T07:28:00+00:00"},
      {"21 Oct 2015 07:28:00 GMT", "2015-10-21T07:28:00+00:00"},
      {"Wed, 1 Oct 2015 07:28:00 UTC", "2015-10-01T07:28:00+00:00"},
      {"Wed, 21 Oct 2015 07:28:00", "2015-10-21T07:28:00+00:00"},
      {"Mon, 01 Jan 0001 00:00:00 GMT", "0001-01-01T00:00:00+00:00"},
      {"Fri, 31 Dec 9999 23:59:59 GMT", "9999-12-31T23:59:59+00:00"},
      {"Wed, 21 Oct 2015 -5:-3:-1 GMT", nullptr},
      {"Wed, 21 Oct 2015 7:28:00 GMT", nullptr},
      {"Wed, 21 Oct 2015 24:00:00 GMT", nullptr},
      {"Wed, 21 Oct 2015 07:60:00 GMT", nullptr},
      {"Wed, 21 Oct 2015 07:28:60 GMT", nullptr},
      {"Wed, 31 Feb 2015 07:28:00 GMT", nullptr},
      {"Wed, 21 Oct 0000 07:28:00 GMT", nullptr},
      {"Wed, 21 Oct 10000 07:28:00 GMT", nullptr},
      {"Wed, 21 Foo 2015 07:28:00 GMT", nullptr},
      {"Xyz, 21 Oct 2015 07:28:00 GMT", nullptr},
      {"Wed, 21 Oct 2015 07:28:00 PST", nullptr},
      {"Wed, 21 Oct 2015 07:28:00 GMT trailing", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expect_read(parse_rfc822, c.text, c.utc);
  }
}

TEST(IsoTime, DaysBetween) {
  EXPECT_DOUBLE_EQ(days_between(parse_iso("2026-01-01"), parse_iso("2026-01-16T12:00:00")), 15.5);
}

}  // namespace
}  // namespace corvane
