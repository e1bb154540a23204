/*
 * Reads single members of a JSON object as text or as a real number, and turns a member of the
 * wrong kind into a TypeError whose message names the record, the key, the kind wanted and the
 * kind found. read_text and read_real both look the key up first, then check its kind, so a
 * mismatch throws before any conversion. is_truthy is separate and gives a truth value for each
 * JSON type.
 */
#include "corvane/core/json_read.h"

#include <fmt/format.h>

#include "corvane/base/errors.h"

namespace corvane::internal {

std::string json_kind(const Json& value) {
  // Integers are split from floats here because type_name reports every number kind as "number".
  if (value.is_number_integer()) return "integer";
  if (value.is_number_float()) return "real";
  return value.type_name();
}

void throw_wrong_kind(std::string_view record, std::string_view key, std::string_view wanted,
                      const Json& value) {
  throw TypeError(fmt::format("{} key '{}' must be {}, not {}", record, key, wanted, json_kind(value)));
}

std::string read_text(const Json& data, std::string_view record, std::string_view key,
                      std::string_view fallback) {
  auto it = data.find(std::string(key));
  if (it == data.end()) return std::string(fallback);
  if (!it->is_string()) throw_wrong_kind(record, key, "text", *it);
  return it->get<std::string>();
}

std::optional<double> read_real(const Json& data, std::string_view record, std::string_view key) {
  auto it = data.find(std::string(key));
  if (it == data.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) throw_wrong_kind(record, key, "a number or null", *it);
  return it->get<double>();
}

bool is_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<long long>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<unsigned long long>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    // The remaining kinds, such as binary values, count as true.
    default:
      return true;
  }
}

}  // namespace corvane::internal
