// The Cost Explorer client through the guarded session and the real AWS
// client, against the fake endpoint: region, throttling, cache, refusal and
// paging as they look on the wire.
#include <gtest/gtest.h>

#include <chrono>

#include "corvane/providers/aws/cost_explorer.h"
#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/providers/aws/session.h"
#include "tests/fakeaws/fake_aws.h"
#include "tests/support/env_guard.h"
#include "tests/support/files.h"
#include "tests/support/sessions.h"

namespace corvane::aws {
namespace {

using fakeaws::FakeAws;
using fakeaws::Fault;
using fakeaws::FaultKind;
using std::chrono::milliseconds;

constexpr const char* kAccessKey = "AKIACOSTEXPLORER0001";
constexpr const char* kSecretKey = "cost-explorer-test-secret";
// The dates the fixture's replies are written for.
constexpr const char* kStart = "2026-01-01";
constexpr const char* kEnd = "2026-03-01";

Json estate() { return testing::read_json_file(COSTEXPLORER_ESTATE); }

// The client names no endpoint, so the SDK's AWS_ENDPOINT_URL sends every
// request of the process to the fake.
class CostExplorerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.start();
    env_.set("AWS_ENDPOINT_URL", fake_.endpoint_url());
  }
  void TearDown() override { fake_.stop(); }

  std::shared_ptr<SafeBoto3Session> session(const std::string& region = "us-east-1") {
    return testing::static_key_session(kAccessKey, kSecretKey, region);
  }

  // The client records its waits and those of the SDK client under it.
  std::unique_ptr<CostExplorerClient> client(const std::string& region = "us-east-1") {
    return std::make_unique<CostExplorerClient>(*session(region), region,
                                                [this](milliseconds wait) { sleeps_.push_back(wait); });
  }

  std::vector<fakeaws::RecordedRequest> requests_of(const std::string& operation) const {
    std::vector<fakeaws::RecordedRequest> out;
    for (const auto& r : fake_.requests())
      if (r.operation == operation) out.push_back(r);
    return out;
  }

  void throttle(const std::string& operation, int count) {
    Fault fault;
    fault.kind = FaultKind::kThrottle;
    fault.service = "ce";
    fault.operation = operation;
    fault.remaining = count;
    fault.code = "LimitExceededException";
    fault.message = "Rate exceeded";
    fake_.add_fault(fault);
  }

  FakeAws fake_{estate()};
  testing::EnvGuard env_;  // restores AWS_ENDPOINT_URL when the test ends
  std::vector<milliseconds> sleeps_;
};

TEST_F(CostExplorerE2E, EveryRequestIsSignedForUsEast1WhateverRegionIsNamed) {
  for (const std::string region : {"us-east-1", "eu-west-1", "ap-southeast-2"}) {
    SCOPED_TRACE(region);
    fake_.clear_requests();
    EXPECT_EQ(client(region)->get_total_monthly_spend(kStart, kEnd), 1234.57);
    const auto sent = fake_.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].service, "ce");
    EXPECT_EQ(sent[0].region, "us-east-1");
    EXPECT_EQ(sent[0].status, 200);
  }
}

