// The one-page summary: its money forms, its figures and its fixed geometry,
// read from the recorded drawing steps.
#include "corvane/output/onepager.h"

#include <gtest/gtest.h>

#include "corvane/output/partial_scan.h"

#include <string>
#include <vector>

namespace corvane::output::onepager {
namespace {

using pdf::DrawOp;

// Each finding on a resource of its own.
Finding finding(const std::string& category, std::optional<double> waste,
                std::optional<std::string> priority = std::nullopt, bool quick = false,
                const std::string& account = "111111111111") {
  static int volumes = 0;
  return Finding({.tenant_id = "acme",
                  .cloud = Cloud::AWS,
                  .account_id = account,
                  .region = "us-east-1",
                  .resource_id = "vol-" + std::to_string(++volumes),
                  .resource_type = "ec2:volume",
                  .rule_id = "AWS-EBS-001",
                  .category = CategoryValue(category),
                  .confidence = quick ? Confidence::HIGH : Confidence::LOW,
                  .blast_radius = BlastRadiusLevel::LOW,
                  .estimated_monthly_waste_usd = waste,
                  .priority_label = priority,
                  .finding_class = "cost"});
}

ScanEnvelope envelope_of(std::vector<Finding> findings, std::vector<Json> summaries = {},
                         std::string tenant = "acme") {
  ScanEnvelopeOptions options;
  options.account_summaries = std::move(summaries);
  options.scanned_at = "2025-03-04T10:20:30+00:00";
  return ScanEnvelope(tenant, "aws", {"us-east-1", "eu-west-1"}, "quick", std::move(findings), options);
}

struct Drawn {
  std::vector<DrawOp> texts, rects;
  int pages = 0;
  const DrawOp* text(const std::string& starts_with) const {
    for (const auto& t : texts)
      if (t.text.rfind(starts_with, 0) == 0) return &t;
    return nullptr;
  }
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& t : texts)
      if (t.text.rfind("  ", 0) == 0) out.push_back(t.text);
    return out;
  }
};

Drawn draw(const ScanEnvelope& e) {
  _ExecSummaryPdf pdf;
  draw_onepager(e, pdf);
  pdf.output();  // the footer is drawn while the document is finished
  Drawn d;
  d.pages = pdf.page_no();
  for (const auto& op : pdf.pages().at(0).ops)
    (op.kind == DrawOp::Kind::kText ? d.texts : d.rects).push_back(op);
  return d;
}

TEST(OnePager, MoneyForms) {
  struct Case {
    double amount;
    std::string whole, precise;
  };
  const std::vector<Case> cases = {
      {0, "~$0", "~$0.00"},
      {0.5, "~$0", "~$0.50"},
      {1.5, "~$2", "~$1.50"},
      {2.5, "~$2", "~$2.50"},
      {2.675, "~$3", "~$2.67"},
      {0.005, "~$0", "~$0.01"},
      {999.5, "~$1,000", "~$999.50"},
      {1234567.891, "~$1,234,568", "~$1,234,567.89"},
      {-1234.4, "~$-1,234", "~$-1,234.40"},
      {-0.4, "~$-0", "~$-0.40"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_fmt_usd(c.amount), c.whole) << c.amount;
    EXPECT_EQ(_fmt_usd_precise(c.amount), c.precise) << c.amount;
  }
  EXPECT_EQ(_fmt_usd(999.5, true), "$1,000");
  EXPECT_EQ(_fmt_usd_precise(12345.678, true), "$12,345.68");
}

