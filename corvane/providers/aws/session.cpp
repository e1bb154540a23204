#include "corvane/providers/aws/session.h"

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "corvane/base/errors.h"
#include "corvane/providers/aws/sdk/model.h"

namespace corvane::aws {

namespace {

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

[[noreturn]] void refuse(const std::string& service_name, const std::string& name) {
  throw SafetyViolationError("BLOCKED: " + service_name + "." + name +
                             "() is not a known read-only operation. "
                             "Corvane is read-only and cannot call write APIs.");
}

}  // namespace

GuardDecision guard_decision(const std::string& service_name, const std::string& name) {
  if (starts_with(name, "_") || name == "meta" || name == "exceptions" || name == "waiter_names") {
    return GuardDecision::kMetadata;
  }
  if (name == "generate_presigned_url") return GuardDecision::kPresign;
  if (const auto denied = DENIED_OPERATIONS.find(sdk::model_file_stem(service_name));
      denied != DENIED_OPERATIONS.end() && denied->second.count(name) != 0)
    refuse(service_name, name);
  for (const auto& prefix : ALLOWED_PREFIXES) {
    if (starts_with(name, prefix)) return GuardDecision::kAllowed;
  }
  if (ALLOWED_METHODS.count(name) != 0) return GuardDecision::kAllowed;
  refuse(service_name, name);
}

void check_presigned_method(const std::string& client_method) {
  if (_PRESIGNED_READ_OPS.count(client_method) == 0) {
    throw SafetyViolationError("BLOCKED: generate_presigned_url('" + client_method +
                               "') would produce a write-capable URL. Corvane is read-only and "
                               "cannot generate presigned URLs for write operations.");
  }
}

_GuardedClient::_GuardedClient(std::unique_ptr<sdk::Client> client, std::string service_name)
    : _client(std::move(client)), _service_name(std::move(service_name)) {}

const std::string& _GuardedClient::service_name() const { return _client->service_name(); }

const std::string& _GuardedClient::region() const { return _client->region(); }

void _GuardedClient::require_operation(const std::string& operation) const {
  if (guard_decision(_service_name, operation) != GuardDecision::kAllowed) refuse(_service_name, operation);
}

Json _GuardedClient::call(const std::string& operation, const Json& params) {
  require_operation(operation);
  return _client->call(operation, params);
}

bool _GuardedClient::can_paginate(const std::string& operation) const {
  guard_decision(_service_name, "can_paginate");
  return _client->can_paginate(operation);
}

sdk::PaginatorSpec _GuardedClient::paginator_spec(const std::string& operation) const {
  require_operation(operation);
  return _client->paginator_spec(operation);
}

std::string _GuardedClient::generate_presigned_url(const std::string& operation, const Json& params,
                                                   int expires_in) {
  check_presigned_method(operation);
  return _client->generate_presigned_url(operation, params, expires_in);
}

SafeBoto3Session::SafeBoto3Session(std::shared_ptr<sdk::Session> session,
                                   std::optional<std::string> region_name)
    : SafeBoto3Session(session
                           ? std::move(session)
                           : std::make_shared<sdk::Session>(sdk::SessionOptions{.region_name = region_name}),
                       region_name, nullptr) {}

namespace {

// The answer of STS GetCallerIdentity of one session: it cannot change while
// the session lives, so it is asked once and kept. The first caller asks
// under the lock, so callers of several threads wait for one answer; a
// failed ask is not kept and the next caller asks again.
class CallerIdentity {
 public:
  Json get(const std::function<Json()>& ask) {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (!answer_) answer_ = ask();
    return *answer_;
  }

 private:
  std::mutex mutex_;
  std::optional<Json> answer_;
};

// An STS client that answers GetCallerIdentity without parameters from the
// session's kept answer; everything else goes to the wrapped client.
class IdentityKeepingClient : public ForwardingClient {
 public:
  IdentityKeepingClient(std::unique_ptr<sdk::Client> client, std::shared_ptr<CallerIdentity> identity)
      : ForwardingClient(std::move(client)), identity_(std::move(identity)) {}

  Json call(const std::string& operation, const Json& params) override {
    if (operation != "get_caller_identity" || !(params.is_null() || params.empty()))
      return wrapped().call(operation, params);
    return identity_->get([&] { return wrapped().call(operation, params); });
  }

 private:
  std::shared_ptr<CallerIdentity> identity_;
};

}  // namespace

SafeBoto3Session::SafeBoto3Session(std::shared_ptr<sdk::Session> session,
                                   std::optional<std::string> region_name, ClientFactory factory)
    : _session(std::move(session)), _default_region(std::move(region_name)), _factory(std::move(factory)) {
  if (!_factory) {
    // The SDK session is shared with the history store; keep it alive with the factory.
    _factory = [sdk_session = _session](const std::string& service_name, const sdk::ClientOptions& options) {
      return sdk_session->client(service_name, options);
    };
  }
  // Every STS client of this session shares one caller identity.
  _factory = [make = std::move(_factory), identity = std::make_shared<CallerIdentity>()](
                 const std::string& service_name, const sdk::ClientOptions& options) -> std::unique_ptr<sdk::Client> {
    auto client = make(service_name, options);
    if (service_name != "sts" || !client) return client;
    return std::make_unique<IdentityKeepingClient>(std::move(client), identity);
  };
}

std::shared_ptr<SafeBoto3Session> SafeBoto3Session::with_client_factory(
    ClientFactory factory, std::optional<std::string> region_name, std::shared_ptr<sdk::Session> session) {
  if (!factory) throw std::invalid_argument("SafeBoto3Session needs a client factory");
  return std::shared_ptr<SafeBoto3Session>(
      new SafeBoto3Session(std::move(session), std::move(region_name), std::move(factory)));
}

std::unique_ptr<sdk::Client> SafeBoto3Session::client(const std::string& service_name,
                                                      const sdk::ClientOptions& options) const {
  sdk::ClientOptions effective = options;
  if (!effective.region_name && _default_region && !_default_region->empty()) {
    effective.region_name = _default_region;
  }
  return std::make_unique<_GuardedClient>(_factory(service_name, effective), service_name);
}

}  // namespace corvane::aws
