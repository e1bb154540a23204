// A cost estimator for rule tests that price from the shipped snapshot.
#pragma once

#include <memory>
#include <optional>

#include "corvane/pricing/cost_estimator.h"

namespace corvane::rules::testing {

// A cost estimator without a pricing client (snapshot prices only) and with
// `discount` as its discount factor.
inline std::shared_ptr<pricing::CostEstimator> discounting_estimator(std::optional<double> discount) {
  return std::make_shared<pricing::CostEstimator>(std::make_shared<pricing::PricingClient>(nullptr, true), discount);
}

}  // namespace corvane::rules::testing
