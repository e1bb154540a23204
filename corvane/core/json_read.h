// Typed reads of JSON record members, shared by the record readers of this
// folder. Every failure names the key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane/base/json.h"

namespace corvane::internal {

// JSON's kind name for error texts ("null", "string", "number"...).
std::string json_kind(const Json& value);

// Throws TypeError "<record> key '<key>' must be <wanted>, not <kind>".
[[noreturn]] void throw_wrong_kind(std::string_view record, std::string_view key, std::string_view wanted,
                                   const Json& value);

// The text at `key`; `fallback` when absent. Throws TypeError for any other kind.
std::string read_text(const Json& data, std::string_view record, std::string_view key,
                      std::string_view fallback);

// A number at `key` as a real (an integer as the equal real); absent or null
// gives none. Throws TypeError for any other kind (booleans included).
std::optional<double> read_real(const Json& data, std::string_view record, std::string_view key);

// Python's truth value of a JSON value: null, false, 0, "", [] and {} are false.
bool is_truthy(const Json& value);

}  // namespace corvane::internal
