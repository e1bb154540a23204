#include "corvane/output/executive_pdf.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <utility>

#include "corvane/base/errors.h"
#include "corvane/base/isotime.h"
#include "corvane/base/pyfloat.h"
#include "corvane/base/text.h"
#include "corvane/base/text_fit.h"
#include "corvane/core/category_names.h"
#include "corvane/core/quick_win.h"
#include "corvane/output/coverage.h"
#include "corvane/output/explanation.h"
#include "corvane/output/partial_scan.h"
#include "corvane/output/reader_figures.h"
#include "corvane/output/report_context.h"
#include "corvane/output/report_style.h"

namespace corvane::output::boardbook {

using pdf::Align;
using pdf::FontStyle;
using pdf::NextPos;

namespace {

std::string s(const std::string& text) { return _sanitize_for_pdf(text); }

// Whether sanitised text fits a cell `w` mm wide in the current font,
// inner margins kept.
std::function<bool(std::string_view)> fits_column(const pdf::PdfDocument& pdf, double w) {
  return [&pdf, w](std::string_view text) {
    return pdf.string_width(s(std::string(text))) <= w - 2 * pdf.cell_margin();
  };
}

// A paragraph that would be split across pages starts on the next one when
// it fits there whole.
void keep_together(pdf::PdfDocument& pdf, double w, double line_h, const std::string& text) {
  const double h = line_h * pdf.line_count(w, text);
  if (h <= pdf.page_break_trigger() - 20) pdf.ensure_room(h);
}

std::string whole_dollars(double amount) { return "~$" + py_format_grouped(amount, 0); }
std::string pct1(double value) { return fmt::format("{:.1f}%", value); }

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(const std::string& text) {
  const auto from = text.find_first_not_of(" \t\n\r\f\v");
  if (from == std::string::npos) return "";
  return text.substr(from, text.find_last_not_of(" \t\n\r\f\v") - from + 1);
}

// A single-line cell whose text is made to fit its width: the size steps
// down to no less than kMinFitPt, then the text is cut and ends in "...", so
// a tile's line or a total with its notes never runs past its edge. The font
// size is restored afterwards.
constexpr double kMinFitPt = 6.0;
void fitted_cell(pdf::PdfDocument& pdf, double w, double h, std::string text, FontStyle style, double size_pt,
                 Align align = Align::kLeft) {
  // Both inner margins kept: the text ends inside the cell.
  const double room = w - 2 * pdf.cell_margin();
  double size = size_pt;
  const std::string latin1 = pdf::to_latin1(text);
  while (size > kMinFitPt && pdf::text_width_mm(latin1, style, size) > room) size -= 0.25;
  text = clip_end(text, [&](std::string_view t) {
    return pdf::text_width_mm(pdf::to_latin1(std::string(t)), style, size) <= room;
  });
  pdf.set_font(style, size);
  pdf.cell(w, h, text, align);
  pdf.set_font(style, size_pt);
}

// The scan time as UTC to the second with "Z"; a time with another offset
// is converted first. A text that is no date-time is shown as it stands.
std::string utc_stamp(const std::string& scanned_at) {
  try {
    return iso_format(parse_iso(scanned_at)).substr(0, 19) + "Z";
  } catch (const std::invalid_argument&) {
    return scanned_at.substr(0, 19) + "Z";
  }
}

struct Figures {
  double monthly = 0, annual = 0;  // the headline: each resource once
  ReaderFigures headline;
  CategoryBreakdown categories;  // rows in order of each category's first finding
  std::map<std::string, long> priority_counter;
  long quick_wins = 0;
  std::vector<const Finding*> sorted_findings;
  std::optional<std::string> top_cat_name;
  std::optional<CategoryFigure> top_cat;
};

// The last row's height `last_h` for row `index` of `count` when it is the
// one before the last, else 0 (see table_row_room).
double last_row_after(size_t index, size_t count, double last_h) { return index + 2 == count ? last_h : 0; }

// Room first (`room_h`: the row and what belongs under it), then the band
// (`band_h`: the row's own lines): a table row and its background always
// share a page. Rows with an odd index get the light band.
void start_row(ExecutivePdfReport& pdf, size_t index, double width, double room_h = 5.5,
               double next_last_h = 0, double band_h = 5.5) {
  pdf.table_row_room(room_h, next_last_h);
  if (index % 2 == 1) {
    pdf.set_fill_color(_LIGHT);
    pdf.rect_fill(15, pdf.y(), width, band_h);
  }
}

std::string category_label(const std::string& key) { return category_display_name(key); }

Figures figures_of(const ScanEnvelope& envelope) {
  Figures f;
  f.headline = reader_figures(envelope);
  f.monthly = f.headline.monthly_waste_usd;
  f.annual = f.headline.annual_waste_usd;
  f.categories = category_breakdown(envelope, category_of_rule);
  for (const Finding& finding : envelope.findings) {
    if (finding.priority_label && !finding.priority_label->empty())
      ++f.priority_counter[*finding.priority_label];
    f.quick_wins += is_quick_win(finding) ? 1 : 0;
    f.sorted_findings.push_back(&finding);
  }
  const auto score = [](const Finding* x) {
    return x->priority_score && *x->priority_score != 0.0 ? *x->priority_score : 0.0;
  };
  std::stable_sort(f.sorted_findings.begin(), f.sorted_findings.end(),
                   [&](const Finding* a, const Finding* b) { return score(a) > score(b); });
  // The top driver has the most findings; of equals, the first found.
  const auto& rows = f.categories.rows;
  if (!rows.empty()) {
    const auto top = std::max_element(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      return a.finding_count < b.finding_count;
    });
    f.top_cat_name = category_label(top->category);
    f.top_cat = *top;
  }
  return f;
}

void draw_cover(ExecutivePdfReport& pdf, const ScanEnvelope& envelope) {
  pdf.add_page();
  pdf.set_fill_color(_DARK);
  pdf.rect_fill(0, 12, 210, 36);
  pdf.set_xy(15, 16);
  pdf.set_font(FontStyle::kBold, 20);
  pdf.set_text_color(_WHITE);
  pdf.cell(0, 10, "Corvane Cloud Waste Report", Align::kLeft, false, NextPos::kNextLine);
  pdf.set_x(15);
  pdf.set_font(FontStyle::kRegular, 9);
  pdf.set_text_color(_GREEN);
  pdf.cell(0, 5, "Detected waste, prioritized actions, and remediation-ready outputs", Align::kLeft, false,
           NextPos::kNextLine);

  pdf.set_x(15);
  pdf.set_font(FontStyle::kRegular, 8);
  pdf.set_text_color(_LIGHT);
  const std::string meta = "Client: " + envelope.tenant_id + "  |  Provider: " + upper(envelope.provider) +
                           "  |  Profile: " + envelope.scan_profile +
                           "  |  Date: " + utc_stamp(envelope.scanned_at);
  pdf.cell(0, 5, s(meta), Align::kLeft, false, NextPos::kNextLine);

  const auto accounts = report_accounts(envelope);
  // As many ids and regions as the line holds, each list then ending in
  // "+N more"; the account count stays whole. The longer shown list gives
  // way first.
  const auto listed = [](const std::vector<std::string>& items, size_t shown) {
    std::string part;
    for (size_t i = 0; i < shown; ++i) part += (i ? ", " : "") + items[i];
    if (shown < items.size()) part += (shown ? ", +" : "+") + std::to_string(items.size() - shown) + " more";
    return part;
  };
  const auto line_with = [&](size_t shown_accounts, size_t shown_regions) {
    const std::string regions = "Regions: " + listed(envelope.regions, shown_regions);
    if (accounts.empty()) return regions;
    return "Accounts: " + listed(accounts, shown_accounts) + " (" + std::to_string(accounts.size()) +
           ")  |  " + regions;
  };
  size_t shown_accounts = accounts.size(), shown_regions = envelope.regions.size();
  while ((shown_accounts > 1 || shown_regions > 1) &&
         pdf.string_width(s(line_with(shown_accounts, shown_regions))) > ExecutivePdfReport::_CW - 2) {
    if (shown_accounts >= shown_regions)
      --shown_accounts;
    else
      --shown_regions;
  }
  pdf.set_x(15);
  pdf.cell(0, 5, s(line_with(shown_accounts, shown_regions)), Align::kLeft, false, NextPos::kNextLine);
  pdf.set_y(52);
}

double draw_kpis(ExecutivePdfReport& pdf, const ScanEnvelope& envelope, const Figures& f) {
  pdf.ln(4);
  pdf.section_title("01", "Executive Summary");
  const double y_kpi = pdf.y();
  constexpr double box_w = 56, box_h = 26, gap = 6, x_start = 15;
  auto kpi_box = [&](double x, const std::string& label, const std::string& value, const std::string& sub,
                     const Rgb& value_color) {
    pdf.set_fill_color(_LIGHT);
    pdf.rect_fill(x, y_kpi, box_w, box_h);
    pdf.set_fill_color(_DARK);
    pdf.rect_fill(x, y_kpi, 2.5, box_h);
    pdf.set_xy(x + 4, y_kpi + 3);
    pdf.set_font(FontStyle::kRegular, 7);
    pdf.set_text_color(_TEXT_MED);
    pdf.cell(box_w - 4, 3.5, upper(label));
    pdf.set_xy(x + 4, y_kpi + 8);
    pdf.set_font(FontStyle::kBold, 15);
    pdf.set_text_color(value_color);
    pdf.cell(box_w - 4, 8, value);
    pdf.set_xy(x + 4, y_kpi + 19);
    pdf.set_text_color(_TEXT_MED);
    fitted_cell(pdf, box_w - 4, 4, sub, FontStyle::kRegular, 7.5);
  };
  // A partial scan's headline is a lower bound, and says so.
  const bool partial = f.headline.partial;
  kpi_box(x_start, partial ? "Annual Savings, at least" : "Estimated Annual Savings",
          partial ? floor_amount(whole_dollars(f.annual)) : whole_dollars(f.annual),
          at_least(partial, _fmt_usd(f.monthly)) + " / month" + (partial ? "" : " (estimated)"), _DANGER);
  const double x2 = x_start + box_w + gap;
  kpi_box(x2, "Total Findings", std::to_string(envelope.findings.size()),
          "across " + std::to_string(f.categories.rows.size()) + " categories", _DARK);
  const double x3 = x2 + box_w + gap;
  kpi_box(x3, "Quick Wins", std::to_string(f.quick_wins), "HIGH conf, LOW blast, >=$5/mo, <=30 min",
          f.quick_wins > 0 ? _GREEN_DARK : _DARK);
  pdf.set_y(y_kpi + box_h + 8);

  const double y_pri = pdf.y();
  struct PriMeta {
    const char* label;
    const char* sub;
    Rgb color;
  };
  static const PriMeta kPriMeta[] = {{"P1", "Immediate action", _DANGER},
                                     {"P2", "Plan this week", _WARNING},
                                     {"P3", "Schedule review", _INFO},
                                     {"P4", "Monitor", _MUTED}};
  constexpr double pri_box_w = 42, pri_box_h = 18, pri_gap = 4;
  for (int idx = 0; idx < 4; ++idx) {
    const auto& meta = kPriMeta[idx];
    const double x = 15 + idx * (pri_box_w + pri_gap);
    const auto it = f.priority_counter.find(meta.label);
    const long count = it == f.priority_counter.end() ? 0 : it->second;
    pdf.set_fill_color(_LIGHT);
    pdf.rect_fill(x, y_pri, pri_box_w, pri_box_h);
    pdf.set_fill_color(meta.color);
    pdf.rect_fill(x, y_pri, 2.5, pri_box_h);
    pdf.set_xy(x + 5, y_pri + 2);
    pdf.set_font(FontStyle::kBold, 10);
    pdf.set_text_color(meta.color);
    pdf.cell(12, 5, meta.label);
    pdf.set_xy(x + 17, y_pri + 1.5);
    pdf.set_font(FontStyle::kBold, 14);
    pdf.set_text_color(_DARK);
    pdf.cell(20, 7, std::to_string(count));
    pdf.set_xy(x + 5, y_pri + 11);
    pdf.set_font(FontStyle::kRegular, 7);
    pdf.set_text_color(_TEXT_MED);
    pdf.cell(36, 4, meta.sub);
  }
  return y_pri;
}

void draw_narrative(ExecutivePdfReport& pdf, double y_pri, const ScanEnvelope& envelope, const Figures& f,
                    const ExecutiveNarrative& narrative) {
  pdf.set_y(y_pri + 18 + 8);
  if (const auto overlap = overlap_line(f.headline)) {
    pdf.set_font(FontStyle::kRegular, 9);
    pdf.set_text_color(_TEXT_MED);
    pdf.cell(0, 5, s(*overlap), Align::kLeft, false, NextPos::kNextLine);
  }
  if (f.top_cat_name && !f.top_cat_name->empty() && f.top_cat && !envelope.findings.empty()) {
    pdf.set_font(FontStyle::kRegular, 9);
    pdf.set_text_color(_TEXT_MED);
    pdf.cell(0, 5,
             "Top waste driver: " + *f.top_cat_name + " -- " +
                 (f.top_cat->priced()
                      ? at_least(f.top_cat->partial, money_text(f.top_cat->monthly_waste_usd, true)) +
                            "/month" + unpriced_note(f.top_cat->unpriced_count)
                      : std::string(kNotPriced)),
             Align::kLeft, false, NextPos::kNextLine);
    pdf.ln(2);
  }
  // A partial scan's notice stands above the summary already.
  const std::string opening = opening_after_notice(narrative.opening, envelope);
  if (!opening.empty()) pdf.body_text(opening);
  const bool has_top = !trim(narrative.top_finding).empty();
  const bool has_maturity = !trim(narrative.maturity_assessment).empty();
  if (!has_top && !has_maturity) {
    pdf.note_block("Narrative Analysis",
                   "Enhanced narrative analysis is not available for this report. Review the "
                   "Waste Breakdown and Priority Queue sections below for deterministic scan "
                   "output.");
    return;
  }
  pdf.ln(2);
  if (has_top) {
    pdf.subsection_label("Top Finding");
    pdf.body_text(narrative.top_finding);
  }
  if (has_maturity) {
    pdf.subsection_label("Maturity Assessment");
    pdf.body_text(narrative.maturity_assessment);
  }
  if (!narrative.recommendations.empty()) {
    pdf.subsection_label("Recommendations");
    pdf.set_font(FontStyle::kRegular, 9.5);
    pdf.set_text_color(_DARK);
    for (size_t n = 0; n < narrative.recommendations.size(); ++n) {
      const std::string item = s("  " + std::to_string(n + 1) + ".  " + narrative.recommendations[n]);
      keep_together(pdf, 0, 5, item);
      pdf.multi_cell(0, 5, item);
      pdf.ln(0.5);
    }
    pdf.ln(3);
  }
}

// Each category keeps its findings' sum; the counted-once line takes off
// what resources with several findings add more than once, so the rows and
// that line add up to the Total, the headline, and the shares are of it.
void draw_waste_breakdown(ExecutivePdfReport& pdf, const ScanEnvelope& envelope, const Figures& f) {
  constexpr double kLabelW = 52, kCountW = 16, kMonthlyW = 47, kAnnualW = 32, kShareW = 24;
  constexpr double kTableW = kLabelW + kCountW + kMonthlyW + kAnnualW + kShareW;
  pdf.ln(10);
  pdf.section_title("02", "Waste Breakdown");
  pdf.table_header_row({kLabelW, kCountW, kMonthlyW, kAnnualW, kShareW},
                       {"Category", "Findings", "Est. Monthly Waste", "Est. Annual Waste", "% of Total"},
                       {2, 3, 4});
  const CategoryBreakdown& breakdown = f.categories;
  std::vector<const CategoryFigure*> rows;
  for (const CategoryFigure& row : breakdown.rows) rows.push_back(&row);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto* a, const auto* b) { return a->finding_count > b->finding_count; });
  const bool with_line = breakdown.shared_resource_count > 0;
  const size_t row_count = rows.size() + (with_line ? 1 : 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    const CategoryFigure& row = *rows[i];
    const auto color = _CATEGORY_COLORS.find(row.category);
    // The total row follows the last data row onto a new page.
    start_row(pdf, i, kTableW, i + 1 == row_count ? 5.5 + 6 : 5.5, last_row_after(i, row_count, 5.5));
    pdf.set_font(FontStyle::kBold, 8.5);
    pdf.set_text_color(color != _CATEGORY_COLORS.end() ? color->second : _MUTED);
    pdf.cell(kLabelW, 5.5, s(clip_end(category_label(row.category), fits_column(pdf, kLabelW))));
    pdf.set_font(FontStyle::kRegular, 8.5);
    pdf.set_text_color(_DARK);
    pdf.cell(kCountW, 5.5, std::to_string(row.finding_count));
    // No figure at all is not priced; "~" stands only before a non-zero estimate.
    const double waste = row.monthly_waste_usd;
    pdf.cell(kMonthlyW, 5.5,
             row.priced() ? at_least(row.partial, money_text(waste, true)) + unpriced_note(row.unpriced_count)
                          : std::string(kNotPriced),
             Align::kRight);
    pdf.cell(kAnnualW, 5.5,
             !row.priced()  ? std::string(kNotPriced)
             : at_least(row.partial, waste == 0.0 ? "$0" : whole_dollars(waste * 12)),
             Align::kRight);
    pdf.cell(kShareW, 5.5, pct1(row.share_pct), Align::kRight);
    pdf.ln();
  }
  if (with_line) {
    start_row(pdf, rows.size(), kTableW, 5.5 + 6);
    pdf.set_font(FontStyle::kItalic, 8.5);
    pdf.set_text_color(_TEXT_MED);
    pdf.cell(kLabelW + kCountW, 5.5,
             s(clip_end(counted_once_label(breakdown.shared_resource_count),
                        fits_column(pdf, kLabelW + kCountW))));
    pdf.cell(kMonthlyW, 5.5, counted_once_money(breakdown.counted_once_usd, 2), Align::kRight);
    pdf.cell(kAnnualW, 5.5, counted_once_money(counted_once_amount(breakdown, 12, f.annual, 0), 0),
             Align::kRight);
    pdf.cell(kShareW, 5.5, pct1(breakdown.counted_once_share_pct), Align::kRight);
    pdf.ln();
  }
  pdf.set_font(FontStyle::kBold, 8.5);
  pdf.set_fill_color(_DARK);
  pdf.set_text_color(_WHITE);
  pdf.ensure_room(6);
  const double y = pdf.y();
  pdf.rect_fill(15, y, kTableW, 6);
  pdf.set_xy(15, y);
  pdf.cell(kLabelW, 6, "Total");
  pdf.cell(kCountW, 6, std::to_string(envelope.findings.size()));
  fitted_cell(pdf, kMonthlyW, 6,
              at_least(f.headline.partial, _fmt_usd(f.monthly)) + unpriced_note(breakdown.unpriced_count),
              FontStyle::kBold, 8.5, Align::kRight);
  fitted_cell(pdf, kAnnualW, 6, at_least(f.headline.partial, whole_dollars(f.annual)), FontStyle::kBold, 8.5,
              Align::kRight);
  pdf.cell(kShareW, 6, "100.0%", Align::kRight);
  pdf.ln(6);
  pdf.set_font(FontStyle::kItalic, 8);
  pdf.set_text_color(_TEXT_MED);
  const auto overlap = overlap_line(f.headline);
  pdf.multi_cell(kTableW, 4,
                 s("Each category adds its findings' figures; the Total counts each resource once" +
                   (overlap ? " (" + *overlap + ")" : std::string()) + ", and the shares are of the Total."),
                 Align::kLeft);
  pdf.ln(4);
}

