// A monthly amount priced from the pricing snapshot through the scan's cost
// estimator, with a rule's own fixed price standing in only where the
// snapshot has none for the region, and no amount where neither prices it.
// Header-only: rule plug-ins reach the snapshot through the estimator and
// link nothing more.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "corvane/base/json.h"
#include "corvane/base/pyfloat.h"
#include "corvane/core/scan_services.h"
#include "corvane/rules/price_source.h"

namespace corvane::rules {

enum class PriceSource {
  kSnapshot,  // the snapshot's price for the resource's own region
  kBuiltIn,   // the rule's built-in us-east-1 list price, not the region's own
  kNone,      // nothing prices it: the amount is absent
};

struct ListedPrice {
  std::optional<double> amount;  // absent exactly when `source` is kNone
  PriceSource source = PriceSource::kNone;
};

// One unit price to ask for: `variant` of `resource_type` in the snapshot,
// `fallback` (per unit) when the snapshot has no price for the region.
// `label` names it in warnings ("Redshift node type ra3.4xlarge").
struct PriceQuestion {
  std::string resource_type;
  std::string variant;
  std::optional<double> fallback;
  std::string label;
};

// `quantity` units at the snapshot's price for `region`, asked through
// `estimator` (which rounds to 4 places); without an estimator or a snapshot
// price, the question's fallback times `quantity` after the debug line "No
// snapshot price for <label> in <region>; using the fallback list price
// <price>"; without a fallback, absent after "No price for <label> in
// <region>; no waste is estimated". Debug lines: the snapshot records the
// miss, and the scan names every unpriced (type, region) once. Pricing
// errors pass through.
inline ListedPrice listed_monthly(const CostEstimatorInterface* estimator, const PriceQuestion& question,
                                  const std::string& region, double quantity, spdlog::logger& logger) {
  if (estimator != nullptr) {
    if (auto amount =
            estimator->estimate_monthly_waste(question.resource_type, region, question.variant, quantity)) {
      return {amount, PriceSource::kSnapshot};
    }
  }
  if (question.fallback) {
    logger.debug("No snapshot price for {} in {}; using the fallback list price {}", question.label, region,
                py_repr(*question.fallback));
    return {*question.fallback * quantity, PriceSource::kBuiltIn};
  }
  logger.debug("No price for {} in {}; no waste is estimated", question.label, region);
  return {std::nullopt, PriceSource::kNone};
}

// The unit price itself (a quantity of 1), for callers that multiply it out
// in their own order; exact for snapshot prices of up to 4 decimal places.
inline ListedPrice listed_unit_price(const CostEstimatorInterface* estimator, const PriceQuestion& question,
                                     const std::string& region, spdlog::logger& logger) {
  return listed_monthly(estimator, question, region, 1.0, logger);
}

// The weaker of two sources, for an amount made of two prices.
inline PriceSource weaker(PriceSource a, PriceSource b) { return a > b ? a : b; }

// Evidence of a price that is not the snapshot's for the resource's region:
// kPriceSourceKey naming the rule's built-in us-east-1 table; for no price at
// all, "unpriced_type" naming what could not be priced.
inline void note_price_source(Json& evidence, PriceSource source, const std::string& unpriced_type) {
  if (source == PriceSource::kBuiltIn) note_price_source(evidence, kBuiltInTableUsEast1);
  if (source == PriceSource::kNone) evidence["unpriced_type"] = unpriced_type;
}

}  // namespace corvane::rules
