// The executive PDF: the frame's building blocks and the report's flow,
// read from the recorded drawing steps.
#include "corvane/output/executive_pdf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "corvane/output/coverage.h"
#include "corvane/output/partial_scan.h"
#include "corvane/output/report_style.h"

namespace corvane::output::boardbook {
namespace {

using pdf::DrawOp;
using Kind = DrawOp::Kind;

Finding finding(const std::string& category, std::optional<double> waste,
                std::optional<std::string> priority = std::nullopt,
                std::optional<double> score = std::nullopt, const std::string& rule = "AWS-EBS-001",
                const std::string& resource = "vol-1") {
  return Finding({.tenant_id = "acme",
                  .cloud = Cloud::AWS,
                  .account_id = "111111111111",
                  .region = "us-east-1",
                  .resource_id = resource,
                  .resource_type = "ec2:volume",
                  .rule_id = rule,
                  .category = CategoryValue(category),
                  .confidence = Confidence::HIGH,
                  .blast_radius = BlastRadiusLevel::LOW,
                  .estimated_monthly_waste_usd = waste,
                  .priority_score = score,
                  .priority_label = priority,
                  .finding_class = "cost"});
}

ScanEnvelope envelope_of(std::vector<Finding> findings, std::vector<Json> summaries = {},
                         std::string scanned_at = "2026-03-01T09:15:42.123456+00:00") {
  ScanEnvelopeOptions options;
  options.account_summaries = std::move(summaries);
  options.scanned_at = std::move(scanned_at);
  return ScanEnvelope("default", "aws", {"us-east-1", "eu-west-1"}, "quick", std::move(findings), options);
}

ExecutiveNarrative narrative_with(std::string top, std::string maturity,
                                  std::vector<std::string> recommendations = {"Do it"}) {
  ExecutiveNarrative n;
  n.opening = "Opening.";
  n.top_finding = std::move(top);
  n.maturity_assessment = std::move(maturity);
  n.recommendations = std::move(recommendations);
  n.pricing_caveat = "On-demand prices.";
  return n;
}

// Every text of the report with its page, in drawing order.
struct Text {
  int page;
  DrawOp op;
};

struct Report {
  std::vector<pdf::Page> pages;
  std::vector<Text> texts;
  const Text* find(const std::string& starts_with, size_t nth = 0) const {
    for (const auto& t : texts)
      if (t.op.text.rfind(starts_with, 0) == 0 && nth-- == 0) return &t;
    return nullptr;
  }
  // The first text that reads `text` exactly (a table's header cell).
  const Text* exactly(const std::string& text) const {
    for (const auto& t : texts)
      if (t.op.text == text) return &t;
    return nullptr;
  }
  size_t count(const std::string& starts_with) const {
    size_t n = 0;
    for (const auto& t : texts) n += t.op.text.rfind(starts_with, 0) == 0;
    return n;
  }
  // The filled rectangles of a page with this colour and height.
  std::vector<DrawOp> rects(int page, pdf::Rgb color, double h) const {
    std::vector<DrawOp> out;
    for (const auto& op : pages.at(page).ops)
      if (op.kind == Kind::kRect && op.color == color && op.h == h) out.push_back(op);
    return out;
  }
};

Report render(const ScanEnvelope& e, const std::optional<ExecutiveNarrative>& n = std::nullopt) {
  ExecutivePdfReport pdf;
  draw_executive_pdf(e, n, pdf);
  const std::string bytes = pdf.output();
  EXPECT_EQ(bytes.rfind("%PDF-", 0), 0u);
  Report r{pdf.pages(), {}};
  for (size_t p = 0; p < r.pages.size(); ++p)
    for (const auto& op : r.pages[p].ops)
      if (op.kind == Kind::kText) r.texts.push_back({static_cast<int>(p), op});
  return r;
}

TEST(ExecutivePdfFrame, BuildingBlocksKeepTheirGeometry) {
  ExecutivePdfReport pdf;
  pdf.add_page();
  pdf.set_y(100);
  pdf.section_title("03", "Priority Queue \xE2\x80\x94 top");
  EXPECT_DOUBLE_EQ(pdf.y(), 113);
  EXPECT_DOUBLE_EQ(pdf.x(), 15);
  const auto& ops = pdf.pages()[0].ops;
  const auto bar = std::find_if(ops.begin(), ops.end(), [](const DrawOp& o) { return o.h == 7; });
  ASSERT_NE(bar, ops.end());
  EXPECT_DOUBLE_EQ(bar->x, 15);
  EXPECT_DOUBLE_EQ(bar->w, 2.5);
  std::vector<DrawOp> texts;
  for (const auto& op : ops)
    if (op.kind == Kind::kText) texts.push_back(op);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_DOUBLE_EQ(texts[0].x, 19);
  EXPECT_EQ(texts[1].text, "Priority Queue -- top");
  EXPECT_DOUBLE_EQ(texts[1].x, 30);
  EXPECT_EQ(texts[1].style, pdf::FontStyle::kBold);
  EXPECT_EQ(texts[1].size_pt, 12);

  // A short note: label row 5, one line 4.5; the bars 20 and 11.5 tall.
  pdf.set_y(150);
  pdf.note_block("Label", "One short line.");
  EXPECT_DOUBLE_EQ(pdf.y(), 162.5);
  const auto bars = [&] {
    std::vector<double> h;
    for (const auto& op : pdf.pages()[0].ops)
      if (op.kind == Kind::kRect && op.w == 2 && op.y == 150) h.push_back(op.h);
    return h;
  }();
  EXPECT_EQ(bars, (std::vector<double>{20, 11.5}));

  // Header rows: right-aligned columns as asked, extra widths ignored.
  pdf.set_y(200);
  pdf.table_header_row({10, 20, 30, 40, 50, 60}, {"a", "b", "c", "d", "e"}, {2, 3, 4});
  std::vector<pdf::Align> aligns;
  for (const auto& op : pdf.pages()[0].ops)
    if (op.kind == Kind::kText && op.y == 200) aligns.push_back(op.align);
  EXPECT_EQ(aligns, (std::vector<pdf::Align>{pdf::Align::kLeft, pdf::Align::kLeft, pdf::Align::kRight,
                                             pdf::Align::kRight, pdf::Align::kRight}));
  EXPECT_THROW(pdf.table_header_row({10}, {"a", "b"}), std::out_of_range);
}

TEST(ExecutivePdfFrame, BlocksMoveToTheNextPageWhole) {
  ExecutivePdfReport pdf;
  pdf.add_page();
  pdf.set_y(270);
  pdf.section_title("02", "Waste Breakdown");
  EXPECT_EQ(pdf.page_no(), 2);
  for (const auto& op : pdf.pages()[1].ops)
    if (op.h == 7) {
      EXPECT_DOUBLE_EQ(op.y, 15);  // the bar beside its title
    }
  pdf.set_y(262);
  pdf.note_block("Label", "A note whose bar would otherwise hang over the footer.");
  EXPECT_EQ(pdf.page_no(), 3);
  for (const auto& op : pdf.pages()[2].ops)
    if (op.kind == Kind::kRect && op.w == 2) {
      EXPECT_DOUBLE_EQ(op.y, 15);
    }
}

TEST(ExecutivePdf, EveryPageCarriesTheFrameAndThePageCount) {
  std::vector<Finding> many;
  for (int i = 0; i < 60; ++i) many.push_back(finding("idle", 10.0 + i, "P1", 1.0 - i * 0.01));
  const auto r = render(envelope_of(many));
  ASSERT_GE(r.pages.size(), 3u);
  for (size_t p = 0; p < r.pages.size(); ++p) {
    EXPECT_EQ(r.rects(static_cast<int>(p), _DARK, 8).size(), 1u) << p;
    EXPECT_EQ(r.rects(static_cast<int>(p), _GREEN, 1.5).size(), 1u) << p;
  }
  const auto* last_footer = r.find("Corvane by Brennick", r.pages.size() - 1);
  ASSERT_NE(last_footer, nullptr);
  EXPECT_EQ(last_footer->op.text.substr(last_footer->op.text.find("Page")),
            "Page " + std::to_string(r.pages.size()) + "/{nb}");
  EXPECT_DOUBLE_EQ(last_footer->op.y, 283);
}

TEST(ExecutivePdf, CoverShowsUtcTimeAndCutsALongAccountList) {
  std::vector<Json> summaries;
  for (int i = 0; i < 30; ++i)
    summaries.push_back(Json{{"account_id", std::to_string(100000000000LL + i)}, {"finding_count", 0}});
  const auto r = render(envelope_of({}, summaries, "2026-03-01T10:15:42+01:00"));
  ASSERT_NE(r.find("Client: "), nullptr);
  EXPECT_EQ(r.find("Client: ")->op.text,
            "Client: default  |  Provider: AWS  |  Profile: quick  |  Date: 2026-03-01T09:15:42Z");
  const auto* accounts = r.find("Accounts: ");
  ASSERT_NE(accounts, nullptr);
  EXPECT_NE(accounts->op.text.find(" more (30)  |  Regions: us-east-1, eu-west-1"), std::string::npos);
  EXPECT_LE(pdf::text_width_mm(accounts->op.text, pdf::FontStyle::kRegular, 8), 180);

  const auto two = render(envelope_of({}, {Json{{"account_id", "A"}, {"finding_count", 0}},
                                           Json{{"account_id", "B"}, {"finding_count", 0}}}));
  EXPECT_EQ(two.find("Accounts: ")->op.text, "Accounts: A, B (2)  |  Regions: us-east-1, eu-west-1");
}

TEST(ExecutivePdf, CoverCutsALongRegionListAndKeepsShortListsWhole) {
  std::vector<std::string> regions;
  for (const char* r : {"us-east-1", "us-east-2", "us-west-1", "us-west-2", "ca-central-1", "eu-west-1",
                        "eu-west-2", "eu-west-3", "eu-central-1", "eu-north-1", "ap-south-1", "ap-northeast-1",
                        "ap-northeast-2", "ap-northeast-3", "ap-southeast-1", "ap-southeast-2", "sa-east-1"})
    regions.push_back(r);
  ScanEnvelopeOptions options;
  options.account_summaries = {Json{{"account_id", "111111111111"}, {"finding_count", 0}},
                               Json{{"account_id", "222222222222"}, {"finding_count", 0}}};
  const auto r = render(ScanEnvelope("default", "aws", regions, "quick", {}, options));
  const auto* line = r.find("Accounts: ");
  ASSERT_NE(line, nullptr);
  EXPECT_LE(pdf::text_width_mm(line->op.text, pdf::FontStyle::kRegular, 8), 180);
  EXPECT_EQ(line->op.text.rfind("Accounts: 111111111111, 222222222222 (2)  |  Regions: us-east-1, ", 0), 0u)
      << line->op.text;
  EXPECT_TRUE(line->op.text.ends_with(" more")) << line->op.text;
}

TEST(ExecutivePdf, APartialScanSaysSoUnderTheCoverInTheSharedWords) {
  ScanEnvelopeOptions options;
  options.failed_accounts = {Json{{"account_id", "333333333333"}, {"account_name", "Sandbox"}, {"error", "denied"}}};
  options.failed_rules = {Json{{"rule_id", "AWS-EBS-001"}, {"region", "us-east-1"}, {"error", "denied"}}};
  const ScanEnvelope e("default", "aws", {"us-east-1"}, "quick", {}, options);
  const auto r = render(e);
  const std::string notice = *partial_scan_notice(e);
  // The notice wraps at its box's width, between the cover band and the
  // summary's title; its lines, in order, give the notice.
  const auto* title = r.find("Executive Summary");
  ASSERT_NE(title, nullptr);
  std::string shown;
  for (const auto& t : r.texts)
    if (t.page == 0 && t.op.y > 48 && t.op.y < title->op.y && t.op.style == pdf::FontStyle::kBold &&
        t.op.size_pt == 9)
      shown += (shown.empty() ? "" : " ") + t.op.text;
  EXPECT_EQ(shown, notice);
  EXPECT_EQ(r.find("Executive Summary", 0)->page, 0);
  // Nothing evaluated: no maturity level, and the opening is not repeated under it.
  EXPECT_EQ(r.find("Maturity Level"), nullptr);
  EXPECT_NE(r.find("Not assessed: the scan is partial"), nullptr);
  // The notice once, and every page's footer.
  const std::string footer = "Partial scan: the figures cover only what was evaluated";
  EXPECT_EQ(r.count("Partial scan: "), 1u + r.pages.size());
  for (size_t page = 0; page < r.pages.size(); ++page)
    EXPECT_EQ(r.find(footer, page)->page, static_cast<int>(page));
  // The appendix lists the account and the rule run with their errors.
  const auto* appendix = r.find("Appendix: Not Evaluated");
  ASSERT_NE(appendix, nullptr);
  EXPECT_EQ(appendix->page + 1, static_cast<int>(r.pages.size()));
  EXPECT_NE(r.find("1. Account 333333333333 (Sandbox) not scanned"), nullptr);
  EXPECT_NE(r.find("2. AWS-EBS-001 in us-east-1"), nullptr);
  EXPECT_EQ(r.count("Error: denied"), 2u);
  // The coverage table marks the rule runs that did not happen.
  if (!get_rule_coverage_data().empty()) {
    EXPECT_NE(r.find("Did not run in: us-east-1"), nullptr);
  }
  // A complete scan's pages say nothing of the kind.
  const auto complete = render(envelope_of({finding("idle", 9.0)}));
  EXPECT_EQ(complete.count("Partial scan"), 0u);
  EXPECT_EQ(complete.find("Appendix"), nullptr);
}

TEST(ExecutivePdf, SummaryFiguresAndTheFallbackNote) {
  const auto e = envelope_of({finding("idle", 900.0, "P1", std::nullopt, "AWS-EBS-001", "vol-1"),
                              finding("orphaned", 4.0, "P3", std::nullopt, "AWS-EBS-001", "vol-2"),
                              finding("orphaned", 4.0, std::nullopt, std::nullopt, "AWS-EBS-001", "vol-3")});
  const auto r = render(e, narrative_with(" ", ""));
  EXPECT_EQ(r.find("ESTIMATED ANNUAL SAVINGS")->op.y, 69 + 3);
  EXPECT_NE(r.find("across 2 categories"), nullptr);
  EXPECT_EQ(r.find("Top waste driver: ")->op.text, "Top waste driver: Orphaned Resources -- ~$8.00/month");
  EXPECT_DOUBLE_EQ(r.find("Top waste driver: ")->op.y, 129);
  EXPECT_NE(r.find("Narrative Analysis"), nullptr);
  EXPECT_EQ(r.find("Recommendations"), nullptr);
  EXPECT_EQ(r.find("  1.  Do it"), nullptr);

  const auto full = render(e, narrative_with("", "Walk.", {"One", "Two"}));
  EXPECT_EQ(full.find("Narrative Analysis"), nullptr);
  EXPECT_EQ(full.find("Top Finding"), nullptr);
  EXPECT_NE(full.find("Maturity Assessment"), nullptr);
  EXPECT_NE(full.find("  2.  Two"), nullptr);
}

// The waste breakdown: each category's findings' sum, the counted-once line
// and the Total, the headline, add up, and so do the shares of the Total; a
// partial scan's totals and its affected account read "at least"; a
// category partly without figures says how many.
TEST(ExecutivePdf, TheBreakdownsAddUpToTheTotalsTheyPrint) {
  std::vector<Finding> findings = {
      finding("idle", 1585.56, "P1", std::nullopt, "AWS-RS-002", "cluster"),
      finding("schedule_blindness", 792.78, "P2", std::nullopt, "AWS-RS-001", "cluster"),
      finding("modernization", 0.0, "P4", std::nullopt, "AWS-EC2-004", "i-1"),
      finding("modernization", std::nullopt, "P4", std::nullopt, "AWS-EC2-005", "i-2"),
      finding("orphaned", 40.0, "P3", std::nullopt, "AWS-EBS-001", "vol-1")};
  findings[4].account_id = "222222222222";
  ScanEnvelope e = envelope_of(findings, {Json{{"account_id", "111111111111"}, {"finding_count", 4}},
                                          Json{{"account_id", "222222222222"}, {"finding_count", 1}}});
  e.failed_rules = {Json{{"rule_id", "AWS-EBS-001"}, {"account_id", "222222222222"}, {"error", "denied"}}};
  const auto r = render(e);
  // The cells of the row whose first cell starts with `label`, left to right.
  const auto row = [&](const std::string& label) {
    std::vector<std::string> cells;
    const Text* first = r.find(label);
    if (first == nullptr) return cells;
    for (const auto& t : r.texts)
      if (t.page == first->page && t.op.y == first->op.y) cells.push_back(t.op.text);
    return cells;
  };
  using Cells = std::vector<std::string>;
  EXPECT_EQ(row("Modernization"),
            (Cells{"Modernization Opportunities", "2", "$0.00, 1 not priced", "$0", "0.0%"}));
  EXPECT_EQ(row("Idle"), (Cells{"Idle Resources", "1", "~$1,585.56", "~$19,027", "97.5%"}));
  EXPECT_EQ(row("Schedule-Blind"), (Cells{"Schedule-Blind Resources", "1", "~$792.78", "~$9,513", "48.8%"}));
  // The category whose rule run failed is a lower bound like the Total; a
  // lower bound is not an estimate ("at least $40.00", never "at least ~$40.00").
  EXPECT_EQ(row("Orphaned"), (Cells{"Orphaned Resources", "1", "at least $40.00", "at least $480", "2.5%"}));
  EXPECT_EQ(row("1 resource with several"),
            (Cells{"1 resource with several findings, counted once", "-$792.78", "-$9,513", "-48.8%"}));
  EXPECT_EQ(row("Total"),
            (Cells{"Total", "5", "at least $1,625.56, 1 not priced", "at least $19,507", "100.0%"}));
  // 1,585.56 + 792.78 + 0 + 40 - 792.78 = 1,625.56; 97.5 + 48.8 + 0 + 2.5 - 48.8 = 100.0.

  // The accounts count each resource once; the one with a failed run is a lower bound.
  EXPECT_EQ(row("111111111111"), (Cells{"111111111111", "4", "~$1,585.56", "97.5%"}));
  EXPECT_EQ(row("222222222222"), (Cells{"222222222222", "1", "at least $40.00", "2.5%"}));
  // The summary's tiles: the label says "at least", the figures carry no "~".
  EXPECT_NE(r.find("ANNUAL SAVINGS, AT LEAST"), nullptr);
  EXPECT_NE(r.find("$19,507"), nullptr);
  EXPECT_EQ(r.find("~$19,507"), nullptr);
  EXPECT_NE(r.find("at least $1,625.56 / month"), nullptr);
  EXPECT_EQ(r.count("at least ~"), 0u);
}

TEST(ExecutivePdf, TableRowsAndTheirBandsShareAPage) {
  // Forty categories run the waste table over a page break.
  std::vector<Finding> findings;
  for (int i = 0; i < 40; ++i) findings.push_back(finding("kind_" + std::to_string(100 + i), 1.0 + i));
  const auto r = render(envelope_of(findings));
  int breaks = 0;
  for (size_t p = 0; p < r.pages.size(); ++p) {
    for (const auto& band : r.rects(static_cast<int>(p), _LIGHT, 5.5)) {
      bool text_beside = false;
      for (const auto& t : r.texts)
        text_beside = text_beside || (t.page == static_cast<int>(p) && t.op.y == band.y && t.op.x == 15);
      EXPECT_TRUE(text_beside) << "band at page " << p << " y " << band.y;
      EXPECT_LE(band.y + band.h, 275);
    }
  }
  const auto* total = r.find("Total");
  ASSERT_NE(total, nullptr);
  bool band_found = false;
  for (const auto& band : r.rects(total->page, _DARK, 6))
    band_found = band_found || (band.y == total->op.y && band.w == 171);
  EXPECT_TRUE(band_found);
  for (const auto& t : r.texts) breaks += t.op.text == "Kind 139" ? t.page : 0;
  EXPECT_GE(breaks, 1);  // the table did cross a page
  // Zebra: the second, fourth, ... category rows are shaded.
  const auto* second = r.find("Kind 101");
  ASSERT_NE(second, nullptr);
  bool shaded = false;
  for (const auto& band : r.rects(second->page, _LIGHT, 5.5)) shaded = shaded || band.y == second->op.y;
  EXPECT_TRUE(shaded);
}

TEST(ExecutivePdf, PriorityQueueShowsTwentyFiveRowsAndCountsTheRest) {
  struct Case {
    int findings;
    std::string closing;  // "" when there is none
  };
  for (const Case& c : {Case{25, ""}, Case{26, "... and 1 additional findings not shown."},
                        Case{40, "... and 15 additional findings not shown."}}) {
    std::vector<Finding> findings;
    for (int i = 0; i < c.findings; ++i)
      findings.push_back(finding("idle", 1.0, "P3", 0.5, i == 0 ? "AWS-ELASTICACHE-001" : "AWS-EBS-001",
                                 "vol-" + std::to_string(1000 + i)));
    const auto r = render(envelope_of(findings));
    EXPECT_EQ(r.count("vol-"), 25u) << c.findings;
    const auto* closing = r.find("... and ");
    if (c.closing.empty()) {
      EXPECT_EQ(closing, nullptr);
    } else {
      ASSERT_NE(closing, nullptr);
      EXPECT_EQ(closing->op.text, c.closing);
    }
    // The longest rule id stands whole in its column, at the size of the others.
    const auto* header = r.exactly("Rule");
    const auto* rule = r.find("AWS-ELASTICACHE-001");
    ASSERT_NE(rule, nullptr);
    ASSERT_NE(header, nullptr);
    EXPECT_DOUBLE_EQ(rule->op.w, header->op.w);
    EXPECT_EQ(rule->op.size_pt, r.find("AWS-EBS-001")->op.size_pt);
    EXPECT_LE(
        rule->op.text_x - rule->op.x + pdf::text_width_mm(rule->op.text, rule->op.style, rule->op.size_pt),
        header->op.w);
  }
}

TEST(ExecutivePdf, ExplanationAndRiskUnderP1AndP2Rows) {
  Finding p2 = finding("orphaned", 5.0, "P2", 0.9, "AWS-EBS-001", "vol-aaaaaaaaaaaaaaaaaaaaa");
  p2.remediation = Remediation{.risk_summary = "Data is lost \xE2\x80\x94 snapshot first."};
  p2.remediation->reversible = false;
  Finding p3 = finding("orphaned", 5.0, "P3", 0.8);
  p3.remediation = Remediation{.risk_summary = "Never shown"};
  const auto r = render(envelope_of({p2, p3}));
  ASSERT_NE(r.find("vol-aa"), nullptr);
  const auto* risk = r.find("Risk: ");
  ASSERT_NE(risk, nullptr);
  EXPECT_EQ(risk->op.text, "Risk: Data is lost -- snapshot first.");
  EXPECT_EQ(risk->op.color, (pdf::Rgb{192, 57, 43}));
  EXPECT_DOUBLE_EQ(risk->op.x, 26);
  EXPECT_EQ(r.find("Risk: Never"), nullptr);
}

TEST(ExecutivePdf, QuickWinDefinitionMatchesTheCount) {
  const auto r = render(envelope_of({}));
  const auto* label = r.find("Quick Win");
  ASSERT_NE(label, nullptr);
  std::string text;
  for (const auto& t : r.texts)
    if (t.page == label->page && t.op.y > label->op.y && t.op.y < label->op.y + 20) text += t.op.text + " ";
  EXPECT_NE(text.find("HIGH confidence"), std::string::npos) << text;
  EXPECT_EQ(text.find("P1 or P2"), std::string::npos) << text;
}

// The texts of `page` in a 176 mm table column starting at `x`.
std::vector<const Text*> column_texts(const Report& r, double x) {
  std::vector<const Text*> out;
  for (const auto& t : r.texts)
    if (t.op.x == x && t.op.w > 0) out.push_back(&t);
  return out;
}

// The priority queue's header cell `name` (the waste table has a "Category" too).
const Text* queue_header(const Report& r, const std::string& name) {
  const auto* waste = r.exactly("Waste / mo");
  for (const auto& t : r.texts)
    if (waste && t.op.text == name && t.page == waste->page && t.op.y == waste->op.y) return &t;
  return nullptr;
}

// Every row cell of the table under `header`, on its page, ends inside its
// box with its inner margin kept.
void expect_cells_inside(const Report& r, const Text& header) {
  for (const auto& t : r.texts) {
    if (t.page != header.page || t.op.y <= header.op.y || t.op.h != 5.5 || t.op.w <= 0) continue;
    EXPECT_LE(t.op.text_x + pdf::text_width_mm(t.op.text, t.op.style, t.op.size_pt),
              t.op.x + t.op.w - 1 + 1e-9)
        << t.op.text;
  }
}

TEST(ExecutivePdf, PriorityQueueKeepsIdsApartAndMarksAClippedCategory) {
  // Ids that share their first 20 characters (and more), an ARN, and a
  // category whose name is wider than its column.
  const std::vector<std::string> ids = {"vol-0a1b2c3d4e5f6000aaaa1", "vol-0a1b2c3d4e5f6000bbbb2",
                                        "arn:aws:rds:us-east-1:111111111111:db:orders-legacy",
                                        "arn:aws:rds:us-east-1:111111111111:db:orders-current"};
  std::vector<Finding> findings;
  for (size_t i = 0; i < ids.size(); ++i)
    findings.push_back(finding(i == 0 ? "cost_anomaly_across_linked_accounts" : "schedule_blindness", 10.0,
                               "P3", 0.5 - 0.01 * static_cast<double>(i), "AWS-EBS-001", ids[i]));
  const auto r = render(envelope_of(findings));
  const auto* header = r.find("Resource");
  ASSERT_NE(header, nullptr);
  std::vector<std::string> shown;
  for (const auto* t : column_texts(r, header->op.x))  // the resource column
    if (t->op.y > header->op.y && t->op.text != "Resource") {
      shown.push_back(t->op.text);
      // Within the column, inner margins kept.
      EXPECT_LE(pdf::text_width_mm(t->op.text, t->op.style, t->op.size_pt), header->op.w - 2) << t->op.text;
    }
  ASSERT_EQ(shown.size(), ids.size());
  for (size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(shown[i].substr(0, 4), ids[i].substr(0, 4)) << shown[i];  // the start stays
    EXPECT_EQ(shown[i].back(), ids[i].back()) << shown[i];              // and so does the end
    for (size_t j = 0; j < i; ++j) EXPECT_NE(shown[i], shown[j]);
  }
  // The category column: a category outside the table stands as its bare
  // value, cut with "..." where it is wider than the column.
  const auto* category = queue_header(r, "Category");
  ASSERT_NE(category, nullptr);
  const Text* clipped = nullptr;
  for (const auto& t : r.texts)
    if (t.op.x == category->op.x && t.op.text.rfind("cost_anomaly", 0) == 0) clipped = &t;
  ASSERT_NE(clipped, nullptr);
  EXPECT_NE(clipped->op.text, "cost_anomaly_across_linked_accounts");
  EXPECT_EQ(clipped->op.text.substr(clipped->op.text.size() - 3), "...");
  EXPECT_LE(pdf::text_width_mm(clipped->op.text, clipped->op.style, clipped->op.size_pt), category->op.w - 2);
}

// A scan of one account: every category name stands whole in the queue, at
// the table's one size, and no cell of a queue row runs past its edge.
TEST(ExecutivePdf, PriorityQueueOfOneAccountShowsCategoriesWhole) {
  std::vector<Finding> findings;
  for (const char* category :
       {"overprovisioned", "schedule_blindness", "modernization", "commitment_mismatch", "orphaned", "idle"})
    findings.push_back(
        finding(category, 10.0, "P3", 0.5, "AWS-ELASTICACHE-001",
                "arn:aws:elasticache:us-east-1:111111111111:cluster:sessions-" + std::string(category)));
  const auto r = render(envelope_of(findings));
  const auto* header = queue_header(r, "Category");
  ASSERT_NE(header, nullptr);
  std::vector<std::string> shown;
  for (const auto* t : column_texts(r, header->op.x))
    if (t->page == header->page && t->op.y > header->op.y && t->op.size_pt == 8) shown.push_back(t->op.text);
  EXPECT_EQ(shown, (std::vector<std::string>{"Overprovisioned Resources", "Schedule-Blind Resources",
                                             "Modernization Opportunities", "Commitment Mismatches",
                                             "Orphaned Resources", "Idle Resources"}));
  expect_cells_inside(r, *header);
}

// A scan of several accounts: every category name stands whole in the queue
// too. Its column widens to the longest word of the names shown, and a name
// wider than the column goes on within its row, each further line under the
// first; the row's band and the room kept for it cover every line, and no
// cell runs past its edge.
TEST(ExecutivePdf, PriorityQueueOfSeveralAccountsShowsCategoriesWhole) {
  const std::vector<std::string> categories = {"overprovisioned", "schedule_blindness", "modernization",
                                               "commitment_mismatch", "orphaned", "idle"};
  std::vector<Finding> findings;
  for (size_t i = 0; i < categories.size(); ++i) {
    Finding f = finding(categories[i], 10.0, "P3", 0.5 - 0.01 * static_cast<double>(i), "AWS-ELASTICACHE-001",
                        "arn:aws:elasticache:us-east-1:111111111111:cluster:sessions-" + categories[i]);
    f.account_id = i % 2 ? "111111111111" : "222222222222";
    f.account_name = i % 2 ? "prod" : "research";
    findings.push_back(f);
  }
  const auto r = render(envelope_of(findings));
  ASSERT_NE(r.exactly("Account"), nullptr);
  const auto* header = queue_header(r, "Category");
  ASSERT_NE(header, nullptr);
  // Each row's category as its lines read, and where each row begins and ends.
  std::vector<std::string> shown;
  std::vector<std::pair<double, double>> rows;  // (top, bottom of its last line)
  for (const auto* t : column_texts(r, header->op.x)) {
    if (t->page != header->page || t->op.y <= header->op.y || t->op.size_pt != 8) continue;
    EXPECT_LE(t->op.text_x + pdf::text_width_mm(t->op.text, t->op.style, t->op.size_pt),
              t->op.x + t->op.w - 1 + 1e-9)
        << t->op.text;
    if (t->op.h == 5.5) {
      shown.push_back(t->op.text);
      rows.emplace_back(t->op.y, t->op.y + 5.5);
    } else {
      ASSERT_FALSE(shown.empty());
      EXPECT_DOUBLE_EQ(t->op.h, 3.5);
      shown.back() += " " + t->op.text;
      rows.back().second = t->op.y + t->op.h;
    }
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"Overprovisioned Resources", "Schedule-Blind Resources",
                                             "Modernization Opportunities", "Commitment Mismatches",
                                             "Orphaned Resources", "Idle Resources"}));
  ASSERT_EQ(rows.size(), categories.size());
  size_t wrapped = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const double row_h = rows[i].second - rows[i].first + (rows[i].second - rows[i].first > 5.5 ? 1 : 0);
    wrapped += row_h > 5.5;
    // The next row starts below this one's last line.
    if (i + 1 < rows.size()) {
      EXPECT_GE(rows[i + 1].first, rows[i].second) << shown[i];
    }
    // The band of a shaded row spans its every line.
    if (i % 2 == 1) {
      const auto bands = r.rects(header->page, _LIGHT, row_h);
      EXPECT_TRUE(std::any_of(bands.begin(), bands.end(), [&](const DrawOp& b) { return b.y == rows[i].first; }))
          << shown[i];
    }
  }
  EXPECT_GE(wrapped, 1u);
  expect_cells_inside(r, *header);
  expect_cells_inside(r, *r.exactly("Account"));

  // Over several accounts the category column gives way no more than its
  // names need: short names keep the columns as they were.
  std::vector<Finding> idle = {findings[5], findings[5]};
  idle[1].account_id = "222222222222";
  const auto narrow = render(envelope_of(idle));
  ASSERT_NE(queue_header(narrow, "Category"), nullptr);
  EXPECT_DOUBLE_EQ(queue_header(narrow, "Category")->op.w, 19);
}