// Each account's figure counts its resources once, as the headline does, so
// the rows and their shares add up to the headline.
void draw_account_breakdown(ExecutivePdfReport& pdf, const ScanEnvelope& envelope, const Figures& f) {
  const auto& summaries = envelope.account_summaries;
  if (summaries.size() < 2) return;
  pdf.subsection_label("Account Breakdown");
  pdf.set_font(FontStyle::kRegular, 9);
  pdf.set_text_color(_TEXT_MED);
  pdf.cell(0, 5, "Scan spans " + std::to_string(summaries.size()) + " AWS accounts.", Align::kLeft, false,
           NextPos::kNextLine);
  pdf.ln(1);
  pdf.table_header_row({42, 48, 22, 36, 28},
                       {"Account ID", "Account Name", "Findings", "Est. Monthly Waste", "% Total"},
                       {2, 3, 4});
  const auto text_of = [](const Json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
  };
  const auto by_account = monthly_waste_by_account(envelope.findings);
  const auto waste_of = [&](const Json& summary) {
    const auto id = summary.find("account_id");
    if (id == summary.end()) return 0.0;
    const auto it = by_account.find(text_of(*id));
    return it != by_account.end() ? it->second : 0.0;
  };
  std::vector<const Json*> sorted;
  for (const Json& summary : summaries) sorted.push_back(&summary);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const Json* a, const Json* b) { return waste_of(*a) > waste_of(*b); });
  std::vector<double> amounts;
  for (const Json* summary : sorted) amounts.push_back(waste_of(*summary));
  const std::vector<double> shares = shares_pct(amounts, f.monthly);
  for (size_t i = 0; i < sorted.size(); ++i) {
    const Json& summary = *sorted[i];
    for (const char* key : {"account_id", "finding_count"})
      if (!summary.contains(key)) throw KeyError(std::string("'") + key + "'");
    const double waste = amounts[i];
    start_row(pdf, i, 176, 5.5, last_row_after(i, sorted.size(), 5.5));
    pdf.set_font(FontStyle::kRegular, 8.5);
    pdf.set_text_color(_DARK);
    pdf.cell(42, 5.5, text_of(summary["account_id"]));
    const auto name = summary.find("account_name");
    const std::string account_name =
        name != summary.end() && !name->is_null() ? text_of(*name) : std::string();
    pdf.cell(48, 5.5, s(clip_end(account_name, fits_column(pdf, 48))));
    pdf.cell(22, 5.5, text_of(summary["finding_count"]), Align::kRight);
    // An account with a failed account or rule run has a lower bound.
    pdf.cell(36, 5.5, at_least(account_partial(envelope, text_of(summary["account_id"])), _fmt_usd(waste)),
             Align::kRight);
    pdf.cell(28, 5.5, pct1(shares[i]), Align::kRight);
    pdf.ln();
  }
  pdf.ln(10);
}

