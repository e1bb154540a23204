// UTC date-times and their ISO 8601 text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace corvane {

// A timezone-aware instant, always UTC, to the microsecond.
using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

TimePoint utc_now();

// "2026-01-15T10:30:00+00:00"; ".ffffff" only when the microseconds are not zero.
std::string iso_format(TimePoint t);

// Reads ISO 8601 date-times: "YYYY-MM-DD", "YYYY-MM-DDTHH:MM[:SS[.f...]]" (a
// space may stand for T), then an optional zone "Z", "+HH:MM", "+HHMM" or
// "+HH". A text without a zone is taken as UTC. Fractions beyond
// microseconds are truncated. Throws std::invalid_argument naming the text
// when it is not such a date-time.
TimePoint parse_iso(std::string_view text);

// Days between two instants as a real (86400 seconds a day).
double days_between(TimePoint from, TimePoint to);

}  // namespace corvane
