// JSON bodies of the json and rest-json protocols. Internal to the AWS client.
#pragma once

#include <string>

#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/providers/aws/sdk/http.h"
#include "corvane/providers/aws/sdk/protocol/shape_walk.h"

namespace corvane::aws::sdk::detail {

// SDK-shaped value -> wire JSON: locationName keys, timestamps as epoch
// seconds unless the shape says otherwise. Members with an HTTP location are
// left out.
Json json_to_wire(const ServiceModel& model, const Shape& shape, const Json& value);
// Wire JSON -> SDK-shaped value, moving out of `wire`. Throws
// std::invalid_argument when a value does not fit its shape.
Json json_from_wire(const ServiceModel& model, const Shape& shape, Json&& wire);

// Parses a JSON body; throws ResponseParserError when malformed or truncated.
Json load_json_body(const std::string& body);

// The error of a JSON reply: the code from x-amzn-ErrorType, else "__type"
// (the "prefix#" and any ":suffix" stripped), else "code"; the message from
// "message", "Message" or "errorMessage"; the request id from
// x-amzn-RequestId. Without a code, the HTTP status and its reason phrase.
ClientError parse_json_error(const OperationModel& op, const HttpResponse& response);

HttpResponse json_error_response(int status, const std::string& code, const std::string& message,
                                 const std::string& request_id, const std::string& content_type);

}  // namespace corvane::aws::sdk::detail
