/*
 * Pins the planner's text against Python-style indented JSON for a mixed rule set. It then checks
 * the defaults without a cost model, regions or accounts, the iteration order, per-call costs and
 * billable flags, the rounding of tiny costs, note de-duplication, and ApiCallDescriptor defaults
 * and errors. CALLMETER.cost_model() supplies the prices for the first and the cost tests.
 */
#include "corvane/core/dry_run.h"

#include <gtest/gtest.h>

#include "corvane/base/errors.h"
#include "corvane/pricing/api_costs.h"

namespace corvane {
namespace {

// Three rules: regional with a per-resource call, global Cost Explorer, and
// one with a conditional call whose note needs escaping.
std::vector<PlannedRule> small_rule_set() {
  // Descriptors given only service and operation default to a fixed count of 1 with an empty note.
  // The third rule's note mixes quotes, an accented letter, a character outside the basic plane, a
  // tab and a slash to exercise escaping.
  return {
      {"AWS-EBS-001",
       false,
       {{"ec2", "describe_volumes"},
        {"cloudwatch", "get_metric_statistics", "per_resource", 1, "One per volume"}},
       {"ec2:DescribeVolumes", "ec2:DescribeTags"}},
      {"AWS-SP-002",
       true,
       {{"ce", "get_cost_and_usage", "fixed", 2}, {"ce", "get_dimension_values"}},
       {"ce:GetSavingsPlansCoverage", "ce:GetCostAndUsage", "ec2:DescribeTags"}},
      {"AWS-X-003",
       false,
       {{"athena", "start_query_execution", "per_resource_conditional", 1,
         "CUR \"query\" caf\u00e9 \U0001F600\t/"},
        {"cloudwatch", "get_metric_statistics", "fixed", 0}},
       {}},
  };
}

TEST(DryRunPlanner, PlanTextMatchesPythonIndentedJson) {
  // Two regions and one account give two entries for each regional rule and one us-east-1 entry
  // for the global rule, five in all.
  const DryRunPlanner planner(small_rule_set(), {"us-east-1", "eu-west-1"},
                              std::vector<std::string>{"111111111111"}, "deep", CALLMETER.cost_model());
  const std::string expected = R"__({
  "planahead": true,
  "profile": "deep",
  "rule_count": 3,
  "regions": [
    "us-east-1",
    "eu-west-1"
  ],
  "accounts": [
    "111111111111"
  ],
  "api_calls": [
    {
      "rule_id": "AWS-EBS-001",
      "region": "us-east-1",
      "account_id": "111111111111",
      "calls": [
        {
          "service": "ec2",
          "operation": "describe_volumes",
          "estimated_count": 1,
          "billable": false,
          "cost_usd": 0
        },
        {
          "service": "cloudwatch",
          "operation": "get_metric_statistics",
          "estimated_count": "varies",
          "billable": true,
          "note": "One per volume"
        }
      ]
    },
    {
      "rule_id": "AWS-EBS-001",
      "region": "eu-west-1",
      "account_id": "111111111111",
      "calls": [
        {
          "service": "ec2",
          "operation": "describe_volumes",
          "estimated_count": 1,
          "billable": false,
          "cost_usd": 0
        },
        {
          "service": "cloudwatch",
          "operation": "get_metric_statistics",
          "estimated_count": "varies",
          "billable": true,
          "note": "One per volume"
        }
      ]
    },
    {
      "rule_id": "AWS-SP-002",
      "region": "us-east-1",
      "account_id": "111111111111",
      "calls": [
        {
          "service": "ce",
          "operation": "get_cost_and_usage",
          "estimated_count": 2,
          "billable": true,
          "cost_usd": 0.02
        },
        {
          "service": "ce",
          "operation": "get_dimension_values",
          "estimated_count": 1,
          "billable": true,
          "cost_usd": 0
        }
      ]
    },
    {
      "rule_id": "AWS-X-003",
      "region": "us-east-1",
      "account_id": "111111111111",
      "calls": [
        {
          "service": "athena",
          "operation": "start_query_execution",
          "estimated_count": "varies",
          "billable": true,
          "note": "CUR \"query\" caf\u00e9 \ud83d\ude00\t/"
        },
        {
          "service": "cloudwatch",
          "operation": "get_metric_statistics",
          "estimated_count": 0,
          "billable": true,
          "cost_usd": 0
        }
      ]
    },
    {
      "rule_id": "AWS-X-003",
      "region": "eu-west-1",
      "account_id": "111111111111",
      "calls": [
        {
          "service": "athena",
          "operation": "start_query_execution",
          "estimated_count": "varies",
          "billable": true,
          "note": "CUR \"query\" caf\u00e9 \ud83d\ude00\t/"
        },
        {
          "service": "cloudwatch",
          "operation": "get_metric_statistics",
          "estimated_count": 0,
          "billable": true,
          "cost_usd": 0
        }
      ]
    }
  ],
  "summary": {
    "total_fixed_calls": 5,
    "per_resource_calls": [
      {
        "rule_id": "AWS-EBS-001",
        "service": "cloudwatch",
        "operation": "get_metric_statistics",
        "pattern": "per_resource",
        "note": "One per volume"
      },
      {
        "rule_id": "AWS-X-003",
        "service": "athena",
        "operation": "start_query_execution",
        "pattern": "per_resource_conditional",
        "note": "CUR \"query\" caf\u00e9 \ud83d\ude00\t/"
      }
    ],
    "billable_services": [
      "athena",
      "ce",
      "cloudwatch"
    ],
    "required_permissions": [
      "ce:GetCostAndUsage",
      "ce:GetSavingsPlansCoverage",
      "ec2:DescribeTags",
      "ec2:DescribeVolumes"
    ],
    "estimated_min_cost_usd": 0.02,
    "estimated_max_cost_usd": 1.02
  }
})__";
  // The text must match byte for byte, including key order, indentation and the lack of a trailing
  // newline.
  EXPECT_EQ(planner.plan().to_json(), expected);
}

