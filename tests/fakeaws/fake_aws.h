// A fake AWS endpoint on loopback for tests and demos, driven by the same
// service models and protocol code as the client: it learns the service and
// region from the request's SigV4 credential scope, the account from the
// access key, resolves and parses the operation with the service's protocol,
// and serializes the estate's SDK-shaped replies through the same shapes.
//
//   FakeAws fake(estate_json);
//   fake.start();
//   ... Session + ClientOptions{.endpoint_url = fake.endpoint_url()} ...
//   fake.requests();
//   fake.stop();
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/base/isotime.h"
#include "corvane/base/json.h"
#include "corvane/providers/aws/sdk/http.h"
#include "tests/fakeaws/estate.h"

namespace corvane::fakeaws {

// One request as the endpoint understood it. `account` and `operation` are
// empty when the request got no further than that; `status` is the HTTP
// status answered and `error_code` the error's code ("" on success).
struct RecordedRequest {
  std::string account;
  std::string region;
  std::string service;    // client name: "ec2", "elbv2", "cloudwatch"
  std::string operation;  // snake_case
  Json params = Json::object();
  TimePoint time;
  int status = 0;
  std::string error_code;

  // {"account", "region", "service", "operation", "params", "time", "status", "error_code"}
  Json to_json() const;
};

// One AssumeRole call that succeeded.
struct AssumedRole {
  std::string role_arn;
  std::string account;  // the member account the credentials read
  std::string role_session_name;
  std::optional<int> duration_seconds;
  std::optional<std::string> external_id;
};

// Thread-safe: the server answers on several threads; the accessors may be
// called from the test while it runs.
class FakeAws {
 public:
  // Throws std::invalid_argument for an estate that cannot be read.
  explicit FakeAws(const Json& estate);
  ~FakeAws();
  FakeAws(const FakeAws&) = delete;
  FakeAws& operator=(const FakeAws&) = delete;

  // Listens on 127.0.0.1, on `port` or (0) an ephemeral one, and serves on a
  // background thread. Throws std::runtime_error when it cannot bind.
  void start(int port = 0);
  // Stops serving and joins the server thread; idempotent.
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string endpoint_url() const;

  std::vector<RecordedRequest> requests() const;
  void clear_requests();
  // Appends every later request to `path` as one JSON line each.
  void set_request_log(const std::string& path);
  std::vector<AssumedRole> assumed_roles() const;

  // TCP connections the server has accepted since start(): with keep-alive a
  // client that reuses its connections opens few.
  std::size_t connections_accepted() const;
  // The most requests the server was answering at one time since start().
  std::size_t max_concurrent_requests() const;

  void add_fault(Fault fault);
  void clear_faults();

  // Answers one request without the network; the server calls this.
  aws::sdk::HttpResponse handle(const aws::sdk::HttpRequest& request);

 private:
  aws::sdk::HttpResponse answer(const aws::sdk::HttpRequest& request);

  struct Caller;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// The access-key id of a SigV4 request (Authorization header, else the
// X-Amz-Credential query parameter) and the scope it names.
struct CredentialScope {
  std::string access_key;
  std::string date;
  std::string region;
  std::string service;  // signing name: "ec2", "monitoring", "elasticloadbalancing"
};
std::optional<CredentialScope> credential_scope(const aws::sdk::HttpRequest& request);

}  // namespace corvane::fakeaws
