// The protocol instances behind protocol_for. Internal to the AWS client.
#pragma once

#include "corvane/providers/aws/sdk/protocol/protocol.h"

namespace corvane::aws::sdk::detail {

const Protocol& ec2_protocol();
const Protocol& query_protocol();
const Protocol& json_protocol();
const Protocol& rest_json_protocol();
const Protocol& rest_xml_protocol();

}  // namespace corvane::aws::sdk::detail