// LimitExceededException is retried by the SDK client first (three attempts,
// jittered waits of at most 1 s and 2 s), then by the Cost Explorer client
// after 1, 2 and 4 s: each client attempt is three requests on the wire.
TEST_F(CostExplorerE2E, ThrottlingIsRetriedOnTheClientsSchedule) {
  struct Case {
    const char* name;
    int throttled_requests;
    bool succeeds;
    std::vector<milliseconds> client_waits;
  };
  const std::vector<Case> cases = {
      {"one client attempt throttled", 3, true, {milliseconds(1000)}},
      {"two client attempts throttled", 6, true, {milliseconds(1000), milliseconds(2000)}},
      {"every client attempt throttled",
       9,
       false,
       {milliseconds(1000), milliseconds(2000), milliseconds(4000)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.clear_requests();
    fake_.clear_faults();
    sleeps_.clear();
    throttle("get_cost_and_usage", c.throttled_requests);
    auto ce = client("eu-west-1");
    if (c.succeeds) {
      EXPECT_EQ(ce->get_total_monthly_spend(kStart, kEnd), 1234.57);
    } else {
      try {
        ce->get_total_monthly_spend(kStart, kEnd);
        ADD_FAILURE() << "no error after every attempt was throttled";
      } catch (const sdk::ClientError& error) {
        EXPECT_EQ(error.code(), "LimitExceededException");
      }
    }

    const auto sent = requests_of("get_cost_and_usage");
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(c.throttled_requests + (c.succeeds ? 1 : 0)));
    for (int i = 0; i < c.throttled_requests; ++i) EXPECT_EQ(sent[i].error_code, "LimitExceededException");
    if (c.succeeds) {
      EXPECT_EQ(sent.back().status, 200);
    }

    // Per client attempt: the SDK's two jittered waits, then the client's own.
    ASSERT_EQ(sleeps_.size(), 3 * c.client_waits.size());
    for (std::size_t attempt = 0; attempt < c.client_waits.size(); ++attempt) {
      EXPECT_LE(sleeps_[3 * attempt], milliseconds(1000));
      EXPECT_LE(sleeps_[3 * attempt + 1], milliseconds(2000));
      EXPECT_EQ(sleeps_[3 * attempt + 2], c.client_waits[attempt]);
    }

    // A failed query stores nothing: the next call asks again.
    if (!c.succeeds) {
      fake_.clear_faults();
      EXPECT_EQ(ce->get_total_monthly_spend(kStart, kEnd), 1234.57);
      EXPECT_EQ(requests_of("get_cost_and_usage").size(), sent.size() + 1);
    }
  }
}

TEST_F(CostExplorerE2E, EqualQueriesSendOneRequest) {
  auto ce = client();
  EXPECT_EQ(ce->get_total_monthly_spend(kStart, kEnd), 1234.57);
  EXPECT_EQ(ce->get_total_monthly_spend(kStart, kEnd), 1234.57);
  EXPECT_EQ(requests_of("get_cost_and_usage").size(), 1u);
  // Other dates are another query.
  EXPECT_EQ(ce->get_total_monthly_spend("2026-03-01", "2026-04-01"), 10.5);
  EXPECT_EQ(requests_of("get_cost_and_usage").size(), 2u);

  // The paged queries keep every page: a repeat sends nothing.
  const auto pages_before = fake_.requests().size();
  const auto& sp_rows = ce->get_savings_plan_utilization(kStart, kEnd);
  const auto& coverage = ce->get_savings_plan_coverage(kStart, kEnd);
  const auto& ri_rows = ce->get_reservation_utilization(kStart, kEnd);
  const auto pages_read = fake_.requests().size();
  EXPECT_EQ(pages_read - pages_before, 2u + 2u + 3u);
  EXPECT_EQ(&ce->get_savings_plan_utilization(kStart, kEnd), &sp_rows);
  EXPECT_EQ(&ce->get_savings_plan_coverage(kStart, kEnd), &coverage);
  EXPECT_EQ(&ce->get_reservation_utilization(kStart, kEnd), &ri_rows);
  EXPECT_EQ(fake_.requests().size(), pages_read);
}

// An account without ce:Get* permissions: nothing that reads as real spend.
TEST_F(CostExplorerE2E, AccessDeniedIsUnavailableNotZero) {
  Fault denied;
  denied.kind = FaultKind::kAccessDenied;
  denied.service = "ce";
  fake_.add_fault(denied);
  auto ce = client("eu-west-1");

  EXPECT_EQ(ce->get_total_monthly_spend(kStart, kEnd), std::nullopt);
  EXPECT_EQ(ce->get_savings_plan_coverage(kStart, kEnd), std::nullopt);
  EXPECT_TRUE(ce->get_savings_plan_utilization(kStart, kEnd).empty());
  EXPECT_TRUE(ce->get_reservation_utilization(kStart, kEnd).empty());

  // One refused request per query, none retried, and the refusal is kept.
  const auto sent = fake_.requests();
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.error_code, "AccessDeniedException") << r.operation;
    EXPECT_EQ(r.region, "us-east-1");
  }
  EXPECT_EQ(ce->get_total_monthly_spend(kStart, kEnd), std::nullopt);
  EXPECT_EQ(ce->get_savings_plan_coverage(kStart, kEnd), std::nullopt);
  EXPECT_EQ(fake_.requests().size(), 4u);
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(CostExplorerE2E, ReservationUtilizationIsGroupedBySubscriptionOverEveryPage) {
  auto ce = client();
  const auto& rows =
      ce->get_reservation_utilization(kStart, kEnd, std::string("Amazon Elastic Compute Cloud - Compute"));

  const auto sent = requests_of("get_reservation_utilization");
  ASSERT_EQ(sent.size(), 3u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& params = sent[i].params;
    EXPECT_EQ(params["GroupBy"], parse_json(R"([{"Type": "DIMENSION", "Key": "SUBSCRIPTION_ID"}])"));
    EXPECT_FALSE(params.contains("Granularity"));
    EXPECT_EQ(params["TimePeriod"], Json({{"Start", kStart}, {"End", kEnd}}));
    EXPECT_EQ(params["Filter"]["Dimensions"]["Key"], "SERVICE");
    EXPECT_EQ(params["Filter"]["Dimensions"]["Values"],
              Json::array({"Amazon Elastic Compute Cloud - Compute"}));
    EXPECT_EQ(params.contains("NextPageToken"), i > 0);
    if (i > 0) {
      EXPECT_NE(params["NextPageToken"], sent[i - 1].params.value("NextPageToken", Json()));
    }
  }

  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].reservation_id, "ri-0001");
  EXPECT_EQ(rows[0].instance_type, "m5.large");
  EXPECT_EQ(rows[0].purchased_hours, 1416.0);
  EXPECT_EQ(rows[0].used_hours, 708.0);
  EXPECT_EQ(rows[0].unused_hours, 708.0);
  EXPECT_EQ(rows[0].utilization_pct, 50.0);
  EXPECT_EQ(rows[0].monthly_waste_usd, 70.8);
  // Without a reservation id attribute the group's subscription names the row.
  EXPECT_EQ(rows[1].reservation_id, "ri-sub-0002");
  EXPECT_EQ(rows[1].service, "Amazon Relational Database Service");
  EXPECT_EQ(rows[1].used_hours, 1416.0);
  EXPECT_EQ(rows[1].monthly_waste_usd, 0.0);
  EXPECT_EQ(rows[2].reservation_id, "ri-0003");
  EXPECT_EQ(rows[2].region, "us-west-2");
  EXPECT_EQ(rows[2].used_hours, 75.0);
  EXPECT_EQ(rows[2].monthly_waste_usd, 4.25);
}

