// The dashboard's file server over real loopback connections: the answers
// to every kind of request path, the Host check, the scan's token, HEAD and
// other methods, the port probe and a restart's port, and a shutdown that an idle client cannot
// hold up.
#include "corvane/cli/dashview_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/cli/dashview_test_support.h"

namespace corvane::cli::dashview {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Every case maps under a fixed root. The traversal cases show that decoding comes before
// normalising: "%2e%2e" becomes ".." and "..%2f..%2f" becomes "../../". Both are then clamped at
// the root, like the plain "/../..", so each ends at /srv/app/etc/passwd. "%zz%4" stays literal
// because malformed escapes are kept.
TEST(MapRequestPath, DecodesThenNormalisesAndNeverLeavesTheDirectory) {
  const fs::path root = "/srv/app";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/srv/app"},
      {"/?embedded=1&name=june.json", "/srv/app"},
      {"/app.js?v=1#top", "/srv/app/app.js"},
      {"/a/./b//c", "/srv/app/a/b/c"},
      {"/a/../b", "/srv/app/b"},
      {"/../../etc/passwd", "/srv/app/etc/passwd"},
      {"/%2e%2e/%2e%2e/etc/passwd", "/srv/app/etc/passwd"},
      {"/..%2f..%2fetc%2fpasswd", "/srv/app/etc/passwd"},
      {"/june%20%26%20july.json", "/srv/app/june & july.json"},
      {"/%zz%4", "/srv/app/%zz%4"},
  };
  for (const auto& [target, expected] : cases) {
    const auto mapped = map_request_path(root, target);
    ASSERT_TRUE(mapped) << target;
    EXPECT_EQ(mapped->string(), expected) << target;
  }
  // "%00" decodes to a NUL byte, so the mapping is refused outright rather than yielding a path
  // cut short at the NUL.
  EXPECT_FALSE(map_request_path(root, "/index.html%00.png"));
}

// Space becomes %20 and "&" becomes %26. The two UTF-8 bytes of "é" are escaped one by one as
// %C3%A9, and "/", "?" and "%" are escaped too.
TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(percent_encode("june & july.json"), "june%20%26%20july.json");
  EXPECT_EQ(percent_encode("a#b.json"), "a%23b.json");
  EXPECT_EQ(percent_encode("A-z_0.9~/?%\xC3\xA9"), "A-z_0.9~%2F%3F%25%C3%A9");
  // Decoding an encoded string must give back the exact bytes, including "#" and the multi-byte
  // character.
  EXPECT_EQ(percent_decode(percent_encode("x y&z#\xC3\xA9")), "x y&z#\xC3\xA9");
}

// Builds a site with an index, a script, a subdirectory, the token-guarded scan and figures, a
// file outside the site and a link to it. It then runs the server on its own thread for each test.
class FileServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::fresh_directory("dashview-server");
    site_ = dir_ / "site";
    fs::create_directories(site_ / "assets");
    testing_support::write(site_ / "index.html", "<html>the index</html>");
    testing_support::write(site_ / "app.js", "console.log(1);");
    testing_support::write(site_ / "assets" / "style.css", "body{}");
    testing_support::write(site_ / "demo_output.json", "{\"tenant_id\": \"acme\"}");
    testing_support::write(site_ / "figures.json", "{\"acme_figures\": 1}");
    testing_support::write(dir_ / "secret.txt", "outside the site");
    // link.txt sits inside the site but resolves to dir_/secret.txt outside it, so the server must
    // not follow it.
    fs::create_symlink("../secret.txt", site_ / "link.txt");
    // Port 0 lets the system choose a free port. The optional lets SetUp build the server and
    // TearDown destroy it only after the serving thread has ended.
    server_.emplace(ServeOptions{.directory = site_, .port = 0, .scan_token = kToken});
    thread_ = std::thread([this] { server_->serve(); });
  }
  // The order matters: shutdown() returns once serve() has, then the thread is joined. Only after
  // that is the server destroyed and its listener closed, so serve() never runs on a destroyed
  // object.
  void TearDown() override {
    server_->shutdown();
    thread_.join();
    server_.reset();
    fs::remove_all(dir_);
  }
  std::string get(const std::string& target, const std::string& method = "GET") {
    return testing_support::http(server_->port(), method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                      std::to_string(server_->port()) + "\r\n\r\n");
  }

  // The scan token these tests serve with: 32 hex characters.
  static constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
  fs::path dir_, site_;
  std::optional<DashboardServer> server_;
  std::thread thread_;
};