TEST(OnePager, DrawsTheFixedFrameAndTheFigures) {
  const auto d =
      draw(envelope_of({finding("idle", 100.0, "P1", true), finding("orphaned", 50.0, "P3"),
                        finding("idle", 20.0, "P2", false, "222222222222")},
                       {Json{{"account_id", "a"}}, Json{{"account_id", "a"}}, Json{{"account_id", "b"}}}));
  EXPECT_EQ(d.pages, 1);
  ASSERT_NE(d.text("Cloud Waste Executive Summary"), nullptr);
  EXPECT_DOUBLE_EQ(d.text("Cloud Waste")->y, 6);
  ASSERT_NE(d.text("Client: acme"), nullptr);
  EXPECT_EQ(d.text("Client: acme")->text, "Client: acme  |  3 accounts  |  2 regions  |  Date: 2025-03-04");
  EXPECT_EQ(d.text("~$")->text, "~$2,040 / year");
  EXPECT_EQ(d.text("Estimated")->text, "Estimated annual cloud waste  (~$170.00 / month)");
  // The boxes at 59 mm, the breakdown heading at 81 mm, whatever the data.
  EXPECT_DOUBLE_EQ(d.rects[2].y, 59);
  EXPECT_DOUBLE_EQ(d.rects[3].x, 105);
  EXPECT_EQ(d.text("3")->y, 61);
  EXPECT_DOUBLE_EQ(d.text("Waste by Category")->y, 81);
  EXPECT_EQ(d.text("Idle Resources (2)")->x, 15);
  EXPECT_EQ(d.text("~$120.00/mo")->x, 85);
  EXPECT_EQ(d.text("Orphaned Resources (1)")->y - d.text("Idle Resources (2)")->y,
            5 + 4 + 3.5 * 1 + 2);  // row, bar, one description line, gap
  // Bars: the largest 120 mm, the rest in proportion, in the category colour.
  std::vector<DrawOp> bars;
  for (const auto& r : d.rects)
    if (r.h == 3.5) bars.push_back(r);
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_DOUBLE_EQ(bars[0].w, 120);
  EXPECT_DOUBLE_EQ(bars[1].w, 50);
  EXPECT_EQ(bars[0].color, _CATEGORY_COLORS.at("idle"));
  const auto* footer = d.text("Brennick  |  ");
  ASSERT_NE(footer, nullptr);
  EXPECT_DOUBLE_EQ(footer->y, 285);
  EXPECT_NE(footer->text.find("Estimates based on on-demand pricing"), std::string::npos);
}

// A partial scan: the headline, the share of spend and every category that
// lost a rule run or an account are floors, written "at least" without the
// estimate's "~"; the notice says on a line of its own what to grant for the
// largest gap, and points to the executive report for the rest, never to a
// command.
TEST(OnePager, APartialScanSaysWhatToGrantAndWhereTheRestIs) {
  const auto page_of = [](const Drawn& d) {
    std::string page;
    for (const auto& t : d.texts) page += t.text + " ";
    return page;
  };
  const RefusedActionLookup actions = [](const std::string& rule_id, const std::string&) {
    return rule_id == "AWS-RS-002" ? std::string("redshift:DescribeClusters") : "";
  };
  const RuleCategoryLookup categories = [](const std::string& rule_id) {
    return rule_id.starts_with("AWS-RS-") ? std::string("idle") : "";
  };
  for (const std::size_t runs : {std::size_t{1}, kPartialNamesShown + 1}) {
    ScanEnvelope e = envelope_of({finding("idle", 100.0, "P1", true), finding("overprovisioned", 50.0),
                                  finding("commitment_mismatch", 1.0)});
    for (std::size_t i = 0; i < runs; ++i)
      e.failed_rules.push_back(Json{{"rule_id", i == 0 ? "AWS-RS-002" : "AWS-RS-001"},
                                    {"region", i % 2 ? "eu-west-1" : "us-east-1"},
                                    {"error", "denied"},
                                    {"account_id", "111111111111"}});
    e.spend_context_pct = 3.0;
    _ExecSummaryPdf pdf;
    draw_onepager(e, pdf, actions, categories);
    pdf.output();
    Drawn d;
    d.pages = pdf.page_no();
    for (const auto& op : pdf.pages().at(0).ops)
      (op.kind == DrawOp::Kind::kText ? d.texts : d.rects).push_back(op);
    const std::string page = page_of(d);
    SCOPED_TRACE(page);
    EXPECT_EQ(d.pages, 1);
    EXPECT_NE(page.find("at least $1,812 / year"), std::string::npos);
    EXPECT_NE(page.find("(at least $151.00 / month; at least 3.0% of cloud spend)"), std::string::npos);
    EXPECT_NE(page.find("Idle Resources (1) at least $100.00/mo"), std::string::npos);
    EXPECT_NE(page.find("Overprovisioned Resources (1) ~$50.00/mo"), std::string::npos);
    EXPECT_NE(page.find("Review 1 idle resources finding representing at least $100.00/month"),
              std::string::npos);
    EXPECT_NE(page.find("by an estimated ~$1.00/month."), std::string::npos);
    EXPECT_EQ(page.find("at least ~"), std::string::npos);
    const auto* grant = d.text("Largest gap: grant redshift:DescribeClusters.");
    ASSERT_NE(grant, nullptr);
    EXPECT_EQ(grant->text.find("executive report"), std::string::npos) << "the grant has its own line";
    EXPECT_NE(
        page.find(
            "The executive report's appendix lists every one with its error and the IAM action it needs."),
        std::string::npos);
    EXPECT_EQ(page.find("corvane narrative"), std::string::npos) << "no command on the page";
    EXPECT_EQ(page.find('`'), std::string::npos) << "a Markdown mark on the page";
  }

  // A refused member account is the largest gap, and leaves no category whole.
  ScanEnvelope e = envelope_of({finding("idle", 100.0), finding("commitment_mismatch", 1.0)});
  e.failed_accounts = {Json{{"account_id", "333333333333"},
                            {"error",
                             "Cannot assume role arn:aws:iam::333333333333:role/CorvaneReadOnly. Ensure the "
                             "role exists and trusts the management account."}}};
  _ExecSummaryPdf pdf;
  draw_onepager(e, pdf, actions, categories);
  std::string page;
  for (const auto& op : pdf.pages().at(0).ops) page += op.text + " ";
  EXPECT_NE(page.find("Largest gap: grant sts:AssumeRole on arn:aws:iam::333333333333:role/CorvaneReadOnly."),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("Commitment Mismatches (1) at least $1.00/mo"), std::string::npos) << page;
  EXPECT_NE(page.find("reduce on-demand spend by at least $1.00/month."), std::string::npos) << page;
}

