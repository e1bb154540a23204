// Tag-based exemption and parked-resource checks that every rule consults
// before reporting a resource.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "corvane/base/isotime.h"
#include "corvane/core/scan_services.h"

namespace corvane {

// Keys of the keep/backup tags (compared lower-cased).
inline const std::set<std::string> _PARKED_TAG_KEYS = {"backup", "corvane:parked", "do-not-delete"};
// Affirmative values of those tags (compared lower-cased and stripped).
inline const std::set<std::string> _PARKED_TAG_VALUES = {"true", "yes", "1", "aws", "manual", "preserve"};

inline constexpr const char* kDefaultExemptTagKey = "corvane:exempt";

// A date and time of day read from an exemption tag, with the UTC offset the
// text named, if any.
struct ExemptionDate {
  // The date and time as written, counted as if it were UTC.
  TimePoint local;
  std::optional<std::chrono::seconds> offset;

  // The instant it names; a time without an offset is read as UTC.
  TimePoint instant() const { return offset ? local - *offset : local; }
};

// Reads the ISO 8601 forms an exemption tag may carry: a calendar date
// (2026-06-01, 20260601) or week date (2026-W22, 2026W22, 2026-W22-3,
// 2026W223), optionally followed by one separator character and a time of day
// (10, 10:30, 10:30:15, 1030, 103015, seconds with a fraction after "." or
// ","), optionally followed by "Z" or an offset (+02, +02:00, +0200,
// -05:30:00). Nothing may stand before or after. A date alone is midnight.
// Returns nothing for any other text or a field out of range.
std::optional<ExemptionDate> parse_exemption_date(std::string_view text);

// Decides from a resource's tags whether a rule skips it (exempt until a date
// after the scan time, or parked) or marks its exemption as expired.
// Immutable after construction: one checker may serve every rule on every
// worker thread at once. Calls touch neither AWS, files nor the network.
class ExemptionChecker : public ExemptionCheckerInterface {
 public:
  // `exempt_tag_key` is used exactly as given: not trimmed, not lower-cased.
  explicit ExemptionChecker(std::string exempt_tag_key = kDefaultExemptTagKey);

  const std::string& exempt_tag_key() const { return _exempt_tag_key; }

  // True when the exemption tag holds a date strictly after `scan_time`.
  // A value that is not such a date logs the warning "Invalid exemption tag
  // value '<value>' — expected ISO date" on every call and answers false; a
  // missing or empty tag answers false silently.
  bool is_exempt(const TagMap& tags, TimePoint scan_time) const override;

  // True when the exemption tag holds a date at or before `scan_time`; false,
  // silently, for a missing, empty or unreadable value.
  bool is_expired_exemption(const TagMap& tags, TimePoint scan_time) const override;

  // True when a tag whose lower-cased key is in _PARKED_TAG_KEYS holds a
  // value that, lower-cased and stripped of white space, is in
  // _PARKED_TAG_VALUES. The first match decides.
  bool is_parked(const TagMap& tags) const override;

 private:
  // The exemption tag's value, absent when the tag is missing or empty.
  const std::string* exemption_value(const TagMap& tags) const;

  std::string _exempt_tag_key;
};

}  // namespace corvane
