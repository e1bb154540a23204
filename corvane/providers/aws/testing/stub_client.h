// A stand-in AWS client for unit tests: records every request that reaches it
// and answers from canned replies or throws the error it was given.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corvane/base/json.h"
#include "corvane/providers/aws/sdk/client.h"
#include "corvane/providers/aws/sdk/session.h"

namespace corvane::aws::testing {

struct StubRequest {
  std::string service;
  std::string region;  // empty when the client got no region
  std::string operation;
  Json params;
};

// What the stub knows, shared between the test and every client made from it.
struct StubAws {
  // Per operation, the replies served in turn; a reply is a function so it
  // may throw. When the queue has one entry left, it keeps serving it.
  std::map<std::string, std::deque<std::function<Json(const Json&)>>> replies;
  // Operations that page, with their spec.
  std::map<std::string, sdk::PaginatorSpec> paginators;
  std::vector<StubRequest> requests;   // every call that reached a client
  std::vector<StubRequest> presigned;  // every presigned URL asked for
  std::vector<std::pair<std::string, sdk::ClientOptions>> clients_made;

  void reply(const std::string& operation, Json result) {
    replies[operation].push_back([result](const Json&) { return result; });
  }
  template <typename Error>
  void fail(const std::string& operation, Error error) {
    replies[operation].push_back([error](const Json&) -> Json { throw error; });
  }
  std::size_t count(const std::string& operation) const {
    std::size_t n = 0;
    for (const auto& r : requests) n += r.operation == operation ? 1 : 0;
    return n;
  }
};

class StubClient : public sdk::Client {
 public:
  StubClient(std::shared_ptr<StubAws> aws, std::string service, std::string region)
      : aws_(std::move(aws)), service_(std::move(service)), region_(std::move(region)) {}

  const std::string& service_name() const override { return service_; }
  const std::string& region() const override { return region_; }

  Json call(const std::string& operation, const Json& params) override {
    aws_->requests.push_back({service_, region_, operation, params});
    auto it = aws_->replies.find(operation);
    if (it == aws_->replies.end() || it->second.empty()) return Json::object();
    auto reply = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return reply(params);
  }
  bool can_paginate(const std::string& operation) const override {
    return aws_->paginators.count(operation) != 0;
  }
  sdk::PaginatorSpec paginator_spec(const std::string& operation) const override {
    auto it = aws_->paginators.find(operation);
    if (it == aws_->paginators.end()) throw sdk::OperationNotFoundError(service_, operation);
    return it->second;
  }
  std::string generate_presigned_url(const std::string& operation, const Json& params,
                                     int expires_in) override {
    aws_->presigned.push_back({service_, region_, operation, params});
    return "https://stub.invalid/" + operation + "?X-Amz-Expires=" + std::to_string(expires_in);
  }

 private:
  std::shared_ptr<StubAws> aws_;
  std::string service_;
  std::string region_;
};

// A factory for SafeBoto3Session::with_client_factory over `aws`.
inline auto stub_factory(std::shared_ptr<StubAws> aws) {
  return
      [aws](const std::string& service, const sdk::ClientOptions& options) -> std::unique_ptr<sdk::Client> {
        aws->clients_made.emplace_back(service, options);
        return std::make_unique<StubClient>(aws, service, options.region_name.value_or(""));
      };
}

}  // namespace corvane::aws::testing
