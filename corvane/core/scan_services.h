// Header-only interfaces of the services a rule scan receives. The rule
// framework declares them; their owners implement them (the guarded session
// in providers/aws, the exemption checker in exemptions, the cost estimator
// in pricing), so rule plug-ins need not link those libraries.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "corvane/base/isotime.h"
#include "corvane/base/json.h"
#include "corvane/providers/aws/sdk/client.h"
#include "corvane/providers/aws/sdk/session.h"

namespace corvane {

using TagMap = std::map<std::string, std::string>;

// The guarded read-only AWS session (SafeBoto3Session). Every client it makes
// refuses, before anything is sent, each operation that does not read.
// Safe to share between threads.
class AwsSessionInterface {
 public:
  virtual ~AwsSessionInterface() = default;
  // A new guarded client. Without `options.region_name` the session's default
  // region (when set and not empty) is used. SDK errors propagate.
  virtual std::unique_ptr<aws::sdk::Client> client(const std::string& service_name,
                                                   const aws::sdk::ClientOptions& options = {}) const = 0;
  // The default region given at construction, if any.
  virtual const std::optional<std::string>& region_name() const = 0;
};

// Tag-based exemption and parked checks (ExemptionChecker). Thread-safe.
class ExemptionCheckerInterface {
 public:
  virtual ~ExemptionCheckerInterface() = default;
  virtual bool is_exempt(const TagMap& tags, TimePoint scan_time) const = 0;
  virtual bool is_parked(const TagMap& tags) const = 0;
  virtual bool is_expired_exemption(const TagMap& tags, TimePoint scan_time) const = 0;
};

// Prices waste and applies the run's discount (CostEstimator). Thread-safe.
class CostEstimatorInterface {
 public:
  virtual ~CostEstimatorInterface() = default;
  // Absent when no unit price is known.
  virtual std::optional<double> estimate_monthly_waste(const std::string& resource_type,
                                                       const std::string& region,
                                                       const std::string& variant = "_default",
                                                       double quantity = 1.0,
                                                       const Json& attributes = Json::object()) const = 0;
  // True when the price estimate_monthly_waste uses for `variant` is that
  // variant's own, false when only the type's "_default" stand-in (or
  // nothing) prices it: a difference between two variants means nothing then.
  virtual bool has_own_price(const std::string& resource_type, const std::string& region,
                             const std::string& variant) const = 0;
  // Absent when no discount factor is configured.
  virtual std::optional<double> apply_discount(double monthly_waste) const = 0;
  virtual std::optional<double> discount_factor() const = 0;
};

}  // namespace corvane