TEST(DryRunPlanner, WithoutCostModelOrRegionsOrAccounts) {
  auto rules = small_rule_set();
  // The second rule is regional with no calls, so with no regions it plans no entry but still adds
  // its permission.
  std::vector<PlannedRule> two = {rules[1], {"AWS-Y-001", false, {}, {"s3:ListBucket"}}};
  // An explicitly empty account list falls back to "unknown", and the default profile "quick" is
  // recorded.
  const DryRunPlanner planner(two, {}, std::vector<std::string>{});
  // Without a cost model every item cost prints as the integer 0, while the rounded bounds print
  // 0.0; the global rule still plans us-east-1 although regions is empty.
  const std::string expected = R"__({
  "planahead": true,
  "profile": "quick",
  "rule_count": 2,
  "regions": [],
  "accounts": [
    "unknown"
  ],
  "api_calls": [
    {
      "rule_id": "AWS-SP-002",
      "region": "us-east-1",
      "account_id": "unknown",
      "calls": [
        {
          "service": "ce",
          "operation": "get_cost_and_usage",
          "estimated_count": 2,
          "billable": true,
          "cost_usd": 0
        },
        {
          "service": "ce",
          "operation": "get_dimension_values",
          "estimated_count": 1,
          "billable": true,
          "cost_usd": 0
        }
      ]
    }
  ],
  "summary": {
    "total_fixed_calls": 3,
    "per_resource_calls": [],
    "billable_services": [
      "ce"
    ],
    "required_permissions": [
      "ce:GetCostAndUsage",
      "ce:GetSavingsPlansCoverage",
      "ec2:DescribeTags",
      "s3:ListBucket"
    ],
    "estimated_min_cost_usd": 0.0,
    "estimated_max_cost_usd": 0.0
  }
})__";
  EXPECT_EQ(planner.plan().to_json(), expected);
}

