#include "corvane/providers/aws/sdk/protocol/shape_walk.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "corvane/base/digest.h"
#include "corvane/base/pyfloat.h"
#include "corvane/providers/aws/sdk/errors.h"

namespace corvane::aws::sdk::detail {

namespace {

const Json& empty_json_object() {
  static const Json empty = Json::object();
  return empty;
}

const std::string& string_type() {
  static const std::string s = "string";
  return s;
}

const Json* find_key(const Json* object, std::string_view key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

constexpr std::array<const char*, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool all_numeric(std::string_view text) {
  if (text.empty()) return false;
  bool digit = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (!(c == '.' || (i == 0 && c == '-'))) {
      return false;
    }
  }
  return digit;
}

void add_problem(std::vector<std::string>& problems, std::string text) {
  problems.push_back(std::move(text));
}

std::string json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "<class 'str'>";
    case Json::value_t::boolean:
      return "<class 'bool'>";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "<class 'int'>";
    case Json::value_t::number_float:
      return "<class 'float'>";
    case Json::value_t::array:
      return "<class 'list'>";
    case Json::value_t::object:
      return "<class 'dict'>";
    case Json::value_t::null:
      return "<class 'NoneType'>";
    default:
      return "<unknown>";
  }
}

void validate_value(const ServiceModel& model, const Shape& shape, const Json& value, const std::string& path,
                    std::vector<std::string>& problems) {
  auto bad_type = [&](const char* valid) {
    add_problem(problems, fmt::format("Invalid type for parameter {}, value: {}, type: {}, valid types: {}",
                                      path, compact_dumps(value), json_kind(value), valid));
  };
  const std::string& type = shape.type();
  if (type == "structure") {
    if (!value.is_object()) return bad_type("<class 'dict'>");
    const Json& members = shape.members();
    if (const Json* required = shape.trait("required"); required && required->is_array()) {
      for (const auto& name : *required) {
        if (name.is_string() && !value.contains(name.get<std::string>()))
          add_problem(problems,
                      fmt::format("Missing required parameter in {}: \"{}\"", path, name.get<std::string>()));
      }
    }
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto m = members.find(it.key());
      if (m == members.end()) {
        std::string names;
        for (auto n = members.begin(); n != members.end(); ++n)
          names += (names.empty() ? "" : ", ") + n.key();
        add_problem(problems, fmt::format("Unknown parameter in {}: \"{}\", must be one of: {}", path,
                                          it.key(), names));
        continue;
      }
      const std::string child = path == "input" ? it.key() : path + "." + it.key();
      validate_value(model, resolve(model, *m), it.value(), child, problems);
    }
  } else if (type == "list") {
    if (!value.is_array()) return bad_type("<class 'list'>, <class 'tuple'>");
    Shape member = list_member(model, shape);
    for (std::size_t i = 0; i < value.size(); ++i)
      validate_value(model, member, value[i], fmt::format("{}[{}]", path, i), problems);
  } else if (type == "map") {
    if (!value.is_object()) return bad_type("<class 'dict'>");
    Shape v = map_value(model, shape);
    for (auto it = value.begin(); it != value.end(); ++it)
      validate_value(model, v, it.value(), path + "." + it.key(), problems);
  } else if (type == "integer" || type == "long") {
    if (!value.is_number_integer()) bad_type("<class 'int'>");
  } else if (type == "float" || type == "double") {
    if (!value.is_number()) bad_type("<class 'float'>, <class 'decimal.Decimal'>, <class 'int'>");
  } else if (type == "boolean") {
    if (!value.is_boolean()) bad_type("<class 'bool'>");
  } else if (type == "timestamp") {
    if (value.is_string()) {
      try {
        to_time(value);
      } catch (const std::invalid_argument&) {
        bad_type("<class 'datetime.datetime'>, <class 'str'>");
      }
    } else if (!value.is_number()) {
      bad_type("<class 'datetime.datetime'>, <class 'str'>");
    }
  } else if (type == "blob") {
    if (!value.is_string()) bad_type("<class 'bytes'>, <class 'bytearray'>, file-like object");
  } else {
    if (!value.is_string()) bad_type("<class 'str'>");
  }
}

}  // namespace

