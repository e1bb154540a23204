// The schedule-blind EC2 rule (AWS-EC2-003) made with the clock it reads
// "now" from, for callers that must fix the time (its tests). The start-up
// loader registers the rule with the wall clock as usual.
#pragma once

#include <functional>
#include <memory>

#include "corvane/base/isotime.h"
#include "corvane/base/json.h"
#include "corvane/core/base_rule.h"

namespace corvane::rules::schedule_blindness {

// A new AWS-EC2-003 rule whose exemption test, metric window and finding
// time use `clock` (called on the scanning thread). Never throws.
std::unique_ptr<BaseRule> make_schedule_blind_ec2(std::function<TimePoint()> clock);

// True for Monday to Friday with 8 <= hour < 20, read in the zone the
// datapoint timestamp carries (ISO 8601 text; a number is epoch seconds in
// UTC). Throws ValueError for text that is not an ISO 8601 date-time and
// for any other kind of value.
bool _is_business_hours(const Json& timestamp);

}  // namespace corvane::rules::schedule_blindness
