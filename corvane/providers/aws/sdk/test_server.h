// Test support for this folder: a loopback HTTP server (httplib on
// 127.0.0.1, an ephemeral port, served on its own thread for the fixture's
// lifetime) and scoped environment variables.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include "corvane/providers/aws/sdk/transport.h"
#include "tests/support/env_guard.h"

namespace corvane::aws::sdk::testing {

class LoopbackServer {
 public:
  LoopbackServer() = default;
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return server_; }

  // Binds and serves; call after the handlers are registered.
  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// Scoped environment variables: the one guard all tests share.
using corvane::testing::EnvGuard;

// A GET of `path` at `endpoint`, without query or body.
inline HttpRequest get_request(const std::string& endpoint, const std::string& path) {
  HttpRequest request;
  request.method = "GET";
  request.endpoint = endpoint;
  request.path = path;
  return request;
}

}  // namespace corvane::aws::sdk::testing
