// On-demand Redshift node prices (us-east-1), shared by the Redshift rules:
// US dollars per node and hour, keyed by the exact node type. A type outside
// the table has no price here.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace corvane::rules {

inline const std::map<std::string, double, std::less<>>& redshift_node_hourly_prices() {
  static const std::map<std::string, double, std::less<>> prices = {
      {"dc2.large", 0.25},   {"dc2.8xlarge", 4.8},    {"ra3.xlplus", 1.086},
      {"ra3.4xlarge", 3.26}, {"ra3.16xlarge", 13.04},
  };
  return prices;
}

inline std::optional<double> redshift_node_hourly_price(const std::string& node_type) {
  const auto it = redshift_node_hourly_prices().find(node_type);
  if (it == redshift_node_hourly_prices().end()) return std::nullopt;
  return it->second;
}

}  // namespace corvane::rules
