// XML bodies of the query, ec2 and rest-xml protocols, driven by the shapes.
// Internal to the AWS client.
#pragma once

#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/providers/aws/sdk/http.h"
#include "corvane/providers/aws/sdk/protocol/shape_walk.h"

namespace corvane::aws::sdk::detail {

// The deepest element nesting a reply may have.
inline constexpr int kMaxXmlDepth = 256;

// Parses a reply body, whitespace-only text kept as it is; throws
// ResponseParserError when it is not well-formed XML (truncated bodies
// included), has no root element or nests deeper than kMaxXmlDepth.
void load_xml(pugi::xml_document& doc, const std::string& body);

// The element name without its namespace prefix.
std::string_view local_name(pugi::xml_node node);
// The first child element of that local name, or an empty node.
pugi::xml_node child_named(pugi::xml_node parent, std::string_view name);
// The text of the first child element of that name, or "".
std::string child_text(pugi::xml_node parent, std::string_view name);

// The name a member has on the wire: a flattened list takes its element's
// locationName, everything else its own locationName, else the member name.
// The view points into the model or at `member`.
std::string_view member_xml_name(const ServiceModel& model, const std::string& member, const Shape& shape);

// The value of `node` read as `shape`. Body members with an HTTP location
// (header, uri...) are left to the caller. Throws std::invalid_argument on a
// scalar that does not fit its type.
Json xml_value(const ServiceModel& model, const Shape& shape, pugi::xml_node node);
Json xml_structure(const ServiceModel& model, const Shape& shape, pugi::xml_node node);

// Writes `value` as element(s) `name` under `parent` (the inverse of xml_value).
void xml_append(const ServiceModel& model, pugi::xml_node parent, const std::string& name, const Shape& shape,
                const Json& value);
// Writes the structure's body members present in `value` under `node`, in model order.
void xml_append_members(const ServiceModel& model, pugi::xml_node node, const Shape& shape,
                        const Json& value);

std::string xml_text(const pugi::xml_document& doc, bool declaration = true);

// The error of an XML reply in any of its layouts: <ErrorResponse><Error>,
// <Response><Errors><Error> or a bare <Error>. The request id comes from the
// x-amzn-RequestId / x-amz-request-id header, else a RequestId element. A
// body without an error code (empty, malformed) gives the HTTP status as the
// code and its reason phrase as the message.
ClientError parse_xml_error(const OperationModel& op, const HttpResponse& response);

}  // namespace corvane::aws::sdk::detail
