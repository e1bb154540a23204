/*
 * Feeds the engine weight/score pairs to pin the threshold edges, relative weighting, unclamped
 * scores and zero or negative totals, and checks that name and value never change the result.
 */
#include "corvane/core/confidence.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(ConfidenceEngine, WeightedMeanCutAtThresholds) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> weight_score;
    Confidence expected;
  };
  // Worked cases: (3*1+1*0)/4 = 0.75 is MEDIUM; 0.7*1.0+0.3*0.4 = 0.82 over 1.0 is HIGH; 0.9*-1
  // over -1 is 0.9, HIGH.
  const std::vector<Case> cases = {
      {"empty", {}, Confidence::LOW},
      {"all weights zero", {{0.0, 1.0}, {0.0, 1.0}}, Confidence::LOW},
      {"exactly 0.8", {{1.0, 0.8}}, Confidence::HIGH},
      {"exactly 0.5", {{1.0, 0.5}}, Confidence::MEDIUM},
      {"0.49", {{1.0, 0.49}}, Confidence::LOW},
      // 0.4 + 0.4 + 0.0 over 0.4 + 0.4 + 0.2 is exactly 0.8 in list order.
      {"three signals summing to 0.8", {{0.4, 1.0}, {0.4, 1.0}, {0.2, 0.0}}, Confidence::HIGH},
      {"relative weights 3 and 1", {{3.0, 1.0}, {1.0, 0.0}}, Confidence::MEDIUM},
      {"0.82", {{0.7, 1.0}, {0.3, 0.4}}, Confidence::HIGH},
      {"score above 1 not capped", {{1.0, 1.5}}, Confidence::HIGH},
      {"negative total divides", {{-1.0, 0.9}}, Confidence::HIGH},
      {"weights cancelling to zero", {{1.0, 1.0}, {-1.0, 1.0}}, Confidence::LOW},
  };
  const ConfidenceEngine engine;
  for (const auto& c : cases) {
    std::vector<ConfidenceSignal> signals;
    // Every signal gets a null value, since evaluate reads only weight and score.
    for (const auto& [w, s] : c.weight_score) signals.push_back({"signal", nullptr, w, s});
    EXPECT_EQ(engine.evaluate(signals), c.expected) << c.name;
  }
}

TEST(ConfidenceEngine, NameAndValueNeverMatterAndSignalsAreUntouched) {
  // 0.79 sits just under HIGH_THRESHOLD, so both lists give MEDIUM whatever their name and Json
  // value; the last checks show evaluate left a unchanged.
  const std::vector<ConfidenceSignal> a = {{"unattached_duration_days", 15, 1.0, 0.79}};
  const std::vector<ConfidenceSignal> b = {{"other", "fifteen days", 1.0, 0.79}};
  const ConfidenceEngine engine;
  EXPECT_EQ(engine.evaluate(a), Confidence::MEDIUM);
  EXPECT_EQ(engine.evaluate(b), Confidence::MEDIUM);
  EXPECT_EQ(a[0], (ConfidenceSignal{"unattached_duration_days", 15, 1.0, 0.79}));
  EXPECT_NE(a[0], b[0]);
}

}  // namespace
}  // namespace corvane
