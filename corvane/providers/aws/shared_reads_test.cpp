#include "corvane/providers/aws/shared_reads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvane/base/errors.h"
#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/providers/aws/session.h"
#include "corvane/providers/aws/testing/stub_client.h"

namespace corvane::aws {
namespace {

using testing::StubAws;

// Waits, without sleeping, until `n` askers wait for the request in flight.
void until_waiting(const SharedReads& reads, std::size_t n) {
  while (reads.waiting() < n) std::this_thread::yield();
}

// Askers of a key whose request is in flight wait for it and get its answer;
// none sends its own. The answer is then kept for later askers.
TEST(SharedReads, ConcurrentAskersWaitForTheOneRequestInFlight) {
  SharedReads reads;
  std::promise<void> release_reply;
  std::shared_future<void> reply_released = release_reply.get_future().share();
  std::atomic<int> sent{0};
  const auto send = [&] {
    ++sent;
    reply_released.wait();
    return Json{{"Buckets", Json::array({"a", "b"})}};
  };

  constexpr std::size_t kAskers = 6;
  std::vector<std::future<Json>> answers;
  answers.push_back(std::async(std::launch::async, [&] { return reads.read("us-east-1", "k", send); }));
  while (sent.load() == 0) std::this_thread::yield();
  for (std::size_t i = 1; i < kAskers; ++i)
    answers.push_back(std::async(std::launch::async, [&] { return reads.read("us-east-1", "k", send); }));
  until_waiting(reads, kAskers - 1);
  release_reply.set_value();

  for (auto& answer : answers) EXPECT_EQ(answer.get(), (Json{{"Buckets", Json::array({"a", "b"})}}));
  EXPECT_EQ(sent.load(), 1);
  EXPECT_EQ(reads.read("us-east-1", "k", send), (Json{{"Buckets", Json::array({"a", "b"})}}));
  EXPECT_EQ(sent.load(), 1);
  EXPECT_EQ(reads.kept(), 1u);
}

// A failed request is no one's answer: the sender and those who waited for
// it each see the error, nothing is kept, and the next ask sends again.
TEST(SharedReads, AFailureIsSeenByEveryWaiterAndNotKept) {
  SharedReads reads;
  std::promise<void> release_reply;
  std::shared_future<void> reply_released = release_reply.get_future().share();
  std::atomic<int> sent{0};
  const auto failing = [&]() -> Json {
    ++sent;
    reply_released.wait();
    throw sdk::ClientError("Throttling", "Rate exceeded", 400, "req-1", "DescribeInstances");
  };

  std::vector<std::future<std::string>> outcomes;
  const auto ask = [&] {
    try {
      reads.read("eu-west-1", "k", failing);
      return std::string("answered");
    } catch (const sdk::ClientError& error) {
      return error.code();
    }
  };
  outcomes.push_back(std::async(std::launch::async, ask));
  while (sent.load() == 0) std::this_thread::yield();
  outcomes.push_back(std::async(std::launch::async, ask));
  outcomes.push_back(std::async(std::launch::async, ask));
  until_waiting(reads, 2);
  release_reply.set_value();
  for (auto& outcome : outcomes) EXPECT_EQ(outcome.get(), "Throttling");
  EXPECT_EQ(sent.load(), 1);
  EXPECT_EQ(reads.kept(), 0u);

  EXPECT_EQ(reads.read("eu-west-1", "k", [&] { ++sent; return Json{{"ok", true}}; }), (Json{{"ok", true}}));
  EXPECT_EQ(sent.load(), 2);
}

// A released scope keeps nothing; other scopes keep theirs.
TEST(SharedReads, ReleasingAScopeDropsOnlyItsAnswers) {
  SharedReads reads;
  int sent = 0;
  const auto send = [&] { return Json{{"n", ++sent}}; };
  reads.read("us-east-1", "k", send);
  reads.read("eu-west-1", "k", send);
  reads.read("", "k", send);
  EXPECT_EQ(reads.kept(), 3u);

  reads.release("us-east-1");
  EXPECT_EQ(reads.kept(), 2u);
  EXPECT_EQ(reads.read("eu-west-1", "k", send), (Json{{"n", 2}}));
  EXPECT_EQ(reads.read("us-east-1", "k", send), (Json{{"n", 4}}));  // sent again
  reads.release("nowhere");
  EXPECT_EQ(reads.kept(), 3u);
}

// Released while in flight: the request's askers still get its answer, and
// it is not kept.
TEST(SharedReads, AScopeReleasedWhileARequestIsInFlightKeepsNothingOfIt) {
  SharedReads reads;
  std::promise<void> release_reply;
  std::shared_future<void> reply_released = release_reply.get_future().share();
  std::atomic<int> sent{0};
  auto first = std::async(std::launch::async, [&] {
    return reads.read("us-east-1", "k", [&] {
      ++sent;
      reply_released.wait();
      return Json{{"n", 1}};
    });
  });
  while (sent.load() == 0) std::this_thread::yield();
  reads.release("us-east-1");
  release_reply.set_value();
  EXPECT_EQ(first.get(), (Json{{"n", 1}}));
  EXPECT_EQ(reads.kept(), 0u);
}

struct SharedSessionFixture : ::testing::Test {
  std::shared_ptr<StubAws> aws = std::make_shared<StubAws>();
  std::shared_ptr<SafeBoto3Session> base = SafeBoto3Session::with_client_factory(testing::stub_factory(aws));
  SharedReads reads;
  SharedReadSession session{*base, reads};

