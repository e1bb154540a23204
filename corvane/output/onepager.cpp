/*
 * Lays out a one-page PDF executive summary of a scan and returns the rendered document.
 * draw_onepager first gathers its figures: the category breakdown, the headline figures that count
 * each resource once, the quick wins and the accounts. It then draws top to bottom at fixed
 * positions: a dark title band with the scope line, any partial-scan notice, the headline, two
 * figure boxes, up to five category bars, up to three next steps and a closing pointer to the full
 * report. Automatic page breaks are off, so everything lands on the single page it adds.
 * generate_onepager builds the _ExecSummaryPdf, draws on it and returns its output.
 */
#include "corvane/output/onepager.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "corvane/base/pyfloat.h"
#include "corvane/base/text.h"
#include "corvane/core/category_names.h"
#include "corvane/core/quick_win.h"
#include "corvane/output/partial_scan.h"
#include "corvane/output/reader_figures.h"
#include "corvane/output/report_context.h"
#include "corvane/output/report_style.h"

namespace corvane::output::onepager {

using boardbook::_cat_val;
using boardbook::_sanitize_for_pdf;
using pdf::Align;
using pdf::FontStyle;
using pdf::NextPos;

// Bar colours for five categories; any other category falls back to _TEXT_MED when its bar is
// drawn.
const std::map<std::string, Rgb> _CATEGORY_COLORS = {
    {"orphaned", {231, 76, 60}},
    {"idle", {243, 156, 18}},
    {"overprovisioned", {52, 152, 219}},
    {"commitment_mismatch", {142, 68, 173}},
    {"schedule_blindness", {26, 188, 156}},
};

// A reference to the shared display-name map; label_of falls back to title_label for a category
// missing from it.
const std::map<std::string, std::string>& _EXEC_LABELS = category_display_name_map();

// A category missing from this table gets no description line under its bar.
const std::map<std::string, std::string> _EXEC_DESCRIPTIONS = {
    {"orphaned", "Resources still incurring charges after the workloads using them were removed."},
    {"idle", "Running resources with negligible utilization over the observation period."},
    {"overprovisioned", "Resources sized larger than their actual workload requires."},
    {"commitment_mismatch",
     "Savings plan or reserved instance coverage gaps where on-demand rates are being paid "
     "unnecessarily."},
    {"schedule_blindness", "Resources running 24/7 that could be stopped outside business hours."},
};

// Formats a grouped amount with precision 0, and with "~$" instead of "$" when not exact. The
// headline uses this form, while the finer figures use _fmt_usd_precise.
std::string _fmt_usd(double amount, bool exact) {
  return std::string(exact ? "$" : "~$") + py_format_grouped(amount, 0);
}

// Delegates to the board-book form, so these figures match that report's.
std::string _fmt_usd_precise(double amount, bool exact) { return boardbook::_fmt_usd(amount, exact); }

// Automatic page breaks are off with no bottom margin, so text placed near the foot, such as the
// footer, stays on the page.
_ExecSummaryPdf::_ExecSummaryPdf() {
  set_auto_page_break(false, 0);
  set_margins(15, 10, 15);
}

void _ExecSummaryPdf::footer() {
  set_y(-12);
  set_font(FontStyle::kRegular, 7);
  set_text_color(_TEXT_MED);
  const std::string text =
      std::string("Brennick  |  ") + boardbook::kProductWebAddress +
      "  |  Estimates based on on-demand pricing; actual savings depend on existing commitment "
      "discounts.";
  cell(0, 4, _sanitize_for_pdf(text), Align::kCenter);
}

namespace {

// find() leaves the const table untouched, and a missing key returns the fallback by value.
template <typename T>
T lookup(const std::map<std::string, T>& table, const std::string& key, T fallback) {
  const auto it = table.find(key);
  return it == table.end() ? fallback : it->second;
}

std::string label_of(const std::string& category) {
  return lookup(_EXEC_LABELS, category, title_label(category));
}

// Printed under the bars whenever any category is shown, because the bars add every finding of a
// category while the headline counts each resource once.
constexpr const char* kCategoriesNote =
    "Each category adds its findings' figures, so a resource in two categories counts in both; the total "
    "above counts each resource once.";

// Serves both as the last next step when there is room and as the closing pointer; said_already
// keeps it from printing twice.
constexpr const char* kDetailedPlans =
    "Detailed technical remediation plans are available in the full assessment report.";

}  // namespace

// Adds a page to pdf and draws the whole summary on it. refused_action_of names what to grant for
// the largest gap in a partial scan, and category_of is handed to category_breakdown.
void draw_onepager(const ScanEnvelope& envelope, _ExecSummaryPdf& pdf,
                   const RefusedActionLookup& refused_action_of, const RuleCategoryLookup& category_of) {
  const auto& findings = envelope.findings;

  // Figures. Categories keep their order of first occurrence; each keeps
  // its findings' sum, as every breakdown prints it.
  const CategoryBreakdown breakdown = category_breakdown(envelope, category_of);
  const ReaderFigures headline = reader_figures(envelope);
  // Quick wins are counted over all findings, not only those in the five categories that get bars.
  long quick_wins = 0;
  double qw_waste = 0.0;
  for (const Finding& f : findings) {
    if (!is_quick_win(f)) continue;
    ++quick_wins;
    // The amount is that of the quick wins counted, so count and amount agree.
    qw_waste += report_waste(f);
  }
  const auto accounts = report_accounts(envelope);

  // Pointers into breakdown.rows, which lives until the function returns. The stable sort keeps
  // first-occurrence order among equal sums.
  std::vector<const CategoryFigure*> sorted_cats;
  for (const CategoryFigure& row : breakdown.rows) sorted_cats.push_back(&row);
  std::stable_sort(sorted_cats.begin(), sorted_cats.end(),
                   [](const auto* a, const auto* b) { return a->monthly_waste_usd > b->monthly_waste_usd; });
  // Only the five largest categories get bars.
  if (sorted_cats.size() > 5) sorted_cats.resize(5);
  double max_waste = sorted_cats.empty() ? 0.0 : sorted_cats.front()->monthly_waste_usd;
  // A largest sum of zero would make the bar width divide by zero. With 1.0 every bar computes to
  // 0 and is drawn at the 2-wide minimum.
  if (max_waste == 0.0) max_waste = 1.0;

  std::vector<std::string> scope_parts = {"Client: " + envelope.tenant_id};
  // The accounts part is left out when report_accounts returns none; one account or one region
  // takes the singular.
  if (!accounts.empty())
    scope_parts.push_back(std::to_string(accounts.size()) + " account" + (accounts.size() >= 2 ? "s" : ""));
  scope_parts.push_back(std::to_string(envelope.regions.size()) + " region" +
                        (envelope.regions.size() >= 2 ? "s" : ""));
  // For example "Client: acme  |  2 accounts  |  2 regions  |  Date: " followed by the first ten
  // characters of scanned_at.
  scope_parts.push_back("Date: " + envelope.scanned_at.substr(0, 10));
  std::string scope;
  for (size_t i = 0; i < scope_parts.size(); ++i) scope += (i ? "  |  " : "") + scope_parts[i];

  // Band.
  pdf.add_page();
  pdf.set_fill_color(_DARK);
  pdf.rect_fill(0, 0, 210, 28);
  pdf.set_fill_color(_GREEN);
  pdf.rect_fill(0, 28, 210, 1.5);

  pdf.set_xy(15, 6);
  pdf.set_font(FontStyle::kBold, 16);
  pdf.set_text_color(_WHITE);
  pdf.cell(0, 8, "Cloud Waste Executive Summary", Align::kLeft, false, NextPos::kNextLine);
  pdf.set_x(15);
  pdf.set_font(FontStyle::kRegular, 8);
  pdf.set_text_color({200, 200, 200});
  pdf.cell(0, 5, _sanitize_for_pdf(scope), Align::kLeft, false, NextPos::kNextLine);

  // A partial scan says so before any figure.
  pdf.set_y(35);
  if (auto notice = partial_scan_notice(envelope)) {
    // A page this short names a few: on a line of its own, what to grant
    // for the largest gap, and where the rest is.
    const auto grant = largest_gap_grant(envelope, refused_action_of);
    *notice += "\n" + (grant ? "Largest gap: grant " + *grant + ".\n" : std::string()) + kFullListPointer;
    boardbook::draw_partial_notice(pdf, 33, *notice, 8.5, 4);
    // Leaves a gap of 3 below the notice before the headline.
    pdf.set_y(pdf.y() + 3);
  }

  // Headline.
  pdf.set_font(FontStyle::kBold, 28);
  pdf.set_text_color(_DARK);
  pdf.set_x(15);
  // The annual figure, prefixed by at_least when the headline is partial.
  pdf.cell(0, 14,
           _sanitize_for_pdf(at_least(headline.partial, _fmt_usd(headline.annual_waste_usd)) + " / year"),
           Align::kLeft, false, NextPos::kNextLine);
  pdf.set_x(15);
  pdf.set_font(FontStyle::kRegular, 11);
  pdf.set_text_color(_TEXT_MED);
  // The share of cloud spend appears only when spend_share_text gives one, and it carries the same
  // lower-bound prefix.
  const auto share = spend_share_text(headline);
  pdf.cell(0, 6,
           _sanitize_for_pdf("Estimated annual cloud waste  (" +
                             at_least(headline.partial, _fmt_usd_precise(headline.monthly_waste_usd)) +
                             " / month" +
                             (share ? "; " + at_least(headline) + *share + " of cloud spend" : "") + ")"),
           Align::kLeft, false, NextPos::kNextLine);
  // The line that says the headline counts each resource once takes the
  // gap under the headline, so the boxes below keep their place.
  if (const auto overlap = overlap_line(headline)) {
    pdf.set_x(15);
    pdf.set_font(FontStyle::kRegular, 8.5);
    pdf.cell(0, 4, _sanitize_for_pdf(*overlap), Align::kLeft, false, NextPos::kNextLine);
  } else {
    // An empty gap 4 high, the same as the overlap line, so the boxes start at the same y either
    // way.
    pdf.ln(4);
  }

  // The two key figures.
  const double kpi_y = pdf.y();
  // The label wraps beside the figure, its first line level with it, so it
  // never runs past the box's edge.
  auto kpi_box = [&](double x, long figure, const char* label) {
    constexpr double box_w = 85, box_h = 16, figure_w = 30, label_h = 4.5;
    pdf.rect_fill(x, kpi_y, box_w, box_h);
    pdf.set_xy(x + 2, kpi_y + 2);
    pdf.set_font(FontStyle::kBold, 14);
    pdf.set_text_color(_DARK);
    pdf.cell(figure_w, 6, std::to_string(figure));
    pdf.set_font(FontStyle::kRegular, 9);
    pdf.set_text_color(_TEXT_MED);
    // 85 - 2 - 30 - 2 leaves 51 for the label beside the figure.
    const double label_w = box_w - 2 - figure_w - 2;
    // (6 - 4.5) / 2 = 0.75 lowers the label so its first 4.5-high line is centred on the 6-high
    // figure.
    pdf.set_xy(x + 2 + figure_w, kpi_y + 2 + (6 - label_h) / 2);
    pdf.multi_cell(label_w, label_h, label, Align::kLeft);
  };
  // Both boxes use this fill, since kpi_box sets only text colours.
  pdf.set_fill_color(_LIGHT);
  // Counts every finding, not each resource once as the headline does.
  kpi_box(15, static_cast<long>(findings.size()), "cost optimization opportunities identified");
  // The first box spans 15 to 100, so the second starts at 105, 5 to its right.
  kpi_box(105, quick_wins, "can be acted on immediately with low risk");
  // Moves below the 16-high boxes, plus a gap of 6.
  pdf.set_y(kpi_y + 16 + 6);

  // Waste by category.
  pdf.set_font(FontStyle::kBold, 11);
  pdf.set_text_color(_DARK);
  pdf.set_x(15);
  pdf.cell(0, 7, "Waste by Category", Align::kLeft, false, NextPos::kNextLine);
  pdf.ln(1);
  for (const CategoryFigure* figure : sorted_cats) {
    const std::string& cat = figure->category;
    const double waste = figure->monthly_waste_usd;
    const std::string description = lookup(_EXEC_DESCRIPTIONS, cat, std::string());
    pdf.set_x(15);
    pdf.set_font(FontStyle::kBold, 9);
    pdf.set_text_color(_DARK);
    // Each category's label shows its finding count in parentheses.
    pdf.cell(70, 5, _sanitize_for_pdf(label_of(cat) + " (" + std::to_string(figure->finding_count) + ")"));
    pdf.set_font(FontStyle::kRegular, 9);
    pdf.set_text_color(_TEXT_MED);
    // An unpriced category prints kNotPriced rather than $0.00. A priced one adds unpriced_note
    // for its findings without a figure.
    pdf.cell(0, 5,
             _sanitize_for_pdf(figure->priced() ? at_least(figure->partial, money_text(waste, true)) + "/mo" +
                                                      unpriced_note(figure->unpriced_count)
                                                : kNotPriced),
             Align::kLeft, false, NextPos::kNextLine);
    // Widths scale to 120 for the largest category: with 500 the largest, 125 gives 30. The 2
    // minimum keeps a zero or tiny sum visible.
    const double bar_w = 120 * waste / max_waste;
    pdf.set_fill_color(lookup(_CATEGORY_COLORS, cat, _TEXT_MED));
    pdf.rect_fill(15, pdf.y(), std::max(bar_w, 2.0), 3.5);
    // The code moves y below the bar itself, leaving 0.5 before the description.
    pdf.set_y(pdf.y() + 3.5 + 0.5);
    if (!description.empty()) {
      pdf.set_x(15);
      pdf.set_font(FontStyle::kRegular, 7.5);
      pdf.set_text_color(_TEXT_MED);
      pdf.multi_cell(170, 3.5, _sanitize_for_pdf(description));
    }
    pdf.ln(2);
  }
  // The bars keep each finding's figure; the headline does not.
  if (!sorted_cats.empty()) {
    pdf.set_x(15);
    pdf.set_font(FontStyle::kItalic, 7.5);
    pdf.set_text_color(_TEXT_MED);
    pdf.cell(0, 4, kCategoriesNote, Align::kLeft, false, NextPos::kNextLine);
  }

  // Next steps.
  pdf.ln(2);
  pdf.set_font(FontStyle::kBold, 11);
  pdf.set_text_color(_DARK);
  pdf.set_x(15);
  pdf.cell(0, 7, "Recommended Next Steps", Align::kLeft, false, NextPos::kNextLine);
  pdf.ln(1);
  std::vector<std::string> steps;
  // "opportunity" for exactly one quick win, "opportunities" otherwise.
  if (quick_wins > 0) {
    steps.push_back("Address " + std::to_string(quick_wins) + " low-risk opportunit" +
                    (quick_wins > 1 ? "ies" : "y") + " to recover an estimated " +
                    _fmt_usd_precise(qw_waste) + "/month with minimal operational risk.");
  }
  if (!sorted_cats.empty()) {
    // The largest category after sorting; its sum carries at_least when that category is partial.
    const CategoryFigure& top = *sorted_cats.front();
    steps.push_back("Review " + std::to_string(top.finding_count) + " " +
                    ascii_lower(label_of(top.category)) + " finding" + (top.finding_count > 1 ? "s" : "") +
                    " representing " + at_least(top.partial, _fmt_usd_precise(top.monthly_waste_usd)) +
                    "/month in potential savings.");
  }
  const CategoryFigure* commitment = nullptr;
  // Searches all rows, not just the five with bars, so the commitment step can appear for a
  // category drawn without a bar.
  for (const CategoryFigure& row : breakdown.rows)
    if (row.category == "commitment_mismatch") commitment = &row;
  // Only a positive commitment sum earns this step; otherwise the report pointer takes the slot.
  if (commitment != nullptr && commitment->monthly_waste_usd > 0) {
    const std::string amount = _fmt_usd_precise(commitment->monthly_waste_usd);
    steps.push_back("Evaluate savings plan and reserved instance coverage to reduce on-demand spend by " +
                    (commitment->partial ? at_least(true, amount) : "an estimated " + amount) + "/month.");
  } else if (steps.size() < 3) {
    steps.push_back(kDetailedPlans);
  }
  bool said_already = false;
  // At most three steps print, and said_already records whether the report pointer was one of
  // them.
  for (size_t i = 0; i < steps.size() && i < 3; ++i) {
    said_already = said_already || steps[i] == kDetailedPlans;
    pdf.set_x(15);
    pdf.set_font(FontStyle::kRegular, 9);
    pdf.set_text_color(_DARK);
    pdf.multi_cell(170, 5, _sanitize_for_pdf("  " + std::to_string(i + 1) + ".  " + steps[i]));
    pdf.ln(1);
  }

  // The pointer to the full report, unless a step above says it already.
  if (said_already) return;
  pdf.ln(2);
  pdf.set_x(15);
  pdf.set_font(FontStyle::kItalic, 8);
  pdf.set_text_color(_TEXT_MED);
  pdf.cell(0, 4, _sanitize_for_pdf(kDetailedPlans));
}

// Draws onto a fresh _ExecSummaryPdf and returns what its output() yields.
std::string generate_onepager(const ScanEnvelope& envelope, const RefusedActionLookup& refused_action_of,
                              const RuleCategoryLookup& category_of) {
  _ExecSummaryPdf pdf;
  draw_onepager(envelope, pdf, refused_action_of, category_of);
  return pdf.output();
}

}  // namespace corvane::output::onepager
