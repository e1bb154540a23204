/*
 * Checks the theme's entries and their order, the Unicode probe over several encodings, both forms
 * of the header, and the boundary cases of the progress time column. _UNICODE_OK depends on the
 * environment the test runs in, so it is compared with a fresh probe rather than with a fixed
 * answer.
 */
#include "corvane/cli/theme.h"

#include <gtest/gtest.h>

namespace corvane::cli {
namespace {

TEST(ThemeTest, HoldsExactlyTheElevenStylesInOrder) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"accent", "#ACE849"}, {"accent.bold", "bold #ACE849"}, {"success", "#ACE849"},  {"info", "cyan"},
      {"error", "red"},      {"warning", "yellow"},           {"muted", "dim"},        {"heading", "bold"},
      {"value", "bold"},     {"value.money", "bold red"},     {"cta", "bold #ACE849"},
  };
  ASSERT_EQ(CORVANE_THEME.styles().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(CORVANE_THEME.styles()[i].name, expected[i].first);
    EXPECT_EQ(CORVANE_THEME.styles()[i].style, expected[i].second);
  }
  EXPECT_EQ(CHARTREUSE, "#ACE849");
  // "bold" is a style text, not a style name, so looking it up finds nothing.
  EXPECT_EQ(CORVANE_THEME.style("bold"), nullptr);
}

TEST(ThemeTest, UnicodeProbeFollowsTheEncoding) {
  struct Case {
    const char* encoding;
    bool ok;
  };
  // UTF-16 counts because iconv converts both characters without loss.
  const Case cases[] = {
      {"UTF-8", true},       {"utf-8", true},
      {"UTF-16", true},      {"ASCII", false},
      {"ISO-8859-1", false}, {"CP1252", false},  // has the em dash, not the cloud
      {"", false},           {"no-such-charset", false},
  };
  for (const auto& c : cases) EXPECT_EQ(_encoding_supports_unicode(c.encoding), c.ok) << c.encoding;
  EXPECT_EQ(_UNICODE_OK, _console_supports_unicode());
}

TEST(ThemeTest, BrandedHeaderInBothForms) {
  EXPECT_EQ(_branded_header("1.4.0", "dashboard browser", true),
            "\u2601  [accent]Brennick[/accent] [heading]Corvane v1.4.0[/heading] \u2014 dashboard browser");
  const std::string plain = _branded_header("1.4.0", "dashboard browser", false);
  EXPECT_EQ(plain, "[accent]Brennick[/accent] [heading]Corvane v1.4.0[/heading] - dashboard browser");
  // The plain form must be pure ASCII, so every byte must be below 0x80.
  for (const unsigned char c : plain) EXPECT_LT(c, 0x80);
  EXPECT_EQ(branded_header("2", "x"), _branded_header("2", "x", _UNICODE_OK));
}

TEST(SafeTimeRemainingColumnTest, ElapsedAndEstimateForms) {
  struct Case {
    std::optional<double> total;
    double completed;
    std::optional<double> elapsed;
    std::optional<double> remaining;
    const char* text;
  };
  const std::optional<double> none;
  const Case cases[] = {
      {none, 0, 42.7, 10.0, "42s elapsed"},
      {100.0, 19.9, 5.0, 50.0, "5s elapsed"},  // under a fifth done
      {100.0, 20, 5.0, 50.0, "~1m remaining"},
      {3.0, 0.6, 7.0, 50.0, "7s elapsed"},  // 3 x 0.2 is 0.6000000000000001
      {0.0, 0, 1.0, 50.0, "~1m remaining"},
      {100.0, 50, 9.0, none, "9s elapsed"},
      {100.0, 50, 1.0, 0.0, "~30s remaining"},
      {100.0, 50, 1.0, -5.0, "~30s remaining"},
      {100.0, 50, 1.0, 29.9, "~30s remaining"},
      {100.0, 50, 1.0, 30.0, "~30s remaining"},
      {100.0, 50, 1.0, 30.01, "~1m remaining"},
      {100.0, 50, 1.0, 61.0, "~1m 30s remaining"},
      {100.0, 50, 1.0, 3599.0, "~60m remaining"},
      {none, 0, 59.99, none, "59s elapsed"},
      {none, 0, 60.0, none, "1m 0s elapsed"},
      {none, 0, 65.0, none, "1m 5s elapsed"},
      {none, 0, 0.0, none, "0s elapsed"},
      {none, 0, 3725.3, none, "62m 5s elapsed"},
  };
  const SafeTimeRemainingColumn column;
  for (const auto& c : cases) {
    const ProgressTask task{"t", c.total, c.completed, c.elapsed, c.remaining};
    EXPECT_EQ(column.render(task), (StyledText{c.text, "muted"})) << c.text;
  }
  // Nothing known: the empty text, without a style.
  EXPECT_EQ(column.render({"t", 100.0, 50, std::nullopt, std::nullopt}), (StyledText{"", std::nullopt}));
  EXPECT_EQ(column.render({"t", std::nullopt, 0, std::nullopt, 5.0}), (StyledText{"", std::nullopt}));
}

}  // namespace
}  // namespace corvane::cli