// Every case must answer 200 with the exact body and type. "/assets" and "/assets/" are
// directories and "/link.txt" leads outside the site, so each of these gets the index instead.
TEST_F(FileServer, FilesAreServedAndEveryOtherPathGetsTheIndex) {
  struct Case {
    std::string target;
    std::string body;
    std::string type;
  };
  // Sent as a query parameter. The second scan case shows that ".." and extra parameters after the
  // token still reach the guarded file.
  const std::string token = std::string("?token=") + kToken;
  const std::vector<Case> cases = {
      {"/", "<html>the index</html>", "text/html"},
      {"/?embedded=1&name=june.json", "<html>the index</html>", "text/html"},
      {"/app.js", "console.log(1);", "text/javascript"},
      {"/assets/style.css?v=2", "body{}", "text/css"},
      {"/assets", "<html>the index</html>", "text/html"},
      {"/assets/", "<html>the index</html>", "text/html"},
      {"/no/such/file.js", "<html>the index</html>", "text/html"},
      {"/../../etc/passwd", "<html>the index</html>", "text/html"},
      {"/%2e%2e/%2e%2e/etc/passwd", "<html>the index</html>", "text/html"},
      {"/..%2fsecret.txt", "<html>the index</html>", "text/html"},
      {"/link.txt", "<html>the index</html>", "text/html"},  // leads outside
      {"/demo_output.json" + token, "{\"tenant_id\": \"acme\"}", "application/json"},
      {"/assets/../demo_output.json" + token + "&t=1", "{\"tenant_id\": \"acme\"}", "application/json"},
      {"/figures.json" + token, "{\"acme_figures\": 1}", "application/json"},
  };
  for (const auto& c : cases) {
    const std::string answer = get(c.target);
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.0 200 OK\r\n")) << c.target;
    EXPECT_EQ(testing_support::body_of(answer), c.body) << c.target;
    EXPECT_THAT(answer, HasSubstr("Content-Type: " + c.type)) << c.target;
    // The trailing CRLF stops a shorter length from matching as a prefix of a longer one.
    EXPECT_THAT(answer, HasSubstr("Content-Length: " + std::to_string(c.body.size()) + "\r\n")) << c.target;
    EXPECT_THAT(answer, HasSubstr("Last-Modified: ")) << c.target;
    EXPECT_THAT(answer, HasSubstr("Content-Security-Policy: default-src 'self'\r\n")) << c.target;
    EXPECT_THAT(answer, HasSubstr("X-Content-Type-Options: nosniff\r\n")) << c.target;
    EXPECT_THAT(answer, Not(HasSubstr("Access-Control"))) << c.target;
    // No answer may carry the contents of secret.txt, whichever path tried to reach it.
    EXPECT_THAT(answer, Not(HasSubstr("outside the site"))) << c.target;
  }
}