// The priority queue of a scan of several accounts: every row names its
// account (its name where the scan has one), so one resource name in two
// accounts, and ids that differ only where a middle cut would fall, never
// print alike. A scan of one account shows no account column.
TEST(ExecutivePdf, PriorityQueueOfSeveralAccountsTellsTheirResourcesApart) {
  const auto in_account = [](Finding f, const std::string& id, const std::string& name) {
    f.account_id = id;
    f.account_name = name;
    return f;
  };
  const std::vector<Finding> findings = {
      in_account(finding("idle", 792.78, "P1", 0.9, "AWS-RS-001", "analytics-archive"), "111111111111",
                 "prod"),
      in_account(finding("idle", 792.78, "P1", 0.8, "AWS-RS-001", "analytics-archive"), "222222222222",
                 "research"),
      in_account(finding("commitment_mismatch", 40.0, "P2", 0.7, "AWS-SP-001",
                         "arn:aws:ce:222222222222:savings-plan-coverage"),
                 "222222222222", "research"),
      in_account(finding("commitment_mismatch", 40.0, "P2", 0.6, "AWS-SP-001",
                         "arn:aws:ce:111111111111:savings-plan-coverage"),
                 "111111111111", "prod"),
      // No name in the scan: the id stands in.
      in_account(finding("idle", 5.0, "P3", 0.5, "AWS-EBS-001", "vol-1"), "444444444444", ""),
  };
  const auto rows_of = [](const Report& r) {
    const auto* header = r.find("Waste / mo");
    std::map<std::pair<int, double>, std::string> rows;  // (page, y) -> the row's texts
    for (const auto& t : r.texts)
      if (header && (t.page > header->page || t.op.y > header->op.y) && t.op.size_pt == 8 && t.op.h == 5.5 &&
          t.op.x < 15 + 176)
        rows[{t.page, t.op.y}] += t.op.text + " | ";
    return rows;
  };
  const auto r = render(envelope_of(findings));
  const auto* account_header = r.exactly("Account");
  ASSERT_NE(account_header, nullptr);
  std::vector<std::string> accounts, rows;
  for (const auto& t : r.texts)
    if (t.op.x == account_header->op.x && t.op.y > account_header->op.y && t.page == account_header->page)
      accounts.push_back(t.op.text);
  EXPECT_EQ(accounts, (std::vector<std::string>{"prod", "research", "research", "prod", "444444444444"}));
  for (const auto& [where, row] : rows_of(r)) rows.push_back(row);
  ASSERT_EQ(rows.size(), findings.size());
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t j = 0; j < i; ++j) EXPECT_NE(rows[i], rows[j]);
  // The account column tells the two ARNs apart, so each keeps its start
  // and its end.
  const auto* header = r.exactly("Resource");
  std::vector<std::string> ids;
  for (const auto* t : column_texts(r, header->op.x))
    if (t->op.y > header->op.y && t->op.text != "Resource") {
      ids.push_back(t->op.text);
      EXPECT_LE(pdf::text_width_mm(t->op.text, t->op.style, t->op.size_pt), header->op.w - 2) << t->op.text;
    }
  ASSERT_EQ(ids.size(), findings.size());
  for (const size_t i : {2, 3}) {
    EXPECT_TRUE(ids[i].starts_with("arn:aws") && ids[i].ends_with("coverage")) << ids[i];
  }

  // A long account name stands whole where the ids leave the row room.
  const std::vector<Finding> short_ids = {
      in_account(finding("idle", 9.0, "P3", 0.5, "AWS-EBS-001", "vol-1"), "111111111111",
                 "media-production-eu"),
      in_account(finding("idle", 8.0, "P3", 0.4, "AWS-EBS-001", "vol-2"), "222222222222", "research")};
  const auto roomy = render(envelope_of(short_ids));
  const auto* roomy_header = roomy.exactly("Account");
  ASSERT_NE(roomy_header, nullptr);
  const auto* name = roomy.find("media-production-eu");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->op.x, roomy_header->op.x);
  expect_cells_inside(r, *account_header);
  expect_cells_inside(roomy, *roomy_header);

  // One account: the queue as it always was.
  std::vector<Finding> one = {findings[0], findings[3]};
  one[1].account_id = one[0].account_id;
  const auto single = render(envelope_of(one));
  EXPECT_EQ(single.exactly("Account"), nullptr);
  EXPECT_EQ(single.find("prod"), nullptr);
}

