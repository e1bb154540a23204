/*
 * Plans a scan without running it: plan() expands each rule into one entry per region and account
 * and turns every API call descriptor into a JSON call item. Along the way it gathers fixed-call
 * counts, billable services, permissions and a cost range. Fixed calls add the same cost to both
 * bounds, while any other pattern adds only to the upper bound and leaves a note. Prices come from
 * the optional cost model through call_cost and read_number, and the to_dict methods lay the
 * result out as ordered JSON for to_json.
 */
#include "corvane/core/dry_run.h"

#include <set>
#include <unordered_set>

#include "corvane/base/errors.h"
#include "corvane/base/pyfloat.h"

namespace corvane {
namespace {

Json string_array(const std::vector<std::string>& items) {
  Json array = Json::array();
  for (const auto& item : items) array.push_back(item);
  return array;
}

Json object_array(const std::vector<Json>& items) {
  Json array = Json::array();
  for (const auto& item : items) array.push_back(item);
  return array;
}

// A cost-model member, or `fallback` when it is absent or null.
template <typename T>
T read_number(const Json& entry, const char* key, T fallback, const std::string& service,
              const std::string& operation) {
  // A non-object entry reads as the fallback; only a present, non-null member that is not a number
  // throws TypeError naming service.operation and the key.
  if (!entry.is_object()) return fallback;
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return fallback;
  if (!it->is_number()) {
    throw TypeError("cost model entry " + service + "." + operation + ": \"" + key + "\" is not a number");
  }
  return it->get<T>();
}

}  // namespace

Json RuleDryRunEntry::to_dict() const {
  Json out = Json::object();
  out["rule_id"] = rule_id;
  out["region"] = region;
  out["account_id"] = account_id;
  out["calls"] = object_array(calls);
  return out;
}

Json DryRunSummary::to_dict() const {
  Json out = Json::object();
  out["total_fixed_calls"] = total_fixed_calls;
  out["per_resource_calls"] = object_array(per_resource_calls);
  out["billable_services"] = string_array(billable_services);
  out["required_permissions"] = string_array(required_permissions);
  out["estimated_min_cost_usd"] = estimated_min_cost_usd;
  out["estimated_max_cost_usd"] = estimated_max_cost_usd;
  return out;
}

Json DryRunPlan::to_dict() const {
  Json out = Json::object();
  out["planahead"] = planahead;
  out["profile"] = profile;
  out["rule_count"] = rule_count;
  out["regions"] = string_array(regions);
  out["accounts"] = string_array(accounts);
  Json entries = Json::array();
  for (const auto& entry : api_calls) entries.push_back(entry.to_dict());
  out["api_calls"] = std::move(entries);
  out["summary"] = summary.to_dict();
  return out;
}

std::string DryRunPlan::to_json() const { return py_dumps(to_dict(), {.indent = 2}); }

DryRunPlanner::DryRunPlanner(std::vector<PlannedRule> rules, std::vector<std::string> regions,
                             std::optional<std::vector<std::string>> accounts, std::string profile,
                             std::optional<CostModel> cost_model)
    : rules_(std::move(rules)),
      regions_(std::move(regions)),
      profile_(std::move(profile)),
      cost_model_(std::move(cost_model)) {
  // An empty account list counts as absent, so every rule plans at least one account and the
  // per-account loops never come up empty.
  if (accounts && !accounts->empty()) {
    accounts_ = std::move(*accounts);
  } else {
    accounts_ = {"unknown"};
  }
}

bool DryRunPlanner::is_billable(const std::string& service, const std::string& operation) const {
  // A model entry makes a pair billable even at a zero price; otherwise the built-in pairs apply,
  // compared case-sensitively, so "CE" is not "ce".
  if (cost_model_ && cost_model_->count({service, operation}) > 0) return true;
  if (service == "cloudwatch" && operation == "get_metric_statistics") return true;
  if (service == "ce") return true;
  return service == "athena" && operation == "start_query_execution";
}

double DryRunPlanner::call_cost(const std::string& service, const std::string& operation,
                                std::int64_t count) const {
  if (!cost_model_ || cost_model_->empty()) return 0.0;
  auto it = cost_model_->find({service, operation});
  if (it == cost_model_->end() || it->second.is_null() || it->second.empty()) return 0.0;
  const double per_request = read_number<double>(it->second, "cost_per_request", 0.0, service, operation);
  const auto free_tier = read_number<std::int64_t>(it->second, "free_tier", 0, service, operation);
  // Calls within the free tier cost nothing: with cost_per_request 0.5 and no free_tier, 3 calls
  // give 3 x 0.5 = 1.5; with free_tier 3 and no price, 10 calls give 7 x 0.0 = 0.0.
  const std::int64_t charged = count - free_tier > 0 ? count - free_tier : 0;
  return static_cast<double>(charged) * per_request;
}

DryRunPlan DryRunPlanner::plan() const {
  // The cost of 100 resources bounds a per-resource call from above.
  constexpr std::int64_t kPerResourceUpperCount = 100;

  DryRunPlan result;
  std::vector<Json> notes;
  // The sets keep services and permissions sorted and de-duplicated, which fixes their order in
  // the summary.
  std::set<std::string> billable;
  std::set<std::string> permissions;
  double min_cost = 0.0;
  double max_cost = 0.0;
  std::int64_t fixed_total = 0;

  for (const auto& rule : rules_) {
    permissions.insert(rule.required_permissions.begin(), rule.required_permissions.end());

    std::vector<std::pair<std::string, std::string>> iteration_set;
    if (rule.is_global) {
      // A global rule runs once per account, in the first listed region, or us-east-1 when no
      // regions are given.
      const std::string region = regions_.empty() ? "us-east-1" : regions_.front();
      for (const auto& account : accounts_) iteration_set.emplace_back(region, account);
    } else {
      // Regional rules go region-major, covering every account of a region before the next region;
      // with no regions a regional rule plans no entries.
      for (const auto& region : regions_) {
        for (const auto& account : accounts_) iteration_set.emplace_back(region, account);
      }
    }

    for (const auto& [region, account] : iteration_set) {
      RuleDryRunEntry entry{rule.rule_id, region, account, {}};
      for (const auto& call : rule.api_calls) {
        const bool is_billable_call = is_billable(call.service(), call.operation());
        if (is_billable_call) billable.insert(call.service());
        Json item = Json::object();
        item["service"] = call.service();
        item["operation"] = call.operation();
        // Only an exact match with kFixedCall is fixed; any other pattern text, "FIXED" included,
        // takes the per-resource branch and its count is ignored.
        if (call.call_pattern() == kFixedCall) {
          fixed_total += call.fixed_count();
          const double cost = call_cost(call.service(), call.operation(), call.fixed_count());
          min_cost += cost;
          max_cost += cost;
          item["estimated_count"] = call.fixed_count();
          item["billable"] = is_billable_call;
          // A positive cost is rounded to 6 places; a zero cost is stored as the integer 0, so it
          // prints as 0 rather than 0.0.
          if (cost > 0) {
            item["cost_usd"] = py_round(cost, 6);
          } else {
            item["cost_usd"] = 0;
          }
        } else {
          Json note = Json::object();
          note["rule_id"] = rule.rule_id;
          note["service"] = call.service();
          note["operation"] = call.operation();
          note["pattern"] = call.call_pattern();
          note["note"] = call.note();
          notes.push_back(std::move(note));
          // Each per-resource call is priced as 100 calls once per region and account entry:
          // Athena at 0.5 per 100 in two regions adds 1.0 to the upper bound only.
          max_cost += call_cost(call.service(), call.operation(), kPerResourceUpperCount);
          item["estimated_count"] = "varies";
          item["billable"] = is_billable_call;
          item["note"] = call.note();
        }
        entry.calls.push_back(std::move(item));
      }
      result.api_calls.push_back(std::move(entry));
    }
  }

  std::unordered_set<std::string> seen;
  // Notes repeat for every region and account, so only the first of each rule:service:operation
  // key is kept, in plan order.
  for (auto& note : notes) {
    const std::string key = note["rule_id"].get<std::string>() + ":" + note["service"].get<std::string>() +
                            ":" + note["operation"].get<std::string>();
    if (seen.insert(key).second) result.summary.per_resource_calls.push_back(std::move(note));
  }

  result.summary.total_fixed_calls = fixed_total;
  result.summary.billable_services.assign(billable.begin(), billable.end());
  result.summary.required_permissions.assign(permissions.begin(), permissions.end());
  // Both bounds round to 4 places, so a total of 0.00004 becomes 0.0.
  result.summary.estimated_min_cost_usd = py_round(min_cost, 4);
  result.summary.estimated_max_cost_usd = py_round(max_cost, 4);

  result.planahead = true;
  result.profile = profile_;
  result.rule_count = static_cast<std::int64_t>(rules_.size());
  // The recorded regions are the given list, even when empty; a global rule's us-east-1 default
  // does not appear here.
  result.regions = regions_;
  result.accounts = accounts_;
  return result;
}

}  // namespace corvane