constexpr size_t kQueueRows = 25;
constexpr double kQueueSubX = 26, kQueueSubW = 165;
// A queue row's first line, and each further line of a wrapped category.
constexpr double kQueueRowH = 5.5, kQueueLineH = 3.5;

std::string label_of(const Finding& finding) {
  return finding.priority_label && !finding.priority_label->empty() ? *finding.priority_label : "P4";
}

// A queue row's height (`row_h`: its own lines) with its explanation and
// risk lines, so that they share a page.
double queue_row_height(ExecutivePdfReport& pdf, const Finding& finding, const std::string& p_label,
                        double row_h) {
  double h = row_h;
  if ((p_label != "P1" && p_label != "P2") || !finding.remediation) return h;
  const std::string expl = build_remediation_explanation(finding, finding.remediation);
  const std::string& risk = finding.remediation->risk_summary;
  if (expl.empty() && risk.empty()) return h;
  if (!expl.empty()) {
    pdf.set_font(FontStyle::kItalic, 7.5);
    h += 3.5 * pdf.line_count(kQueueSubW, s(expl));
  }
  if (!risk.empty()) {
    pdf.set_font(FontStyle::kBold, 7.5);
    h += 3.5 * pdf.line_count(kQueueSubW, s("Risk: " + risk));
  }
  return h + 1;
}

