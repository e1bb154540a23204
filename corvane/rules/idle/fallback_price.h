// The list price an idle rule multiplies out, read from the rule's own
// pricing-snapshot loader, with the rule's fixed fallback (named as such in
// the evidence) when the snapshot cannot answer. Header-only.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "corvane/pricing/snapshot_loader.h"
#include "corvane/rules/price_source.h"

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
  // What the evidence names the fallback as (price_source.h).
  std::string_view fallback_source = kBuiltInTableUsEast1;
};

// A unit price and, when it is not the snapshot's price for the region,
// where it came from.
struct ListPrice {
  double usd;
  std::optional<std::string_view> stand_in;  // absent: the snapshot's price

  // Names the stand-in under kPriceSourceKey in `evidence`; nothing for a
  // snapshot price.
  void note_source(Json& evidence) const {
    if (stand_in) note_price_source(evidence, *stand_in);
  }
};

// The snapshot price of the lookup's type and variant in `region` from the
// loader `get_loader` returns; any number counts, 0 included. Without one
// (no price, or the snapshot cannot be read: the debug line "Failed to load
// pricing snapshot for <lookup> lookup" with the error) it logs the lookup's
// warning and returns its fallback, marked with the fallback's source. Never
// throws for pricing.
template <class LoaderAccessor>
ListPrice price_or_fallback(LoaderAccessor&& get_loader, const PriceLookup& lookup, const std::string& region,
                            spdlog::logger& logger) {
  try {
    const pricing::SnapshotLoader& loader = get_loader();
    if (const auto price = loader.get_price(lookup.resource_type, region, lookup.variant))
      return {*price, std::nullopt};
  } catch (const std::exception& error) {
    logger.debug("Failed to load pricing snapshot for {} lookup: {}", lookup.lookup, error.what());
  }
  logger.warn("{}", lookup.fallback_warning);
  return {lookup.fallback, lookup.fallback_source};
}

}  // namespace corvane::rules::idle
