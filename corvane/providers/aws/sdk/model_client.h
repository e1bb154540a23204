// The one concrete Client: every operation of every service goes out through
// `ModelClient::call`, driven by the service model (serialise with the
// model's protocol, resolve the endpoint, sign, send with retries, parse).
//
// Pointing a client at a test endpoint (the loopback fake AWS): make a Session
// with static credentials and pass the endpoint in the client options,
//   Session session({.region_name = "us-east-1",
//                    .credentials = Credentials{"AKIDEXAMPLE", "secret", "", {}}});
//   auto ec2 = session.client("ec2", {.endpoint_url = "http://127.0.0.1:PORT"});
// or set AWS_ENDPOINT_URL (every service) / AWS_ENDPOINT_URL_<SERVICE ID>
// (AWS_ENDPOINT_URL_EC2, AWS_ENDPOINT_URL_COST_EXPLORER) in the environment.
// With a custom endpoint S3 stays path-style ("/bucket/key"), and requests are
// signed for the client's region under the model's signing name, which
// sigv4::verify_request checks. An S3 reply of 301/307/400 carrying
// x-amz-bucket-region is sent once more, signed for (and, on AWS, addressed
// to) that region, which the client then remembers for the bucket.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "corvane/providers/aws/sdk/client.h"
#include "corvane/providers/aws/sdk/endpoints.h"
#include "corvane/providers/aws/sdk/model.h"
#include "corvane/providers/aws/sdk/retry.h"
#include "corvane/providers/aws/sdk/session.h"
#include "corvane/providers/aws/sdk/transport.h"

namespace corvane::aws::sdk {

class ModelClient : public Client {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `model` must outlive the client (ServiceModel::load's models live for the
  // process). Throws UnknownEndpointError when `region` is not a region name.
  ModelClient(std::string service_name, const ServiceModel& model, std::string region, ClientOptions options,
              std::shared_ptr<CredentialProvider> credentials, Clock clock = {});

  const std::string& service_name() const override { return service_name_; }
  const std::string& region() const override { return region_; }
  const Endpoint& endpoint() const { return endpoint_; }
  const ServiceModel& model() const { return model_; }

  // Throws OperationNotFoundError, ParamValidationError, ClientError (service
  // errors, after retries for throttling and 5xx), EndpointConnectionError
  // (after retries; an attempt past attempt_timeout is one),
  // ResponseParserError ("malformed reply from <service> <Operation> (HTTP
  // <status>): ..." for a 2xx reply that is not the operation's result: an
  // empty body where members are due, another root element, an error
  // document, a body past max_reply_bytes, nesting too deep),
  // NoCredentialsError. Error texts never carry the credentials or the
  // signature.
  Json call(const std::string& operation, const Json& params = Json::object()) override;

  bool can_paginate(const std::string& operation) const override;
  PaginatorSpec paginator_spec(const std::string& operation) const override;

  // Query-signed URL; throws std::invalid_argument for `expires_in` outside 1..604800.
  std::string generate_presigned_url(const std::string& operation, const Json& params,
                                     int expires_in = 3600) override;

 private:
  const OperationModel& find_operation(const std::string& operation) const;
  // The endpoint for a request, a bucket's own region first when known.
  Endpoint endpoint_for(const std::optional<std::string>& bucket) const;
  HttpRequest build(const OperationModel& op, const Json& params, const Endpoint& endpoint,
                    const std::optional<std::string>& bucket) const;
  HttpResponse send(const HttpRequest& request, const OperationModel& op, const std::string& signing_region);

  std::string service_name_;
  const ServiceModel& model_;
  std::string region_;
  ClientOptions options_;
  std::shared_ptr<CredentialProvider> credentials_;
  Clock clock_;
  Endpoint endpoint_;
  RetryPolicy retry_;
  std::unique_ptr<Transport> transport_;
  mutable std::mutex bucket_mutex_;
  std::map<std::string, std::string> bucket_regions_;
};

}  // namespace corvane::aws::sdk
