#include "corvane/core/resource_grouping.h"

#include <map>

#include "corvane/base/compensated_sum.h"
#include "corvane/base/pyfloat.h"

namespace corvane {

ResourceIdentity resource_identity(const Finding& finding) {
  return {finding.account_id, finding.region, finding.resource_type, finding.resource_id};
}

std::vector<ResourceOfFindings> resources_of(const std::vector<Finding>& findings) {
  std::map<ResourceIdentity, std::size_t> index;
  std::vector<ResourceOfFindings> resources;
  const auto take_larger = [](std::optional<double>& kept, const std::optional<double>& v) {
    if (v && (!kept || *v > *kept)) kept = v;
  };
  for (const Finding& f : findings) {
    const auto [it, added] = index.try_emplace(resource_identity(f), resources.size());
    if (added) resources.push_back({.first = &f});
    ResourceOfFindings& r = resources[it->second];
    ++r.findings;
    take_larger(r.monthly, f.estimated_monthly_waste_usd);
    take_larger(r.adjusted, f.adjusted_monthly_waste_usd);
  }
  return resources;
}

double monthly_of(const std::vector<ResourceOfFindings>& resources) {
  std::map<std::string, std::vector<double>> by_account;
  for (const ResourceOfFindings& r : resources)
    if (r.monthly) by_account[r.first->account_id].push_back(*r.monthly);
  if (by_account.size() <= 1) return by_account.empty() ? 0.0 : compensated_sum(by_account.begin()->second);
  std::vector<double> accounts;
  for (const auto& [account, own] : by_account) accounts.push_back(py_round(compensated_sum(own), 2));
  return compensated_sum(accounts);
}

double monthly_counted_once(const std::vector<Finding>& findings) {
  return monthly_of(resources_of(findings));
}

}  // namespace corvane