TEST_F(CostExplorerE2E, SavingsPlansAreReadOverEveryPage) {
  auto ce = client();
  const auto& plans = ce->get_savings_plan_utilization(kStart, kEnd);
  const auto& coverage = ce->get_savings_plan_coverage(kStart, kEnd);

  for (const char* operation : {"get_savings_plans_utilization_details", "get_savings_plans_coverage"}) {
    SCOPED_TRACE(operation);
    const auto sent = requests_of(operation);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent[0].params.contains("NextToken"));
    EXPECT_TRUE(sent[1].params.contains("NextToken"));
    EXPECT_EQ(sent[1].params["TimePeriod"], Json({{"Start", kStart}, {"End", kEnd}}));
  }

  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].plan_arn, "arn:aws:savingsplans::111111111111:savingsplan/sp-one");
  EXPECT_EQ(plans[0].plan_type, "ComputeSavingsPlans");
  EXPECT_EQ(plans[0].commitment_usd, 100.0);
  EXPECT_EQ(plans[0].used_usd, 80.0);
  EXPECT_EQ(plans[0].unused_usd, 20.0);
  EXPECT_EQ(plans[0].utilization_pct, 80.0);
  // No utilization percentage on the wire: the use is unknown, not zero.
  EXPECT_EQ(plans[1].plan_type, "EC2InstanceSavingsPlans");
  EXPECT_EQ(plans[1].commitment_usd, 50.0);
  EXPECT_EQ(plans[1].utilization_pct, std::nullopt);
  EXPECT_EQ(plans[1].used_usd, std::nullopt);
  EXPECT_EQ(plans[1].unused_usd, std::nullopt);
  EXPECT_EQ(plans[1].to_json()["utilization_pct"], nullptr);

  ASSERT_TRUE(coverage.has_value());
  EXPECT_EQ(coverage->total_spend_usd, 500.0);
  EXPECT_EQ(coverage->covered_spend_usd, 300.0);
  EXPECT_EQ(coverage->uncovered_spend_usd, 200.0);
  EXPECT_EQ(coverage->coverage_pct, 60.0);
}

}  // namespace
}  // namespace corvane::aws