// The queue's columns. The rule column holds the longest rule id, and a
// scan of one account's category column the longest category name, at the
// table's one size, 8 pt. A scan of several accounts shows each row's
// account after its resource, so that two resources of one name stay
// apart; there the category column widens, at the resource's expense, to
// the longest word of the names shown, and a name wider than it takes
// further lines within its row.
struct QueueColumns {
  std::vector<double> widths;
  std::vector<std::string> headers;
  std::set<size_t> right;
};
QueueColumns queue_columns(bool with_account) {
  if (!with_account)
    return {{9, 32, 35, 38, 18, 14, 20, 10},
            {"Pri", "Resource", "Rule", "Category", "Confidence", "Blast", "Waste / mo", "Effort"},
            {6, 7}};
  return {{9, 32, 21, 35, 19, 18, 14, 18, 10},
          {"Pri", "Resource", "Account", "Rule", "Category", "Confidence", "Blast", "Waste / mo", "Effort"},
          {7, 8}};
}

// The narrowest the resource column of a scan of several accounts becomes
// so that account names stand whole.
constexpr double kQueueMinResourceW = 24;

// Over several accounts, the resource and account columns share their
// width: the account column takes what its widest name needs, as far as
// the ids leave room and the resource column keeps kQueueMinResourceW.
void share_resource_and_account(const pdf::PdfDocument& pdf, const std::vector<std::string>& ids,
                                const std::vector<std::string>& names, double& resource_w,
                                double& account_w) {
  const double pair_w = resource_w + account_w;
  const auto needed = [&](const std::vector<std::string>& texts) {
    double widest = 0;
    for (const auto& text : texts) widest = std::max(widest, pdf.string_width(text));
    return widest + 2 * pdf.cell_margin();
  };
  const double ids_leave = pair_w - std::min(needed(ids), kQueueMinResourceW);
  account_w = std::clamp(needed(names), account_w, std::max(account_w, ids_leave));
  resource_w = pair_w - account_w;
}