// Every rule id of the catalogue stands whole in the rule columns of the
// queue (8 pt) and of the coverage table (7.5 pt), one size for all.
TEST(ExecutivePdf, RuleColumnsHoldTheLongestRuleId) {
  const auto coverage = get_rule_coverage_data();
  if (coverage.empty()) GTEST_SKIP() << "no rule plug-ins in this build";
  const auto r = render(envelope_of({finding("idle", 5.0, "P3", 0.5, "AWS-ELASTICACHE-001")}));
  const auto* queue_rule = r.exactly("Rule");
  const auto* coverage_rule = r.exactly("Rule ID");
  ASSERT_NE(queue_rule, nullptr);
  ASSERT_NE(coverage_rule, nullptr);
  std::set<double> coverage_sizes;
  for (const auto& row : coverage) {
    EXPECT_LE(2 + pdf::text_width_mm(row.rule_id, pdf::FontStyle::kRegular, 8), queue_rule->op.w)
        << row.rule_id;
    const auto* drawn = r.find(row.rule_id, row.rule_id == "AWS-ELASTICACHE-001" ? 1 : 0);
    ASSERT_NE(drawn, nullptr) << row.rule_id;
    EXPECT_EQ(drawn->op.text, row.rule_id);
    EXPECT_DOUBLE_EQ(drawn->op.w, coverage_rule->op.w);
    EXPECT_LE(
        drawn->op.text_x - drawn->op.x + pdf::text_width_mm(row.rule_id, drawn->op.style, drawn->op.size_pt),
        coverage_rule->op.w)
        << row.rule_id;
    coverage_sizes.insert(drawn->op.size_pt);
  }
  EXPECT_EQ(coverage_sizes, (std::set<double>{7.5}));
}

