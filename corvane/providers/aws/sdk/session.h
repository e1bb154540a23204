// An SDK session: resolved credentials, a profile and a region, from which
// service clients are made.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvane/providers/aws/sdk/client.h"

namespace corvane::aws::sdk {

struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::string token;  // empty for long-term keys
  // Absent: never expires.
  std::optional<std::chrono::system_clock::time_point> expiration;
};

// Where credentials come from. Implementations refresh themselves when the
// credentials they hold are near expiry. Thread-safe.
class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
  // Throws NoCredentialsError when nothing can be had.
  virtual Credentials get() = 0;
};

using Sleeper = std::function<void(std::chrono::milliseconds)>;

class ConnectionPool;

struct ClientOptions {
  // Absent: the session's region.
  std::optional<std::string> region_name;
  // Absent: AWS_ENDPOINT_URL_<SERVICE>, AWS_ENDPOINT_URL, else the service's own.
  std::optional<std::string> endpoint_url;
  std::chrono::milliseconds connect_timeout{10000};
  // Longest wait without a byte of the reply.
  std::chrono::milliseconds read_timeout{60000};
  // Longest one attempt may take, connect to last body byte; an attempt
  // that runs out counts as a connection failure and is retried.
  std::chrono::milliseconds attempt_timeout{60000};
  // The largest reply body read; a longer one fails the call as malformed.
  std::size_t max_reply_bytes = std::size_t{256} << 20;
  // Total attempts of one request, the first included. Absent: the
  // session's setting (AWS_MAX_ATTEMPTS, the profile's max_attempts, else
  // the retry mode's default: 3, or 5 in legacy mode); 3 for a client made
  // without a session.
  std::optional<int> max_attempts;
  // A PEM file of the certificate authorities TLS peers are checked against.
  // Absent: the session's (AWS_CA_BUNDLE, the profile's ca_bundle), else the
  // system's store.
  std::optional<std::string> ca_bundle;
  // Absent: the real sleep. Tests inject one that records instead.
  Sleeper sleeper;
  // The retry jitter, a value in [0, 1). Absent: a random generator.
  std::function<double()> retry_random;
  // Where the client's connections come from. Absent: the session's pool.
  std::shared_ptr<ConnectionPool> connection_pool;
};

struct SessionOptions {
  std::optional<std::string> profile_name;  // else AWS_PROFILE, else "default"
  std::optional<std::string> region_name;   // else AWS_REGION, AWS_DEFAULT_REGION, the profile's
  std::optional<Credentials> credentials;   // given: used as they are (temporary STS credentials)
  // The pool the session's clients share. Absent: ConnectionPool::shared(),
  // which every session shares. Clients the credential chain makes for
  // itself (STS, instance metadata) always use the shared pool.
  std::shared_ptr<ConnectionPool> connection_pool;
};

// What every client of a session takes unless its own options say
// otherwise, read as the AWS CLI reads them: the environment first, then the
// profile.
struct ClientDefaults {
  std::optional<std::string> ca_bundle;  // AWS_CA_BUNDLE, ca_bundle
  std::optional<int> max_attempts;       // AWS_MAX_ATTEMPTS, max_attempts, else the mode's default
  std::string retry_mode = "standard";   // AWS_RETRY_MODE, retry_mode; "adaptive" is taken as "standard"
};

// Safe to share between threads: `client` may be called concurrently.
class Session {
 public:
  // Throws SdkError "ProfileNotFound" for a named profile that does not
  // exist, and "InvalidConfigError" naming the setting for a CA bundle that
  // is no readable file, a max_attempts that is not a whole number of at
  // least 1, or a retry mode other than standard, legacy or adaptive.
  explicit Session(SessionOptions options = {});

  // The region resolved at construction (explicit, environment, profile), if any.
  const std::optional<std::string>& region_name() const { return region_; }
  const std::optional<std::string>& profile_name() const { return profile_; }

  // A new client. Throws UnknownServiceError for a service without a model,
  // NoRegionError when no region is named or resolved.
  std::unique_ptr<Client> client(const std::string& service_name, const ClientOptions& options = {}) const;

  // Resolves (once, then refreshing as needed) through the standard chain.
  Credentials get_credentials() const;

  const ClientDefaults& client_defaults() const { return defaults_; }

 private:
  std::optional<std::string> profile_;
  std::optional<std::string> region_;
  ClientDefaults defaults_;
  std::shared_ptr<CredentialProvider> provider_;
  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace corvane::aws::sdk
