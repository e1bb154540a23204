#include "corvane/output/pdf/pdf_document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::output::pdf {
namespace {

using Kind = DrawOp::Kind;

std::vector<DrawOp> of_kind(const Page& p, Kind k) {
  std::vector<DrawOp> out;
  for (const auto& op : p.ops)
    if (op.kind == k) out.push_back(op);
  return out;
}

// A document with a marked header and footer on every page, as reports use.
class FramedDocument : public PdfDocument {
 public:
  FramedDocument() {
    set_margins(15, 15, 15);
    set_auto_page_break(true, 22);
  }
  void header() override {
    set_fill_color({1, 2, 3});
    rect_fill(0, 0, 210, 8);
    ++headers;
  }
  void footer() override {
    set_y(-14);
    set_font(FontStyle::kRegular, 7.5);
    cell(0, 5, "Page " + std::to_string(page_no()) + "/{nb}", Align::kCenter);
    ++footers;
  }
  int headers = 0;
  int footers = 0;
};

TEST(ToLatin1, KeepsWhatTheCoreFontShowsAndMarksTheRest) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain (text) \\ 100%", "plain (text) \\ 100%"},
      {"caf\xC3\xA9", "caf\xE9"},               // e acute is Latin-1
      {"snow \xE2\x98\x83 man", "snow ? man"},  // U+2603
      {"emoji \xF0\x9F\x98\x80!", "emoji ?!"},  // four bytes, one mark
      {"bad \xFF byte", "bad ? byte"},          // not UTF-8
      {"cut \xC3", "cut ?"},                    // truncated sequence
      {"over\xC0\xA8long", "over??long"},       // overlong "(" stays out
      {"tab\tnul", "tab?nul"},                  // control characters
      {std::string("a\0b", 3), "a?b"},
      {"c1 \xC2\x85", "c1 ?"},  // U+0085 is no glyph
      {"line\r\nnext", "line?next"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_latin1(c.in), c.out) << c.in;
  EXPECT_EQ(to_latin1("one\r\ntwo\n", true), "one\ntwo\n");
}

TEST(TextWidth, UsesHelveticaMetrics) {
  // Helvetica "H" is 722/1000 em, bold "H" the same, "i" 222 vs 278.
  const double k = 72.0 / 25.4;
  EXPECT_NEAR(text_width_mm("H", FontStyle::kRegular, 10), 7.22 / k, 1e-9);
  EXPECT_NEAR(text_width_mm("i", FontStyle::kRegular, 10), 2.22 / k, 1e-9);
  EXPECT_NEAR(text_width_mm("i", FontStyle::kBold, 10), 2.78 / k, 1e-9);
  EXPECT_NEAR(text_width_mm("ii", FontStyle::kItalic, 10), 4.44 / k, 1e-9);
}

TEST(Cell, PlacesTextByAlignmentAndMovesTheCursor) {
  FramedDocument doc;
  doc.add_page();
  doc.set_font(FontStyle::kBold, 10);
  const double tw = doc.string_width("Total");
  struct Case {
    Align align;
    double text_x;
  };
  const std::vector<Case> cases = {
      {Align::kLeft, 15 + 1.0}, {Align::kCenter, 15 + (40 - tw) / 2}, {Align::kRight, 15 + 40 - 1.0 - tw}};
  for (const auto& c : cases) {
    doc.set_xy(15, 50);
    doc.cell(40, 6, "Total", c.align);
    const auto texts = of_kind(doc.pages()[0], Kind::kText);
    EXPECT_NEAR(texts.back().text_x, c.text_x, 1e-9);
    EXPECT_DOUBLE_EQ(doc.x(), 55);
    EXPECT_DOUBLE_EQ(doc.y(), 50);
  }

  doc.set_xy(100, 60);
  doc.set_fill_color({9, 9, 9});
  doc.cell(0, 5, "to the margin", Align::kLeft, true, NextPos::kNextLine);
  const auto rects = of_kind(doc.pages()[0], Kind::kRect);
  EXPECT_DOUBLE_EQ(rects.back().x, 100);
  EXPECT_DOUBLE_EQ(rects.back().w, 95);  // 210 - 15 - 100
  EXPECT_EQ(rects.back().color, (Rgb{9, 9, 9}));
  EXPECT_DOUBLE_EQ(doc.x(), 15);
  EXPECT_DOUBLE_EQ(doc.y(), 65);
  doc.ln(4);
  EXPECT_DOUBLE_EQ(doc.y(), 69);
  doc.ln();
  EXPECT_DOUBLE_EQ(doc.y(), 74);  // the last cell's height
}