TEST(DryRunPlanner, IterationOrderOfGlobalAndRegionalRules) {
  const std::vector<PlannedRule> rules = {{"AWS-R-001", false, {}, {}}, {"AWS-G-001", true, {}, {}}};
  // Rules keep list order; the global rule appears once per account, in the first region, r1.
  const DryRunPlanner planner(rules, {"r1", "r2"}, std::vector<std::string>{"A", "B"});
  const auto plan = planner.plan();
  std::vector<std::string> order;
  for (const auto& e : plan.api_calls) order.push_back(e.rule_id + "@" + e.region + "/" + e.account_id);
  const std::vector<std::string> expected = {"AWS-R-001@r1/A", "AWS-R-001@r1/B", "AWS-R-001@r2/A",
                                             "AWS-R-001@r2/B", "AWS-G-001@r1/A", "AWS-G-001@r1/B"};
  EXPECT_EQ(order, expected);
  // A rule with no calls still yields its entries, each with an empty call list.
  for (const auto& e : plan.api_calls) EXPECT_TRUE(e.calls.empty());
}

TEST(DryRunPlanner, CostsAndBillableFlags) {
  const DryRunPlanner priced({}, {}, std::nullopt, "quick", CALLMETER.cost_model());
  // These exact equalities depend on the prices and free tiers in CALLMETER's model. The 100-call
  // CloudWatch estimate prices at 0.0 there, so per-resource CloudWatch calls add nothing to the
  // upper bound.
  EXPECT_EQ(priced.call_cost("cloudwatch", "get_metric_statistics", 100), 0.0);
  EXPECT_EQ(priced.call_cost("ce", "get_cost_and_usage", 1), 0.01);
  EXPECT_EQ(priced.call_cost("athena", "start_query_execution", 100), 0.5);
  EXPECT_EQ(priced.call_cost("ec2", "describe_volumes", 5), 0.0);

  const DryRunPlanner unpriced({}, {});
  // Every ce operation counts as billable, but only the listed CloudWatch and Athena operations
  // do, and the uppercase "CE" is not matched.
  const std::tuple<const char*, const char*, bool> billable[] = {
      {"ce", "get_anything", true},           {"cloudwatch", "get_metric_statistics", true},
      {"cloudwatch", "list_metrics", false},  {"athena", "start_query_execution", true},
      {"athena", "get_query_results", false}, {"CE", "get_cost_and_usage", false},
  };
  for (const auto& [service, operation, expected] : billable) {
    EXPECT_EQ(unpriced.is_billable(service, operation), expected) << service << " " << operation;
  }
  // Without a model even a billable call costs 0.0.
  EXPECT_EQ(unpriced.call_cost("ce", "get_cost_and_usage", 1), 0.0);

  // A model entry makes an otherwise free call billable; missing keys read as 0.
  CostModel model;
  // Missing keys read as their defaults, so 3 calls at 0.5 give 1.5 and a free_tier of 3 with no
  // price gives 0.0.
  model[{"ec2", "describe_volumes"}] = Json{{"cost_per_request", 0.5}};
  model[{"s3", "list_buckets"}] = Json{{"free_tier", 3}};
  const DryRunPlanner custom({}, {}, std::nullopt, "quick", model);
  EXPECT_TRUE(custom.is_billable("ec2", "describe_volumes"));
  EXPECT_EQ(custom.call_cost("ec2", "describe_volumes", 3), 1.5);
  EXPECT_EQ(custom.call_cost("s3", "list_buckets", 10), 0.0);

  // A present price that is not a number throws TypeError as soon as call_cost reads it.
  model[{"ec2", "describe_volumes"}] = Json{{"cost_per_request", "cheap"}};
  const DryRunPlanner broken({}, {}, std::nullopt, "quick", model);
  EXPECT_THROW(broken.call_cost("ec2", "describe_volumes", 1), TypeError);
}

