// The dry-run planner: the AWS calls a scan would make per rule, region and
// account, their billable services, the IAM actions needed and, with a cost
// model, the cost range, all without calling AWS or running a rule.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/base/json.h"
#include "corvane/core/api_call.h"

namespace corvane {

// The metadata the planner reads of one rule; callers fill it from the rule's
// descriptor (see planned_rule() in base_rule.h).
struct PlannedRule {
  std::string rule_id;
  bool is_global = false;
  std::vector<ApiCallDescriptor> api_calls;
  std::vector<std::string> required_permissions;
};

// (service, operation) to an object with "cost_per_request" (real, default
// 0.0), "free_tier" (integer, default 0) and "note" (unused).
using CostModel = std::map<std::pair<std::string, std::string>, Json>;

// The calls of one rule for one region and account. Each call entry is an
// object with the keys, in order, "service", "operation", "estimated_count",
// "billable" and then "cost_usd" (fixed calls) or "note" (per-resource calls).
struct RuleDryRunEntry {
  std::string rule_id;
  std::string region;
  std::string account_id;
  std::vector<Json> calls;

  Json to_dict() const;
};

struct DryRunSummary {
  std::int64_t total_fixed_calls = 0;
  // Objects with "rule_id", "service", "operation", "pattern", "note".
  std::vector<Json> per_resource_calls;
  std::vector<std::string> billable_services;
  std::vector<std::string> required_permissions;
  double estimated_min_cost_usd = 0.0;
  double estimated_max_cost_usd = 0.0;

  Json to_dict() const;
};

struct DryRunPlan {
  bool planahead = true;
  std::string profile;
  std::int64_t rule_count = 0;
  std::vector<std::string> regions;
  std::vector<std::string> accounts;
  std::vector<RuleDryRunEntry> api_calls;
  DryRunSummary summary;

  // The plan as a JSON object, keys in field order.
  Json to_dict() const;
  // The layout of Python's json.dumps(indent=2), no trailing newline.
  std::string to_json() const;
};

// Holds its inputs unchanged; plan() is const and gives an equal plan each
// time. Use from one thread, or share read-only.
class DryRunPlanner {
 public:
  // Absent or empty `accounts` plan one account, "unknown". `profile` is only
  // recorded. Without a cost model (or with an empty one) every cost is 0.
  DryRunPlanner(std::vector<PlannedRule> rules, std::vector<std::string> regions,
                std::optional<std::vector<std::string>> accounts = std::nullopt,
                std::string profile = "quick", std::optional<CostModel> cost_model = std::nullopt);

  DryRunPlan plan() const;

  // True when the cost model lists the pair, or it is CloudWatch's
  // get_metric_statistics, any Cost Explorer ("ce") call, or Athena's
  // start_query_execution.
  bool is_billable(const std::string& service, const std::string& operation) const;
  // (count - free_tier, never below 0) x cost_per_request; 0.0 without an entry.
  double call_cost(const std::string& service, const std::string& operation, std::int64_t count) const;

  const std::vector<std::string>& accounts() const { return accounts_; }

 private:
  std::vector<PlannedRule> rules_;
  std::vector<std::string> regions_;
  std::vector<std::string> accounts_;
  std::string profile_;
  std::optional<CostModel> cost_model_;
};

}  // namespace corvane
