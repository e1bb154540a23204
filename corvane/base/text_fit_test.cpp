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
