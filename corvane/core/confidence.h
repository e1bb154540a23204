// The confidence engine: a weighted mean of per-signal scores cut at two
// fixed thresholds.
#pragma once

#include <string>
#include <vector>

#include "corvane/base/json.h"
#include "corvane/core/enums.h"

namespace corvane {

// One observation of a rule. `value` is the raw observation in its own unit,
// carried for the reader only; `score` is what the rule made of it on a 0..1
// scale and `weight` how much it counts relative to the other signals.
struct ConfidenceSignal {
  std::string name;
  Json value;
  double weight;
  double score;

  friend bool operator==(const ConfidenceSignal&, const ConfidenceSignal&) = default;
};

// Stateless; any thread may use any engine.
class ConfidenceEngine {
 public:
  static constexpr double HIGH_THRESHOLD = 0.8;
  static constexpr double MEDIUM_THRESHOLD = 0.5;

  // HIGH when sum(weight*score)/sum(weight) >= HIGH_THRESHOLD, MEDIUM when
  // >= MEDIUM_THRESHOLD, else LOW. Sums are taken in list order; an empty
  // list or a total weight of exactly zero gives LOW. Scores and weights are
  // used as given (no clamping). Never throws.
  Confidence evaluate(const std::vector<ConfidenceSignal>& signals) const;
};

}  // namespace corvane