// Ids cut to their column as one list per account: where a middle cut would
// make two ids of one account alike, each keeps what tells it apart. Ids of
// two accounts the account column tells apart, so they keep their ends.
std::vector<std::string> ids_apart(const std::vector<std::string>& ids,
                                   const std::vector<std::string>& accounts,
                                   const std::function<bool(std::string_view)>& fits) {
  std::map<std::string, std::vector<size_t>> by_account;
  for (size_t i = 0; i < ids.size(); ++i) by_account[accounts[i]].push_back(i);
  std::vector<std::string> out(ids.size());
  for (const auto& [account, rows] : by_account) {
    std::vector<std::string> own;
    for (const size_t i : rows) own.push_back(ids[i]);
    own = shorten_apart(own, fits);
    for (size_t k = 0; k < rows.size(); ++k) out[rows[k]] = own[k];
  }
  return out;
}

// Widens `column_w`, up to `widest_w`, so that the widest word of `texts`
// fits it, inner margins kept; the room comes out of `donor_w`.
void widen_for_words(const pdf::PdfDocument& pdf, const std::vector<std::string>& texts, double& column_w,
                     double widest_w, double& donor_w) {
  double needed = 0;
  for (const auto& text : texts)
    for (std::size_t from = 0; from <= text.size();) {
      const std::size_t end = std::min(text.find(' ', from), text.size());
      needed = std::max(needed, pdf.string_width(text.substr(from, end - from)) + 2 * pdf.cell_margin());
      from = end + 1;
    }
  const double wider = std::clamp(needed, column_w, std::max(column_w, widest_w));
  donor_w -= wider - column_w;
  column_w = wider;
}

// A category name as lines of its column, whole words to a line; a word
// wider than the column alone (a bare category value) is cut with "...".
std::vector<std::string> category_lines(const std::string& name,
                                        const std::function<bool(std::string_view)>& fits) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t from = 0;
  while (from <= name.size()) {
    const std::size_t end = std::min(name.find(' ', from), name.size());
    const std::string word = name.substr(from, end - from);
    from = end + 1;
    if (word.empty()) continue;
    if (!line.empty() && !fits(line + " " + word)) lines.push_back(std::exchange(line, ""));
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty() || lines.empty()) lines.push_back(line);
  for (auto& text : lines) text = clip_end(text, fits);
  return lines;
}

