// Hourly on-demand prices of instance types and database classes for the
// rightsizing rules: the pricing snapshot first, then a built-in us-east-1
// table, with where each price came from, and the monthly saving of a resize.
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

// Full type or class name ("m5.large", "db.m5.large") to US dollars per hour.
using HourlyPriceTable = std::map<std::string, double, std::less<>>;

// What one plug-in prices from: the snapshot's resource type, its built-in
// table and the debug text logged when the snapshot cannot answer.
struct HourlyPriceBook {
  std::string_view resource_type;  // "ec2_instance", "rds_instance"
  const HourlyPriceTable& built_in;
  std::string_view snapshot_failure;  // "Failed to load pricing snapshot for EC2 instance lookup"
};

// The price of `type` in `region`: the snapshot's own price for it, else the
// snapshot's "_default" stand-in (after the loader's warning when there is
// none), else the built-in us-east-1 price with the warning "Using hardcoded
// us-east-1 price for <type> (region <region> not in snapshot)", else absent.
// A snapshot that cannot be read or holds a bad price is logged at debug
// level and skipped. Never throws for pricing; 0 is a price.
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
  const auto it = book.built_in.find(type);
  if (it == book.built_in.end()) return std::nullopt;
  logger.warn("Using hardcoded us-east-1 price for {} (region {} not in snapshot)", type, region);
  return HourlyPrice{it->second, PriceSource::BUILT_IN};
}

// The monthly saving of moving from the current price to the target price:
// (current - target) x 730, rounded to 2 places. Absent unless both are the
// types' own non-zero prices and the saving is above zero: a resize that
// saves nothing, or rests on a stand-in price, claims no waste.
inline std::optional<double> resize_waste(const std::optional<HourlyPrice>& current,
                                          const std::optional<HourlyPrice>& target) {
  if (!current || !target || !current->is_own() || !target->is_own()) return std::nullopt;
  if (current->usd_per_hour == 0.0 || target->usd_per_hour == 0.0) return std::nullopt;
  const double monthly = py_round((current->usd_per_hour - target->usd_per_hour) * _HOURS_PER_MONTH, 2);
  if (!(monthly > 0.0)) return std::nullopt;
  return monthly;
}

// A resize one rung down: the current price, the target (only when it has a
// price of its own: the ladder also names types that do not exist, such as
// m5.medium) with its price, and the monthly saving of resize_waste.
struct Resize {
  std::optional<HourlyPrice> current_price;
  std::optional<std::string> target;
  std::optional<HourlyPrice> target_price;
  std::optional<double> monthly_waste;
};

// Prices `current` and the ladder's `next` (absent: no smaller size) with
// `price_of(type)`, the current type first.
template <class PriceOf>
Resize plan_resize(const std::string& current, std::optional<std::string> next, PriceOf&& price_of) {
  Resize resize;
  resize.current_price = price_of(current);
  if (next) {
    auto price = price_of(*next);
    if (price && price->is_own()) {
      resize.target = std::move(next);
      resize.target_price = price;
    }
  }
  resize.monthly_waste = resize_waste(resize.current_price, resize.target_price);
  return resize;
}

}  // namespace corvane::rules::overprovisioned
