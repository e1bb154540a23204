// A cost estimator for rule tests that price from the shipped snapshot.
#pragma once

#include <memory>
#include <optional>

#include "corvane/base/json.h"
#include "corvane/pricing/cost_estimator.h"
#include "corvane/rules/testing/snapshot_file.h"

namespace corvane::rules::testing {

// A cost estimator without a pricing client (snapshot prices only) and with
// `discount` as its discount factor.
inline std::shared_ptr<pricing::CostEstimator> discounting_estimator(std::optional<double> discount) {
  return std::make_shared<pricing::CostEstimator>(std::make_shared<pricing::PricingClient>(nullptr, true), discount);
}

// A cost estimator pricing from the test's own snapshot `document` (no
// discount factor), with the file it reads.
struct SnapshotEstimator {
  explicit SnapshotEstimator(const Json& document)
      : file(document),
        estimator(std::make_shared<pricing::PricingClient>(nullptr, true, file.path()), std::nullopt) {}
  SnapshotFile file;
  pricing::CostEstimator estimator;
};

}  // namespace corvane::rules::testing
