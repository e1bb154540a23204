#include "corvane/providers/aws/sdk/protocol/internal.h"
#include "corvane/providers/aws/sdk/protocol/json_common.h"
#include "corvane/providers/aws/sdk/protocol/rest_common.h"

namespace corvane::aws::sdk::detail {

namespace {

class RestJsonProtocol final : public RestProtocol {
 public:
  ClientError parse_error(const ServiceModel&, const OperationModel& op,
                          const HttpResponse& response) const override {
    return parse_json_error(op, response);
  }

  HttpResponse serialize_error(const ServiceModel&, const OperationModel&, int status,
                               const std::string& code, const std::string& message,
                               const std::string& request_id) const override {
    return json_error_response(status, code, message, request_id, "application/json");
  }

 protected:
  std::string encode_body(const ServiceModel& model, const Shape& shape, const Json& value,
                          const std::string&) const override {
    return compact_dumps(json_to_wire(model, shape, value));
  }

  Json decode_body(const ServiceModel& model, const Shape& shape, const std::string& body) const override {
    Json wire = load_json_body(body);
    try {
      return json_from_wire(model, shape, std::move(wire));
    } catch (const std::invalid_argument& e) {
      throw ResponseParserError(e.what());
    }
  }

  std::string content_type() const override { return "application/json"; }
  bool sends_empty_document() const override { return true; }
};

}  // namespace

const Protocol& rest_json_protocol() {
  static const RestJsonProtocol instance;
  return instance;
}

}  // namespace corvane::aws::sdk::detail
