// The grouping of findings by resource behind every total a person reads:
// each resource (account, region, type, id) counted once, at the largest
// figure among its findings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/core/finding.h"

namespace corvane {

// account_id, region, resource_type, resource_id, in that order. A DynamoDB
// table and an ElastiCache cluster both named "sessions" in one account and
// region are two resources. The dashboard's scripts key a finding the same
// way: JSON.stringify([f.account_id, f.region, f.resource_type, f.resource_id]).
using ResourceIdentity = std::tuple<std::string, std::string, std::string, std::string>;
ResourceIdentity resource_identity(const Finding& finding);

// A resource of some findings: its first finding, how many findings it
// carries and the largest of their monthly and discounted figures (absent
// when none of them has one).
struct ResourceOfFindings {
  const Finding* first = nullptr;
  std::int64_t findings = 0;
  std::optional<double> monthly, adjusted;
};

// The resources of `findings`, in order of first finding. The pointers
// point into `findings`.
std::vector<ResourceOfFindings> resources_of(const std::vector<Finding>& findings);

// The monthly figure of `resources`, each at its largest figure; resources
// without a figure add nothing. Over several accounts it is the sum of the
// accounts' figures each to the cent, as their rows print them, so that the
// rows add up to it to the cent.
double monthly_of(const std::vector<ResourceOfFindings>& resources);

// monthly_of the resources of `findings`.
double monthly_counted_once(const std::vector<Finding>& findings);

}  // namespace corvane
