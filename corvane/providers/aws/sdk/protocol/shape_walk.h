// Shape resolution, scalar conversion and parameter validation shared by all
// wire protocols. Internal to the AWS client.
#pragma once

#include <string>
#include <string_view>

#include "corvane/base/isotime.h"
#include "corvane/base/json.h"
#include "corvane/providers/aws/sdk/model.h"

namespace corvane::aws::sdk::detail {

// A member reference resolved against its model: traits written on the
// reference (locationName, location, flattened...) win over those of the
// shape it names. Both pointers refer into the model and live as long as it.
struct Shape {
  const Json* ref = nullptr;
  const Json* target = nullptr;

  explicit operator bool() const { return ref != nullptr; }
  // "structure", "list", "map", "string", "integer", ...; "string" when unwritten.
  const std::string& type() const;
  bool is(std::string_view t) const { return type() == t; }
  const Json* trait(std::string_view key) const;
  std::string text(std::string_view key, std::string_view fallback = "") const;
  // As text(), without copying: the view points into the model (or `fallback`).
  std::string_view view(std::string_view key, std::string_view fallback = "") const;
  bool flag(std::string_view key) const;
  // The structure's members in model order (empty for other types).
  const Json& members() const;
  // The serialized name: locationName, else `fallback`.
  std::string wire_name(std::string_view fallback) const { return text("locationName", fallback); }
};

// Whether a structure has members carried in the body (not in a header, the
// URI, the query or the status).
bool has_body_members(const Shape& shape);

// Resolves a member entry (or an operation's inline input/output).
Shape resolve(const ServiceModel& model, const Json& ref);
// The element shape of a list, the key and value shapes of a map.
Shape list_member(const ServiceModel& model, const Shape& list);
Shape map_key(const ServiceModel& model, const Shape& map);
Shape map_value(const ServiceModel& model, const Shape& map);

enum class TimestampFormat { kIso8601, kRfc822, kUnix };
// The shape's timestampFormat, else `fallback`.
TimestampFormat timestamp_format(const Shape& shape, TimestampFormat fallback);

// A timestamp given as ISO text, RFC 822 text or epoch seconds (number or
// digits). Throws std::invalid_argument naming the text.
TimePoint to_time(const Json& value);
// The SDK-shaped value: ISO 8601 UTC text.
std::string timestamp_value(const Json& wire);
std::string format_timestamp(TimePoint t, TimestampFormat format);
// Epoch seconds: an integer when whole, a real otherwise.
Json epoch_number(TimePoint t);

// Scalars on text-based wires (XML, query strings, headers). Throws
// std::invalid_argument when the text does not fit the shape's type.
Json scalar_from_text(const Shape& shape, const std::string& text);
std::string scalar_to_text(const Shape& shape, const Json& value, TimestampFormat fallback);

// Checks parameters against the input shape as the SDK does before sending:
// unknown members, missing required ones, wrong types. Throws
// ParamValidationError listing every problem.
void validate_params(const ServiceModel& model, const OperationModel& op, const Json& params);

// "Not Found" for 404 and so on; "" for codes it does not know.
std::string http_reason(int status);

std::string new_request_id();

// True for 2xx statuses.
inline bool is_success(int status) { return status >= 200 && status < 300; }

}  // namespace corvane::aws::sdk::detail
