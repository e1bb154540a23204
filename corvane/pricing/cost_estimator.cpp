#include "corvane/pricing/cost_estimator.h"

#include <stdexcept>

#include "corvane/base/pyfloat.h"

namespace corvane::pricing {

CostEstimator::CostEstimator(std::shared_ptr<const PricingClient> pricing_client,
                             std::optional<double> discount_factor)
    : pricing_(std::move(pricing_client)), discount_factor_(discount_factor) {
  if (!pricing_) throw std::invalid_argument("CostEstimator needs a pricing client");
}

std::optional<double> CostEstimator::estimate_monthly_waste(const std::string& resource_type,
                                                            const std::string& region,
                                                            const std::string& variant, double quantity,
                                                            const Json& attributes) const {
  std::optional<double> unit_price = pricing_->get_price(resource_type, region, variant, attributes);
  if (!unit_price) return std::nullopt;
  return py_round(*unit_price * quantity, 4);
}

bool CostEstimator::has_own_price(const std::string& resource_type, const std::string& region,
                                  const std::string& variant) const {
  return pricing_->snapshot().get_own_price(resource_type, region, variant).has_value();
}

std::optional<double> CostEstimator::apply_discount(double monthly_waste) const {
  if (!discount_factor_) return std::nullopt;
  return py_round(monthly_waste * (1.0 - *discount_factor_), 4);
}

}  // namespace corvane::pricing
