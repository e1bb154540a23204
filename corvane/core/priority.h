// The priority engine: a fixed weighted score of waste, confidence, blast
// radius, age and effort, labelled P1 (act first) to P4.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/core/enums.h"
#include "corvane/core/finding.h"

namespace corvane {

// Stateless; any thread may use any engine. score_batch writes into the
// findings it is given, which nobody else may touch during the call.
class PriorityEngine {
 public:
  static constexpr double WASTE_WEIGHT = 0.40;
  static constexpr double CONFIDENCE_WEIGHT = 0.25;
  static constexpr double BLAST_WEIGHT = 0.15;
  static constexpr double AGE_WEIGHT = 0.10;
  static constexpr double EFFORT_WEIGHT = 0.10;
  static constexpr double P1_THRESHOLD = 0.80;
  static constexpr double P2_THRESHOLD = 0.60;
  static constexpr double P3_THRESHOLD = 0.35;

  // The clamped, unrounded score in [0, 1] and its label. Reads only the
  // finding; never throws for missing or odd data.
  std::pair<double, PriorityLabel> score(const Finding& finding) const;

  // Scores each finding in order and stores the score rounded to 4 places
  // and the label's text ("P1".."P4"); the label comes from the unrounded
  // score. Returns the same list.
  std::vector<Finding>& score_batch(std::vector<Finding>& findings) const;

  // Components, each on a 0..1 scale where higher means act sooner. Internal
  // to score(); public so their tables can be checked one by one.
  //
  // No usable waste (absent, or not a finite number) gives the middle 0.3.
  static double _waste_score(std::optional<double> monthly_waste_usd);
  static double _confidence_score(const ConfidenceValue& level);
  static double _blast_score(const BlastRadiusValue& level);
  // Days from the first of the age keys that holds a finite number, / 90,
  // capped at 1.0 (no lower bound); 0.5 when none does.
  static double _age_score(const Finding& finding);
  static double _effort_score(const Finding& finding);
};

}  // namespace corvane
