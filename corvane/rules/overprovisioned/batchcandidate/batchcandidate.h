// The pure parts of the batch-inference candidates rule (AWS-BEDROCK-004):
// the hour of a CloudWatch timestamp and the hourly concentration of traffic.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "corvane/base/json.h"

namespace corvane::rules::overprovisioned {

// Share of all invocations the best window must hold (a fraction).
inline constexpr double _CONCENTRATION_THRESHOLD = 0.95;

// The hour of the day (0 to 23) of a timestamp as written, its offset not
// applied ("Z" read as "+00:00"); 0 for text that is no ISO 8601 date or
// date-time and for any value that is not text.
int _timestamp_to_hour(const Json& timestamp);

// (share, window hours): the smallest number of consecutive hours of the day,
// wrapping past midnight, whose best placement holds at least 95 % of the
// totals, and the share it holds; (0.0, 24) for no traffic.
std::pair<double, std::int64_t> _compute_concentration(const std::map<int, double>& hourly_totals);

}  // namespace corvane::rules::overprovisioned
