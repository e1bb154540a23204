// Small pieces every rule shares: tag maps, the ownership signal, ages, the
// guarded clients of one region, and how a skipped resource is recorded.
// Header-only and stateless, so each plug-in carries its own copy and links
// nothing more.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/base/errors.h"
#include "corvane/base/isotime.h"
#include "corvane/base/json.h"
#include "corvane/base/log.h"
#include "corvane/base/pyfloat.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/enums.h"
#include "corvane/core/scan_services.h"
#include "corvane/providers/aws/sdk/errors.h"

namespace corvane::rules {

// The tag map of an AWS "Tags" list: each entry's "Key" to its "Value", keys in
// order of first appearance, a later duplicate replacing the value. Throws
// KeyError naming "Key" or "Value" when an entry lacks one, TypeError when
// the list or a member has the wrong kind; no partial map is returned.
inline Json _extract_tags(const Json& tag_list) {
  if (!tag_list.is_array()) throw TypeError("Tags must be a list");
  Json tags = Json::object();
  for (const Json& entry : tag_list) {
    if (!entry.is_object()) throw TypeError("Tags entries must be objects");
    for (const char* key : {"Key", "Value"}) {
      if (!entry.contains(key)) throw KeyError(std::string("'") + key + "'");
      if (!entry[key].is_string()) throw TypeError(std::string("Tags entry ") + key + " must be text");
    }
    tags[entry["Key"].get<std::string>()] = entry["Value"];
  }
  return tags;
}

// `tags` as the tag map it is, for services that send tags as a map of
// text to text (Lambda, CloudWatch Logs). TypeError naming `what` ("tags")
// when it is not a map or a value is not text.
inline const Json& checked_tag_map(const Json& tags, const char* what) {
  if (!tags.is_object()) throw TypeError(std::string(what) + " must be a map");
  for (const auto& [key, value] : tags.items()) {
    if (!value.is_string()) throw TypeError(std::string(what) + " values must be text");
  }
  return tags;
}

// The same map for the exemption checker, whose interface takes a TagMap.
inline TagMap to_tag_map(const Json& tags) {
  TagMap map;
  for (const auto& [key, value] : tags.items()) map[key] = value.get<std::string>();
  return map;
}

// True when `text` (UTF-8) holds nothing but Unicode white space, as a
// trimmed owner tag would be empty.
inline bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    char32_t cp = byte;
    std::size_t len = 1;
    if (byte >= 0xF0)
      len = 4, cp = byte & 0x07;
    else if (byte >= 0xE0)
      len = 3, cp = byte & 0x0F;
    else if (byte >= 0xC0)
      len = 2, cp = byte & 0x1F;
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    const bool space = (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
                       cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                       cp == 0x202F || cp == 0x205F || cp == 0x3000;
    if (!space) return false;
    i += len;
  }
  return true;
}

// OWNED when one of the owner keys (compared exactly) holds a value that is
// not blank once white space is trimmed; UNOWNED otherwise, never UNKNOWN.
inline OwnershipSignal _determine_ownership(const Json& tags) {
  static constexpr std::string_view kOwnerKeys[] = {"Owner", "owner",     "Team",
                                                    "team",  "CreatedBy", "created-by"};
  for (std::string_view key : kOwnerKeys) {
    const auto it = tags.find(std::string(key));
    if (it == tags.end() || !it->is_string()) continue;
    if (!is_blank(it->get_ref<const std::string&>())) return OwnershipSignal::OWNED;
  }
  return OwnershipSignal::UNOWNED;
}

// True when one of the keys "Owner", "owner", "Team" or "team" (compared
// exactly) is in the tag map, whatever its value, an empty one included.
inline bool has_owner_key(const Json& tags) {
  for (const char* key : {"Owner", "owner", "Team", "team"}) {
    if (tags.contains(key)) return true;
  }
  return false;
}

// Sets "exempt_expired" in `evidence` when `checker` (may be null) finds an
// exemption among `tags` that has run out by `scan_time`.
inline void note_expired_exemption(Json& evidence, const ExemptionCheckerInterface* checker, const Json& tags,
                                   TimePoint scan_time) {
  if (checker != nullptr && checker->is_expired_exemption(to_tag_map(tags), scan_time)) {
    evidence["exempt_expired"] = true;
  }
}

