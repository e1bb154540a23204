#include "corvane/pricing/api_costs.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Callmeter, HoldsTheSixChargedOperationsInOrder) {
  ASSERT_EQ(CALLMETER.size(), 6u);
  std::vector<std::pair<std::string, std::string>> keys;
  for (const auto& entry : CALLMETER) keys.emplace_back(entry.service, entry.operation);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"cloudwatch", "get_metric_statistics"},
      {"ce", "get_savings_plans_utilization_details"},
      {"ce", "get_reservation_utilization"},
      {"ce", "get_savings_plans_coverage"},
      {"ce", "get_cost_and_usage"},
      {"athena", "start_query_execution"},
  };
  EXPECT_EQ(keys, expected);

  const ApiCost* cw = CALLMETER.find("cloudwatch", "get_metric_statistics");
  ASSERT_NE(cw, nullptr);
  EXPECT_EQ(cw->cost_per_request, 0.00001);
  EXPECT_EQ(cw->free_tier, 1000000);
  EXPECT_EQ(cw->note, "~$0.01/1,000 after 1M free/month");
  const ApiCost* athena = CALLMETER.find("athena", "start_query_execution");
  ASSERT_NE(athena, nullptr);
  EXPECT_EQ(athena->cost_per_request, 0.005);
  EXPECT_EQ(athena->free_tier, 0);
  EXPECT_EQ(CALLMETER.find("ce", "get_cost_and_usage")->cost_per_request, 0.01);
}

TEST(Callmeter, LookupsAreExact) {
  const std::pair<const char*, const char*> absent[] = {
      {"ec2", "describe_volumes"},
      {"ce", "get_dimension_values"},
      {"CE", "get_cost_and_usage"},
      {"ce", "GetCostAndUsage"},
  };
  for (const auto& [service, operation] : absent) {
    EXPECT_FALSE(CALLMETER.contains(service, operation)) << service << " " << operation;
  }
}

TEST(Callmeter, CostModelKeepsValueTypesAndKeyOrder) {
  const auto model = CALLMETER.cost_model();
  ASSERT_EQ(model.size(), 6u);
  const Json& ce = model.at({"ce", "get_cost_and_usage"});
  EXPECT_EQ(compact_dumps(ce), R"({"cost_per_request":0.01,"free_tier":0,"note":"$0.01 per request"})");
  EXPECT_TRUE(model.at({"cloudwatch", "get_metric_statistics"})["free_tier"].is_number_integer());
}

}  // namespace
}  // namespace corvane
