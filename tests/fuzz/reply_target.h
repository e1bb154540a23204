// Shared body of the reply-parser fuzz targets: the input's first byte picks
// an operation, the rest is the body of a 200 reply to it. A reply the
// parser cannot read must end in ResponseParserError (or the JSON library's
// own error, which the client turns into one); anything else is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/providers/aws/sdk/model.h"
#include "corvane/providers/aws/sdk/protocol/protocol.h"

namespace corvane::fuzz {

inline void parse_reply(const std::vector<std::pair<const char*, const char*>>& operations,
                        const uint8_t* data, size_t size) {
  if (size == 0) return;
  const auto& [service, operation] = operations[data[0] % operations.size()];
  const auto& model = aws::sdk::ServiceModel::load(service);
  const aws::sdk::OperationModel* op = model.operation(operation);
  aws::sdk::HttpResponse response;
  response.status = 200;
  response.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    aws::sdk::protocol_for(model.protocol()).parse_response(model, *op, response);
  } catch (const aws::sdk::ResponseParserError&) {
  } catch (const Json::exception&) {
  }
}

}  // namespace corvane::fuzz