TEST(DryRunPlanner, TinyCostsRoundAndPrintLikePython) {
  CostModel model;
  // 0.00001 survives rounding to 6 places and prints as Python's 1e-05. 0.00004 rounds to 0.0 at
  // the summary's 4 places and prints as 0.0.
  model[{"ce", "get_cost_and_usage"}] = Json{{"cost_per_request", 0.00001}, {"free_tier", 0}};
  model[{"ce", "get_reservation_utilization"}] = Json{{"cost_per_request", 0.00004}, {"free_tier", 0}};
  const std::vector<PlannedRule> tiny = {{"AWS-T-001", true, {{"ce", "get_cost_and_usage"}}, {}}};
  const std::vector<PlannedRule> tinier = {{"AWS-T-002", true, {{"ce", "get_reservation_utilization"}}, {}}};
  const auto one = DryRunPlanner(tiny, {}, std::nullopt, "quick", model).plan();
  EXPECT_NE(one.to_json().find("\"cost_usd\": 1e-05"), std::string::npos);
  const auto two = DryRunPlanner(tinier, {}, std::nullopt, "quick", model).plan();
  EXPECT_EQ(two.summary.estimated_min_cost_usd, 0.0);
  EXPECT_NE(two.to_json().find("\"estimated_min_cost_usd\": 0.0,"), std::string::npos);
}

TEST(DryRunPlanner, PerResourceNotesKeepFirstOfEachRuleServiceOperation) {
  // Across two regions these rules make six notes under two keys. Both of rule A's calls land
  // under one key because its "FIXED" pattern is not the fixed pattern, so "first" wins and no
  // fixed calls are counted.
  const std::vector<PlannedRule> rules = {
      {"AWS-A-001",
       false,
       {{"ec2", "describe_tags", "per_resource", 1, "first"}, {"ec2", "describe_tags", "FIXED", 7, "second"}},
       {}},
      {"AWS-B-001", false, {{"ec2", "describe_tags", "per_resource", 1, "other rule"}}, {}},
  };
  const auto plan = DryRunPlanner(rules, {"r1", "r2"}).plan();
  ASSERT_EQ(plan.summary.per_resource_calls.size(), 2u);
  EXPECT_EQ(plan.summary.per_resource_calls[0]["note"], "first");
  EXPECT_EQ(plan.summary.per_resource_calls[1]["rule_id"], "AWS-B-001");
  // An unknown pattern text is planned per resource and its count ignored.
  EXPECT_EQ(plan.api_calls[0].calls[1]["estimated_count"], "varies");
  EXPECT_EQ(plan.summary.total_fixed_calls, 0);
}

TEST(ApiCallDescriptor, DefaultsEqualityAndBadInput) {
  const ApiCallDescriptor d("ec2", "describe_volumes");
  EXPECT_EQ(d.call_pattern(), "fixed");
  EXPECT_EQ(d.fixed_count(), 1);
  EXPECT_EQ(d.note(), "");
  // A different count alone makes two descriptors unequal.
  EXPECT_EQ(d, ApiCallDescriptor("ec2", "describe_volumes", "fixed", 1, ""));
  EXPECT_FALSE(d == ApiCallDescriptor("ec2", "describe_volumes", "fixed", 2, ""));
  // Empty service or operation and a negative count throw ValueError at construction; a count of 0
  // is allowed, as the zero-count CloudWatch call in small_rule_set shows.
  EXPECT_THROW(ApiCallDescriptor("", "describe_volumes"), ValueError);
  EXPECT_THROW(ApiCallDescriptor("ec2", ""), ValueError);
  EXPECT_THROW(ApiCallDescriptor("ec2", "describe_volumes", "fixed", -1), ValueError);
}

}  // namespace
}  // namespace corvane
