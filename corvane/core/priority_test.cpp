/*
 * Checks PriorityEngine against hand-worked sums: whole scores with their labels, exact threshold
 * hits, each component table, the order in which age keys are tried, non-finite figures, clamping
 * at zero and the in-place writes of score_batch. Every finding comes from make, which fixes the
 * identity fields so that only waste, confidence, blast radius, evidence and effort vary between
 * cases.
 */
#include "corvane/core/priority.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace corvane {
namespace {

Finding make(std::optional<double> waste, ConfidenceValue confidence, BlastRadiusValue blast,
             Json evidence = Json::object(), std::optional<long long> effort = std::nullopt) {
  FindingData d{.tenant_id = "default",
                .cloud = Cloud::AWS,
                .account_id = "123456789012",
                .region = "us-east-1",
                .resource_id = "vol-1",
                .resource_type = "ec2:volume",
                .rule_id = "AWS-EBS-001",
                .category = Category::ORPHANED,
                .confidence = std::move(confidence),
                .evidence = std::move(evidence),
                .blast_radius = std::move(blast),
                .estimated_monthly_waste_usd = waste};
  if (effort)
    d.remediation = Remediation{
        .safe_to_automate = true, .requires_approval = false, .estimated_effort_minutes = *effort};
  return Finding(d);
}

TEST(PriorityEngine, WorkedExamples) {
  struct Case {
    const char* name;
    Finding finding;
    double score;
    PriorityLabel label;
  };
  // Each score is weight times component. 250 USD gives 0.4*0.5=0.2, HIGH gives 0.25, LOW gives
  // 0.15, 45 days gives 0.1*0.5=0.05 and no remediation gives 0.05, for 0.7 in total. The no-price
  // case gives 0.12+0.15+0.09+0.05+0.05=0.46. The 0.115 case is 0+0.05+0.045+0+0.02. 374.95 gives
  // 0.29996 and lands just under 0.80.
  const Case cases[] = {
      {"250, HIGH, LOW, 45 days",
       make(250.0, Confidence::HIGH, BlastRadiusLevel::LOW, {{"days_unattached", 45}}), 0.7,
       PriorityLabel::P2},
      {"no price, MEDIUM, MEDIUM", make(std::nullopt, Confidence::MEDIUM, BlastRadiusLevel::MEDIUM), 0.46,
       PriorityLabel::P3},
      {"all components 1", make(600.0, Confidence::HIGH, BlastRadiusLevel::LOW, {{"age_days", 120}}, 5), 1.0,
       PriorityLabel::P1},
      {"0.115", make(0.0, Confidence::LOW, BlastRadiusLevel::HIGH, {{"age_days", 0}}, 45), 0.115,
       PriorityLabel::P4},
      {"just under P1", make(374.95, Confidence::HIGH, BlastRadiusLevel::LOW), 0.79996, PriorityLabel::P2},
  };
  const PriorityEngine engine;
  for (const auto& c : cases) {
    const auto [score, label] = engine.score(c.finding);
    EXPECT_NEAR(score, c.score, 1e-12) << c.name;
    EXPECT_EQ(label, c.label) << c.name;
  }
}

TEST(PriorityEngine, ExactBoundariesTakeTheHigherLabel) {
  // Each sum lands exactly on the threshold when taken left to right.
  struct Case {
    Finding finding;
    double threshold;
    PriorityLabel label;
  };
  // The sums are 0.4+0.25+0.09+0.01+0.05; 0.2432+0.25+0.15+0.06+0.0968, where 6 minutes gives an
  // effort of 0.968; 0.12+0.15+0.15+0.08+0.1; and 0+0.15+0.15+0+0.05.
  const Case cases[] = {
      {make(500.0, Confidence::HIGH, BlastRadiusLevel::MEDIUM, {{"age_days", 9}}), 0.80, PriorityLabel::P1},
      // Summed right to left these give 0.7999999999999999 and P2.
      {make(304.0, Confidence::HIGH, BlastRadiusLevel::LOW, {{"age_days", 54}}, 6), 0.80, PriorityLabel::P1},
      {make(std::nullopt, Confidence::MEDIUM, BlastRadiusLevel::LOW, {{"age_days", 72}}, 5), 0.60,
       PriorityLabel::P2},
      {make(0.0, Confidence::MEDIUM, BlastRadiusLevel::LOW, {{"age_days", 0}}), 0.35, PriorityLabel::P3},
  };
  const PriorityEngine engine;
  for (const auto& c : cases) {
    const auto [score, label] = engine.score(c.finding);
    // Exact equality pins both the left-to-right summation in score and the >= comparisons that
    // choose the label.
    EXPECT_EQ(score, c.threshold);
    EXPECT_EQ(label, c.label) << c.threshold;
  }
}

TEST(PriorityEngine, ComponentTables) {
  using E = PriorityEngine;
  EXPECT_EQ(E::_waste_score(std::nullopt), 0.3);
  EXPECT_EQ(E::_waste_score(-5.0), 0.0);
  EXPECT_EQ(E::_waste_score(0.0), 0.0);
  // 1/500 is the nearest double to 0.002, so exact equality holds.
  EXPECT_EQ(E::_waste_score(1.0), 0.002);
  EXPECT_EQ(E::_waste_score(250.0), 0.5);
  EXPECT_EQ(E::_waste_score(500.0), 1.0);
  EXPECT_EQ(E::_waste_score(5000.0), 1.0);

  EXPECT_EQ(E::_confidence_score(Confidence::HIGH), 1.0);
  EXPECT_EQ(E::_confidence_score("MEDIUM"), 0.6);
  EXPECT_EQ(E::_confidence_score(Confidence::LOW), 0.2);
  // Level text is compared case-sensitively, so lowercase and empty values fall to the lowest
  // confidence.
  EXPECT_EQ(E::_confidence_score("high"), 0.2);
  EXPECT_EQ(E::_confidence_score(ConfidenceValue()), 0.2);

  EXPECT_EQ(E::_blast_score(BlastRadiusLevel::LOW), 1.0);
  EXPECT_EQ(E::_blast_score("MEDIUM"), 0.6);
  EXPECT_EQ(E::_blast_score(BlastRadiusLevel::HIGH), 0.3);
  EXPECT_EQ(E::_blast_score("CRITICAL"), 0.1);
  EXPECT_EQ(E::_blast_score("SEVERE"), 0.5);
  EXPECT_EQ(E::_blast_score("low"), 0.5);

  struct EffortCase {
    std::optional<long long> minutes;
    double score;
  };
  for (const auto& c :
       std::vector<EffortCase>{{std::nullopt, 0.5}, {0, 1.0}, {5, 1.0}, {30, 0.2}, {100, 0.2}}) {
    EXPECT_EQ(E::_effort_score(make(1.0, "HIGH", "LOW", Json::object(), c.minutes)), c.score);
  }
  // Between 5 and 30 minutes the score falls linearly by 0.8 over 25 minutes, so 10 minutes gives
  // 1 - 5/25*0.8 = 0.84. These values are checked with a tolerance because the division is
  // inexact.
  for (const auto& c : std::vector<EffortCase>{{6, 0.968}, {10, 0.84}, {15, 0.68}}) {
    EXPECT_NEAR(E::_effort_score(make(1.0, "HIGH", "LOW", Json::object(), c.minutes)), c.score, 1e-15);
  }
}

TEST(PriorityEngine, AgeKeysInOrderFirstNumberDecides) {
  struct Case {
    const char* name;
    Json evidence;
    double score;
  };
  // Keys are tried in the engine's fixed order, not in the evidence's order, so the case that
  // lists age_days 900 first still reads days_unattached 9. Text must be a full decimal literal: "
  // 4_5e0 " reads as 45 and ".9e1" as 9, while hexadecimal text or a doubled underscore is
  // refused.
  const std::vector<Case> cases = {
      {"none", Json::object(), 0.5},
      {"text days_stopped", {{"days_stopped", "30"}}, 30.0 / 90.0},
      {"null then age_days", {{"days_unattached", nullptr}, {"age_days", 30}}, 30.0 / 90.0},
      {"non-numeric text then age_days", {{"days_unattached", "soon"}, {"age_days", 30}}, 30.0 / 90.0},
      {"true is one day", {{"days_unattached", true}}, 1.0 / 90.0},
      {"first key wins over larger later", {{"age_days", 900}, {"days_unattached", 9}}, 0.1},
      {"negative days", {{"days_unattached", -90}}, -1.0},
      {"capped", {{"days_since_last_event", 400.5}}, 1.0},
      {"padded text with underscore and exponent", {{"days_stopped", " 4_5e0 "}}, 0.5},
      {"text with fraction only", {{"days_stopped", ".9e1"}}, 0.1},
      {"hexadecimal is not a number", {{"days_unattached", "0x1E"}, {"age_days", 9}}, 0.1},
      {"double underscore is not a number", {{"days_unattached", "4__5"}}, 0.5},
      {"list and object skipped",
       {{"days_unattached", Json::array({9})}, {"days_stopped", Json::object()}},
       0.5},
      {"evidence read back as null", nullptr, 0.5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PriorityEngine::_age_score(make(1.0, "HIGH", "LOW", c.evidence)), c.score) << c.name;
  }
}

TEST(PriorityEngine, NonFiniteFiguresDoNotRaisePriority) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double waste : {nan, inf, -inf}) EXPECT_EQ(PriorityEngine::_waste_score(waste), 0.3) << waste;
  for (const Json& days :
       {Json("nan"), Json("inf"), Json("-Infinity"), Json("1e999"), Json(inf), Json(nan)}) {
    // "1e999" parses but overflows to infinity, and the words nan, inf and Infinity are refused
    // outright; either way the key is skipped. The second check then falls through to age_days 45,
    // which also gives 45/90 = 0.5.
    EXPECT_EQ(PriorityEngine::_age_score(make(1.0, "HIGH", "LOW", {{"days_unattached", days}})), 0.5) << days;
    EXPECT_EQ(
        PriorityEngine::_age_score(make(1.0, "HIGH", "LOW", {{"days_unattached", days}, {"age_days", 45}})),
        0.5)
        << days;
  }
  // A priced, otherwise strong finding with an unreadable waste and age stays below P1.
  const auto [score, label] = PriorityEngine().score(
      make(inf, Confidence::HIGH, BlastRadiusLevel::LOW, {{"days_unattached", "inf"}}, 5));
  // The waste fallback of 0.3 times 0.4, then HIGH, LOW, the 0.5 fallback age and the 5-minute
  // effort, add up to 0.67, which is below P1.
  EXPECT_NEAR(score, 0.12 + 0.25 + 0.15 + 0.05 + 0.1, 1e-12);
  EXPECT_EQ(label, PriorityLabel::P2);
}