TEST(OnePager, NextSteps) {
  struct Case {
    std::string name;
    std::vector<Finding> findings;
    std::vector<std::string> steps;
  };
  const std::string plans =
      "Detailed technical remediation plans are available in the full assessment report.";
  const std::vector<Case> cases = {
      {"no findings", {}, {"  1.  " + plans}},
      {"one quick win and a top category",
       {finding("idle", 40.0, "P1", true)},
       {"  1.  Address 1 low-risk opportunity to recover an estimated ~$40.00/month with minimal "
        "operational risk.",
        "  2.  Review 1 idle resources finding representing ~$40.00/month in potential savings.",
        "  3.  " + plans}},
      // The amount is the counted quick wins' waste: a P1/LOW finding that is
      // no quick win adds nothing, a quick win without a label adds its own.
      {"quick-win amount follows the count",
       {finding("idle", 40.0, "P1", false), finding("idle", 7.0, std::nullopt, true),
        finding("modernization", 5.0, "P4", true), finding("commitment_mismatch", 1.0)},
       {"  1.  Address 2 low-risk opportunities to recover an estimated ~$12.00/month with "
        "minimal operational risk.",
        "  2.  Review 2 idle resources findings representing ~$47.00/month in potential savings.",
        "  3.  Evaluate savings plan and reserved instance coverage to reduce on-demand spend by "
        "an estimated ~$1.00/month."}},
      {"modernization on top",
       {finding("modernization", 3.0), finding("modernization", 3.0)},
       {"  1.  Review 2 modernization opportunities findings representing ~$6.00/month in potential "
        "savings.",
        "  2.  " + plans}},
  };
  for (const auto& c : cases) {
    const auto d = draw(envelope_of(c.findings));
    // A step too long for one line is drawn as several; join them back.
    std::vector<std::string> steps;
    const auto* heading = d.text("Recommended Next Steps");
    ASSERT_NE(heading, nullptr) << c.name;
    for (const auto& t : d.texts) {
      if (t.y <= heading->y || t.style != pdf::FontStyle::kRegular || t.size_pt != 9) continue;
      if (t.text.rfind("  ", 0) == 0)
        steps.push_back(t.text);
      else
        steps.back() += " " + t.text;
    }
    EXPECT_EQ(steps, c.steps) << c.name;
    EXPECT_EQ(d.texts.back().style, pdf::FontStyle::kRegular) << "footer last";
  }
}