TEST(MultiCell, WrapsAtSpacesJustifiesAllButTheLastLine) {
  FramedDocument doc;
  doc.add_page();
  doc.set_font(FontStyle::kRegular, 10);
  doc.set_xy(20, 40);
  doc.multi_cell(50, 5, "alpha beta gamma delta epsilon zeta eta theta iota kappa\nend");
  const auto texts = of_kind(doc.pages()[0], Kind::kText);
  ASSERT_GE(texts.size(), 4u);
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_DOUBLE_EQ(texts[i].x, 20);
    EXPECT_DOUBLE_EQ(texts[i].y, 40 + 5.0 * i);
    EXPECT_LE(text_width_mm(texts[i].text, FontStyle::kRegular, 10), 48);
    EXPECT_NE(texts[i].text.front(), ' ');
  }
  EXPECT_GT(texts[0].word_spacing, 0);  // stretched to the full width
  const auto& before_break = texts[texts.size() - 2];
  EXPECT_EQ(before_break.word_spacing, 0);  // a forced break ends a paragraph
  EXPECT_EQ(texts.back().text, "end");
  EXPECT_EQ(texts.back().align, Align::kLeft);
  // Stretched lines fill the width: text plus the added spacing is 48 mm.
  const auto& first = texts[0];
  int spaces = 0;
  for (char c : first.text) spaces += c == ' ';
  EXPECT_NEAR(text_width_mm(first.text, FontStyle::kRegular, 10) + spaces * first.word_spacing, 48, 1e-9);
  EXPECT_DOUBLE_EQ(doc.x(), 70);  // right edge of the cell
  EXPECT_DOUBLE_EQ(doc.y(), 40 + 5.0 * texts.size());

  // A word longer than the width is cut where it no longer fits.
  doc.set_xy(15, 150);
  doc.multi_cell(10, 4, "abcdefghijklmnopqrstuvwxyz", Align::kLeft, false, NextPos::kNextLine);
  const auto after = of_kind(doc.pages()[0], Kind::kText);
  EXPECT_GT(after.size(), texts.size() + 1);
  EXPECT_DOUBLE_EQ(doc.x(), 15);
}

TEST(PageFlow, BreaksBeforeACellThatWouldPassTheTriggerAndKeepsX) {
  FramedDocument doc;
  doc.alias_nb_pages();
  doc.add_page();
  doc.set_font(FontStyle::kRegular, 9);
  doc.set_xy(40, 272);
  doc.cell(20, 3, "fits");  // ends at 275, the trigger
  EXPECT_EQ(doc.page_no(), 1);
  doc.set_x(40);
  doc.cell(20, 3.5, "moves");
  EXPECT_EQ(doc.page_no(), 2);
  const auto moved = of_kind(doc.pages()[1], Kind::kText);
  ASSERT_FALSE(moved.empty());
  EXPECT_DOUBLE_EQ(moved[0].x, 40);
  EXPECT_DOUBLE_EQ(moved[0].y, 15);  // the top margin
  EXPECT_EQ(doc.headers, 2);
  EXPECT_EQ(doc.footers, 1);
  // The footer sits below the trigger and never breaks a page.
  const auto old_page = of_kind(doc.pages()[0], Kind::kText);
  EXPECT_EQ(old_page.back().text, "Page 1/{nb}");
  EXPECT_DOUBLE_EQ(old_page.back().y, 283);

  // Every line of a multi-line cell may move on; ensure_room moves first.
  doc.set_y(268);
  doc.multi_cell(0, 5, "one\ntwo\nthree");
  EXPECT_EQ(doc.page_no(), 3);
  EXPECT_TRUE(doc.would_break(300));
  doc.set_xy(30, 260);
  doc.ensure_room(20);
  EXPECT_EQ(doc.page_no(), 4);
  EXPECT_DOUBLE_EQ(doc.x(), 30);
  EXPECT_DOUBLE_EQ(doc.y(), 15);
}

TEST(PageFlow, HooksDoNotLeakFontOrColours) {
  FramedDocument doc;
  doc.set_font(FontStyle::kBold, 12);
  doc.set_fill_color({200, 0, 0});
  doc.add_page();
  doc.cell(10, 5, "x", Align::kLeft, true);
  const auto rects = of_kind(doc.pages()[0], Kind::kRect);
  EXPECT_EQ(rects.back().color, (Rgb{200, 0, 0}));
  const auto texts = of_kind(doc.pages()[0], Kind::kText);
  EXPECT_EQ(texts.back().style, FontStyle::kBold);
  EXPECT_EQ(texts.back().size_pt, 12);
}

TEST(Output, WritesAPdfWithEscapedTextAndThePageTotal) {
  FramedDocument doc;
  doc.alias_nb_pages();
  doc.set_compression(false);
  doc.add_page();
  doc.set_font(FontStyle::kRegular, 10);
  doc.set_draw_color({1, 1, 1});
  doc.line(15, 30, 195, 30);
  doc.cell(0, 5, "i-1) Tj ET BT (x\\ \xE2\x98\x83");
  doc.ln();
  doc.cell(0, 5, "vol-{nb}-alias");  // data text, not the footer's alias
  doc.add_page();
  const std::string pdf = doc.output();
  ASSERT_EQ(pdf.rfind("%PDF-", 0), 0u);
  EXPECT_NE(pdf.find("%%EOF"), std::string::npos);
  // Delimiters and the backslash are written as octal escapes.
  EXPECT_NE(pdf.find("(i-1\\051 Tj ET BT \\050x\\134 ?) Tj"), std::string::npos);
  EXPECT_NE(pdf.find("(Page 1\\0572)"), std::string::npos);
  EXPECT_NE(pdf.find("(Page 2\\0572)"), std::string::npos);
  // Braces are escaped as octal too.
  EXPECT_NE(pdf.find("(vol-\\173nb\\175-alias) Tj"), std::string::npos);
  EXPECT_EQ(pdf.find("\\057\\173nb\\175"), std::string::npos);
  EXPECT_THROW(doc.output(), std::logic_error);
}

}  // namespace
}  // namespace corvane::output::pdf
