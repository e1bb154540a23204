// Monthly waste from unit prices, and the run's optional discount.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "corvane/core/scan_services.h"
#include "corvane/pricing/pricing_client.h"

namespace corvane::pricing {

// Made once per run over the run's pricing client and handed to every rule
// scan. Holds no mutable state of its own: safe to share between threads.
class CostEstimator : public CostEstimatorInterface {
 public:
  // `discount_factor` is the fraction taken off (0.30: 30 % lower); stored
  // unchecked. Absent: no discount configured.
  explicit CostEstimator(std::shared_ptr<const PricingClient> pricing_client,
                         std::optional<double> discount_factor = std::nullopt);

  // Unit price × quantity, rounded to 4 places; absent without a unit price.
  // No unit conversion: callers ask only for types priced per month.
  // Pricing errors pass through.
  std::optional<double> estimate_monthly_waste(const std::string& resource_type, const std::string& region,
                                               const std::string& variant = "_default", double quantity = 1.0,
                                               const Json& attributes = Json::object()) const override;

  // Whether the snapshot holds the variant's own price for the region.
  // Pricing errors pass through.
  bool has_own_price(const std::string& resource_type, const std::string& region,
                     const std::string& variant) const override;

  // monthly_waste × (1 − factor), rounded to 4 places; absent without a factor.
  std::optional<double> apply_discount(double monthly_waste) const override;

  std::optional<double> discount_factor() const override { return discount_factor_; }

 private:
  std::shared_ptr<const PricingClient> pricing_;
  std::optional<double> discount_factor_;
};

}  // namespace corvane::pricing