// The coverage table's band covers every line of a row whose description
// wraps, on every other row.
TEST(ExecutivePdf, CoverageBandsCoverWrappedRows) {
  if (get_rule_coverage_data().empty()) GTEST_SKIP() << "no rule plug-ins in this build";
  const auto r = render(envelope_of({finding("idle", 5.0)}));
  size_t wrapped = 0;
  for (size_t p = 0; p < r.pages.size(); ++p)
    for (const auto& op : r.pages[p].ops) {
      if (op.kind != Kind::kRect || op.color != _LIGHT || op.w != 180) continue;
      // The lines of the description beside the band.
      size_t lines = 0;
      for (const auto& t : r.texts)
        lines +=
            t.page == static_cast<int>(p) && t.op.x == 15 + 33 + 37 && t.op.y >= op.y && t.op.y < op.y + op.h;
      EXPECT_DOUBLE_EQ(op.h, 5.0 * static_cast<double>(lines)) << "page " << p << " y " << op.y;
      wrapped += lines > 1;
    }
  EXPECT_GE(wrapped, 1u);  // some description did wrap under a band
}

// A tile's line ends inside the tile; a section title never ends a page
// without its first lines.
TEST(ExecutivePdf, TileTextStaysInsideAndATitleKeepsItsFirstLines) {
  const auto r = render(envelope_of({finding("idle", 5.0)}));
  const auto* sub = r.find("HIGH conf, LOW blast");
  ASSERT_NE(sub, nullptr);
  const double tile_right = 15 + 2 * (56 + 6) + 56;
  EXPECT_LE(sub->op.text_x + pdf::text_width_mm(sub->op.text, sub->op.style, sub->op.size_pt),
            tile_right - 1);
  EXPECT_EQ(sub->op.text, "HIGH conf, LOW blast, >=$5/mo, <=30 min");

  for (const double y : {240.0, 250.0, 262.0}) {
    ExecutivePdfReport pdf;
    pdf.add_page();
    pdf.set_y(y);
    pdf.section_title("04", "Methodology");
    EXPECT_EQ(pdf.page_no(), 2) << y;
    EXPECT_LE(pdf.y() + ExecutivePdfReport::kSectionOpeningH, pdf.page_break_trigger()) << y;
  }
  ExecutivePdfReport pdf;
  pdf.add_page();
  pdf.set_y(200);
  pdf.section_title("04", "Methodology");
  EXPECT_EQ(pdf.page_no(), 1);
}

