// The helpers every rule shares: tag maps and the ownership signal.
#include <string>

#include <gtest/gtest.h>

#include "corvane/base/errors.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules {
namespace {

TEST(RuleHelpers, TagMapKeepsFirstPositionAndLaterValue) {
  EXPECT_EQ(_extract_tags(Json::array()), Json::object());
  const Json tags = _extract_tags(parse_json(
      R"([{"Key": "Team", "Value": "a"}, {"Key": "Name", "Value": "n"}, {"Key": "Team", "Value": "b"}])"));
  EXPECT_EQ(tags.dump(), R"({"Team":"b","Name":"n"})");
  EXPECT_THROW(_extract_tags(parse_json(R"([{"Key": "Team", "Value": "a"}, {"Key": "Owner"}])")), KeyError);
  EXPECT_THROW(_extract_tags(parse_json(R"([{"Value": "x"}])")), KeyError);
  EXPECT_THROW(_extract_tags(Json::object()), TypeError);
}

TEST(RuleHelpers, OwnershipNeedsANonBlankOwnerKeyInExactCase) {
  struct Case {
    const char* tags;
    OwnershipSignal expected;
  };
  const Case cases[] = {
      {R"({})", OwnershipSignal::UNOWNED},
      {R"({"Owner": "   "})", OwnershipSignal::UNOWNED},
      {R"({"Owner": "   ", "team": "core"})", OwnershipSignal::OWNED},
      {R"({"OWNER": "alice"})", OwnershipSignal::UNOWNED},
      {R"({"created-by": "ci"})", OwnershipSignal::OWNED},
      {R"({"CreatedBy": " x "})", OwnershipSignal::OWNED},
      {"{\"Owner\": \"\\u00a0\\u2003\\t\"}", OwnershipSignal::UNOWNED},  // Unicode spaces only
      {R"({"Name": "web", "Team": ""})", OwnershipSignal::UNOWNED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tags);
    EXPECT_EQ(_determine_ownership(parse_json(c.tags)), c.expected);
  }
}

TEST(RuleHelpers, OwnerKeyPresenceIgnoresTheValueButNotTheCase) {
  struct Case {
    const char* tags;
    bool expected;
  };
  const Case cases[] = {
      {R"({})", false},
      {R"({"owner": ""})", true},
      {R"({"Team": "  "})", true},
      {R"({"OWNER": "a"})", false},
      {R"({"Team ": "a"})", false},
      {R"({"CreatedBy": "a"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tags);
    EXPECT_EQ(has_owner_key(parse_json(c.tags)), c.expected);
  }
}

}  // namespace
}  // namespace corvane::rules
