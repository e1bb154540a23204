// The rest-json and rest-xml protocols share everything but the body codec:
// URI labels, query strings, headers, status codes and payload members.
// Internal to the AWS client.
#pragma once

#include <map>
#include <string>

#include "corvane/providers/aws/sdk/protocol/protocol.h"
#include "corvane/providers/aws/sdk/protocol/shape_walk.h"

namespace corvane::aws::sdk::detail {

class RestProtocol : public Protocol {
 public:
  HttpRequest serialize_request(const ServiceModel& model, const OperationModel& op,
                                const Json& params) const override;
  Json parse_response(const ServiceModel& model, const OperationModel& op,
                      const HttpResponse& response) const override;
  const OperationModel* resolve_operation(const ServiceModel& model,
                                          const HttpRequest& request) const override;
  Json parse_request(const ServiceModel& model, const OperationModel& op,
                     const HttpRequest& request) const override;
  HttpResponse serialize_response(const ServiceModel& model, const OperationModel& op,
                                  const Json& result) const override;

 protected:
  // The body for a structure's body members (`root` names the XML root element).
  virtual std::string encode_body(const ServiceModel& model, const Shape& shape, const Json& value,
                                  const std::string& root) const = 0;
  // A structure from a body. Throws ResponseParserError.
  virtual Json decode_body(const ServiceModel& model, const Shape& shape, const std::string& body) const = 0;
  virtual std::string content_type() const = 0;
  // Whether a request whose input has body members but none given sends an empty document.
  virtual bool sends_empty_document() const = 0;

 private:
  // Fills `parts` with the members bound to the HTTP envelope of a message.
  void read_envelope(const ServiceModel& model, const Shape& shape, int status,
                     const std::vector<std::pair<std::string, std::string>>& headers, Json& parts) const;
  void read_body(const ServiceModel& model, const Shape& shape, const std::string& body, Json& parts) const;
  std::string write_body(const ServiceModel& model, const OperationModel& op, const Shape& shape,
                         const Json& value, bool request) const;
};

// Fills the HTTP headers of `shape`'s header-bound members (used by both directions).
void write_headers(const ServiceModel& model, const Shape& shape, const Json& value,
                   std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace corvane::aws::sdk::detail