TEST(OnePager, BreakdownKeepsFiveCategoriesAndItsBarRules) {
  // Six categories: the smallest sum (the later of two equal ones) is left out.
  const auto d =
      draw(envelope_of({finding("orphaned", 0.0), finding("idle", 60.0), finding("overprovisioned", 1.2),
                        finding("modernization", 0.0), finding("commitment_mismatch", 30.0),
                        finding("schedule_blindness", 120.0)}));
  std::vector<std::string> rows;
  std::vector<double> bars;
  for (const auto& t : d.texts)
    if (t.style == pdf::FontStyle::kBold && t.size_pt == 9) rows.push_back(t.text);
  for (const auto& r : d.rects)
    if (r.h == 3.5) bars.push_back(r.w);
  // The one name of each category, as every other artefact shows it.
  EXPECT_EQ(rows, (std::vector<std::string>{"Schedule-Blind Resources (1)", "Idle Resources (1)",
                                            "Commitment Mismatches (1)", "Overprovisioned Resources (1)",
                                            "Orphaned Resources (1)"}));
  EXPECT_EQ(bars, (std::vector<double>{120, 60, 30, 2, 2}));  // 1.2 mm drawn as 2 mm
}

// The bars keep each finding's figure and a category partly without figures
// says how many; one line under the bars says the total above counts each
// resource once. No findings, no bars and no line.
TEST(OnePager, TheBarsSayTheyAddEachFindingsFigure) {
  const auto d = draw(envelope_of(
      {finding("modernization", 0.0), finding("modernization", std::nullopt), finding("idle", 60.0)}));
  EXPECT_NE(d.text("$0.00/mo, 1 not priced"), nullptr);
  const DrawOp* note = d.text("Each category adds its findings' figures");
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(
      note->text,
      "Each category adds its findings' figures, so a resource in two categories counts in both; the total "
      "above counts each resource once.");
  for (const auto& r : d.rects)
    if (r.h == 3.5) {
      EXPECT_LT(r.y, note->y);
    }
  EXPECT_EQ(d.pages, 1);
  EXPECT_EQ(draw(envelope_of({})).text("Each category adds"), nullptr);
}

TEST(OnePager, StaysOnePageAndShowsWhatTheFontCannotAsQuestionMarks) {
  std::vector<Finding> many;
  for (int i = 0; i < 400; ++i) many.push_back(finding(i % 2 ? "idle" : "orphaned", 1.0 + i));
  const auto d = draw(envelope_of(many, {}, "acme \xE2\x80\x94 \xE6\x9D\xB1\xE4\xBA\xAC (prod)"));
  EXPECT_EQ(d.pages, 1);
  EXPECT_EQ(d.text("Client: ")->text.substr(0, 24), "Client: acme -- ?? (prod");
  const std::string bytes = generate_onepager(envelope_of(many, {}, "\xF0\x9F\x98\x80"));
  EXPECT_EQ(bytes.rfind("%PDF-", 0), 0u);
}

TEST(OnePager, BoxLabelsStayInTheirBoxesAndNoSentenceIsPrintedTwice) {
  for (const auto& findings : {std::vector<Finding>{}, std::vector<Finding>{finding("idle", 40.0, "P1", true)}}) {
    const auto d = draw(envelope_of(findings));
    // Every line of a box label ends inside its 85 mm box (x 15 or 105).
    int label_lines = 0;
    for (const auto& t : d.texts) {
      if (t.size_pt != 9 || t.y < 59 || t.y >= 59 + 16) continue;
      ++label_lines;
      const double box_right = t.x < 105 ? 15 + 85 : 105 + 85;
      EXPECT_LE(t.text_x + pdf::text_width_mm(t.text, t.style, t.size_pt), box_right - 1) << t.text;
      EXPECT_LE(t.y + t.h, 59 + 16) << t.text;
    }
    EXPECT_GE(label_lines, 2);
    // The pointer to the full report stands once, as a step or as the closing line.
    const std::string plans = "Detailed technical remediation plans are available in the full assessment report.";
    int seen = 0;
    for (const auto& t : d.texts) seen += t.text.find(plans) != std::string::npos;
    EXPECT_EQ(seen, 1) << findings.size() << " findings";
  }
}

}  // namespace
}  // namespace corvane::output::onepager
