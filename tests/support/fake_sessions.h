// A guarded session that reaches the fake AWS endpoint, for tests that run
// a client in-process against it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/sessions.h"

namespace corvane::testing {

// Clients reach `endpoint_url` and sign with static keys, without retries
// or sleeps.
inline std::shared_ptr<aws::SafeBoto3Session> fake_endpoint_session(const std::string& endpoint_url,
                                                                    const std::string& access_key,
                                                                    const std::string& secret_key) {
  auto sdk_session = static_key_sdk_session(access_key, secret_key);
  return aws::SafeBoto3Session::with_client_factory(
      [sdk_session, endpoint_url](const std::string& service, const aws::sdk::ClientOptions& given) {
        aws::sdk::ClientOptions options = given;
        options.endpoint_url = endpoint_url;
        options.max_attempts = 1;
        options.sleeper = [](std::chrono::milliseconds) {};
        return sdk_session->client(service, options);
      });
}

// fake_endpoint_session whose clients of `service` reach `service_url`
// instead, each attempt ending after `attempt_timeout`.
inline std::shared_ptr<aws::SafeBoto3Session> fake_endpoint_session_with(
    const std::string& endpoint_url, const std::string& access_key, const std::string& secret_key,
    const std::string& service, const std::string& service_url, std::chrono::milliseconds attempt_timeout) {
  auto sdk_session = static_key_sdk_session(access_key, secret_key);
  return aws::SafeBoto3Session::with_client_factory(
      [=](const std::string& name, const aws::sdk::ClientOptions& given) {
        aws::sdk::ClientOptions options = given;
        options.endpoint_url = name == service ? service_url : endpoint_url;
        if (name == service) options.attempt_timeout = attempt_timeout;
        options.max_attempts = 1;
        options.sleeper = [](std::chrono::milliseconds) {};
        return sdk_session->client(name, options);
      });
}

// An endpoint on loopback that takes connections (the kernel completes them
// from the listen queue) and never answers: every call to it times out.
class SilentEndpoint {
 public:
  SilentEndpoint() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (socket_ < 0) throw std::runtime_error("socket() failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(socket_, 16) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(socket_);
      throw std::runtime_error("cannot listen on loopback");
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  ~SilentEndpoint() { ::close(socket_); }
  SilentEndpoint(const SilentEndpoint&) = delete;
  SilentEndpoint& operator=(const SilentEndpoint&) = delete;

  const std::string& url() const { return url_; }

 private:
  int socket_;
  std::string url_;
};

}  // namespace corvane::testing