// Refused cases include a missing, empty or wrong token and a "tok" parameter instead of "token".
// "%64" decodes to "d", so "/%64emo_output.json" shows the guard applies to the decoded name.
TEST_F(FileServer, TheScanNeedsTheTokenAndForeignHostsGetNothing) {
  for (const std::string target :
       {"/demo_output.json", "/demo_output.json?token=", "/demo_output.json?token=wrong",
        "/%64emo_output.json", "/x/../demo_output.json?tok=0123456789abcdef0123456789abcdef", "/figures.json",
        "/figures.json?token=wrong"}) {
    const std::string answer = get(target);
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.0 403 Forbidden\r\n")) << target;
    EXPECT_THAT(answer, Not(HasSubstr("acme"))) << target;
  }
  const std::string port = std::to_string(server_->port());
  const std::string scan = std::string("GET /demo_output.json?token=") + kToken + " HTTP/1.1\r\n";
  // The Host value and the header name both match case-insensitively, but the port must be present
  // and equal to the server's. A missing Host or a second Host header is refused even when the
  // first is right.
  const std::vector<std::pair<std::string, std::string>> hosts = {
      {"Host: localhost:" + port + "\r\n", "200 OK"},
      {"host: LOCALHOST:" + port + "\r\n", "200 OK"},
      {"Host: attacker.example:" + port + "\r\n", "403 Forbidden"},
      {"Host: 127.0.0.1\r\n", "403 Forbidden"},
      {"Host: 127.0.0.1:1\r\n", "403 Forbidden"},
      {"", "403 Forbidden"},
      {"Host: 127.0.0.1:" + port + "\r\nHost: attacker.example\r\n", "403 Forbidden"},
  };
  for (const auto& [header, status] : hosts) {
    const std::string answer = testing_support::http(server_->port(), scan + header + "\r\n");
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.0 " + status + "\r\n")) << header;
    if (status != "200 OK") {
      EXPECT_THAT(answer, Not(HasSubstr("acme"))) << header;
      // The page itself is refused too: a rebound name reads nothing.
      const std::string page = testing_support::http(server_->port(), "GET / HTTP/1.1\r\n" + header + "\r\n");
      EXPECT_THAT(page, ::testing::StartsWith("HTTP/1.0 403 Forbidden\r\n")) << header;
    }
  }
}

// Content-Length 15 is the size of "console.log(1);", and HEAD sends no body. A missing path and a
// directory give 404 where GET would give the index. The token still applies, POST gets 405 with
// Allow, and an unparsable request line gets 400.
TEST_F(FileServer, HeadHasNoFallbackAndOtherMethodsAreRefused) {
  const std::string head = get("/app.js", "HEAD");
  EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.0 200 OK\r\n"));
  EXPECT_THAT(head, HasSubstr("Content-Length: 15\r\n"));
  EXPECT_EQ(testing_support::body_of(head), "");
  EXPECT_THAT(get("/no/such/page", "HEAD"), ::testing::StartsWith("HTTP/1.0 404 Not Found\r\n"));
  EXPECT_THAT(get("/assets/", "HEAD"), ::testing::StartsWith("HTTP/1.0 404 Not Found\r\n"));
  EXPECT_THAT(get("/demo_output.json", "HEAD"), ::testing::StartsWith("HTTP/1.0 403 Forbidden\r\n"));
  const std::string post = get("/", "POST");
  EXPECT_THAT(post, ::testing::StartsWith("HTTP/1.0 405 Method Not Allowed\r\n"));
  EXPECT_THAT(post, HasSubstr("Allow: GET, HEAD\r\n"));
  EXPECT_THAT(testing_support::http(server_->port(), "nonsense\r\n\r\n"),
              ::testing::StartsWith("HTTP/1.0 400 Bad Request\r\n"));
}

// Once index.html is gone the fallback has nothing to send and answers 404, while real files are
// still served.
TEST_F(FileServer, WithoutAnIndexTheFallbackIs404) {
  fs::remove(site_ / "index.html");
  EXPECT_THAT(get("/nothing"), ::testing::StartsWith("HTTP/1.0 404 Not Found\r\n"));
  EXPECT_THAT(get("/app.js"), ::testing::StartsWith("HTTP/1.0 200 OK\r\n"));
}

// Covers a success, a refused token, a refused method and a refused Host; none may write to
// standard error.
TEST_F(FileServer, ServingWritesNothingToStandardError) {
  const std::string captured = testing_support::standard_error_of([&] {
    get("/");
    get("/demo_output.json");
    get("/", "DELETE");
    testing_support::http(server_->port(), "GET / HTTP/1.1\r\nHost: evil\r\n\r\n");
  });
  EXPECT_EQ(captured, "");
}