void draw_priority_queue(ExecutivePdfReport& pdf, const ScanEnvelope& envelope, const Figures& f) {
  pdf.section_title("03", "Priority Queue");
  pdf.set_font(FontStyle::kRegular, 9);
  pdf.set_text_color(_TEXT_MED);
  pdf.multi_cell(0, 4.5,
                 "Findings ranked by actionability: waste impact, confidence, blast radius, and "
                 "estimated remediation effort. Showing top 25.");
  pdf.ln(2);
  const auto accounts = account_labels(envelope);
  QueueColumns columns = queue_columns(!accounts.empty());
  std::vector<double>& pq_cols = columns.widths;
  constexpr double sub_x = kQueueSubX, sub_w = kQueueSubW;
  const size_t shown = std::min(kQueueRows, f.sorted_findings.size());
  pdf.set_font(FontStyle::kRegular, 8);
  std::vector<std::string> ids, names;
  for (size_t i = 0; i < shown; ++i) {
    ids.push_back(s(f.sorted_findings[i]->resource_id));
    names.push_back(s(account_label(accounts, *f.sorted_findings[i])));
  }
  std::vector<std::string> category_names;
  for (size_t i = 0; i < shown; ++i)
    category_names.push_back(s(category_name_or_value(_cat_val(*f.sorted_findings[i]))));
  if (accounts.empty()) {
    ids = shorten_apart(ids, fits_column(pdf, pq_cols[1]));
  } else {
    widen_for_words(pdf, category_names, pq_cols[4], queue_columns(false).widths[3], pq_cols[1]);
    share_resource_and_account(pdf, ids, names, pq_cols[1], pq_cols[2]);
    ids = ids_apart(ids, names, fits_column(pdf, pq_cols[1]));
    names = shorten_apart(names, fits_column(pdf, pq_cols[2]));
  }
  // Category names stand whole, on as many lines as their column needs.
  const double cat_w = pq_cols[accounts.empty() ? 3 : 4];
  std::vector<std::vector<std::string>> categories;
  for (const auto& name : category_names) categories.push_back(category_lines(name, fits_column(pdf, cat_w)));
  const auto row_h = [&](size_t i) { return kQueueRowH + kQueueLineH * (categories[i].size() - 1); };
  pdf.table_header_row(pq_cols, columns.headers, columns.right);
  for (size_t i = 0; i < shown; ++i) {
    const Finding& finding = *f.sorted_findings[i];
    const std::string p_label = label_of(finding);
    const auto color = _PRIORITY_COLORS.find(p_label);
    const Rgb p_color = color != _PRIORITY_COLORS.end() ? color->second : _MUTED;
    const long long effort = finding.remediation ? finding.remediation->estimated_effort_minutes : 0;
    size_t col = 0;
    const auto next_width = [&] { return pq_cols[col++]; };
    pdf.set_font(FontStyle::kRegular, 8);
    start_row(pdf, i, 176, queue_row_height(pdf, finding, p_label, row_h(i)),
              i + 2 == shown ? queue_row_height(pdf, *f.sorted_findings[i + 1],
                                                label_of(*f.sorted_findings[i + 1]), row_h(i + 1))
                             : 0,
              row_h(i));
    const double row_y = pdf.y();
    pdf.set_font(FontStyle::kBold, 8);
    pdf.set_text_color(p_color);
    pdf.cell(next_width(), 5.5, p_label);
    pdf.set_font(FontStyle::kRegular, 8);
    pdf.set_text_color(_DARK);
    pdf.cell(next_width(), 5.5, ids[i]);
    if (!accounts.empty()) pdf.cell(next_width(), 5.5, names[i]);
    const double rule_w = next_width();
    pdf.cell(rule_w, 5.5, shorten_middle(s(finding.rule_id), fits_column(pdf, rule_w)));
    const double cat_x = pdf.x();
    pdf.cell(next_width(), 5.5, categories[i].front());
    pdf.cell(next_width(), 5.5, _conf_val(finding));
    pdf.cell(next_width(), 5.5, _blast_val(finding));
    pdf.set_font(FontStyle::kBold, 8);
    pdf.cell(next_width(), 5.5, finding_money_text(finding), Align::kRight);
    pdf.set_font(FontStyle::kRegular, 8);
    pdf.cell(next_width(), 5.5, std::to_string(effort) + "m", Align::kRight);
    pdf.set_font(FontStyle::kRegular, 8);
    pdf.set_text_color(_DARK);
    // A category's further lines, under its first, within the row.
    for (size_t k = 1; k < categories[i].size(); ++k) {
      pdf.set_xy(cat_x, row_y + (kQueueRowH - kQueueLineH) / 2 + kQueueLineH * static_cast<double>(k));
      pdf.cell(cat_w, kQueueLineH, categories[i][k]);
    }
    pdf.set_y(row_y + row_h(i));

    if ((p_label == "P1" || p_label == "P2") && finding.remediation) {
      const std::string expl = build_remediation_explanation(finding, finding.remediation);
      const std::string& risk = finding.remediation->risk_summary;
      if (expl.empty() && risk.empty()) continue;
      if (!expl.empty()) {
        pdf.set_font(FontStyle::kItalic, 7.5);
        pdf.set_text_color(_TEXT_MED);
        pdf.set_x(sub_x);
        pdf.multi_cell(sub_w, 3.5, s(expl));
      }
      if (!risk.empty()) {
        const pdf::Rgb risk_color =
            finding.remediation->reversible ? pdf::Rgb{184, 119, 8} : pdf::Rgb{192, 57, 43};
        pdf.set_font(FontStyle::kBold, 7.5);
        pdf.set_text_color(risk_color);
        pdf.set_x(sub_x);
        pdf.multi_cell(sub_w, 3.5, s("Risk: " + risk), Align::kJustify, false, NextPos::kNextLine);
      }
      pdf.ln(1);
    }
  }
  if (f.sorted_findings.size() > kQueueRows) {
    pdf.set_font(FontStyle::kItalic, 8);
    pdf.set_text_color(_TEXT_MED);
    pdf.multi_cell(0, 5,
                   "... and " + std::to_string(f.sorted_findings.size() - kQueueRows) +
                       " additional findings not shown.",
                   Align::kJustify, false, NextPos::kNextLine);
  }
}

