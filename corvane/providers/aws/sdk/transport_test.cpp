#include "corvane/providers/aws/sdk/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/providers/aws/sdk/test_server.h"
#include "tests/support/not_http_server.h"

namespace corvane::aws::sdk {
namespace {

TEST(Transport, SendsExactlyWhatItIsGivenAndReturnsEveryStatus) {
  testing::LoopbackServer server;
  httplib::Request seen;
  std::set<int> client_ports;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    seen = req;
    client_ports.insert(req.remote_port);
    res.status = req.path == "/missing" ? 404 : 200;
    res.set_header("x-amzn-RequestId", "req-1");
    res.set_content(req.method + " " + req.body, "text/plain");
  };
  server.server().Get(".*", record);
  server.server().Post(".*", record);
  server.server().Put(".*", record);
  server.server().Delete(".*", record);
  server.start();

  Transport transport;
  HttpRequest get;
  get.method = "GET";
  get.endpoint = server.url();
  get.path = "/bucket/a%20b";
  get.query = {{"prefix", "x y/z"}, {"list-type", "2"}};
  get.headers = {{"X-Custom", "v1"}, {"X-Empty", ""}};
  HttpResponse response = transport.send(get);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "GET ");
  EXPECT_EQ(response.header("X-Amzn-Requestid"), "req-1");
  EXPECT_EQ(seen.path, "/bucket/a b");
  EXPECT_EQ(seen.get_param_value("prefix"), "x y/z");
  EXPECT_EQ(seen.get_header_value("X-Custom"), "v1");
  EXPECT_FALSE(seen.has_header("Expect"));

  HttpRequest post;
  post.endpoint = server.url();
  post.headers = {{"Content-Type", "application/x-amz-json-1.1"}};
  post.body = "{\"a\":1}";
  response = transport.send(post);
  EXPECT_EQ(response.body, "POST {\"a\":1}");
  EXPECT_EQ(seen.get_header_value("Content-Type"), "application/x-amz-json-1.1");

  HttpRequest put = post;
  put.method = "PUT";
  EXPECT_EQ(transport.send(put).body, "PUT {\"a\":1}");
  HttpRequest del = get;
  del.method = "DELETE";
  EXPECT_EQ(transport.send(del).body, "DELETE ");

  HttpRequest missing = get;
  missing.path = "/missing";
  EXPECT_EQ(transport.send(missing).status, 404);
  // One handle, one kept-alive connection for all of the above.
  EXPECT_EQ(client_ports.size(), 1u);
}

TEST(Transport, ConnectionFailuresAreEndpointConnectionErrorsWithoutTheQuery) {
  int port;
  {
    testing::LoopbackServer probe;
    probe.start();
    port = probe.port();
  }
  Transport transport({std::chrono::milliseconds(500), std::chrono::milliseconds(500), {}});
  HttpRequest request = testing::get_request("http://127.0.0.1:" + std::to_string(port), "/x");
  request.query = {{"X-Amz-Security-Token", "SECRET-TOKEN"}};
  try {
    transport.send(request);
    FAIL() << "expected EndpointConnectionError";
  } catch (const EndpointConnectionError& error) {
    std::string text = error.what();
    EXPECT_NE(text.find("http://127.0.0.1:" + std::to_string(port) + "/x"), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRET-TOKEN"), std::string::npos) << text;
  }

  HttpRequest unresolvable = request;
  unresolvable.endpoint = "http://no-such-host.invalid";
  EXPECT_THROW(transport.send(unresolvable), EndpointConnectionError);
}

TEST(Transport, ASlowReplyTimesOut) {
  testing::LoopbackServer server;
  std::atomic<bool> release{false};
  server.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 100 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    res.set_content("late", "text/plain");
  });
  server.start();
  Transport transport(
      {std::chrono::milliseconds(500), std::chrono::milliseconds(500), std::chrono::milliseconds(200)});
  EXPECT_THROW(transport.send(testing::get_request(server.url(), "/slow")), ReadTimeoutError);
  release = true;
}

// A loopback socket that listens and never accepts nor answers. With room
// in its queue the kernel completes connections to it; `fill` connections
// made first take all the room there is, so a further one is never made.
class SilentListener {
 public:
  SilentListener(int backlog, int fill) : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(socket_, backlog) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on loopback");
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    for (int i = 0; i < fill; ++i) {
      const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(client, reinterpret_cast<sockaddr*>(&address), length);  // in progress or made
      clients_.push_back(client);
    }
  }
  ~SilentListener() {
    for (int client : clients_) ::close(client);
    ::close(socket_);
  }
  const std::string& url() const { return url_; }

 private:
  int socket_;
  std::vector<int> clients_;
  std::string url_;
};

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A reply that never comes is a time-out, worded as the AWS CLI words it:
// a read time-out once connected, a connect time-out before. Both stay
// connection failures for whatever retries or tolerates those.
TEST(Transport, ATimeOutSaysWhetherTheConnectionWasMade) {
  struct Case {
    const char* label;
    int backlog, fill;
    std::string wording, cause;
  };
  const Case cases[] = {
      {"accepted, never answered", 16, 0, "Read timeout on endpoint URL: ", "ReadTimeoutError"},
      {"queue full, never connected", 0, 8, "Connect timeout on endpoint URL: ", "ConnectTimeoutError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const SilentListener silent(c.backlog, c.fill);
    Transport transport(
        {std::chrono::milliseconds(300), std::chrono::milliseconds(1000), std::chrono::milliseconds(300)});
    try {
      transport.send(testing::get_request(silent.url(), "/x"));
      ADD_FAILURE() << "expected a time-out";
    } catch (const EndpointConnectionError& error) {
      const std::string text = error.what();
      EXPECT_EQ(text, c.wording + "\"" + silent.url() + "/x\"");
      EXPECT_NE(lowered(text).find("timeout"), std::string::npos) << text;
      EXPECT_EQ(text.find("Could not connect"), std::string::npos) << text;
      EXPECT_EQ(error_cause(error), c.cause);
    }
  }
}

// A server that answers in another protocol is said to be one, by its
// address, and stays a connection failure for whatever retries those.
TEST(Transport, AServerThatIsNoHttpServerIsSaidToBeOne) {
  const struct {
    const char* what;
    std::string banner;
  } servers[] = {
      {"an SSH server", "SSH-2.0-OpenSSH_9.6\r\n"},
      {"a mail server", "+OK POP3 server ready\r\n"},
      {"a status line of no HTTP version", "HTTP/9 nonsense\r\n\r\n"},
      {"a TLS server's alert", std::string("\x15\x03\x01\x00\x02\x02\x32", 7)},
  };
  for (const auto& [what, banner] : servers) {
    SCOPED_TRACE(what);
    const corvane::testing::NotHttpServer server(banner);
    Transport transport({std::chrono::milliseconds(2000), std::chrono::milliseconds(2000), {}});
    try {
      transport.send(testing::get_request(server.url(), "/x"));
      ADD_FAILURE() << "expected an error";
    } catch (const EndpointConnectionError& error) {
      EXPECT_EQ(std::string(error.what()),
                "The endpoint URL \"" + server.url() + "/x\" did not answer as an HTTP server");
      EXPECT_EQ(error.kind(), "EndpointConnectionError");
    }
  }
}

}  // namespace
}  // namespace corvane::aws::sdk
