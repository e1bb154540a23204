// A client for one AWS service in one region, driven by the service's model.
//
// Every request goes through `call` (or `paginate`, which calls `call` page by
// page, or `generate_presigned_url`), with the operation named in the SDK's
// snake_case form ("describe_volumes", "list_objects_v2"). Parameters and
// results are SDK-shaped JSON: the model's member names, timestamps as ISO
// 8601 UTC texts, blobs as base64 texts.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/base/json.h"
#include "corvane/providers/aws/sdk/errors.h"

namespace corvane::aws::sdk {

class Client;

// How an operation pages: tokens and result keys as the paginators file gives them.
struct PaginatorSpec {
  std::vector<std::string> input_tokens;
  std::vector<std::string> output_tokens;  // JMESPath-like dotted expressions
  std::optional<std::string> more_results;
  std::optional<std::string> limit_key;
  std::vector<std::string> result_keys;
  // The operation's model name ("DescribeVolumes") for error texts; empty:
  // the name the paginator was asked for.
  std::string operation_name;
};

// No pagination asks for more pages than this; one that would is a loop.
inline constexpr int kMaxPages = 10000;

// Lazily iterates the pages of one operation: each step is one request.
// Stops when the reply carries no next token (or its more-results member is
// false). A next token already sent in this pagination, or a page past
// kMaxPages, throws PaginationError before that request: no page is read
// twice.
class Paginator {
 public:
  Paginator(Client& client, std::string operation, Json params, PaginatorSpec spec);

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Json;
    using difference_type = std::ptrdiff_t;
    using pointer = const Json*;
    using reference = const Json&;

    iterator() = default;
    reference operator*() const { return page_; }
    pointer operator->() const { return &page_; }
    iterator& operator++();
    bool operator==(const iterator& other) const { return done_ == other.done_; }

   private:
    friend class Paginator;
    explicit iterator(Paginator* owner);
    void fetch();
    PaginationError loop_error() const;
    Paginator* owner_ = nullptr;
    Json page_;
    Json next_params_;  // null when the current page is the last
    bool done_ = true;
    int pages_ = 0;
    std::set<std::string> tokens_sent_;  // compact JSON of each token set sent
    long long items_left_ = -1;          // PaginationConfig.MaxItems still to yield; -1 without a cap
  };

  // `params` may carry "PaginationConfig": {"PageSize", "MaxItems",
  // "StartingToken"} as the Python SDK's paginators take it; it is never sent.
  // Each begin() starts from the first page again.
  iterator begin();
  iterator end() { return iterator(); }

  // Every page merged: the result keys' lists concatenated (a key no page
  // carries stays absent), other members of the last page kept, the output
  // tokens dropped.
  Json build_full_result();

  const std::string& operation() const { return operation_; }

 private:
  Client* client_;
  std::string operation_;
  Json params_;
  PaginatorSpec spec_;
  long long max_items_ = -1;
};

// A value of a page by a paginators-file expression: dotted member names,
// list indexes ("Contents[-1].Key", negative from the end) and alternatives
// ("NextMarker || Contents[-1].Key", the first non-empty). Null when absent.
Json search_page(const Json& page, const std::string& expression);

// One service in one region. Implementations are safe to use from one thread
// at a time per instance; distinct instances may be used concurrently.
class Client {
 public:
  virtual ~Client() = default;

  // The service name as the caller gave it ("ec2", "s3", "elbv2" is "elasticloadbalancingv2").
  virtual const std::string& service_name() const = 0;
  virtual const std::string& region() const = 0;

  // Sends one request and returns the parsed reply. Throws ClientError for a
  // service error, EndpointConnectionError when the endpoint cannot be
  // reached, OperationNotFoundError for an unknown operation,
  // ParamValidationError, ResponseParserError.
  virtual Json call(const std::string& operation, const Json& params = Json::object()) = 0;

  // True when the paginators file pages that operation.
  virtual bool can_paginate(const std::string& operation) const = 0;
  // How the operation pages; throws OperationNotFoundError for an unknown
  // operation, OperationNotPageableError for one that cannot page.
  virtual PaginatorSpec paginator_spec(const std::string& operation) const = 0;

  // The pages of an operation; throws OperationNotFoundError for an unknown
  // operation, OperationNotPageableError for one that cannot page.
  Paginator paginate(const std::string& operation, const Json& params = Json::object()) {
    return Paginator(*this, operation, params, paginator_spec(operation));
  }

  // A SigV4 query-signed URL for the operation (S3 reads), valid `expires_in` seconds.
  virtual std::string generate_presigned_url(const std::string& operation, const Json& params,
                                             int expires_in = 3600) = 0;
};

}  // namespace corvane::aws::sdk
