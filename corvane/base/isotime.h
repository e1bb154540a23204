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

// The instants every reader accepts: years 1 to 9999, as AWS (and Python's
// datetime) can hold them. Anything outside is a malformed value.
inline constexpr TimePoint kEarliestTime{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};
inline constexpr TimePoint kLatestTime{std::chrono::sys_days{std::chrono::year{10000} / 1 / 1} -
                                       std::chrono::microseconds{1}};

// Reads ISO 8601 date-times: "YYYY-MM-DD", "YYYY-MM-DDTHH:MM[:SS[.f...]]" (a
// space may stand for T), then an optional zone "Z", "+HH:MM", "+HHMM" or
// "+HH". A text without a zone is taken as UTC. Fractions beyond
// microseconds are truncated. Throws std::invalid_argument naming the text
// when it is not such a date-time or falls outside years 1..9999 in UTC.
TimePoint parse_iso(std::string_view text);

// Seconds (or milliseconds) since 1970-01-01 UTC, rounded to the
// microsecond. Throws std::invalid_argument for a non-finite value or one
// outside years 1..9999.
TimePoint from_epoch_seconds(double seconds);
TimePoint from_epoch_millis(double millis);

// Reads an HTTP / RFC 822 date: "[Wkd, ]D[D] Mon YYYY HH:MM:SS[ GMT|UTC|+0000]",
// with two-digit time fields, a four-digit year from 1 and a real calendar
// date. Throws std::invalid_argument naming the text otherwise.
TimePoint parse_rfc822(std::string_view text);

// Days between two instants as a real (86400 seconds a day).
double days_between(TimePoint from, TimePoint to);

}  // namespace corvane
