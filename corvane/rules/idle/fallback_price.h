// The list price an idle rule multiplies out, read from the rule's own
// pricing-snapshot loader, with the rule's fixed fallback when the snapshot
// cannot answer. Header-only.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "corvane/pricing/snapshot_loader.h"

namespace corvane::rules::idle {

// What to ask the snapshot, and what to do without an answer.
struct PriceLookup {
  std::string resource_type;
  std::string variant = "_default";
  double fallback;
  // "NAT Gateway" in "Failed to load pricing snapshot for NAT Gateway lookup".
  std::string_view lookup;
  // The warning logged when the fallback is used, complete.
  std::string fallback_warning;
};

// The snapshot price of the lookup's type and variant in `region` from the
// loader `get_loader` returns; any number counts, 0 included. Without one
// (no price, or the snapshot cannot be read: the debug line "Failed to load
// pricing snapshot for <lookup> lookup" with the error) it logs the lookup's
// warning and returns its fallback. Never throws for pricing.
template <class LoaderAccessor>
double price_or_fallback(LoaderAccessor&& get_loader, const PriceLookup& lookup, const std::string& region,
                         spdlog::logger& logger) {
  try {
    const pricing::SnapshotLoader& loader = get_loader();
    if (const auto price = loader.get_price(lookup.resource_type, region, lookup.variant)) return *price;
  } catch (const std::exception& error) {
    logger.debug("Failed to load pricing snapshot for {} lookup: {}", lookup.lookup, error.what());
  }
  logger.warn("{}", lookup.fallback_warning);
  return lookup.fallback;
}

}  // namespace corvane::rules::idle