// The client connects and never sends a request. The test can only finish if shutdown() returns
// while the serving thread is still waiting on that connection.
TEST_F(FileServer, AnIdleConnectionDoesNotHoldUpTheShutdown) {
  const int idle = testing_support::connect_to(server_->port());
  ASSERT_GE(idle, 0);
  // The serving thread is waiting for this client's request now, or will be.
  server_->shutdown();
  ::close(idle);
}

TEST(PortProbe, TakesTheFirstFreePortAndNamesTheRangeWhenNoneIs) {
  // Ten consecutive ports are held bound, so the probe starting at the first of them finds every
  // attempt taken.
  const auto held = testing_support::hold_consecutive_ports(10);
  ASSERT_EQ(held.size(), 10u);
  const int first = testing_support::port_of(held.front());
  try {
    find_available_port(first);
    ADD_FAILURE() << "no exception";
  } catch (const NoAvailablePort& e) {
    // The default ten attempts cover first to first + 9, and the message names exactly that range.
    EXPECT_EQ(std::string(e.what()),
              "No available port in range " + std::to_string(first) + "-" + std::to_string(first + 9));
  }
  try {
    // With one attempt the range is a single port, named as "first-first".
    find_available_port(first, 1);
    ADD_FAILURE() << "no exception";
  } catch (const NoAvailablePort& e) {
    EXPECT_EQ(std::string(e.what()),
              "No available port in range " + std::to_string(first) + "-" + std::to_string(first));
  }
  // A range that would run past the last port names only ports that exist.
  std::vector<int> top;
  // Binds 65530 to 65535 itself. The check only runs if all six were bound, since another process
  // may hold one of them.
  for (int port = 65530; port <= 65535; ++port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = testing_support::loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      top.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  if (top.size() == 6u) {
    try {
      // Ten attempts from 65530 would reach 65539, but ports above 65535 count as taken, so the
      // message stops at 65535.
      find_available_port(65530);
      ADD_FAILURE() << "no exception";
    } catch (const NoAvailablePort& e) {
      EXPECT_EQ(std::string(e.what()), "No available port in range 65530-65535");
    }
  }
  for (const int fd : top) ::close(fd);
  // Freed ports are found again, the lowest first.
  ::close(held[3]);
  ::close(held[5]);
  // Freeing the 4th and 6th held ports leaves first + 3 and first + 5 free; the probe returns the
  // lower one.
  EXPECT_EQ(find_available_port(first), first + 3);
  // Indices 3 and 5 were closed already and are skipped so no descriptor is closed twice.
  for (std::size_t i = 0; i < held.size(); ++i)
    if (i != 3 && i != 5) ::close(held[i]);
}

// A restarted dashboard gets its own port back: the connections the server
// closed linger in TIME_WAIT on that port, and neither the probe nor the
// listener lets them move it to the next one.
TEST(PortProbe, AStoppedServersPortIsFreeAgainAtOnce) {
  const fs::path dir = testing_support::fresh_directory("dashview-restart");
  testing_support::write(dir / "index.html", "<html>the index</html>");
  int port = 0;
  {
    // The inner block ends the server's lifetime, so its listener is closed before the probe below
    // runs.
    DashboardServer server(ServeOptions{.directory = dir, .port = 0, .scan_token = "t"});
    port = server.port();
    std::thread serving([&server] { server.serve(); });
    const std::string answer =
        testing_support::http(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    server.shutdown();
    serving.join();
    ASSERT_THAT(answer, ::testing::StartsWith("HTTP/1.0 200 OK\r\n"));
  }
  // With a single attempt only the old port counts. If lingering connections blocked binding it,
  // the probe would throw NoAvailablePort here.
  EXPECT_EQ(find_available_port(port, 1), port);
  // A temporary server must bind the same port; it is destroyed at the end of the statement.
  EXPECT_NO_THROW(DashboardServer(ServeOptions{.directory = dir, .port = port, .scan_token = "t"}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane::cli::dashview