// The reason a metric read that failed skips a resource:
// "GetMetricStatistics failed (<code>)" from the collector's error text
// ("ClientError: An error occurred (Throttling) when calling ..." or
// "EndpointConnectionError: ..."), keeping only the code or the error kind.
inline std::string metric_failure_text(std::string_view collector_error) {
  std::string why(collector_error);
  constexpr std::string_view kCodeOpen = "An error occurred (";
  if (const auto open = why.find(kCodeOpen); open != std::string::npos) {
    const auto start = open + kCodeOpen.size();
    const auto close = why.find(')', start);
    if (close != std::string::npos) why = why.substr(start, close - start);
  } else if (const auto colon = why.find(':'); colon != std::string::npos) {
    why = why.substr(0, colon);
  }
  return "GetMetricStatistics failed (" + why + ")";
}

// The text under `key`; KeyError naming the key when it is absent, TypeError
// when it is not text.
inline std::string required_text(const Json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) throw KeyError(std::string("'") + key + "'");
  if (!it->is_string()) throw TypeError(std::string(key) + " must be text");
  return it->get<std::string>();
}

// The text under `key`, or `fallback` when it is absent or null.
inline std::string optional_text(const Json& record, const char* key, std::string fallback = "") {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return fallback;
  if (!it->is_string()) throw TypeError(std::string(key) + " must be text");
  return it->get<std::string>();
}

// The time under `key` (ISO 8601 text, as the client gives timestamps), or
// nothing when it is absent, null or empty. TypeError when it is not text,
// the time reader's std::invalid_argument when the text is no date: the
// record is malformed.
inline std::optional<TimePoint> optional_time(const Json& record, const char* key) {
  const std::string text = optional_text(record, key);
  if (text.empty()) return std::nullopt;
  return parse_iso(text);
}

// The whole number under `key`, or 0 when it is absent or null.
inline std::int64_t optional_count(const Json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) throw TypeError(std::string(key) + " must be a whole number");
  return it->get<std::int64_t>();
}

// The list under `key`, or an empty list when it is absent or null.
inline Json optional_list(const Json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return Json::array();
  if (!it->is_array()) throw TypeError(std::string(key) + " must be a list");
  return *it;
}

// The largest EBS volume AWS makes (64 TiB); a size above it, or below 0, is
// not a size AWS returns.
inline constexpr std::int64_t kMaxEbsVolumeGib = 65536;

// The size in GiB under `key`, or 0 when it is absent or null. ValueError
// when it lies outside 0..kMaxEbsVolumeGib, TypeError when not a whole number:
// the record is malformed, and a negative size would make a negative amount.
inline std::int64_t optional_size_gib(const Json& record, const char* key) {
  const std::int64_t size = optional_count(record, key);
  if (size < 0 || size > kMaxEbsVolumeGib)
    throw ValueError(std::string(key) + " " + std::to_string(size) + " is not a size AWS returns");
  return size;
}

// Days from `from` to `to`: seconds with their fraction over 86400, negative
// when `from` is later. Seconds first, then days, so boundaries such as 11.2
// days land on the same double as everywhere else they are computed.
inline double age_days(TimePoint from, TimePoint to) {
  const double seconds = static_cast<double>((to - from).count()) / 1e6;
  return seconds / 86400.0;
}

// True when a resource created at `created` has lived through the whole
// look-back window of `lookback_days` before `scan_time`, or when its
// creation time is unknown. A younger resource did not exist for part of the
// window, so its quiet there says nothing. The gate serves rules that have
// no answer of their own for a young resource; rules with an age or
// datapoint-density guard keep it instead (docs/rules.md lists which). A
// creation time after the scan time (a resource made during a long scan) is
// younger than any window. Reads nothing: a gate to run before any read.
inline bool lived_through_window(std::optional<TimePoint> created, TimePoint scan_time,
                                 double lookback_days) {
  return !created || age_days(*created, scan_time) >= lookback_days;
}

