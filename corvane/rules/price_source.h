// How a finding says that its prices are not the pricing snapshot's list
// prices for the resource's own region: the evidence key kPriceSourceKey
// names the stand-in, so a reader can tell a regional list price from a
// us-east-1 figure. Every rule that prices from anything but the snapshot
// uses this key and these texts and nothing else (docs/rules.md).
// Header-only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane/base/errors.h"
#include "corvane/base/json.h"

namespace corvane::rules {

// The evidence key, present only when a price is not the snapshot's for the
// resource's own region.
inline constexpr std::string_view kPriceSourceKey = "price_source";
// A rule's built-in table of us-east-1 list prices, one price per type.
inline constexpr std::string_view kBuiltInTableUsEast1 = "built-in table, us-east-1";
// One built-in us-east-1 price standing in for a type the rule's table lacks.
inline constexpr std::string_view kBuiltInDefaultUsEast1 = "built-in default, us-east-1";

// Records `source` under kPriceSourceKey in `evidence`.
inline void note_price_source(Json& evidence, std::string_view source) {
  evidence[std::string(kPriceSourceKey)] = std::string(source);
}

// The "InstanceLifecycle" of an EC2 instance record ("spot",
// "capacity-block", "scheduled"): an instance not billed at on-demand
// rates, whose waste no on-demand price measures. Absent for an on-demand
// instance, whose record carries none. TypeError when it is not text.
inline std::optional<std::string> instance_lifecycle(const Json& instance) {
  const auto it = instance.find("InstanceLifecycle");
  if (it == instance.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw TypeError("InstanceLifecycle must be text");
  const std::string& lifecycle = it->get_ref<const std::string&>();
  if (lifecycle.empty() || lifecycle == "on-demand") return std::nullopt;
  return lifecycle;
}

}  // namespace corvane::rules
