/*
 * Resolves a unit price through a per-client cache, then an optional live lookup, then the
 * snapshot loader, and caches only prices that were found. get_price holds the shared lock only
 * while reading the cache and drops it before any lookup, so threads reading the cache never wait
 * on a snapshot read. It takes the exclusive lock only to insert.
 */
#include "corvane/pricing/pricing_client.h"

#include <exception>
#include <mutex>

#include "corvane/base/log.h"

namespace corvane::pricing {
namespace {

// One named logger shared by every client, created on first use.
std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = log::get("corvane.pricing.client");
  return instance;
}

}  // namespace

PricingClient::PricingClient(const AwsSessionInterface* session, bool offline, std::string snapshot_path)
    : session_(session), offline_(offline), snapshot_(std::move(snapshot_path)) {}

std::optional<double> PricingClient::get_price(const std::string& resource_type, const std::string& region,
                                               const std::string& variant, const Json& attributes) const {
  // The key leaves out the attributes and holds the variant asked for, not the one that answered:
  // "ec2_volume:st1:us-east-1" caches the "_default" price when st1 has none.
  const std::string key = resource_type + ":" + variant + ":" + region;
  {
    std::shared_lock<std::shared_mutex> lock(cache_mutex_);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
  }
  std::optional<double> price;
  if (!offline_ && session_ != nullptr) price = get_live_price(resource_type, region, variant, attributes);
  // The snapshot is asked whenever the live lookup yields nothing; its exceptions leave here
  // before anything is cached.
  if (!price) price = snapshot_.get_price(resource_type, region, variant);
  if (price) {
    std::unique_lock<std::shared_mutex> lock(cache_mutex_);
    // If two threads missed the same key at once, emplace keeps whichever entry came first; both
    // came from the same lookups.
    cache_.emplace(key, *price);
  }
  return price;
}

std::optional<double> PricingClient::get_live_price(const std::string& resource_type,
                                                    const std::string& region, const std::string& variant,
                                                    const Json& /*attributes*/) const {
  try {
    logger()->debug(
        "Live pricing lookup for {}/{} in {} — returning None (Phase 1 stub, snapshot fallback active)",
        resource_type, variant, region);
  } catch (const std::exception& e) {
    try {
      logger()->debug("Live pricing API unavailable, falling back to snapshot: {}", e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace corvane::pricing
