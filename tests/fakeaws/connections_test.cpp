// Connections as the fake endpoint counts them: clients of every service,
// session and thread share kept-alive connections, and the in-flight limit
// bounds both the exchanges at once and the connections opened, while every
// request still passes the endpoint's signature check.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "corvane/providers/aws/multi_account.h"
#include "corvane/providers/aws/sdk/connection_pool.h"
#include "corvane/providers/aws/sdk/session.h"
#include "corvane/providers/aws/session.h"
#include "tests/fakeaws/fake_aws.h"
#include "tests/support/env_guard.h"

namespace corvane::fakeaws {
namespace {

namespace sdk = corvane::aws::sdk;

constexpr const char* kAccounts[][3] = {
    {"111111111111", "AKIACONNTESTKEY00001", "first-secret-key"},
    {"222222222222", "AKIACONNTESTKEY00002", "second-secret-key"},
};

Json two_account_estate() {
  Json accounts = Json::object();
  for (const auto& [id, key, secret] : kAccounts)
    accounts[id] =
        Json{{"credentials", {{"access_key", key}, {"secret_key", secret}}}, {"regions", Json::object()}};
  return Json{{"accounts", accounts}};
}

sdk::Session session_of(int account, std::shared_ptr<sdk::ConnectionPool> pool) {
  sdk::SessionOptions options;
  options.region_name = "us-east-1";
  options.credentials = sdk::Credentials{kAccounts[account][1], kAccounts[account][2], "", std::nullopt};
  options.connection_pool = std::move(pool);
  return sdk::Session(options);
}

// One call of each of several services, in turn.
struct ServiceCall {
  const char* service;
  const char* operation;
};
constexpr ServiceCall kCalls[] = {{"sts", "get_caller_identity"},
                                  {"ec2", "describe_volumes"},
                                  {"rds", "describe_db_instances"},
                                  {"elbv2", "describe_load_balancers"}};

void expect_all_accepted(const FakeAws& fake, std::size_t expected) {
  const auto requests = fake.requests();
  EXPECT_EQ(requests.size(), expected);
  for (const auto& request : requests) {
    EXPECT_EQ(request.status, 200) << request.service << " " << request.operation << " "
                                   << request.error_code;
    EXPECT_FALSE(request.account.empty());
  }
}

// Both accounts' sessions used from `threads` threads at once, with a little
// latency per request so that the requests overlap.
TEST(SharedConnections, ThreadsOfTwoAccountsOpenNoMoreConnectionsThanRunAtOnce) {
  struct Case {
    int threads;
    std::size_t limit;  // 0: none
    std::size_t bound;
  };
  for (const Case& c : {Case{8, 0, 8}, Case{24, 0, 24}, Case{8, 3, 3}, Case{12, 1, 1}}) {
    SCOPED_TRACE("threads " + std::to_string(c.threads) + ", limit " + std::to_string(c.limit));
    FakeAws fake(two_account_estate());
    fake.start();
    Fault slow;
    slow.kind = FaultKind::kLatency;
    slow.latency = std::chrono::milliseconds(2);
    fake.add_fault(slow);

    auto pool = std::make_shared<sdk::ConnectionPool>();
    pool->set_max_in_flight(c.limit);
    std::vector<sdk::Session> sessions = {session_of(0, pool), session_of(1, pool)};

    // A client serves one thread at a time: each thread makes its own, one
    // per service, from its account's session.
    constexpr int kRounds = 10;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t)
      threads.emplace_back([&, t] {
        try {
          std::vector<std::unique_ptr<sdk::Client>> clients;
          for (const auto& call : kCalls)
            clients.push_back(sessions[t % 2].client(call.service, {.endpoint_url = fake.endpoint_url()}));
          for (int i = 0; i < kRounds; ++i) {
            const std::size_t which = static_cast<std::size_t>(t + i) % std::size(kCalls);
            clients[which]->call(kCalls[which].operation);
          }
        } catch (const std::exception&) {
          ++failures;
        }
      });
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(failures, 0);
    expect_all_accepted(fake, static_cast<std::size_t>(c.threads * kRounds));
    EXPECT_GE(fake.connections_accepted(), 1u);
    EXPECT_LE(fake.connections_accepted(), c.bound);
    EXPECT_LE(fake.max_concurrent_requests(), c.bound);
    EXPECT_EQ(pool->connections_opened(), fake.connections_accepted());
  }
}

// Sessions made without a pool share the process-wide one: sequential calls
// through two accounts' clients of two services go over one connection.
TEST(SharedConnections, SessionsWithoutAPoolShareOneConnection) {
  FakeAws fake(two_account_estate());
  fake.start();
  sdk::Session first = session_of(0, nullptr);
  sdk::Session second = session_of(1, nullptr);
  auto sts = first.client("sts", {.endpoint_url = fake.endpoint_url()});
  auto ec2 = second.client("ec2", {.endpoint_url = fake.endpoint_url()});
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(sts->call("get_caller_identity")["Account"], kAccounts[0][0]);
    ec2->call("describe_volumes");
  }
  expect_all_accepted(fake, 10);
  EXPECT_EQ(fake.connections_accepted(), 1u);
  EXPECT_EQ(fake.max_concurrent_requests(), 1u);
}

