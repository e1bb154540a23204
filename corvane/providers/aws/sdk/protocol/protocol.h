// One serializer and one parser per wire protocol, chosen by the model's
// protocol name. Both directions are here: the client's (request out, reply
// in) and the test endpoint's (request in, reply out), so the fake AWS speaks
// exactly what the client reads.
#pragma once

#include <string>

#include "corvane/base/json.h"
#include "corvane/providers/aws/sdk/http.h"
#include "corvane/providers/aws/sdk/model.h"

namespace corvane::aws::sdk {

class Protocol {
 public:
  virtual ~Protocol() = default;

  // Client side. The request has method, path, query, headers and body set;
  // `endpoint` is left for the caller. Throws ParamValidationError.
  virtual HttpRequest serialize_request(const ServiceModel& model, const OperationModel& op,
                                        const Json& params) const = 0;
  // A 2xx reply into SDK-shaped JSON. Throws ResponseParserError.
  virtual Json parse_response(const ServiceModel& model, const OperationModel& op,
                              const HttpResponse& response) const = 0;
  // A non-2xx reply into the ClientError to throw.
  virtual ClientError parse_error(const ServiceModel& model, const OperationModel& op,
                                  const HttpResponse& response) const = 0;

  // Endpoint side. Which operation a request asks for (null when none).
  virtual const OperationModel* resolve_operation(const ServiceModel& model,
                                                  const HttpRequest& request) const = 0;
  virtual Json parse_request(const ServiceModel& model, const OperationModel& op,
                             const HttpRequest& request) const = 0;
  virtual HttpResponse serialize_response(const ServiceModel& model, const OperationModel& op,
                                          const Json& result) const = 0;
  virtual HttpResponse serialize_error(const ServiceModel& model, const OperationModel& op, int status,
                                       const std::string& code, const std::string& message,
                                       const std::string& request_id) const = 0;
};

// "ec2", "query", "json", "rest-json", "rest-xml". Throws std::invalid_argument.
const Protocol& protocol_for(const std::string& name);

}  // namespace corvane::aws::sdk
