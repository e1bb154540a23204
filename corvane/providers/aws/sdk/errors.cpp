#include "corvane/providers/aws/sdk/errors.h"

namespace corvane::aws::sdk {

ClientError::ClientError(std::string code, std::string error_message, int http_status, std::string request_id,
                         std::string operation_name)
    : SdkError("ClientError", "An error occurred (" + code + ") when calling the " + operation_name +
                                  " operation: " + error_message),
      code_(std::move(code)),
      error_message_(std::move(error_message)),
      http_status_(http_status),
      request_id_(std::move(request_id)),
      operation_name_(std::move(operation_name)) {
  response_ = Json::object();
  response_["Error"] = Json{{"Code", code_}, {"Message", error_message_}};
  response_["ResponseMetadata"] = Json{{"RequestId", request_id_}, {"HTTPStatusCode", http_status_}};
}

ResponseParserError malformed_reply(const std::string& service, const std::string& operation, int http_status,
                                    const std::string& detail) {
  return ResponseParserError("malformed reply from " + service + " " + operation + " (HTTP " +
                             std::to_string(http_status) + "): " + detail);
}

}  // namespace corvane::aws::sdk