TEST(PriorityEngine, ScoresBelowZeroClampToZero) {
  // -1000 days gives an age component near -11.1, weighted to about -1.11, which pulls the raw sum
  // far below zero before the clamp.
  const auto [score, label] =
      PriorityEngine().score(make(0.0, Confidence::LOW, "CRITICAL", {{"days_unattached", -1000}}, 45));
  EXPECT_EQ(score, 0.0);
  EXPECT_EQ(label, PriorityLabel::P4);
}

TEST(PriorityEngine, BatchWritesRoundedScoreAndLabelTextInPlace) {
  std::vector<Finding> findings = {
      make(374.95, Confidence::HIGH, BlastRadiusLevel::LOW),
      make(250.0, Confidence::HIGH, BlastRadiusLevel::LOW, {{"days_unattached", 45}})};
  // The label is preset to P4 so the test shows that score_batch overwrites it.
  findings[0].priority_label = "P4";
  const std::string hash_before = findings[0].finding_hash;
  const PriorityEngine engine;
  std::vector<Finding>& out = engine.score_batch(findings);
  EXPECT_EQ(&out, &findings);
  ASSERT_EQ(findings.size(), 2u);
  // 0.79996 is stored rounded to four places as 0.8, a value that alone would read as P1.
  EXPECT_EQ(findings[0].priority_score, 0.8);
  EXPECT_EQ(findings[0].priority_label, "P2");  // from the unrounded score
  EXPECT_EQ(findings[1].priority_score, 0.7);
  EXPECT_EQ(findings[1].priority_label, "P2");
  EXPECT_EQ(findings[0].finding_hash, hash_before);

  std::vector<Finding> none;
  EXPECT_EQ(&engine.score_batch(none), &none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace corvane
