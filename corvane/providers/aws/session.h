// The guarded read-only AWS session: every client it makes refuses, before
// anything is sent, each operation whose name does not say that it reads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corvane/core/scan_services.h"
#include "corvane/providers/aws/sdk/client.h"
#include "corvane/providers/aws/sdk/session.h"

namespace corvane::aws {

// Operation-name prefixes that read, tested in this order.
inline const std::vector<std::string> ALLOWED_PREFIXES = {"describe_", "list_", "get_", "head_"};
// Whole names admitted without a read prefix: Athena's query start, STS role
// assumption and the local pagination test.
inline const std::set<std::string> ALLOWED_METHODS = {"start_query_execution", "assume_role", "can_paginate"};
// Operations refused although their names read like reads: they create
// something (a database user, credentials) or hand out a secret (a password,
// a token, key material, a pre-shared key, a presigned URL). No rule needs
// any of them. Keyed by the service's model name ("elbv2" clients are
// "elasticloadbalancingv2"); CONTRIBUTING gives the reason for each entry.
inline const std::map<std::string, std::set<std::string>> DENIED_OPERATIONS = {
    {"codeartifact", {"get_authorization_token"}},
    {"ec2",
     {"get_password_data", "get_vpn_connection_device_sample_configuration", "describe_vpn_connections",
      "describe_verified_access_trust_providers", "describe_bundle_tasks", "describe_conversion_tasks"}},
    {"ecr", {"get_authorization_token", "get_download_url_for_layer"}},
    {"ecr-public", {"get_authorization_token"}},
    {"elasticloadbalancingv2",
     {"get_trust_store_ca_certificates_bundle", "get_trust_store_revocation_content"}},
    {"lambda", {"get_layer_version", "get_layer_version_by_arn"}},
    {"rds", {"describe_tenant_databases"}},
    {"redshift", {"get_cluster_credentials", "get_cluster_credentials_with_iam"}},
    {"redshift-serverless", {"get_credentials"}},
    {"secretsmanager", {"get_secret_value", "get_random_password"}},
    {"sts", {"get_federation_token", "get_session_token"}},
};
// S3 operations a presigned URL may be made for.
inline const std::set<std::string> _PRESIGNED_READ_OPS = {"get_object", "head_object", "list_objects",
                                                          "list_objects_v2", "list_parts"};

// What the guard makes of a requested name.
enum class GuardDecision {
  kMetadata,  // client metadata ("_..." , "meta", "exceptions", "waiter_names"): not an operation
  kPresign,   // the guarded presigned-URL facility
  kAllowed,   // a read operation (or an admitted method): forwarded
};

// Decides on a snake_case name, case-sensitively. Throws SafetyViolationError
// "BLOCKED: <service>.<name>() is not a known read-only operation. ..." for
// every name that is neither metadata, the presigned-URL facility nor a read,
// and for the service's DENIED_OPERATIONS.
GuardDecision guard_decision(const std::string& service_name, const std::string& name);

// Throws SafetyViolationError unless `client_method` is in _PRESIGNED_READ_OPS.
void check_presigned_method(const std::string& client_method);

// A client that hands everything to the client it wraps: the base of the
// layers that change one thing (a kept answer) and pass the rest on.
class ForwardingClient : public sdk::Client {
 public:
  explicit ForwardingClient(std::unique_ptr<sdk::Client> client) : client_(std::move(client)) {}

  const std::string& service_name() const override { return client_->service_name(); }
  const std::string& region() const override { return client_->region(); }
  Json call(const std::string& operation, const Json& params) override { return client_->call(operation, params); }
  bool can_paginate(const std::string& operation) const override { return client_->can_paginate(operation); }
  sdk::PaginatorSpec paginator_spec(const std::string& operation) const override {
    return client_->paginator_spec(operation);
  }
  std::string generate_presigned_url(const std::string& operation, const Json& params, int expires_in) override {
    return client_->generate_presigned_url(operation, params, expires_in);
  }

 protected:
  sdk::Client& wrapped() const { return *client_; }

 private:
  std::unique_ptr<sdk::Client> client_;
};

// A client whose every request passes the guard first. Only operations the
// guard allows reach the wrapped client; a refused one raises
// SafetyViolationError and nothing is sent. Results pass through unchanged.
// As safe for concurrent use as the wrapped client.
class _GuardedClient : public sdk::Client {
 public:
  _GuardedClient(std::unique_ptr<sdk::Client> client, std::string service_name);

  const std::string& service_name() const override;
  const std::string& region() const override;
  // The operation is guarded before the wrapped client sees it. A name the
  // guard treats as metadata or as the presigned-URL facility is no
  // operation, so it is refused here too.
  Json call(const std::string& operation, const Json& params = Json::object()) override;
  bool can_paginate(const std::string& operation) const override;
  // Guards the operation, so `paginate` of a refused name raises before the first page.
  sdk::PaginatorSpec paginator_spec(const std::string& operation) const override;
  // Throws SafetyViolationError, without calling the wrapped client, unless
  // the operation is in _PRESIGNED_READ_OPS.
  std::string generate_presigned_url(const std::string& operation, const Json& params,
                                     int expires_in = 3600) override;

 private:
  void require_operation(const std::string& operation) const;

  std::unique_ptr<sdk::Client> _client;
  std::string _service_name;
};

// Wraps one SDK session; every client it makes is a _GuardedClient.
// Read-only after construction and safe to share between threads.
// STS GetCallerIdentity (without parameters) is asked once per session: its
// STS clients share the first answer, whatever their region and thread (a
// failed ask is not kept). The dry-run plan still counts the rules' calls.
class SafeBoto3Session : public AwsSessionInterface {
 public:
  // Makes an unguarded SDK client; the one seam tests replace.
  using ClientFactory =
      std::function<std::unique_ptr<sdk::Client>(const std::string& service_name, const sdk::ClientOptions&)>;

  // Without `session`, a new SDK session with the standard credential and
  // configuration resolution and `region_name` as its region. With one, it is
  // wrapped as it is. The default region is `region_name` either way.
  explicit SafeBoto3Session(std::shared_ptr<sdk::Session> session = nullptr,
                            std::optional<std::string> region_name = std::nullopt);

  // For tests: clients come from `factory` instead of an SDK session.
  // `_session` is whatever is passed (may be null).
  static std::shared_ptr<SafeBoto3Session> with_client_factory(
      ClientFactory factory, std::optional<std::string> region_name = std::nullopt,
      std::shared_ptr<sdk::Session> session = nullptr);

  // A new guarded client around a new SDK client. Without
  // `options.region_name`, the default region is added when it is set and not
  // empty. SDK errors of client creation propagate.
  std::unique_ptr<sdk::Client> client(const std::string& service_name,
                                      const sdk::ClientOptions& options = {}) const override;

  const std::optional<std::string>& region_name() const override { return _default_region; }

  // The wrapped SDK session: the one way past the guard, for the S3
  // scan-history store's own bucket only.
  const std::shared_ptr<sdk::Session> _session;

 private:
  SafeBoto3Session(std::shared_ptr<sdk::Session> session, std::optional<std::string> region_name,
                   ClientFactory factory);

  std::optional<std::string> _default_region;
  ClientFactory _factory;
};

}  // namespace corvane::aws
