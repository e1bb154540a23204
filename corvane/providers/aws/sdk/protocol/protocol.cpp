/*
 * Maps a model's protocol name to the Protocol object its detail accessor returns, and throws
 * std::invalid_argument for any other name, so an unsupported service fails before any request is
 * built.
 */
#include "corvane/providers/aws/sdk/protocol/protocol.h"

#include <stdexcept>

#include "corvane/providers/aws/sdk/protocol/internal.h"

namespace corvane::aws::sdk {

const Protocol& protocol_for(const std::string& name) {
  if (name == "ec2") return detail::ec2_protocol();
  if (name == "query") return detail::query_protocol();
  if (name == "json") return detail::json_protocol();
  if (name == "rest-json") return detail::rest_json_protocol();
  if (name == "rest-xml") return detail::rest_xml_protocol();
  throw std::invalid_argument("Unsupported AWS protocol: \"" + name + "\"");
}

}  // namespace corvane::aws::sdk
