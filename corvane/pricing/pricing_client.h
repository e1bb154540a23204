// Unit prices for the cost estimator, from the pricing snapshot, with a cache.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "corvane/base/json.h"
#include "corvane/core/scan_services.h"
#include "corvane/pricing/snapshot_loader.h"

namespace corvane::pricing {

// Answers "what does one unit of this resource type, variant and region
// cost" in US dollars per the snapshot's unit for the type. Found prices are
// cached for the client's life under "<type>:<variant>:<region>" (the variant
// asked for, also when "_default" answered); absent prices are not cached.
// Safe to share between threads: one client serves every worker of a run.
class PricingClient {
 public:
  // `session` is only tested for presence and not owned; with a session and
  // not `offline`, each cache miss first tries the live lookup (which today
  // always yields nothing). `snapshot_path` goes to SnapshotLoader unchanged
  // (empty: the shipped snapshot). Reads nothing yet.
  explicit PricingClient(const AwsSessionInterface* session = nullptr, bool offline = false,
                         std::string snapshot_path = "");

  // The price of one unit, or absent when none is known. `attributes` reach
  // only the live lookup; they are no part of the cache key. Errors of the
  // snapshot loader (PricingError for a missing or broken file) pass through
  // and cache nothing.
  std::optional<double> get_price(const std::string& resource_type, const std::string& region,
                                  const std::string& variant = "_default",
                                  const Json& attributes = Json::object()) const;

  const SnapshotLoader& snapshot() const { return snapshot_; }

 private:
  // The live lookup: logs a debug line and yields absent; never throws.
  std::optional<double> get_live_price(const std::string& resource_type, const std::string& region,
                                       const std::string& variant, const Json& attributes) const;

  const AwsSessionInterface* session_;
  bool offline_;
  SnapshotLoader snapshot_;
  mutable std::shared_mutex cache_mutex_;
  mutable std::unordered_map<std::string, double> cache_;
};

}  // namespace corvane::pricing