// The appendix: a refused member account names what to grant, and its
// opening line agrees in number with what it counts.
TEST(ExecutivePdf, TheAppendixNamesWhatARefusedAccountNeeds) {
  const std::string refused =
      "Cannot assume role arn:aws:iam::333333333333:role/CorvaneReadOnly. Ensure the role exists and trusts "
      "the "
      "management account.";
  ScanEnvelopeOptions options;
  options.failed_accounts = {
      Json{{"account_id", "333333333333"}, {"account_name", "legacy"}, {"error", refused}}};
  const auto one = render(ScanEnvelope("default", "aws", {"us-east-1"}, "quick", {}, options));
  EXPECT_NE(one.find("1 account could not be evaluated. Its waste is not in any figure"), nullptr);
  std::string appendix;
  for (const auto& t : one.texts)
    if (t.page + 1 == static_cast<int>(one.pages.size())) appendix += t.op.text + " ";
  EXPECT_NE(
      appendix.find("IAM action needed: sts:AssumeRole on arn:aws:iam::333333333333:role/CorvaneReadOnly"),
      std::string::npos)
      << appendix;
  options.failed_rules = {Json{{"rule_id", "AWS-EBS-001"}, {"region", "us-east-1"}, {"error", "denied"}}};
  const auto two = render(ScanEnvelope("default", "aws", {"us-east-1"}, "quick", {}, options));
  EXPECT_NE(two.find("1 account and 1 rule run could not be evaluated. Their waste"), nullptr);
}