  std::unique_ptr<sdk::Client> client(const std::string& service, const std::string& region) {
    sdk::ClientOptions options;
    options.region_name = region;
    return session.client(service, options);
  }
};

// Which reads are shared: the same service, region, operation and
// parameters (in any member order) once; anything that differs, and
// anything that is no plain read, every time.
TEST_F(SharedSessionFixture, IdenticalReadsAreSentOnceAndOthersEveryTime) {
  struct Case {
    std::string what;
    std::string service, operation;
    std::string region_a, region_b;
    Json params_a, params_b;
    std::size_t sent;
  };
  const std::vector<Case> cases = {
      {"same read", "ec2", "describe_instances", "us-east-1", "us-east-1", Json::object(), Json::object(), 1},
      {"members in another order", "ec2", "describe_images", "us-east-1", "us-east-1",
       Json{{"Owners", {"self"}}, {"IncludeDeprecated", true}}, Json{{"IncludeDeprecated", true}, {"Owners", {"self"}}}, 1},
      {"other parameters", "ec2", "describe_volumes", "us-east-1", "us-east-1", Json{{"MaxResults", 5}},
       Json{{"MaxResults", 6}}, 2},
      {"other region", "s3", "list_buckets", "us-east-1", "eu-west-1", Json::object(), Json::object(), 2},
      {"Cost Explorer answers for the account", "ce", "get_reservation_utilization", "us-east-1", "eu-west-1",
       Json{{"TimePeriod", {{"Start", "2026-01-01"}}}}, Json{{"TimePeriod", {{"Start", "2026-01-01"}}}}, 1},
      {"fresh credentials", "sts", "assume_role", "us-east-1", "us-east-1", Json{{"RoleArn", "r"}},
       Json{{"RoleArn", "r"}}, 2},
      {"a query start", "athena", "start_query_execution", "us-east-1", "us-east-1", Json{{"Q", 1}}, Json{{"Q", 1}}, 2},
      {"a polled query state", "athena", "get_query_execution", "us-east-1", "us-east-1", Json{{"Id", "q"}},
       Json{{"Id", "q"}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    aws->requests.clear();
    aws->reply(c.operation, Json{{"From", c.operation}});
    auto first = client(c.service, c.region_a);
    auto second = client(c.service, c.region_b);
    EXPECT_EQ(first->call(c.operation, c.params_a), (Json{{"From", c.operation}}));
    EXPECT_EQ(second->call(c.operation, c.params_b), (Json{{"From", c.operation}}));
    EXPECT_EQ(aws->count(c.operation), c.sent);
  }
}

// The guard stands in front of the shared answers: a refused operation is
// refused through the sharing session too, with nothing sent.
TEST_F(SharedSessionFixture, TheGuardStillSeesEveryCall) {
  auto ec2 = client("ec2", "us-east-1");
  EXPECT_THROW(ec2->call("terminate_instances", Json{{"InstanceIds", {"i-1"}}}), SafetyViolationError);
  EXPECT_THROW(ec2->call("get_password_data", Json{{"InstanceId", "i-1"}}), SafetyViolationError);
  EXPECT_THROW(ec2->paginate("delete_volume"), SafetyViolationError);
  EXPECT_TRUE(aws->requests.empty());
  EXPECT_FALSE(is_shareable_read("ec2", "terminate_instances"));
  EXPECT_FALSE(is_shareable_read("secretsmanager", "get_secret_value"));
  EXPECT_TRUE(is_shareable_read("ec2", "describe_instances"));
}

// Every page of a paged read is shared: a second pagination sends nothing,
// and a page that failed is asked again by the next reader.
TEST_F(SharedSessionFixture, PagesAreSharedOneByOneAndAFailedPageIsAskedAgain) {
  sdk::PaginatorSpec spec;
  spec.input_tokens = {"NextToken"};
  spec.output_tokens = {"NextToken"};
  spec.result_keys = {"Functions"};
  aws->paginators["list_functions"] = spec;
  aws->reply("list_functions", Json{{"Functions", {"f1"}}, {"NextToken", "t2"}});
  aws->fail("list_functions", sdk::ClientError("Throttling", "Rate exceeded", 400, "req", "ListFunctions"));
  aws->reply("list_functions", Json{{"Functions", {"f2"}}});

  auto first = client("lambda", "us-east-1");
  EXPECT_THROW(first->paginate("list_functions").build_full_result(), sdk::ClientError);
  EXPECT_EQ(aws->count("list_functions"), 2u);

  auto second = client("lambda", "us-east-1");
  EXPECT_EQ(second->paginate("list_functions").build_full_result(), (Json{{"Functions", {"f1", "f2"}}}));
  auto third = client("lambda", "us-east-1");
  EXPECT_EQ(third->paginate("list_functions").build_full_result(), (Json{{"Functions", {"f1", "f2"}}}));
  // The first page once, the second twice (its first ask failed).
  ASSERT_EQ(aws->requests.size(), 3u);
  EXPECT_EQ(aws->requests[0].params, Json::object());
  EXPECT_EQ(aws->requests[1].params, (Json{{"NextToken", "t2"}}));
  EXPECT_EQ(aws->requests[2].params, (Json{{"NextToken", "t2"}}));
}

}  // namespace
}  // namespace corvane::aws
