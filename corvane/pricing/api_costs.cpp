#include "corvane/pricing/api_costs.h"

namespace corvane {

ApiCostTable::ApiCostTable(std::vector<ApiCost> entries) : entries_(std::move(entries)) {}

const ApiCost* ApiCostTable::find(const std::string& service, const std::string& operation) const {
  for (const auto& entry : entries_) {
    if (entry.service == service && entry.operation == operation) return &entry;
  }
  return nullptr;
}

std::map<std::pair<std::string, std::string>, Json> ApiCostTable::cost_model() const {
  std::map<std::pair<std::string, std::string>, Json> model;
  for (const auto& entry : entries_) {
    Json value = Json::object();
    value["cost_per_request"] = entry.cost_per_request;
    value["free_tier"] = entry.free_tier;
    value["note"] = entry.note;
    model.emplace(std::make_pair(entry.service, entry.operation), std::move(value));
  }
  return model;
}

const ApiCostTable CALLMETER({
    {"cloudwatch", "get_metric_statistics", 0.00001, 1000000, "~$0.01/1,000 after 1M free/month"},
    {"ce", "get_savings_plans_utilization_details", 0.01, 0, "$0.01 per request"},
    {"ce", "get_reservation_utilization", 0.01, 0, "$0.01 per request"},
    {"ce", "get_savings_plans_coverage", 0.01, 0, "$0.01 per request"},
    {"ce", "get_cost_and_usage", 0.01, 0, "$0.01 per request"},
    {"athena", "start_query_execution", 0.005, 0, "~$5/TB scanned; estimate ~1MB per CUR query = ~$0.005"},
});

}  // namespace corvane
