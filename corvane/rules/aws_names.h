// AWS's naming rules for the names remediation artifacts place into
// commands. A saved finding is outside text: a name that AWS could not have
// given is refused rather than cleaned into another resource's name.
// Header-only and pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "corvane/base/errors.h"
#include "corvane/remediation/sanitize.h"

namespace corvane::rules {

namespace names_internal {
inline bool all_of(std::string_view text, std::string_view extra) {
  for (const char ch : text) {
    const bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!alnum && extra.find(ch) == std::string_view::npos) return false;
  }
  return true;
}
}  // namespace names_internal

// "us-east-1", "eu-central-2", "us-gov-west-1": two lower-case letters, one
// or more lower-case words, a number, joined by "-".
inline bool is_region_name(std::string_view region) {
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dash = region.find('-', start);
    const std::string_view part =
        region.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (part.empty()) return false;
    const bool last = dash == std::string_view::npos;
    for (const char ch : part) {
      if (last ? !(ch >= '0' && ch <= '9') : !(ch >= 'a' && ch <= 'z')) return false;
    }
    if (parts == 0 && part.size() != 2) return false;
    ++parts;
    if (last) break;
    start = dash + 1;
  }
  return parts >= 3;
}

// DynamoDB table names: 3 to 255 letters, digits, "_", "-" and ".".
inline bool is_dynamodb_table_name(std::string_view name) {
  return name.size() >= 3 && name.size() <= 255 && names_internal::all_of(name, "_-.");
}

// ECS cluster and service names: 1 to 255 letters, digits, "_" and "-".
inline bool is_ecs_name(std::string_view name) {
  return !name.empty() && name.size() <= 255 && names_internal::all_of(name, "_-");
}

// `name` when `valid`; otherwise ValueError "<what> '<name, sanitised>' does
// not follow AWS's naming rules; no artifact is written for it".
inline const std::string& checked_name(const std::string& name, bool valid, std::string_view what) {
  if (!valid) {
    throw ValueError(std::string(what) + " '" + sanitize_shell_arg(name) +
                     "' does not follow AWS's naming rules; no artifact is written for it");
  }
  return name;
}

}  // namespace corvane::rules
