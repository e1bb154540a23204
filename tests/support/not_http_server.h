// A loopback server that takes connections and answers each with a line of
// another protocol (an SSH banner by default), as a mistyped port or a
// database would: for tests of what a client says to a server that is no
// HTTP server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace corvane::testing {

class NotHttpServer {
 public:
  explicit NotHttpServer(std::string banner = "SSH-2.0-OpenSSH_9.6\r\n")
      : banner_(std::move(banner)), socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(socket_, 64) != 0 || ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on loopback");
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    thread_ = std::thread([this] { serve(); });
  }
  ~NotHttpServer() {
    ::shutdown(socket_, SHUT_RDWR);  // ends the waiting accept
    thread_.join();
    ::close(socket_);
  }
  NotHttpServer(const NotHttpServer&) = delete;
  NotHttpServer& operator=(const NotHttpServer&) = delete;

  const std::string& url() const { return url_; }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0 && errno == EINTR) continue;
      if (client < 0) return;
      // Read what came (a request), answer the banner, hang up.
      char buffer[4096];
      static_cast<void>(::recv(client, buffer, sizeof buffer, 0));
      static_cast<void>(::send(client, banner_.data(), banner_.size(), MSG_NOSIGNAL));
      ::close(client);
    }
  }

  std::string banner_;
  int socket_;
  std::string url_;
  std::thread thread_;
};

}  // namespace corvane::testing
