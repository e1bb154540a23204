// Errors of the AWS client, kept apart by kind as the layers above tell them
// apart. No message ever carries a credential or a signature.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "corvane/base/json.h"

namespace corvane::aws::sdk {

// Base of every error raised by the client. `kind()` is the error kind's name
// as the AWS SDKs name it ("ClientError", "EndpointConnectionError"...).
class SdkError : public std::runtime_error {
 public:
  SdkError(std::string kind, const std::string& message)
      : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const noexcept { return kind_; }

 private:
  std::string kind_;
};

// A service answered with an error. `response()` is the structured reply:
// {"Error": {"Code": ..., "Message": ...}, "ResponseMetadata": {"RequestId":
// ..., "HTTPStatusCode": ...}}. what(): "An error occurred (<Code>) when
// calling the <OperationName> operation: <Message>".
class ClientError : public SdkError {
 public:
  ClientError(std::string code, std::string error_message, int http_status, std::string request_id,
              std::string operation_name);
  const std::string& code() const noexcept { return code_; }
  const std::string& error_message() const noexcept { return error_message_; }
  int http_status() const noexcept { return http_status_; }
  const std::string& request_id() const noexcept { return request_id_; }
  const std::string& operation_name() const noexcept { return operation_name_; }
  const Json& response() const noexcept { return response_; }

 private:
  std::string code_;
  std::string error_message_;
  int http_status_;
  std::string request_id_;
  std::string operation_name_;
  Json response_;
};

// The endpoint could not be reached (refused, DNS failure, time-out, reset).
// The time-outs below are kinds of it: whatever retries or tolerates a lost
// connection treats them alike.
class EndpointConnectionError : public SdkError {
 public:
  explicit EndpointConnectionError(const std::string& endpoint_url, const std::string& detail = "")
      : SdkError("EndpointConnectionError", "Could not connect to the endpoint URL: \"" + endpoint_url +
                                                "\"" + (detail.empty() ? "" : " (" + detail + ")")) {}

 protected:
  EndpointConnectionError(std::string kind, const std::string& message, bool /*worded*/)
      : SdkError(std::move(kind), message) {}
};

// No connection was made within the connect time-out: "Connect timeout on
// endpoint URL: "<url>"".
class ConnectTimeoutError : public EndpointConnectionError {
 public:
  explicit ConnectTimeoutError(const std::string& endpoint_url)
      : EndpointConnectionError("ConnectTimeoutError",
                                "Connect timeout on endpoint URL: \"" + endpoint_url + "\"", true) {}
};

// The connection was made but the whole reply did not come in time: "Read
// timeout on endpoint URL: "<url>"".
class ReadTimeoutError : public EndpointConnectionError {
 public:
  explicit ReadTimeoutError(const std::string& endpoint_url)
      : EndpointConnectionError("ReadTimeoutError", "Read timeout on endpoint URL: \"" + endpoint_url + "\"",
                                true) {}
};

// No endpoint is known for that service in that region.
class UnknownEndpointError : public SdkError {
 public:
  UnknownEndpointError(const std::string& service, const std::string& region)
      : SdkError("UnknownEndpointError",
                 "Unable to construct an endpoint for " + service + " in region " + region) {}
};

// No model is known for that service name.
class UnknownServiceError : public SdkError {
 public:
  explicit UnknownServiceError(const std::string& service)
      : SdkError("UnknownServiceError", "Unknown service: '" + service + "'") {}
};

// The model has no operation of that name.
class OperationNotFoundError : public SdkError {
 public:
  OperationNotFoundError(const std::string& service, const std::string& operation)
      : SdkError("OperationNotFoundError", "'" + service + "' object has no attribute '" + operation + "'") {}
};

// The operation exists but has no paginator: "operation <name> cannot be paginated".
class OperationNotPageableError : public SdkError {
 public:
  explicit OperationNotPageableError(const std::string& operation)
      : SdkError("OperationNotPageableError", "operation " + operation + " cannot be paginated") {}
};

// A pagination that would request a page again: a next token already sent in
// this pagination, or more pages than any listing has ("pagination loop in
// <OperationName>").
class PaginationError : public SdkError {
 public:
  explicit PaginationError(const std::string& operation_name)
      : SdkError("PaginationError", "pagination loop in " + operation_name) {}
};

// Request parameters that do not fit the operation's input shape.
class ParamValidationError : public SdkError {
 public:
  explicit ParamValidationError(const std::string& report)
      : SdkError("ParamValidationError", "Parameter validation failed:\n" + report) {}
};

// A reply that could not be parsed (malformed or truncated body, or one that
// is not the operation's result).
class ResponseParserError : public SdkError {
 public:
  explicit ResponseParserError(const std::string& detail)
      : SdkError("ResponseParserError", "Unable to parse response: " + detail), detail_(detail) {}
  // The text after "Unable to parse response: ".
  const std::string& detail() const noexcept { return detail_; }

 private:
  std::string detail_;
};

// The error of a reply that `call` could not read: "Unable to parse
// response: malformed reply from <service> <Operation> (HTTP <status>):
// <detail>".
ResponseParserError malformed_reply(const std::string& service, const std::string& operation, int http_status,
                                    const std::string& detail);

// A reply body longer than the client accepts; nothing of it is kept.
class ReplyTooLargeError : public SdkError {
 public:
  ReplyTooLargeError(int http_status, std::size_t limit)
      : SdkError("ResponseParserError", "reply body larger than " + std::to_string(limit) + " bytes"),
        http_status_(http_status) {}
  int http_status() const noexcept { return http_status_; }

 private:
  int http_status_;
};

// No credentials could be found in the chain.
class NoCredentialsError : public SdkError {
 public:
  NoCredentialsError() : SdkError("NoCredentialsError", "Unable to locate credentials") {}
  explicit NoCredentialsError(const std::string& detail)
      : SdkError("NoCredentialsError", "Unable to locate credentials: " + detail) {}
};

// No region was given and none could be resolved.
class NoRegionError : public SdkError {
 public:
  NoRegionError() : SdkError("NoRegionError", "You must specify a region.") {}
};

// The short cause of a failed call, as skip reasons name it: the service's
// error code (Throttling, AccessDenied...), else the client's error kind
// (EndpointConnectionError...), else the message.
inline std::string error_cause(const std::exception& error) {
  if (const auto* client = dynamic_cast<const ClientError*>(&error)) return client->code();
  if (const auto* sdk = dynamic_cast<const SdkError*>(&error)) return sdk->kind();
  return error.what();
}

}  // namespace corvane::aws::sdk
