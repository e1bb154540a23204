// What the older-generation rules (EC2 types, RDS classes) share: the
// generation gap between two families and the confidence of a finding.
// Header-only and pure.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/json.h"
#include "corvane/base/log.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/confidence.h"
#include "corvane/providers/aws/sdk/client.h"
#include "corvane/remediation/sanitize.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::modernization {

// The first run of decimal digits in the part of `family` after its last
// "." ("m6i" of "db.m6i"), or absent when there is none.
inline std::optional<int> family_generation(std::string_view family) {
  const std::size_t dot = family.rfind('.');
  if (dot != std::string_view::npos) family.remove_prefix(dot + 1);
  const std::size_t first = family.find_first_of("0123456789");
  if (first == std::string_view::npos) return std::nullopt;
  int number = 0;
  for (std::size_t i = first; i < family.size() && family[i] >= '0' && family[i] <= '9'; ++i) {
    number = std::min(number * 10 + (family[i] - '0'), 1'000'000);
  }
  return number;
}

// Generations between an older family and its successor, never below 1:
// "m4" to "m6i" is 2, "i3" to "i3en" is 1, and 1 when either has no digit.
inline int generation_gap(std::string_view old_family, std::string_view new_family) {
  const auto old_generation = family_generation(old_family);
  const auto new_generation = family_generation(new_family);
  if (!old_generation || !new_generation) return 1;
  return std::max(*new_generation - *old_generation, 1);
}

// Older family -> its current family ("m4" -> "m6i").
using GenerationMap = std::map<std::string, std::string, std::less<>>;
// Current family -> the sizes it offers ("m6i" -> large, xlarge, ...).
using SizeTable = std::map<std::string, std::set<std::string>, std::less<>>;

// Where an older type or class goes: its family, the current family, the
// gap between them, and the same size in the current family when that
// type exists (there is no m6i.medium).
struct Upgrade {
  std::string family;
  std::string recommended_family;
  std::optional<std::string> recommended;
  int gap = 1;

  // The recommended type, or "the <family> family" when there is none.
  std::string target_text() const {
    return recommended ? *recommended : "the " + recommended_family + " family";
  }
};

// Where the size of an instance type ("m4.large") starts; absent unless the
// type has exactly one ".".
inline std::optional<std::size_t> instance_type_size_start(const std::string& instance_type) {
  const std::size_t dot = instance_type.find('.');
  if (dot == std::string::npos || instance_type.find('.', dot + 1) != std::string::npos) return std::nullopt;
  return dot + 1;
}

// The findings `examine(instance)` makes for the running instances of the
// region, in listing order. An instance that is malformed or whose own read
// failed is skipped through examine_or_skip, named by its "InstanceId"; a
// failed listing page passes through.
template <typename Examine>
std::vector<Finding> examine_running_instances(aws::sdk::Client& ec2, const ScanOptions& options,
                                               spdlog::logger& logger, const std::string& rule_id,
                                               const std::string& region, Examine&& examine) {
  std::vector<Finding> findings;
  std::size_t position = 0;
  const Json request{{"Filters", single_filter("instance-state-name", "running")}};
  for (const Json& page : ec2.paginate("describe_instances", request)) {
    for (const Json& reservation : optional_list(page, "Reservations")) {
      for (const Json& instance : optional_list(reservation, "Instances")) {
        ++position;
        auto finding = examine_or_skip(options, logger, rule_id, region, instance, "InstanceId", position,
                                       [&] { return examine(instance); });
        if (finding) findings.push_back(std::move(*finding));
      }
    }
  }
  return findings;
}

// The upgrade of `name` ("m4.large", "db.m4.large") whose family is the text
// before `size_at - 1` and whose size is the rest; absent when the family is
// not in `map`. Every current family of `map` must be in `sizes`.
inline std::optional<Upgrade> find_upgrade(const std::string& name, std::size_t size_at,
                                           const GenerationMap& map, const SizeTable& sizes) {
  Upgrade upgrade;
  upgrade.family = name.substr(0, size_at - 1);
  const auto mapped = map.find(upgrade.family);
  if (mapped == map.end()) return std::nullopt;
  upgrade.recommended_family = mapped->second;
  upgrade.gap = generation_gap(upgrade.family, upgrade.recommended_family);
  const std::string size = name.substr(size_at);
  if (sizes.at(upgrade.recommended_family).contains(size))
    upgrade.recommended = upgrade.recommended_family + "." + size;
  return upgrade;
}

// The two signals of a generation finding: the gap (a third per generation,
// at most 1.0) and whether an owner tag is present (an untagged resource is
// the likelier forgotten one).
inline std::vector<ConfidenceSignal> generation_signals(int gap, bool has_owner) {
  std::vector<ConfidenceSignal> signals{
      {.name = "generation_gap", .value = gap, .weight = 0.6, .score = std::min(gap / 3.0, 1.0)}};
  if (has_owner) {
    signals.push_back({.name = "has_owner", .value = false, .weight = 0.4, .score = 0.3});
  } else {
    signals.push_back({.name = "untagged_owner", .value = true, .weight = 0.4, .score = 1.0});
  }
  return signals;
}

// A proposal's reading of the evidence text under `key`: `missing` when the
// key is missing, absent when the value is not text (the null a finding
// records when no current type of the same size exists).
inline std::optional<std::string> evidence_text_or_absent(const Json& evidence, const char* key,
                                                          const char* missing = "unknown") {
  const auto it = evidence.find(key);
  if (it == evidence.end()) return std::string(missing);
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The first precondition of an advisory proposal, for a finding that
// recommends no type: "Choose a size in the m6i family for m3.medium: ...".
inline std::string choose_size_precondition(const Json& evidence, const char* current_key) {
  return "Choose a size in the " +
         sanitize_shell_arg(evidence_text_or_absent(evidence, "recommended_family").value_or("unknown")) +
         " family for " +
         sanitize_shell_arg(evidence_text_or_absent(evidence, current_key).value_or("unknown")) +
         ": the same size does not exist there";
}

}  // namespace corvane::rules::modernization