// A day count as configuration files write it: a whole number of days as
// an integer (7, not 7.0), any other value as it is.
inline Json day_count(double days) {
  if (std::floor(days) == days && std::abs(days) < 1e15) return static_cast<std::int64_t>(days);
  return days;
}

// The sum of `statistic` ("Sum") over CloudWatch datapoints, a datapoint
// without it counting 0. TypeError when a value is not a number.
inline double sum_of(const std::vector<Json>& datapoints, const char* statistic) {
  double total = 0.0;
  for (const Json& datapoint : datapoints) {
    const Json value = datapoint.is_object() ? datapoint.value(statistic, Json(0)) : Json(0);
    if (!value.is_number()) throw TypeError(std::string(statistic) + " must be a number");
    total += value.get<double>();
  }
  return total;
}

// The `statistic` ("Average", "Maximum") of each CloudWatch datapoint that
// carries one, in datapoint order. TypeError when a value is not a finite
// number: the reply is malformed.
inline std::vector<double> statistic_values(const std::vector<Json>& datapoints, const char* statistic) {
  std::vector<double> values;
  for (const Json& datapoint : datapoints) {
    if (!datapoint.is_object() || !datapoint.contains(statistic)) continue;
    const Json& value = datapoint[statistic];
    if (!value.is_number() || !std::isfinite(value.get<double>()))
      throw TypeError(std::string(statistic) + " must be a number");
    values.push_back(value.get<double>());
  }
  return values;
}

// The arithmetic mean of `values`, which must not be empty.
inline double mean_of(const std::vector<double>& values) {
  double total = 0.0;
  for (const double value : values) total += value;
  return total / static_cast<double>(values.size());
}

// The "lookback_days" override of `rule_id`, else `default_days`. A window
// of zero or less days has nothing to count and would call every resource
// idle; CloudWatch windows are read in whole days. Anything but a whole
// number of days from 1 to 3650 is refused with a warning naming the rule and
// the value, and the default is used.
inline double lookback_threshold(const ScanOptions& options, const std::string& rule_id, double default_days,
                                 spdlog::logger& logger) {
  const double configured = options.threshold(rule_id, "lookback_days", default_days);
  if (std::isfinite(configured) && configured >= 1.0 && configured <= 3650.0 &&
      std::floor(configured) == configured)
    return configured;
  logger.warn("{}: lookback_days threshold must be a whole number of days from 1 to 3650, got {}; using {}",
              rule_id, py_repr(configured), day_count(default_days).dump());
  return default_days;
}

// Client options naming the scanned region.
inline aws::sdk::ClientOptions in_region(const std::string& region) {
  aws::sdk::ClientOptions options;
  options.region_name = region;
  return options;
}

// The "Account" of STS GetCallerIdentity through a guarded client of `region`.
inline std::string caller_account(aws::sdk::Client& sts) {
  return required_text(sts.call("get_caller_identity"), "Account");
}

// A single filter for EC2 Describe* requests: [{"Name": name, "Values": [value]}].
inline Json single_filter(const std::string& name, const std::string& value) {
  Json filter = Json::object();
  filter["Name"] = name;
  filter["Values"] = Json::array({value});
  return Json::array({filter});
}

// "<Operation> failed (<why>)" for a read or probe that threw: the service's
// error code (Throttling, AccessDenied...), else the client's error kind
// (EndpointConnectionError...), else the message.
inline std::string failure_text(std::string_view operation, std::string_view why) {
  return std::string(operation) + " failed (" + std::string(why) + ")";
}
inline std::string failure_text(std::string_view operation, const std::exception& error) {
  return failure_text(operation, aws::sdk::error_cause(error));
}

// The reason a malformed record is skipped: "missing field 'CreateTime'" for
// a KeyError (whose text is the quoted key), the error's own text otherwise.
inline std::string malformed_text(const std::exception& error) {
  if (dynamic_cast<const KeyError*>(&error) != nullptr) return std::string("missing field ") + error.what();
  return error.what();
}

