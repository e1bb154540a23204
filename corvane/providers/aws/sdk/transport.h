// HTTP(S) over libcurl, through a ConnectionPool: transports sharing a pool
// share its kept-alive connections. TLS peers are always verified.
// Nothing here logs a header, a query or a body: they carry credentials.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "corvane/providers/aws/sdk/connection_pool.h"
#include "corvane/providers/aws/sdk/http.h"

namespace corvane::aws::sdk {

struct TransportOptions {
  std::chrono::milliseconds connect_timeout{10000};
  // Longest wait without receiving a byte (rounded up to whole seconds).
  std::chrono::milliseconds read_timeout{60000};
  // The whole exchange, connect to last body byte; absent: no limit.
  std::optional<std::chrono::milliseconds> total_timeout;
  // The largest reply body kept; a longer one fails the exchange.
  std::size_t max_body_bytes = std::size_t{256} << 20;
  // A PEM file of trusted certificate authorities (a TLS-inspecting proxy's,
  // say). Absent: the system's store.
  std::optional<std::string> ca_bundle;
};

class Transport {
 public:
  // `pool` absent: ConnectionPool::shared().
  explicit Transport(TransportOptions options = {}, std::shared_ptr<ConnectionPool> pool = nullptr);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request as it stands (headers exactly as given, none added that
  // are signed) and returns whatever status came back; redirects are not
  // followed. Throws EndpointConnectionError when no whole HTTP reply was had
  // (refused, DNS failure, time-out, reset, TLS failure); a time-out is its
  // ConnectTimeoutError before the connection was made, ReadTimeoutError
  // after. Its text names the endpoint and path but never the query. Throws ReplyTooLargeError when
  // the body passes max_body_bytes (reading stops there). Safe to call
  // from several threads at once; each exchange holds one of the pool's
  // slots and handles while it runs.
  HttpResponse send(const HttpRequest& request);

  ConnectionPool& pool() const { return *pool_; }

 private:
  TransportOptions options_;
  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace corvane::aws::sdk
