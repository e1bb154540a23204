// The hourly list price an idle rule multiplies by the hours of a month, read
// from the rule's own pricing-snapshot loader, with the rule's fixed fallback
// when the snapshot cannot answer. Header-only.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "corvane/pricing/snapshot_loader.h"

namespace corvane::rules::idle {

// The snapshot price of `resource_type`/`variant` in `region` from the loader
// `get_loader` returns; any number counts, 0 included. Without one (no price,
// or the snapshot cannot be read: the debug line "Failed to load pricing
// snapshot for <lookup> lookup" with the error) it warns "Using hardcoded
// fallback price $<fallback>/hr for <subject> in <region>" and returns
// `fallback`. Never throws for pricing.
template <class LoaderAccessor>
double hourly_price_or_fallback(LoaderAccessor&& get_loader, const std::string& resource_type,
                                const std::string& variant, const std::string& region, double fallback,
                                std::string_view lookup, std::string_view subject, spdlog::logger& logger) {
  try {
    const pricing::SnapshotLoader& loader = get_loader();
    if (const auto price = loader.get_price(resource_type, region, variant)) return *price;
  } catch (const std::exception& error) {
    logger.debug("Failed to load pricing snapshot for {} lookup: {}", lookup, error.what());
  }
  logger.warn("Using hardcoded fallback price ${:.4f}/hr for {} in {}", fallback, subject, region);
  return fallback;
}

}  // namespace corvane::rules::idle
