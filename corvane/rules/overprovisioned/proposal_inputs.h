// How the rightsizing proposals read a finding's evidence: a stored finding
// is outside text, so every read says what stands in for a missing or odd
// value. Header-only and pure.
#pragma once

#include <string>

#include "corvane/base/errors.h"
#include "corvane/base/json.h"

namespace corvane::rules::overprovisioned {

// The value under `key`, or nullptr when the evidence lacks it or is no object.
inline const Json* evidence_value(const Json& evidence, const char* key) {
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

}  // namespace corvane::rules::overprovisioned
