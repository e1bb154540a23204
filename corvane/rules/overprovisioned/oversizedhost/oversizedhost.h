// The EC2 size ladder and hourly price lookup of the oversized-instance rule
// (AWS-EC2-002), for other rule plug-ins that link this one. The plug-in is
// built as a shared library in the plug-in folder: the start-up loader still
// registers its rule once, and a linking plug-in shares its snapshot loader.
//
// Every function here is safe to call from any thread at once; the tables are
// never changed after load, and the plug-in's snapshot loader is made once.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/rules/overprovisioned/hourly_price.h"

namespace corvane::rules::overprovisioned {

// EC2 size names, smallest first. A size not listed ("9xlarge") has no rung.
inline constexpr std::array<std::string_view, 13> _INSTANCE_SIZES = {
    "nano",    "micro",   "small",    "medium",   "large",    "xlarge", "2xlarge",
    "4xlarge", "8xlarge", "12xlarge", "16xlarge", "24xlarge", "metal"};

// The built-in on-demand prices of 102 instance types in us-east-1, US
// dollars per instance-hour, used for any region the snapshot does not price.
const HourlyPriceTable& _HOURLY_PRICES_US_EAST_1();

// The type one rung down the ladder in the same family ("m5.xlarge" gives
// "m5.large"); absent for the lowest rung and for text that is not
// family "." size with a size on the ladder. Whether the result exists is
// not checked: ask hourly_price for that.
std::optional<std::string> _get_next_size_down(std::string_view instance_type);

// US dollars per hour of `instance_type` in `region`, with its source: see
// lookup_hourly_price. Never throws for pricing.
std::optional<HourlyPrice> hourly_price(const std::string& instance_type, const std::string& region);

// The price alone, the "_default" stand-in included; absent when neither the
// snapshot nor the built-in table knows the type.
std::optional<double> _get_hourly_price(const std::string& instance_type,
                                        const std::string& region = "us-east-1");

}  // namespace corvane::rules::overprovisioned
