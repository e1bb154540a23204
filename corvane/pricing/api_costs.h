// The AWS API operations charged per request, with their prices: the cost
// model of the dry run. Every operation not listed is free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "corvane/base/json.h"

namespace corvane {

// The price of one (service, operation) pair. `service` and `operation` are
// the SDK's lower-case names, as in an ApiCallDescriptor.
struct ApiCost {
  std::string service;
  std::string operation;
  double cost_per_request = 0.0;  // USD per request beyond the free tier
  std::int64_t free_tier = 0;     // requests that cost nothing
  std::string note;
};

// A read-only table of prices in declaration order. Keys are exact and
// case-sensitive. Thread-safe to read.
class ApiCostTable {
 public:
  explicit ApiCostTable(std::vector<ApiCost> entries);

  // The entry of (service, operation), or nullptr when the call is not priced.
  const ApiCost* find(const std::string& service, const std::string& operation) const;
  bool contains(const std::string& service, const std::string& operation) const {
    return find(service, operation) != nullptr;
  }
  std::size_t size() const { return entries_.size(); }
  std::vector<ApiCost>::const_iterator begin() const { return entries_.begin(); }
  std::vector<ApiCost>::const_iterator end() const { return entries_.end(); }

  // The table as the dry-run planner's cost model: (service, operation) to an
  // object with "cost_per_request", "free_tier" and "note", in that order.
  std::map<std::pair<std::string, std::string>, Json> cost_model() const;

 private:
  std::vector<ApiCost> entries_;
};

// The six per-request charges, as of April 2026 (conservative estimates).
extern const ApiCostTable CALLMETER;

}  // namespace corvane
