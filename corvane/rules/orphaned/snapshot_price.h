// The EBS snapshot storage price the snapshot-pricing orphaned rules use, with
// the fallback when the pricing snapshot cannot answer. Each plug-in passes
// its own loader, made once at first use and kept for the process.
#pragma once

#include <exception>
#include <string>

#include <spdlog/spdlog.h>

#include "corvane/base/json.h"
#include "corvane/pricing/snapshot_loader.h"
#include "corvane/rules/price_source.h"

namespace corvane::rules::orphaned {

// US dollars per GB-month of EBS snapshot storage in us-east-1, used for every
// region the snapshot does not price.
inline constexpr double _SNAPSHOT_PRICE_PER_GB_FALLBACK = 0.05;

// A snapshot storage price, and whether the fallback stood in for the
// region's own.
struct SnapshotStoragePrice {
  double usd;
  bool fallback;
};

// The "ebs_snapshot" price of `region` from the loader `get_loader` returns;
// any number counts, 0 included. Without one (no price, or the snapshot
// cannot be read: a debug line with the error) it logs the fallback warning
// and returns _SNAPSHOT_PRICE_PER_GB_FALLBACK, marked as the fallback. Never
// throws for pricing.
template <class LoaderAccessor>
SnapshotStoragePrice snapshot_storage_price(LoaderAccessor&& get_loader, const std::string& region,
                                            spdlog::logger& logger) {
  try {
    const pricing::SnapshotLoader& loader = get_loader();
    if (const auto price = loader.get_price("ebs_snapshot", region, "_default")) return {*price, false};
  } catch (const std::exception& error) {
    logger.debug("Failed to load pricing snapshot for EBS snapshot lookup: {}", error.what());
  }
  logger.warn("Using hardcoded fallback price ${:.3f}/GB for EBS snapshot in {}",
              _SNAPSHOT_PRICE_PER_GB_FALLBACK, region);
  return {_SNAPSHOT_PRICE_PER_GB_FALLBACK, true};
}

// The price alone (snapshot_storage_price).
template <class LoaderAccessor>
double _get_snapshot_price_per_gb(LoaderAccessor&& get_loader, const std::string& region,
                                  spdlog::logger& logger) {
  return snapshot_storage_price(get_loader, region, logger).usd;
}

// Names the fallback, a us-east-1 price, under price_source in `evidence`.
inline void note_price_source(Json& evidence, const SnapshotStoragePrice& price) {
  if (price.fallback) rules::note_price_source(evidence, kBuiltInTableUsEast1);
}

}  // namespace corvane::rules::orphaned
