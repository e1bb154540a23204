// Hourly on-demand prices of instance types and database classes for the
// rightsizing rules: the pricing snapshot first, then a built-in us-east-1
// table, with where each price came from, and the monthly saving of a resize
// priced from one source.
// Header-only and stateless, so each plug-in keeps its own loader and links
// nothing more.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "corvane/base/pyfloat.h"
#include "corvane/pricing/snapshot_loader.h"
#include "corvane/rules/price_source.h"

namespace corvane::rules::overprovisioned {

// Hours in a billing month: hourly prices times this are monthly amounts.
inline constexpr int _HOURS_PER_MONTH = 730;

// Where a price came from. Only SNAPSHOT and BUILT_IN are the type's own:
// SNAPSHOT_DEFAULT is the snapshot's "_default" stand-in for a type it does
// not list, which says nothing about that type.
enum class PriceSource { SNAPSHOT, SNAPSHOT_DEFAULT, BUILT_IN };

struct HourlyPrice {
  double usd_per_hour;
  PriceSource source;

  bool is_own() const { return source != PriceSource::SNAPSHOT_DEFAULT; }
  friend bool operator==(const HourlyPrice&, const HourlyPrice&) = default;
};

// Names the built-in us-east-1 table under kPriceSourceKey in `evidence` when
// `price` came from it; a snapshot price for the region needs no note.
inline void note_price_source(Json& evidence, const std::optional<HourlyPrice>& price) {
  if (price && price->source == PriceSource::BUILT_IN)
    rules::note_price_source(evidence, kBuiltInTableUsEast1);
}

// Full type or class name ("m5.large", "db.m5.large") to US dollars per hour.
using HourlyPriceTable = std::map<std::string, double, std::less<>>;

// What one plug-in prices from: the snapshot's resource type, its built-in
// table and the debug text logged when the snapshot cannot answer.
struct HourlyPriceBook {
  std::string_view resource_type;  // "ec2_instance", "rds_instance"
  const HourlyPriceTable& built_in;
  std::string_view snapshot_failure;  // "Failed to load pricing snapshot for EC2 instance lookup"
};

// The snapshot's own price of `type` in `region`: absent when it has none
// (its "_default" stand-in does not count) or cannot be read, which is
// logged at debug level. Never throws for pricing; 0 is a price.
template <class LoaderAccessor>
std::optional<double> snapshot_hourly_price(LoaderAccessor&& get_loader, const HourlyPriceBook& book,
                                            const std::string& type, const std::string& region,
                                            spdlog::logger& logger) {
  try {
    return get_loader().get_own_price(std::string(book.resource_type), region, type);
  } catch (const std::exception& error) {
    logger.debug("{}: {}", book.snapshot_failure, error.what());
  }
  return std::nullopt;
}

// The built-in us-east-1 price of `type`, with the warning "Using hardcoded
// us-east-1 price for <type> (region <region> not in snapshot)"; absent
// without a warning when the table does not list the type.
inline std::optional<HourlyPrice> built_in_hourly_price(const HourlyPriceBook& book, const std::string& type,
                                                        const std::string& region, spdlog::logger& logger) {
  const auto it = book.built_in.find(type);
  if (it == book.built_in.end()) return std::nullopt;
  logger.warn("Using hardcoded us-east-1 price for {} (region {} not in snapshot)", type, region);
  return HourlyPrice{it->second, PriceSource::BUILT_IN};
}

// The price of `type` in `region`: the snapshot's own price for it, else the
// snapshot's "_default" stand-in (after the loader's warning when there is
// none), else the built-in us-east-1 price (built_in_hourly_price), else
// absent. A snapshot that cannot be read or holds a bad price is logged at
// debug level and skipped. Never throws for pricing; 0 is a price.
template <class LoaderAccessor>
std::optional<HourlyPrice> lookup_hourly_price(LoaderAccessor&& get_loader, const HourlyPriceBook& book,
                                               const std::string& type, const std::string& region,
                                               spdlog::logger& logger) {
  const std::string resource_type(book.resource_type);
  try {
    const pricing::SnapshotLoader& loader = get_loader();
    if (const auto own = loader.get_own_price(resource_type, region, type)) {
      return HourlyPrice{*own, PriceSource::SNAPSHOT};
    }
    if (const auto stand_in = loader.get_price(resource_type, region, type)) {
      return HourlyPrice{*stand_in, PriceSource::SNAPSHOT_DEFAULT};
    }
  } catch (const std::exception& error) {
    logger.debug("{}: {}", book.snapshot_failure, error.what());
  }
  return built_in_hourly_price(book, type, region, logger);
}

// The monthly saving of moving from the current price to the target price:
// (current - target) x 730, rounded to 2 places. Absent unless both are the
// types' own non-zero prices from one source and the saving is above zero: a
// resize that saves nothing, rests on a stand-in price, or sets one region's
// price against another's, claims no waste.
inline std::optional<double> resize_waste(const std::optional<HourlyPrice>& current,
                                          const std::optional<HourlyPrice>& target) {
  if (!current || !target || !current->is_own() || !target->is_own()) return std::nullopt;
  if (current->source != target->source) return std::nullopt;
  if (current->usd_per_hour == 0.0 || target->usd_per_hour == 0.0) return std::nullopt;
  const double monthly = py_round((current->usd_per_hour - target->usd_per_hour) * _HOURS_PER_MONTH, 2);
  if (!(monthly > 0.0)) return std::nullopt;
  return monthly;
}

// A resize one rung down: the current price, the target with its price, and
// the monthly saving of resize_waste. Both prices, when both are present,
// come from one source.
struct Resize {
  std::optional<HourlyPrice> current_price;
  std::optional<std::string> target;
  std::optional<HourlyPrice> target_price;
  std::optional<double> monthly_waste;
};

// Prices `current` and the ladder's `next` (absent: no smaller size) in
// `region` from one source: the snapshot's own prices of both for the region,
// else the built-in us-east-1 table's prices of both, else the pair is not
// priced (the current type keeps whichever price it has, alone, and the
// resize claims no waste). The target is kept only when it has a price of
// its own somewhere (the ladder also names types that do not exist, such as
// m5.medium), and not when it costs as much as the current type or more: that
// is no resize down.
template <class LoaderAccessor>
Resize plan_resize(LoaderAccessor&& get_loader, const HourlyPriceBook& book, const std::string& region,
                   spdlog::logger& logger, const std::string& current,
                   const std::optional<std::string>& next) {
  const auto snapshot = [&](const std::string& type) -> std::optional<HourlyPrice> {
    const auto price = snapshot_hourly_price(get_loader, book, type, region, logger);
    if (!price) return std::nullopt;
    return HourlyPrice{*price, PriceSource::SNAPSHOT};
  };
  const auto listed = [&](const std::string& type) { return book.built_in.contains(type); };

  Resize resize;
  const auto snapshot_current = snapshot(current);
  const auto snapshot_next = next ? snapshot(*next) : std::nullopt;
  if (snapshot_current && snapshot_next) {
    resize.current_price = snapshot_current;
    resize.target_price = snapshot_next;
  } else if (listed(current) && next && listed(*next)) {
    resize.current_price = built_in_hourly_price(book, current, region, logger);
    resize.target_price = built_in_hourly_price(book, *next, region, logger);
  } else {
    resize.current_price =
        snapshot_current ? snapshot_current : built_in_hourly_price(book, current, region, logger);
    if (next && (snapshot_next || listed(*next))) resize.target = next;
    return resize;
  }
  if (!(resize.target_price->usd_per_hour < resize.current_price->usd_per_hour)) {
    resize.target_price.reset();
    return resize;
  }
  resize.target = next;
  resize.monthly_waste = resize_waste(resize.current_price, resize.target_price);
  return resize;
}

}  // namespace corvane::rules::overprovisioned