TEST(ExecutivePdf, AContinuedTableRepeatsItsHeaderAndLeavesNoRowAlone) {
  // From 28 to 64 categories the waste table ends at every place of a page;
  // the coverage table (methodology) follows wherever the queue leaves it.
  int crossed = 0;
  for (int n = 28; n <= 64; n += 3) {
    std::vector<Finding> findings;
    for (int i = 0; i < n; ++i) findings.push_back(finding("kind_" + std::to_string(100 + i), 1.0 + i));
    const auto r = render(envelope_of(findings));
    std::map<int, int> rows_on_page, headers_on_page;
    std::map<int, double> first_row_y, header_y;
    for (const auto& t : r.texts) {
      // The waste table's first column (the queue shows the names further right).
      if (t.op.x == 15 && (t.op.text.rfind("Kind 1", 0) == 0 || t.op.text == "Total")) {
        ++rows_on_page[t.page];
        if (!first_row_y.count(t.page)) first_row_y[t.page] = t.op.y;
      }
      if (t.op.text == "% of Total") {
        ++headers_on_page[t.page];
        header_y[t.page] = t.op.y;
      }
    }
    crossed += rows_on_page.size() >= 2 ? 1 : 0;
    for (const auto& [page, count] : rows_on_page) {
      EXPECT_EQ(headers_on_page[page], 1) << n << " categories, page " << page;
      EXPECT_LT(header_y[page], first_row_y[page]) << n << " categories, page " << page;
      EXPECT_GE(count, 2) << n << " categories: a row alone on page " << page;
    }
    // The detection-coverage table: its header on every page it reaches.
    std::set<int> coverage_pages, coverage_headers;
    for (const auto& t : r.texts) {
      if (t.op.text.rfind("AWS-", 0) == 0 && t.op.x == 15 && t.op.size_pt <= 7.5) coverage_pages.insert(t.page);
      if (t.op.text == "Detection") coverage_headers.insert(t.page);
    }
    EXPECT_EQ(coverage_pages, coverage_headers) << n << " categories";
  }
  EXPECT_GE(crossed, 5);  // many sizes do cross a page
}