const std::string& Shape::type() const {
  const Json* t = find_key(target, "type");
  return t && t->is_string() ? t->get_ref<const std::string&>() : string_type();
}

const Json* Shape::trait(std::string_view key) const {
  if (const Json* v = find_key(ref, key)) return v;
  return target != ref ? find_key(target, key) : nullptr;
}

std::string Shape::text(std::string_view key, std::string_view fallback) const {
  const Json* v = trait(key);
  return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

std::string_view Shape::view(std::string_view key, std::string_view fallback) const {
  const Json* v = trait(key);
  return v && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : fallback;
}

bool Shape::flag(std::string_view key) const {
  const Json* v = trait(key);
  return v && v->is_boolean() && v->get<bool>();
}

const Json& Shape::members() const {
  const Json* m = find_key(target, "members");
  return m && m->is_object() ? *m : empty_json_object();
}

Shape resolve(const ServiceModel& model, const Json& ref) {
  Shape s{&ref, &ref};
  // A named shape may itself refer on; follow to the definition.
  for (int depth = 0; depth < 8; ++depth) {
    const Json* name = find_key(s.target, "shape");
    if (!name || !name->is_string()) break;
    s.target = &model.shape(name->get_ref<const std::string&>());
  }
  return s;
}

Shape list_member(const ServiceModel& model, const Shape& list) {
  const Json* m = find_key(list.target, "member");
  return resolve(model, m ? *m : empty_json_object());
}

Shape map_key(const ServiceModel& model, const Shape& map) {
  const Json* m = find_key(map.target, "key");
  return resolve(model, m ? *m : empty_json_object());
}

Shape map_value(const ServiceModel& model, const Shape& map) {
  const Json* m = find_key(map.target, "value");
  return resolve(model, m ? *m : empty_json_object());
}

bool has_body_members(const Shape& shape) {
  const Json& members = shape.members();
  for (auto it = members.begin(); it != members.end(); ++it)
    if (!it.value().contains("location")) return true;
  return false;
}

TimestampFormat timestamp_format(const Shape& shape, TimestampFormat fallback) {
  const std::string f = shape.text("timestampFormat");
  if (f == "iso8601") return TimestampFormat::kIso8601;
  if (f == "rfc822") return TimestampFormat::kRfc822;
  if (f == "unixTimestamp") return TimestampFormat::kUnix;
  return fallback;
}

TimePoint to_time(const Json& value) {
  if (value.is_number()) return from_epoch_seconds(value.get<double>());
  if (!value.is_string()) throw std::invalid_argument("Invalid timestamp: " + compact_dumps(value));
  const std::string& text = value.get_ref<const std::string&>();
  if (all_numeric(text)) {
    char* end = nullptr;
    double seconds = std::strtod(text.c_str(), &end);
    if (end && *end == '\0') return from_epoch_seconds(seconds);
  }
  // ISO texts start with the year's digits; RFC 822 ones with a weekday or the day.
  const bool iso_like = text.size() > 4 && text[4] == '-';
  try {
    return iso_like ? parse_iso(text) : parse_rfc822(text);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("Invalid timestamp: \"" + text + "\"");
  }
}

std::string timestamp_value(const Json& wire) { return iso_format(to_time(wire)); }

std::string format_timestamp(TimePoint t, TimestampFormat format) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<microseconds>(t - day)};
  const auto micros = hms.subseconds().count();
  switch (format) {
    case TimestampFormat::kUnix:
      return compact_dumps(epoch_number(t));
    case TimestampFormat::kRfc822:
      return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT",
                         kWeekdays[weekday{day}.c_encoding()], static_cast<unsigned>(ymd.day()),
                         kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                         hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    case TimestampFormat::kIso8601:
    default: {
      std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                    hms.hours().count(), hms.minutes().count(), hms.seconds().count());
      if (micros) out += fmt::format(".{:06d}", micros);
      return out + "Z";
    }
  }
}

