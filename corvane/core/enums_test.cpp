/*
 * Tests the enumeration helpers: to_text and from_text convert members to and from their value
 * texts, the *Value types hold either a member or any text and compare by text, and
 * classify_finding picks "cost" or "hygiene" from a rule id and an optional waste amount.
 */
#include "corvane/core/enums.h"

#include <memory>

#include <gtest/gtest.h>

#include "corvane/base/errors.h"

namespace corvane {
namespace {

TEST(Enums, ValueTextsRoundTrip) {
  EXPECT_EQ(to_text(Cloud::AWS), "aws");
  EXPECT_EQ(to_text(Category::COMMITMENT_MISMATCH), "commitment_mismatch");
  EXPECT_EQ(to_text(Category::SCHEDULE_BLINDNESS), "schedule_blindness");
  EXPECT_EQ(to_text(OwnershipSignal::UNKNOWN), "UNKNOWN");
  EXPECT_EQ(to_text(PriorityLabel::P3), "P3");
  // Every member listed in EnumInfo must read back from its own text, so a misspelt or repeated
  // text in the table fails here.
  for (const auto& [member, text] : EnumInfo<Category>::members) EXPECT_EQ(from_text<Category>(text), member);
  for (const auto& [member, text] : EnumInfo<DriftStatus>::members)
    EXPECT_EQ(from_text<DriftStatus>(text), member);
}

TEST(Enums, TextMatchIsExactAndCaseSensitive) {
  EXPECT_EQ(from_text<Category>("idle"), Category::IDLE);
  EXPECT_EQ(from_text<Confidence>("HIGH"), Confidence::HIGH);
  struct Case {
    std::string text;
    std::string message;
  };
  // Upper case, a trailing space and empty text are each rejected, and the message quotes the text
  // exactly as given.
  for (const auto& c : std::vector<Case>{{"IDLE", "'IDLE' is not a valid Category"},
                                         {"idle ", "'idle ' is not a valid Category"},
                                         {"", "'' is not a valid Category"}}) {
    try {
      from_text<Category>(c.text);
      // Reached only when from_text returned instead of throwing.
      ADD_FAILURE() << c.text;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // Confidence texts are upper case, so here the lower-case form is the one that fails.
  EXPECT_THROW(from_text<Confidence>("high"), ValueError);
  EXPECT_THROW(from_text<BlastRadiusLevel>("CRITICAL"), ValueError);
}

TEST(Enums, MemberAndItsTextBehaveAlike) {
  ConfidenceValue member = Confidence::HIGH;
  ConfidenceValue text = std::string("HIGH");
  // A text that is no member's value is still accepted and kept; it only compares unequal to the
  // members.
  ConfidenceValue other = "high";
  EXPECT_EQ(member, text);
  EXPECT_EQ(member, "HIGH");
  EXPECT_EQ(text, Confidence::HIGH);
  EXPECT_EQ(text.member(), Confidence::HIGH);
  const std::string high = "HIGH";
  // Comparison holds in both orders and against std::string, string_view and literals.
  EXPECT_TRUE(member == high && high == member && member == std::string_view(high));
  EXPECT_TRUE(Confidence::HIGH == text && "HIGH" == member && member != "LOW");
  EXPECT_FALSE(other == member);
  EXPECT_FALSE(other.is_member());
  EXPECT_EQ(other.text(), "high");
  BlastRadiusValue critical = "CRITICAL";
  EXPECT_EQ(critical.text(), "CRITICAL");
  // "CRITICAL" is no BlastRadiusLevel member, so member() is empty while text() keeps it.
  EXPECT_FALSE(critical.member().has_value());
}

// A text that is no member's value is owned by each copy: changing or
// destroying one copy leaves the others' text intact.
TEST(Enums, TextsThatAreNoMembersSurviveCopiesAndMoves) {
  // Held through unique_ptr so that reset() destroys the source; the later checks then show that
  // no copy pointed into it.
  auto original = std::make_unique<BlastRadiusValue>("CRITICAL");
  BlastRadiusValue copy = *original;
  BlastRadiusValue assigned = BlastRadiusLevel::LOW;
  assigned = copy;
  BlastRadiusValue moved = std::move(copy);
  original.reset();
  EXPECT_EQ(assigned.text(), "CRITICAL");
  EXPECT_EQ(moved.text(), "CRITICAL");
  assigned = BlastRadiusLevel::HIGH;
  EXPECT_EQ(assigned.text(), "HIGH");
  EXPECT_EQ(moved.text(), "CRITICAL");
  // A default-made value and one made from empty text both read back as empty text.
  EXPECT_EQ(BlastRadiusValue().text(), "");
  EXPECT_EQ(BlastRadiusValue(std::string()).text(), "");
}

TEST(ClassifyFinding, HygieneRulesThenWasteCeiling) {
  struct Case {
    const char* rule;
    std::optional<double> waste;
    const char* expected;
  };
  // The listed hygiene rules give hygiene at any waste. AWS-EBS-001 is cost only from 1.0 up:
  // absent, zero, negative and 0.99 waste give hygiene. Rule matching is case-sensitive.
  const Case cases[] = {
      {"AWS-SG-001", 250.0, "hygiene"}, {"AWS-BEDROCK-003", 1e6, "hygiene"},
      {"AWS-EBS-001", 250.0, "cost"},   {"AWS-EBS-001", std::nullopt, "hygiene"},
      {"AWS-EBS-001", 0.0, "hygiene"},  {"AWS-EBS-001", -3.0, "hygiene"},
      {"AWS-EBS-001", 0.99, "hygiene"}, {"AWS-EBS-001", 1.0, "cost"},
      {"AWS-EBS-001", 1.01, "cost"},    {"aws-sg-001", 250.0, "cost"},  // exact match only
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_finding(c.rule, c.waste), c.expected) << c.rule << " " << c.waste.value_or(-1);
  }
}

}  // namespace
}  // namespace corvane
