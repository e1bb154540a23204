#include "corvane/providers/aws/sdk/connection_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/providers/aws/sdk/test_server.h"
#include "corvane/providers/aws/sdk/transport.h"

namespace corvane::aws::sdk {
namespace {

using namespace std::chrono_literals;

TEST(ConnectionPool, KeysAreSchemeHostAndPortWithTheDefaultPortFilledIn) {
  struct Case {
    std::string url;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"https://ec2.us-east-1.amazonaws.com/?Action=DescribeVolumes",
       "https://ec2.us-east-1.amazonaws.com:443"},
      {"HTTPS://EC2.us-east-1.AmazonAWS.com", "https://ec2.us-east-1.amazonaws.com:443"},
      {"http://127.0.0.1:8080/bucket/key?list-type=2", "http://127.0.0.1:8080"},
      {"http://127.0.0.1", "http://127.0.0.1:80"},
      {"https://user:pw@host.example:8443/x", "https://host.example:8443"},
      {"http://[::1]:9000/x", "http://[::1]:9000"},
      {"https://[::1]/x", "https://[::1]:443"},
      {"http://bucket.s3.amazonaws.com?x=1", "http://bucket.s3.amazonaws.com:80"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectionPool::key_for(c.url), c.key) << c.url;
}

// Transports sharing a pool share one kept-alive connection per host; a
// transport on another pool has its own.
TEST(ConnectionPool, TransportsOfOnePoolReuseOneConnection) {
  testing::LoopbackServer server;
  std::mutex mutex;
  std::set<int> client_ports;
  server.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    client_ports.insert(req.remote_port);
    res.set_content("ok", "text/plain");
  });
  // httplib would close a connection after 5 requests.
  server.server().set_keep_alive_max_count(1000);
  server.start();

  auto pool = std::make_shared<ConnectionPool>();
  Transport first({}, pool);
  Transport second({}, pool);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(first.send(testing::get_request(server.url(), "/a")).body, "ok");
    EXPECT_EQ(second.send(testing::get_request(server.url(), "/b")).body, "ok");
  }
  EXPECT_EQ(client_ports.size(), 1u);
  EXPECT_EQ(pool->handles_created(), 1u);
  EXPECT_EQ(pool->connections_opened(), 1u);

  Transport elsewhere({}, std::make_shared<ConnectionPool>());
  elsewhere.send(testing::get_request(server.url(), "/c"));
  EXPECT_EQ(client_ports.size(), 2u);
  EXPECT_EQ(&Transport().pool(), ConnectionPool::shared().get());
}

// An exchange that failed half-way (timed out, body too large) leaves a
// handle the next exchange on the same host uses as if new.
TEST(ConnectionPool, AFailedExchangeDoesNotSpoilTheNextOne) {
  testing::LoopbackServer server;
  std::atomic<bool> release{false};
  server.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 100 && !release; ++i) std::this_thread::sleep_for(20ms);
    res.set_content("late", "text/plain");
  });
  server.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(4096, 'x'), "text/plain");
  });
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + " " + req.body, "text/plain");
  };
  server.server().Get("/echo", echo);
  server.server().Post("/echo", echo);
  server.start();

  auto pool = std::make_shared<ConnectionPool>();
  Transport strict({500ms, 500ms, 200ms, 1024}, pool);
  Transport relaxed({}, pool);

  HttpRequest post = testing::get_request(server.url(), "/echo");
  post.method = "POST";
  post.body = "payload";
  EXPECT_EQ(relaxed.send(post).body, "POST payload");

  EXPECT_THROW(strict.send(testing::get_request(server.url(), "/slow")), EndpointConnectionError);
  release = true;
  // A GET after a POST on the same handle: no body or method carried over.
  EXPECT_EQ(relaxed.send(testing::get_request(server.url(), "/echo")).body, "GET ");

  EXPECT_THROW(strict.send(testing::get_request(server.url(), "/big")), ReplyTooLargeError);
  EXPECT_EQ(relaxed.send(testing::get_request(server.url(), "/big")).body, std::string(4096, 'x'));
  EXPECT_EQ(strict.send(testing::get_request(server.url(), "/echo")).body, "GET ");
  EXPECT_EQ(pool->handles_created(), 1u);
}

// Requests held at the server until the test lets them go: at most `limit`
// reach it at once, raising the limit lets the waiting ones in, and no more
// connections are opened than exchanges ran together.
TEST(ConnectionPool, TheInFlightLimitHoldsAcrossThreadsAndCanBeRaised) {
  testing::LoopbackServer server;
  std::mutex mutex;
  std::condition_variable changed;
  int in_flight = 0;
  int most = 0;
  bool open = false;
  std::set<int> client_ports;
  server.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex);
    client_ports.insert(req.remote_port);
    most = std::max(most, ++in_flight);
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    --in_flight;
    res.set_content("ok", "text/plain");
  });
  server.server().set_keep_alive_max_count(1000);
  server.start();

  auto pool = std::make_shared<ConnectionPool>();
  pool->set_max_in_flight(2);
  EXPECT_EQ(pool->max_in_flight(), 2u);
  Transport transport({}, pool);
  constexpr int kThreads = 6;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i)
        if (transport.send(testing::get_request(server.url(), "/x")).body == "ok") ++ok;
    });

  auto wait_for = [&](int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return in_flight == count; });
  };
  ASSERT_TRUE(wait_for(2));
  // Give the other four threads time to get past a broken limit.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(in_flight, 2);
  }
  pool->set_max_in_flight(0);
  EXPECT_TRUE(wait_for(kThreads));
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  changed.notify_all();
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(ok, kThreads * 3);
  EXPECT_EQ(most, kThreads);
  EXPECT_LE(client_ports.size(), static_cast<std::size_t>(kThreads));
  EXPECT_LE(pool->handles_created(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace corvane::aws::sdk