Json epoch_number(TimePoint t) {
  const long long micros = t.time_since_epoch().count();
  if (micros % 1000000 == 0) return Json(micros / 1000000);
  return Json(static_cast<double>(micros) / 1e6);
}

Json scalar_from_text(const Shape& shape, const std::string& text) {
  const std::string& type = shape.type();
  if (type == "boolean") {
    if (text == "true") return true;
    if (text == "false") return false;
    throw std::invalid_argument("Invalid boolean: \"" + text + "\"");
  }
  if (type == "integer" || type == "long") {
    long long v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size())
      throw std::invalid_argument("Invalid integer: \"" + text + "\"");
    return v;
  }
  if (type == "float" || type == "double") {
    if (text == "NaN") return std::nan("");
    if (text == "Infinity") return HUGE_VAL;
    if (text == "-Infinity") return -HUGE_VAL;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || !end || *end != '\0') throw std::invalid_argument("Invalid number: \"" + text + "\"");
    return v;
  }
  if (type == "timestamp") return timestamp_value(Json(text));
  return text;
}

std::string scalar_to_text(const Shape& shape, const Json& value, TimestampFormat fallback) {
  const std::string& type = shape.type();
  if (type == "timestamp") return format_timestamp(to_time(value), timestamp_format(shape, fallback));
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (type == "integer" || type == "long") return std::to_string(std::llround(d));
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    return py_repr(d);
  }
  if (value.is_number()) {
    std::string s = value.dump();
    if (type == "float" || type == "double") s += ".0";
    return s;
  }
  return value.dump();
}

void validate_params(const ServiceModel& model, const OperationModel& op, const Json& params) {
  std::vector<std::string> problems;
  if (!op.input) {
    if (!params.is_object() || !params.empty()) {
      if (params.is_object()) {
        for (auto it = params.begin(); it != params.end(); ++it)
          add_problem(problems,
                      fmt::format("Unknown parameter in input: \"{}\", must be one of: ", it.key()));
      } else {
        add_problem(problems, "Invalid type for parameter input, valid types: <class 'dict'>");
      }
    }
  } else {
    validate_value(model, resolve(model, *op.input), params, "input", problems);
  }
  if (problems.empty()) return;
  std::string report;
  for (const auto& p : problems) report += (report.empty() ? "" : "\n") + p;
  throw ParamValidationError(report);
}

std::string http_reason(int status) {
  static const std::map<int, std::string> reasons = {{200, "OK"},
                                                     {204, "No Content"},
                                                     {206, "Partial Content"},
                                                     {301, "Moved Permanently"},
                                                     {304, "Not Modified"},
                                                     {307, "Temporary Redirect"},
                                                     {400, "Bad Request"},
                                                     {401, "Unauthorized"},
                                                     {403, "Forbidden"},
                                                     {404, "Not Found"},
                                                     {405, "Method Not Allowed"},
                                                     {409, "Conflict"},
                                                     {412, "Precondition Failed"},
                                                     {413, "Request Entity Too Large"},
                                                     {416, "Requested Range Not Satisfiable"},
                                                     {429, "Too Many Requests"},
                                                     {500, "Internal Server Error"},
                                                     {501, "Not Implemented"},
                                                     {502, "Bad Gateway"},
                                                     {503, "Service Unavailable"},
                                                     {504, "Gateway Timeout"}};
  auto it = reasons.find(status);
  return it == reasons.end() ? "" : it->second;
}

std::string new_request_id() { return uuid4(); }

}  // namespace corvane::aws::sdk::detail