void draw_methodology(ExecutivePdfReport& pdf, const ScanEnvelope& envelope, const ExecutiveNarrative& narrative) {
  pdf.ln(10);
  pdf.section_title("04", "Methodology");
  pdf.subsection_label("Scope and Pricing Assumptions");
  pdf.ln(2);
  if (!narrative.pricing_caveat.empty()) pdf.note_block("Pricing Basis", narrative.pricing_caveat);
  pdf.note_block("Lookback Period",
                 "Metric-based rules (idle, overprovisioned, schedule-blind) use a 14-day "
                 "CloudWatch lookback window. Orphaned resource rules use age thresholds of 14-90 "
                 "days depending on resource type. Commitment rules use the Cost Explorer lookback "
                 "period (typically 30 days).");
  pdf.note_block("Confidence Methodology",
                 "Confidence scores (HIGH/MEDIUM/LOW) are computed from weighted signals including "
                 "resource age, utilization metrics, tagging status, and observation window "
                 "duration. Each finding's evidence section contains the specific signals used.");
  pdf.ln(4);

  const auto coverage = get_rule_coverage_data();
  if (!coverage.empty()) {
    pdf.subsection_label("Detection Coverage");
    pdf.ln(2);
    // An account that could not be scanned is said once, here, with what to
    // grant; the rows mark only runs that failed in an account that was scanned.
    const auto gaps = coverage_gap_lines(envelope.failed_accounts);
    if (!gaps.empty()) {
      pdf.set_font(FontStyle::kRegular, 8);
      pdf.set_text_color(_DANGER);
      for (const auto& line : gaps) pdf.multi_cell(0, 4, s(line), Align::kLeft);
      pdf.ln(2);
    }
    pdf.set_font(FontStyle::kRegular, 8);
    pdf.set_text_color(_DARK);
    // The rule id column holds the longest rule id at the table's 7.5 pt.
    constexpr double kIdW = 33, kCategoryW = 37, kDetectionW = 110;
    pdf.table_header_row({kIdW, kCategoryW, kDetectionW}, {"Rule ID", "Category", "Detection"}, {});
    // A rule whose run failed in a scanned account is not covered there: its row says where.
    const auto incomplete = incomplete_rules(coverage, envelope.failed_accounts, envelope.failed_rules);
    for (size_t i = 0; i < coverage.size(); ++i) {
      const auto& row = coverage[i];
      const auto mark = incomplete.find(row.rule_id);
      const auto described = [&](const RuleCoverageRow& r) {
        const auto m = incomplete.find(r.rule_id);
        return s(m == incomplete.end() ? r.description : m->second + ". " + r.description);
      };
      pdf.set_font(FontStyle::kRegular, 7.5);
      const std::string description = described(row);
      const double lines_h = 5.0 * pdf.line_count(kDetectionW, description);
      // A row and its wrapped description share a page when they fit on one.
      const auto row_h = [&](const RuleCoverageRow& r) {
        return std::min(5.0 * pdf.line_count(kDetectionW, described(r)), pdf.page_break_trigger() - 15);
      };
      pdf.table_row_room(row_h(row), i + 2 == coverage.size() ? row_h(coverage[i + 1]) : 0);
      // After a repeated header: the row's own font and colours. The band
      // spans every line of the row, a wrapped description's included.
      pdf.set_font(FontStyle::kRegular, 7.5);
      const double start_x = pdf.x();
      if (i % 2 == 0) {
        pdf.set_fill_color(_LIGHT);
        pdf.rect_fill(start_x, pdf.y(), kIdW + kCategoryW + kDetectionW,
                      std::min(lines_h, pdf.page_break_trigger() - pdf.y()));
      }
      pdf.set_text_color(mark == incomplete.end() ? _DARK : _DANGER);
      pdf.cell(kIdW, 5, shorten_middle(s(row.rule_id), fits_column(pdf, kIdW)));
      pdf.cell(kCategoryW, 5, clip_end(row.category_label, fits_column(pdf, kCategoryW)));
      pdf.multi_cell(kDetectionW, 5, description, Align::kJustify);
      if (pdf.x() != start_x) pdf.set_x(start_x);
    }
    pdf.ln(6);
  }
  pdf.subsection_label("Definitions");
  pdf.ln(2);
  pdf.note_block("Confidence (HIGH / MEDIUM / LOW)",
                 "How certain the detection is. Based on signal strength, data quality, and "
                 "corroborating evidence. HIGH means multiple strong signals agree; LOW means "
                 "limited data or ambiguous indicators.");
  pdf.note_block("Blast Radius (HIGH / MEDIUM / LOW)",
                 "Potential operational impact if the remediation is applied incorrectly. HIGH "
                 "means the resource is production-critical or has multi-service dependencies. "
                 "LOW means isolated, safe to act on.");
  pdf.note_block("Priority (P1 - P4)",
                 "Composite score combining waste amount, confidence, and blast radius. P1 = high "
                 "waste + high confidence + low blast radius (act first). P4 = low waste or "
                 "uncertain detection (review later).");
  // Worded as the count on the summary's card is made.
  pdf.note_block("Quick Win",
                 "Findings with HIGH confidence and LOW blast radius, at least $5/month of "
                 "estimated waste and an estimated effort of 30 minutes or less, advisory findings "
                 "excluded. These are safe, high-value actions that can be taken immediately with "
                 "minimal operational risk.");
}

// A partial scan's appendix: every account and rule run that was not
// evaluated, with its error and the IAM action a refusal asks for.
void draw_not_evaluated(ExecutivePdfReport& pdf, const ScanEnvelope& envelope) {
  if (!envelope.is_partial()) return;
  const auto rows = failed_run_rows(envelope.failed_accounts, envelope.failed_rules);
  pdf.add_page();
  pdf.section_title("A", "Appendix: Not Evaluated");
  pdf.set_font(FontStyle::kRegular, 9);
  pdf.set_text_color(_TEXT_MED);
  const auto counted = [](size_t n, const std::string& noun) {
    return n == 0 ? std::string() : std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
  };
  const std::string accounts = counted(envelope.failed_accounts.size(), "account");
  const std::string runs = counted(envelope.failed_rules.size(), "rule run");
  pdf.multi_cell(
      0, 4.5,
      s(accounts + (accounts.empty() || runs.empty() ? "" : " and ") + runs + " could not be evaluated. " +
        (envelope.failed_accounts.size() + envelope.failed_rules.size() == 1 ? "Its" : "Their") +
        " waste is not in any figure of this report."),
      Align::kLeft);
  pdf.ln(3);
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const std::string what = row.rule_id.empty()
                                 ? "Account " + row.account + " not scanned"
                                 : row.rule_id + " in " + row.region + (row.account.empty() ? "" : ", account " + row.account);
    const std::string body = "Error: " + row.error +
                             (row.iam_action.empty() ? "" : "\nIAM action needed: " + row.iam_action);
    pdf.set_font(FontStyle::kRegular, 8);
    const double height = 5 + 4 * pdf.line_count(171, s(body)) + 2;
    pdf.ensure_room(std::min(height, pdf.page_break_trigger() - 15));
    pdf.set_x(15);
    pdf.set_font(FontStyle::kBold, 8.5);
    pdf.set_text_color(_DARK);
    pdf.cell(0, 5, s(std::to_string(i + 1) + ". " + what), Align::kLeft, false, NextPos::kNextLine);
    pdf.set_x(19);
    pdf.set_font(FontStyle::kRegular, 8);
    pdf.set_text_color(_TEXT_MED);
    pdf.multi_cell(171, 4, s(body), Align::kLeft);
    pdf.ln(2);
  }
}

}  // namespace

ExecutivePdfReport::ExecutivePdfReport() {
  set_auto_page_break(true, 22);
  set_margins(15, 15, 15);
}

void ExecutivePdfReport::header() {
  set_fill_color(_DARK);
  rect_fill(0, 0, 210, 8);
  set_fill_color(_GREEN);
  rect_fill(0, 8, 210, 1.5);
}