TEST(ExecutivePdf, AParagraphThatFitsOnTheNextPageIsNotSplit) {
  // Longer and longer texts above move the recommendations down the first
  // pages; each recommendation stays on one page.
  const std::string rec = "Retire the idle fleet word word word word word word word word word word word word word "
                          "word word word word word word word word word word word word word word word word word "
                          "word word word word word word word word word word word word word word word end.";
  for (int sentences = 0; sentences < 40; sentences += 3) {
    std::string maturity;
    for (int i = 0; i < sentences; ++i) maturity += "The estate shows a steady pattern of unused capacity here. ";
    const auto r = render(envelope_of({finding("idle", 5.0)}),
                          narrative_with("Top.", maturity + "End.", {rec, rec, rec, rec}));
    for (int k = 1; k <= 4; ++k) {
      const auto* start = r.find("  " + std::to_string(k) + ".  Retire");
      ASSERT_NE(start, nullptr) << sentences;
      const auto* end = r.find("word end.", static_cast<size_t>(k - 1));
      if (end == nullptr)  // the last line may hold more than the last words
        for (const auto& t : r.texts)
          if (t.op.text.ends_with("end.") && &t > start && end == nullptr) end = &t;
      ASSERT_NE(end, nullptr) << sentences;
      EXPECT_EQ(start->page, end->page) << sentences << " sentences, recommendation " << k;
    }
  }
}

TEST(ExecutivePdf, ARowTallerThanAPageRunsOnUnderItsHeader) {
  // Preconditions long enough to fill more than a page under a P1 row.
  Finding p1 = finding("orphaned", 50.0, "P1", 0.9);
  p1.remediation = Remediation{.risk_summary = "Risky."};
  for (int i = 0; i < 1500; ++i) p1.remediation->preconditions.push_back("Check item " + std::to_string(i));
  const auto r = render(envelope_of({p1, finding("idle", 5.0, "P3", 0.1, "AWS-EBS-001", "vol-2")}));
  // The queue's header never stands without a row under it.
  for (size_t n = 0; const auto* header = r.find("Waste / mo", n); ++n) {
    bool row_below = false;
    for (const auto& t : r.texts)
      row_below = row_below || (t.page == header->page && t.op.x == 15 && t.op.y > header->op.y &&
                                (t.op.text == "P1" || t.op.text == "P3"));
    EXPECT_TRUE(row_below) << "header alone on page " << header->page;
  }
  ASSERT_NE(r.find("Risk: Risky."), nullptr);
}

}  // namespace
}  // namespace corvane::output::boardbook