// A per-resource read or probe that failed, so the resource cannot be judged.
// `what()` is the skip reason, such as "DescribeImages failed (Throttling)".
class ResourceReadError : public std::runtime_error {
 public:
  // `operation` is the AWS operation's name ("DescribeImages").
  ResourceReadError(std::string_view operation, const std::exception& cause)
      : std::runtime_error(failure_text(operation, cause)) {}
  // A failure already put in words, such as a shared probe's.
  explicit ResourceReadError(const std::string& reason) : std::runtime_error(reason) {}
};

// The reply of `method` with `params` through `client`, a read a resource's
// judgement rests on. Throws ResourceReadError naming `operation`
// ("DescribeVolumes") when the call fails, so the resource is skipped.
inline Json read_for_resource(aws::sdk::Client& client, const char* method, const Json& params,
                              std::string_view operation) {
  try {
    return client.call(method, params);
  } catch (const std::exception& error) {
    throw ResourceReadError(operation, error);
  }
}

// True for the errors a record the rule cannot read raises: a missing field
// (KeyError), a value of the wrong kind (TypeError, the JSON library's own
// errors), a value outside what AWS returns (ValueError, and the time
// reader's std::invalid_argument for a date it cannot read or past year 9999).
inline bool is_malformed_record(const std::exception& error) {
  return dynamic_cast<const KeyError*>(&error) != nullptr ||
         dynamic_cast<const TypeError*>(&error) != nullptr ||
         dynamic_cast<const ValueError*>(&error) != nullptr ||
         dynamic_cast<const std::invalid_argument*>(&error) != nullptr ||
         dynamic_cast<const nlohmann::json::exception*>(&error) != nullptr;
}

// The warning of a skip, without recording it: "<rule>: skipped <what> in
// <region>: <reason>", then the account when the options know it
// (organization scans run many at once).
inline void warn_skipped(const ScanOptions& options, spdlog::logger& logger, const std::string& rule_id,
                         const std::string& region, const std::string& what, const std::string& reason) {
  if (options.account_id.empty() || options.account_id == "unknown") {
    logger.warn("{}: skipped {} in {}: {}", rule_id, what, region, reason);
  } else {
    logger.warn("{}: skipped {} in {}: {} (account {})", rule_id, what, region, reason, options.account_id);
  }
}

// Records that `resource_id` (or "#<position>" when the record has no id)
// could not be judged in `region`, and warns naming the rule, the resource,
// the region and the reason. The resource yields no finding.
inline void skip_resource(const ScanOptions& options, spdlog::logger& logger, const std::string& rule_id,
                          const std::string& region, const std::string& resource_id,
                          const std::string& reason) {
  warn_skipped(options, logger, rule_id, region, resource_id, reason);
  if (options.skipped != nullptr) options.skipped->add(resource_id, reason);
}

// Records a read that failed for `resource_id`, which is reported all the
// same (a dependency probe that left the blast radius raised, a figure the
// finding goes without), and warns naming the rule, the resource, the region
// and the reason: the run is partial, never complete.
inline void record_failed_read(const ScanOptions& options, spdlog::logger& logger, const std::string& rule_id,
                               const std::string& region, const std::string& resource_id,
                               const std::string& reason) {
  if (options.account_id.empty() || options.account_id == "unknown") {
    logger.warn("{}: {} for {} in {}; reported without it", rule_id, reason, resource_id, region);
  } else {
    logger.warn("{}: {} for {} in {}; reported without it (account {})", rule_id, reason, resource_id, region,
                options.account_id);
  }
  if (options.skipped != nullptr) options.skipped->add_failed_read(resource_id, reason);
}

// The words a failed tag read is recorded with for a resource reported all
// the same: "ListTagsOfResource failed (AccessDenied), exemption not
// checked". One text for every rule.
inline std::string unread_tags_text(std::string_view failure) {
  return std::string(failure) + ", exemption not checked";
}

// A resource's tags as read, or why they could not be read (refused, or a
// reply that is no tag list). A resource whose tags could not be read is
// judged with the empty tag map, so it is neither exempt nor parked, and is
// reported wherever the rule would report it; only then does the failed read
// count, through for_finding(), which records it for that finding. A failed
// tag read therefore never makes a scan partial for a resource nothing would
// report, and never hides one that would be reported.
class TagRead {
 public:
  // Tags that were read (a tag map, such as _extract_tags gives).
  static TagRead of(Json tags) {
    TagRead read;
    read.tags_ = std::move(tags);
    return read;
  }
  // A read that failed; `reason` names it: "ListTagsOfResource failed (AccessDenied)".
  static TagRead failed(std::string reason) {
    TagRead read;
    read.failure_ = std::move(reason);
    return read;
  }