void ExecutivePdfReport::footer() {
  if (partial) {
    set_y(-19);
    set_font(FontStyle::kBold, 7.5);
    set_text_color(_DANGER);
    cell(0, 5, "Partial scan: the figures cover only what was evaluated; see Appendix: Not Evaluated.",
         Align::kCenter);
  }
  set_y(-14);
  set_font(FontStyle::kRegular, 7.5);
  set_text_color(_TEXT_MED);
  cell(0, 5,
       std::string("Corvane by Brennick  |  ") + kProductWebAddress + "  |  Page " +
           std::to_string(page_no()) + "/{nb}",
       Align::kCenter);
}

void ExecutivePdfReport::section_title(const std::string& number, const std::string& title) {
  // The bar, number and title share the row's y, and the section's first
  // lines (a label and a note, an introduction and two table rows) go with them.
  ensure_room(13 + kSectionOpeningH);
  const double y0 = y();
  set_fill_color(_DARK);
  rect_fill(15, y0, 2.5, 7);
  set_xy(19, y0);
  set_font(FontStyle::kRegular, 8);
  set_text_color(_TEXT_MED);
  cell(12, 7, number);
  set_xy(30, y0);
  set_font(FontStyle::kBold, 12);
  set_text_color(_DARK);
  cell(0, 7, s(title), Align::kLeft, false, NextPos::kNextLine);
  set_draw_color(_MID);
  set_line_width(0.3);
  line(15, y(), 195, y());
  ln(6);
}

void ExecutivePdfReport::subsection_label(const std::string& text) {
  ensure_room(6 + 10);  // a label never ends a page: two lines of what follows go with it
  set_font(FontStyle::kBold, 9);
  set_text_color(_DARK);
  cell(0, 6, s(text), Align::kLeft, false, NextPos::kNextLine);
}

void ExecutivePdfReport::body_text(const std::string& text) {
  set_font(FontStyle::kRegular, 9.5);
  set_text_color(_DARK);
  keep_together(*this, 0, 5, s(text));
  multi_cell(0, 5, s(text));
  ln(2);
}

void ExecutivePdfReport::table_header_row(const std::vector<double>& col_widths,
                                          const std::vector<std::string>& headers,
                                          const std::set<size_t>& right_cols) {
  ensure_room(6 + 2 * 5.5);  // a header never ends a page: two rows go with it
  table_header_ = TableHeader{col_widths, headers, right_cols};
  set_font(FontStyle::kBold, 8);
  set_fill_color(_DARK);
  set_text_color(_WHITE);
  set_draw_color(_DARK);
  for (size_t i = 0; i < headers.size(); ++i)
    cell(col_widths.at(i), 6, headers[i], right_cols.count(i) ? Align::kRight : Align::kLeft, true);
  ln(6);
}

void ExecutivePdfReport::table_row_room(double h, double next_last_h) {
  // What no page holds whole runs on from here once its first lines fit.
  const double page_room = page_break_trigger() - 15 - 6;
  if (h > page_room) h = std::min(h, 5.5 + 2 * 3.5);
  if (h + next_last_h > page_room) next_last_h = 0;
  if (!would_break(h) && (next_last_h <= 0 || !would_break(h + next_last_h))) return;
  const double x0 = x();
  add_page();
  if (table_header_) {
    const TableHeader header = *table_header_;
    table_header_row(header.col_widths, header.headers, header.right_cols);
  }
  set_x(x0);
}

void ExecutivePdfReport::note_block(const std::string& label, const std::string& text) {
  // Room first for the whole note (or its 20 mm bar), so the bars stand
  // beside their text; a note taller than a page starts on a fresh one.
  set_font(FontStyle::kRegular, 8.5);
  const double height = 5 + 4.5 * line_count(171, s(text)) + 2;
  ensure_room(std::min(std::max(height, 20.0), page_break_trigger() - 15));
  const double y0 = y();
  const int page0 = page_no();
  set_draw_color(_MID);
  set_line_width(0.3);
  set_fill_color(_MID);
  rect_fill(15, y0, 2, 20);
  set_xy(19, y0);
  set_font(FontStyle::kBold, 8);
  set_text_color(_DARK);
  cell(0, 5, s(label), Align::kLeft, false, NextPos::kNextLine);
  set_x(19);
  set_font(FontStyle::kRegular, 8.5);
  set_text_color(_TEXT_MED);
  multi_cell(171, 4.5, s(text));
  const double y1 = y();
  set_fill_color(_MID);
  // Text that ran onto a new page gets its bar from that page's top.
  const double top = page_no() == page0 ? y0 : 15;
  rect_fill(15, top, 2, y1 - top + 2);
  ln(3);
}

void draw_executive_pdf(const ScanEnvelope& envelope, const std::optional<ExecutiveNarrative>& given,
                        ExecutivePdfReport& pdf) {
  ExecutiveNarrative narrative = given ? *given : generate_narrative(envelope, {}, category_of_rule);
  tell_partial_scan(narrative, envelope);  // a stored narrative may predate the notice
  const Figures f = figures_of(envelope);
  pdf.partial = envelope.is_partial();
  pdf.alias_nb_pages();
  draw_cover(pdf, envelope);
  // Under the cover band, where no reader passes it by.
  if (const auto notice = partial_scan_notice(envelope)) draw_partial_notice(pdf, pdf.y(), *notice, 9, 4.5);
  const double y_pri = draw_kpis(pdf, envelope, f);
  draw_narrative(pdf, y_pri, envelope, f, narrative);
  draw_waste_breakdown(pdf, envelope, f);
  draw_account_breakdown(pdf, envelope, f);
  draw_priority_queue(pdf, envelope, f);
  draw_methodology(pdf, envelope, narrative);
  draw_not_evaluated(pdf, envelope);
}

std::string generate_executive_pdf(const ScanEnvelope& envelope,
                                   const std::optional<ExecutiveNarrative>& narrative) {
  ExecutivePdfReport pdf;
  draw_executive_pdf(envelope, narrative, pdf);
  return pdf.output();
}

}  // namespace corvane::output::boardbook