// An organization scan makes one session per member account from AssumeRole
// credentials: those sessions share the process-wide pool too, so the whole
// scan opens no more connections to the one endpoint than it has workers.
TEST(SharedConnections, AnOrganizationScanOpensNoMoreConnectionsThanWorkers) {
  constexpr int kMembers = 12;
  Json accounts = Json::object();
  for (int i = 0; i <= kMembers; ++i) {
    const std::string id = std::to_string(400000000000LL + i);
    Json account = {{"name", "account-" + std::to_string(i)},
                    {"role", {{"name", "CorvaneReadOnly"}}},
                    {"regions", Json::object()}};
    if (i == 0) account["credentials"] = {{"access_key", kAccounts[0][1]}, {"secret_key", kAccounts[0][2]}};
    accounts[id] = account;
  }
  const Json estate = {{"organization", {{"management_account", "400000000000"}}}, {"accounts", accounts}};

  for (int workers : {1, 4, 10}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    FakeAws fake(estate);
    fake.start();
    Fault slow;
    slow.kind = FaultKind::kLatency;
    slow.latency = std::chrono::milliseconds(2);
    fake.add_fault(slow);
    corvane::testing::EnvGuard env;
    env.set("AWS_ENDPOINT_URL", fake.endpoint_url());

    auto management = std::make_shared<aws::SafeBoto3Session>(
        std::make_shared<sdk::Session>(session_of(0, nullptr)), "us-east-1");
    std::ostringstream sink;
    cli::Console console(sink, cli::CORVANE_THEME, false);
    aws::MultiAccountOptions options;
    options.max_workers = workers;
    options.console = &console;
    auto three_reads = [](const aws::AccountScanRequest& request) {
      auto ec2 = request.session.client("ec2", {.region_name = "us-east-1"});
      for (const char* operation : {"describe_volumes", "describe_snapshots", "describe_instances"})
        ec2->call(operation);
      return aws::AccountScan{};
    };
    const aws::MultiAccountScanner scanner(management, "CorvaneReadOnly", {}, three_reads, options);
    const auto result = scanner.scan();

    EXPECT_EQ(result.account_results.size(), static_cast<std::size_t>(kMembers + 1));
    EXPECT_TRUE(result.failed_accounts.empty());
    EXPECT_EQ(fake.assumed_roles().size(), static_cast<std::size_t>(kMembers));
    for (const auto& request : fake.requests()) EXPECT_EQ(request.status, 200) << request.operation;
    EXPECT_GE(fake.connections_accepted(), 1u);
    EXPECT_LE(fake.connections_accepted(), static_cast<std::size_t>(workers));
    EXPECT_LE(fake.max_concurrent_requests(), static_cast<std::size_t>(workers));
  }
}

}  // namespace
}  // namespace corvane::fakeaws