  bool ok() const { return !failure_; }
  // The tags to judge by: empty when the read failed.
  const Json& tags() const { return tags_; }
  // The tags the finding on `resource_id` carries: empty when the read
  // failed, in which case the failed read is recorded for it through
  // record_failed_read (unread_tags_text), so the run is partial: an
  // exemption may hide among the unread tags. Call it once per finding, once
  // the resource is sure to be reported.
  const Json& for_finding(const ScanOptions& options, spdlog::logger& logger, const std::string& rule_id,
                          const std::string& region, const std::string& resource_id) const {
    if (failure_)
      record_failed_read(options, logger, rule_id, region, resource_id, unread_tags_text(*failure_));
    return tags_;
  }

 private:
  Json tags_ = Json::object();
  std::optional<std::string> failure_;
};

// The TagRead of `read()`, which returns the tag map. A read the service
// refused or that could not reach it (an SDK error, or a ResourceReadError
// from a shared probe), and a reply that is no tag list (is_malformed_record:
// a tag without "Key", a "Tags" that is not a list), become a failed TagRead
// naming `operation`. Any other error passes through.
template <typename Read>
TagRead read_tags(std::string_view operation, Read&& read) {
  try {
    return TagRead::of(read());
  } catch (const ResourceReadError& error) {
    return TagRead::failed(error.what());
  } catch (const aws::sdk::SdkError& error) {
    return TagRead::failed(failure_text(operation, error));
  } catch (const std::exception& error) {
    if (!is_malformed_record(error)) throw;
    return TagRead::failed(failure_text(operation, malformed_text(error)));
  }
}

// True when `checker` (may be null) finds the tags that could be read exempt
// at `scan_time` or parked. Tags that could not be read exempt nothing.
inline bool exempt_or_parked(const ExemptionCheckerInterface* checker, const TagRead& tags,
                             TimePoint scan_time) {
  if (checker == nullptr) return false;
  const TagMap map = to_tag_map(tags.tags());
  return checker->is_exempt(map, scan_time) || checker->is_parked(map);
}

// The name of a listed record in a skip message: the text under `id_key`, or
// "#<position>" (1-based, in listing order) when it has none.
inline std::string record_label(const Json& record, const char* id_key, std::size_t position) {
  if (record.is_object()) {
    const auto it = record.find(id_key);
    if (it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return "#" + std::to_string(position);
}

// Judges one listed record: returns what `examine()` returns. A record that
// is malformed (is_malformed_record) or whose own read failed
// (ResourceReadError) goes to `skip(label, reason)`, named by its `id_key`
// or position, and gives no finding; the rest of the listing goes on. Any
// other error, such as a failed listing or a failed account-wide read,
// passes through and fails the rule run.
template <typename Examine, typename Skip>
std::optional<Finding> examine_or(const Json& record, const char* id_key, std::size_t position,
                                  Examine&& examine, Skip&& skip) {
  try {
    return examine();
  } catch (const ResourceReadError& error) {
    skip(record_label(record, id_key, position), std::string(error.what()));
  } catch (const std::exception& error) {
    if (!is_malformed_record(error)) throw;
    skip(record_label(record, id_key, position), malformed_text(error));
  }
  return std::nullopt;
}

// examine_or whose skips go through skip_resource.
template <typename Examine>
std::optional<Finding> examine_or_skip(const ScanOptions& options, spdlog::logger& logger,
                                       const std::string& rule_id, const std::string& region,
                                       const Json& record, const char* id_key, std::size_t position,
                                       Examine&& examine) {
  return examine_or(record, id_key, position, std::forward<Examine>(examine),
                    [&](const std::string& label, const std::string& reason) {
                      skip_resource(options, logger, rule_id, region, label, reason);
                    });
}

}  // namespace corvane::rules
