#include "corvane/providers/aws/sdk/model_client.h"

#include "corvane/base/log.h"
#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/providers/aws/sdk/protocol/protocol.h"
#include "corvane/providers/aws/sdk/s3_listing.h"
#include "corvane/providers/aws/sdk/sigv4.h"

namespace corvane::aws::sdk {
namespace {

constexpr const char* kLogger = "corvane.aws.client";

bool is_success(int status) { return status >= 200 && status < 300; }

std::string service_id(const ServiceModel& model) {
  auto it = model.metadata().find("serviceId");
  return it != model.metadata().end() && it->is_string() ? it->get<std::string>() : "";
}

// Replaces every occurrence of each secret in `text`.
std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos))
      text.replace(pos, secret.size(), "<redacted>");
  }
  return text;
}

// Some services echo the canonical request (with the session token) in
// signature errors: such parts never leave the client.
ClientError without_secrets(const ClientError& error, const Credentials& credentials) {
  std::vector<std::string> secrets = {credentials.secret_key, credentials.token, credentials.access_key};
  std::string message = redact(error.error_message(), secrets);
  if (message == error.error_message()) return error;
  return ClientError(error.code(), message, error.http_status(), error.request_id(), error.operation_name());
}

Json with_url_encoding(Json params) {
  params["EncodingType"] = "url";
  return params;
}

}  // namespace

