// How the rightsizing proposals read a finding's evidence: a stored finding
// is outside text, so every read says what stands in for a missing or odd
// value. Header-only and pure.
#pragma once

#include <cstdint>
#include <string>

#include "corvane/base/errors.h"
#include "corvane/base/json.h"

namespace corvane::rules::overprovisioned {

// The value under `key`, or nullptr when the evidence lacks it or is no object.
inline const Json* evidence_member(const Json& evidence, const char* key) {
  if (!evidence.is_object()) return nullptr;
  const auto it = evidence.find(key);
  return it == evidence.end() ? nullptr : &*it;
}

// The text under `key`: `fallback` when the key is missing, "" when it holds
// no value. Throws TypeError naming the key for anything but text or null.
inline std::string evidence_text(const Json& evidence, const char* key, const std::string& fallback) {
  if (!evidence.is_object() || !evidence.contains(key)) return fallback;
  const Json& value = evidence[key];
  if (value.is_null()) return "";
  if (!value.is_string()) throw TypeError(std::string("evidence ") + key + " must be text");
  return value.get<std::string>();
}

// The largest count a proposal accepts from evidence: far above any capacity
// AWS grants, and small enough that four times it stays a whole number.
inline constexpr std::int64_t kMaxEvidenceCount = 1'000'000'000'000;

// The whole number under `key` when it is a JSON integer from 0 to
// kMaxEvidenceCount; `fallback` for anything else (missing, text such as
// "5", a real, a boolean, a negative number).
inline std::int64_t evidence_count(const Json& evidence, const char* key, std::int64_t fallback) {
  const Json* value = evidence_member(evidence, key);
  if (value == nullptr || !value->is_number_integer()) return fallback;
  if (value->is_number_unsigned()) {
    const auto count = value->get<std::uint64_t>();
    return count <= static_cast<std::uint64_t>(kMaxEvidenceCount) ? static_cast<std::int64_t>(count)
                                                                  : fallback;
  }
  const auto count = value->get<std::int64_t>();
  return count >= 0 && count <= kMaxEvidenceCount ? count : fallback;
}

// True only for the JSON boolean true under `key`: a text "false" (or
// "true"), a number or a missing key is false.
inline bool evidence_flag(const Json& evidence, const char* key) {
  const Json* value = evidence_member(evidence, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

}  // namespace corvane::rules::overprovisioned
