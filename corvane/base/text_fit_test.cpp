#include "corvane/base/text_fit.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(ShortenMiddle, KeepsBothEndsWithinTheWidth) {
  struct Case {
    const char* text;
    std::size_t width;
    const char* want;
  };
  const Case cases[] = {
      {"vol-0a1b2c3d4e5f6000", 20, "vol-0a1b2c3d4e5f6000"},  // fits: whole
      {"vol-0a1b2c3d4e5f60001111", 20, "vol-0a...e5f60001111"},
      {"arn:aws:rds:us-east-1:123456789012:db:orders-legacy", 23, "arn:aws:...rders-legacy"},
      {"abcdef", 3, "..."},
      {"\xc3\xa9t\xc3\xa9-long-name-here", 10, "\xc3\xa9t...-here"},  // code points, never split bytes
  };
  for (const auto& c : cases) {
    const std::string got = shorten_middle(c.text, c.width);
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_LE(code_point_count(got), c.width) << c.text;
  }
}

TEST(ShortenMiddle, IdsSharingTheirStartStayApart) {
  const std::string a = "vol-0a1b2c3d4e5f6000aaaa1", b = "vol-0a1b2c3d4e5f6000bbbb2";
  ASSERT_EQ(a.substr(0, 20), b.substr(0, 20));
  EXPECT_NE(shorten_middle(a, 20), shorten_middle(b, 20));
}

// Ids of one list that a middle cut would make alike keep what tells them
// apart; the others are cut as shorten_middle cuts them.
TEST(ShortenApart, NoTwoDifferentIdsOfAListPrintAlike) {
  const auto within = [](std::size_t width) {
    return [width](std::string_view t) { return code_point_count(t) <= width; };
  };
  struct Case {
    std::vector<std::string> ids;
    std::size_t width;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"arn:aws:ce:222222222222:savings-plan-coverage", "arn:aws:ce:111111111111:savings-plan-coverage",
        "vol-0a1b2c3d4e5f60001111"},
       25,
       {"...ce:222222222222:sav...", "...ce:111111111111:sav...", "vol-0a1b2c3d4e5f60001111"}},
      // One id twice (one name in two accounts) stays as it is; so do ids that fit.
      {{"analytics-archive", "analytics-archive", "i-1"},
       25,
       {"analytics-archive", "analytics-archive", "i-1"}},
      // Ids that part in their middle.
      {{"db-prod-eu-main-cluster-01", "db-prod-us-main-cluster-01"},
       14,
       {"...od-eu-ma...", "...od-us-ma..."}},
  };
  for (const auto& c : cases) {
    const auto got = shorten_apart(c.ids, within(c.width));
    EXPECT_EQ(got, c.want);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_LE(code_point_count(got[i]), c.width) << got[i];
      for (std::size_t j = 0; j < i; ++j)
        if (c.ids[i] != c.ids[j]) {
          EXPECT_NE(got[i], got[j]) << c.ids[i] << " / " << c.ids[j];
        }
    }
  }
}

TEST(ClipEnd, EndsInAnEllipsisWhenCut) {
  EXPECT_EQ(clip_end("Idle Resources", 22), "Idle Resources");
  EXPECT_EQ(clip_end("Schedule-Blind Resources", 22), "Schedule-Blind Reso...");
  EXPECT_EQ(clip_end("Schedule-Blind Resources", 18), "Schedule-Blind...");  // no space before the mark
  EXPECT_EQ(clip_end("Schedule-Blind Resources", 2), "...");
  // A width test in place of a count: the longest start that fits.
  EXPECT_EQ(clip_end("abcdefgh", [](std::string_view t) { return t.size() <= 6; }), "abc...");
}

}  // namespace
}  // namespace corvane
