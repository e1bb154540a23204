// The project's Json from a value simdjson has parsed, for readers that use
// simdjson for speed and must give what parse_json gives.
#pragma once

#include <simdjson.h>

#include "corvane/base/json.h"

namespace corvane {

// Key order kept; a repeated key keeps its first position and its last value;
// non-negative integers unsigned, negative ones signed, reals as doubles, as
// nlohmann's parser reads them. What simdjson reads differently (an integer
// -0, integers past 64 bits) must be left to parse_json before calling this.
Json json_from_element(simdjson::dom::element element);

}  // namespace corvane