ModelClient::ModelClient(std::string service_name, const ServiceModel& model, std::string region,
                         ClientOptions options, std::shared_ptr<CredentialProvider> credentials, Clock clock)
    : service_name_(std::move(service_name)),
      model_(model),
      region_(std::move(region)),
      options_(std::move(options)),
      credentials_(std::move(credentials)),
      clock_(std::move(clock)),
      endpoint_(resolve_endpoint(model.endpoint_prefix(), service_id(model), region_, options_.endpoint_url)),
      retry_(options_.max_attempts.value_or(3), options_.sleeper, options_.retry_random),
      transport_(std::make_unique<Transport>(
          TransportOptions{options_.connect_timeout, options_.read_timeout, options_.attempt_timeout,
                           options_.max_reply_bytes, options_.ca_bundle},
          options_.connection_pool)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

const OperationModel& ModelClient::find_operation(const std::string& operation) const {
  const OperationModel* op = model_.operation(operation);
  if (!op) throw OperationNotFoundError(service_name_, operation);
  return *op;
}

bool ModelClient::can_paginate(const std::string& operation) const { return model_.can_paginate(operation); }

PaginatorSpec ModelClient::paginator_spec(const std::string& operation) const {
  const OperationModel& op = find_operation(operation);
  auto spec = model_.paginator(operation);
  if (!spec) throw OperationNotPageableError(operation);
  spec->operation_name = op.name;
  return *spec;
}

Endpoint ModelClient::endpoint_for(const std::optional<std::string>& bucket) const {
  if (!bucket) return endpoint_;
  std::lock_guard lock(bucket_mutex_);
  auto it = bucket_regions_.find(*bucket);
  if (it == bucket_regions_.end() || it->second == region_) return endpoint_;
  // A custom endpoint serves every region: only the signing region moves.
  if (endpoint_.custom) return Endpoint{endpoint_.url, it->second, true};
  return resolve_endpoint(model_.endpoint_prefix(), service_id(model_), it->second, std::nullopt);
}

HttpRequest ModelClient::build(const OperationModel& op, const Json& params, const Endpoint& endpoint,
                               const std::optional<std::string>& bucket) const {
  HttpRequest request = protocol_for(model_.protocol()).serialize_request(model_, op, params);
  request.endpoint = endpoint.url;
  if (bucket) apply_s3_addressing(request, *bucket, endpoint);
  return request;
}

HttpResponse ModelClient::send(const HttpRequest& request, const OperationModel& op,
                               const std::string& signing_region) {
  auto logger = log::get(kLogger);
  const Protocol& protocol = protocol_for(model_.protocol());
  for (int attempt = 1;; ++attempt) {
    HttpRequest signed_request = request;
    Credentials credentials = credentials_->get();
    sigv4::sign_request(signed_request, credentials,
                        sigv4::SigningConfig::for_service(model_.signing_name(), signing_region, clock_()));
    HttpResponse response;
    try {
      response = transport_->send(signed_request);
    } catch (const ReplyTooLargeError& error) {
      throw malformed_reply(service_name_, op.name, error.http_status(), error.what());
    } catch (const EndpointConnectionError& error) {
      if (attempt >= retry_.max_attempts()) throw;
      logger->debug("Retrying {} after a connection failure (attempt {} of {})", op.name, attempt,
                    retry_.max_attempts());
      retry_.wait(attempt);
      continue;
    }
    logger->debug("{} {} answered {}", service_name_, op.name, response.status);
    if (is_success(response.status) || attempt >= retry_.max_attempts()) return response;
    std::string code;
    try {
      code = protocol.parse_error(model_, op, response).code();
    } catch (const std::exception&) {
      // An unreadable error body still retries on its status alone.
    }
    if (!is_retryable_error(code, response.status)) return response;
    logger->debug("Retrying {} after {} (HTTP {}, attempt {} of {})", op.name,
                  code.empty() ? "an error" : code, response.status, attempt, retry_.max_attempts());
    retry_.wait(attempt);
  }
}

Json ModelClient::call(const std::string& operation, const Json& params) {
  const OperationModel& op = find_operation(operation);
  const Protocol& protocol = protocol_for(model_.protocol());
  std::optional<std::string> bucket;
  if (model_.endpoint_prefix() == "s3" && params.is_object()) {
    auto it = params.find("Bucket");
    if (it != params.end() && it->is_string()) bucket = it->get<std::string>();
  }
  // Keys S3 lists may hold bytes XML cannot carry: ask for them encoded.
  const bool decode_keys = model_.endpoint_prefix() == "s3" && is_url_encodable_listing(op.name) &&
                           params.is_object() && !params.contains("EncodingType");
  const Json sent = decode_keys ? with_url_encoding(params) : params;
  Endpoint endpoint = endpoint_for(bucket);
  HttpResponse response = send(build(op, sent, endpoint, bucket), op, endpoint.signing_region);

  // A bucket in another region: S3 names it in x-amz-bucket-region; send once more there.
  if (bucket && (response.status == 301 || response.status == 307 || response.status == 400)) {
    std::string bucket_region = response.header("x-amz-bucket-region");
    if (!bucket_region.empty() && bucket_region != endpoint.signing_region &&
        is_valid_region(bucket_region)) {
      {
        std::lock_guard lock(bucket_mutex_);
        bucket_regions_[*bucket] = bucket_region;
      }
      log::get(kLogger)->debug("Bucket {} is in {}; sending {} there", *bucket, bucket_region, op.name);
      endpoint = endpoint_for(bucket);
      response = send(build(op, sent, endpoint, bucket), op, endpoint.signing_region);
    }
  }

  if (is_success(response.status)) {
    try {
      Json result = protocol.parse_response(model_, op, response);
      // Decoded, the result is what it would have been unencoded.
      if (decode_keys && result.value("EncodingType", "") == "url") {
        decode_listing(op.name, result);
        result.erase("EncodingType");
      }
      return result;
    } catch (const ResponseParserError& error) {
      throw malformed_reply(service_name_, op.name, response.status, error.detail());
    } catch (const Json::exception& error) {
      throw malformed_reply(service_name_, op.name, response.status, error.what());
    }
  }
  ClientError error = protocol.parse_error(model_, op, response);
  throw without_secrets(error, credentials_->get());
}

std::string ModelClient::generate_presigned_url(const std::string& operation, const Json& params,
                                                int expires_in) {
  const OperationModel& op = find_operation(operation);
  std::optional<std::string> bucket;
  if (model_.endpoint_prefix() == "s3" && params.is_object()) {
    auto it = params.find("Bucket");
    if (it != params.end() && it->is_string()) bucket = it->get<std::string>();
  }
  Endpoint endpoint = endpoint_for(bucket);
  HttpRequest request = build(op, params, endpoint, bucket);
  return sigv4::presign_url(
      request, credentials_->get(),
      sigv4::SigningConfig::for_service(model_.signing_name(), endpoint.signing_region, clock_()),
      expires_in);
}

}  // namespace corvane::aws::sdk
