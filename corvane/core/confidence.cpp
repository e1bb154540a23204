#include "corvane/core/confidence.h"

namespace corvane {

Confidence ConfidenceEngine::evaluate(const std::vector<ConfidenceSignal>& signals) const {
  if (signals.empty()) return Confidence::LOW;
  double total_weight = 0.0;
  for (const auto& s : signals) total_weight += s.weight;
  // Only an exact zero is refused; a negative total divides like any other.
  if (total_weight == 0.0) return Confidence::LOW;
  double weighted = 0.0;
  for (const auto& s : signals) weighted += s.weight * s.score;
  const double score = weighted / total_weight;
  if (score >= HIGH_THRESHOLD) return Confidence::HIGH;
  if (score >= MEDIUM_THRESHOLD) return Confidence::MEDIUM;
  return Confidence::LOW;
}

}  // namespace corvane
