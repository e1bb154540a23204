// Small pieces every rule shares: tag maps, the ownership signal, ages, the
// guarded clients of one region, and how a skipped resource is recorded.
// Header-only and stateless, so each plug-in carries its own copy and links
// nothing more.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/base/errors.h"
#include "corvane/base/isotime.h"
#include "corvane/base/json.h"
#include "corvane/base/log.h"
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

// Days from `from` to `to`: seconds with their fraction over 86400, negative
// when `from` is later. Seconds first, then days, so boundaries such as 11.2
// days land on the same double as everywhere else they are computed.
inline double age_days(TimePoint from, TimePoint to) {
  const double seconds = static_cast<double>((to - from).count()) / 1e6;
  return seconds / 86400.0;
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
inline std::string failure_text(std::string_view operation, const std::exception& error) {
  std::string why = error.what();
  if (const auto* client = dynamic_cast<const aws::sdk::ClientError*>(&error)) {
    why = client->code();
  } else if (const auto* sdk = dynamic_cast<const aws::sdk::SdkError*>(&error)) {
    why = sdk->kind();
  }
  return std::string(operation) + " failed (" + why + ")";
}

// The reason a malformed record is skipped: "missing field 'CreateTime'" for
// a KeyError (whose text is the quoted key), the error's own text otherwise.
inline std::string malformed_text(const std::exception& error) {
  if (dynamic_cast<const KeyError*>(&error) != nullptr) return std::string("missing field ") + error.what();
  return error.what();
}

// Records that `resource_id` (or "#<position>" when the record has no id)
// could not be judged in `region`, and warns naming the rule, the resource,
// the region and the reason. The resource yields no finding.
inline void skip_resource(const ScanOptions& options, spdlog::logger& logger, const std::string& rule_id,
                          const std::string& region, const std::string& resource_id,
                          const std::string& reason) {
  logger.warn("{}: skipped {} in {}: {}", rule_id, resource_id, region, reason);
  if (options.skipped != nullptr) options.skipped->add(resource_id, reason);
}

}  // namespace corvane::rules
