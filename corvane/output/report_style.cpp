/*
 * Holds the shared tables and helpers behind the executive report's PDF and HTML variants. The
 * colour tables and the label reference are built once at startup; the helpers keep no state. Any
 * PDF text should pass through `_sanitize_for_pdf` before it is measured or drawn, as
 * `draw_partial_notice` does.
 */
#include "corvane/output/report_style.h"

#include <utility>

#include "corvane/base/pyfloat.h"
#include "corvane/core/category_names.h"

namespace corvane::output::boardbook {

// Categories outside this table get no colour here; each caller picks its own fallback.
const std::map<std::string, Rgb> _CATEGORY_COLORS = {
    {"orphaned", _DANGER},
    {"idle", _WARNING},
    {"overprovisioned", _INFO},
    {"commitment_mismatch", {142, 68, 173}},
    {"schedule_blindness", {26, 188, 156}},
    {"modernization", {39, 174, 96}},
};

const std::map<std::string, Rgb> _PRIORITY_COLORS = {
    {"P1", _DANGER},
    {"P2", _WARNING},
    {"P3", _INFO},
    {"P4", _MUTED},
};

const std::map<std::string, std::string>& _CATEGORY_LABELS = category_display_name_map();

std::string _fmt_usd(double amount, bool exact) {
  // Only the prefix marks an estimate: "~$" for an estimate, "$" when `exact`; the grouped
  // two-decimal amount comes from `py_format_grouped`.
  return std::string(exact ? "$" : "~$") + py_format_grouped(amount, 2);
}

std::string _cat_val(const Finding& finding) { return finding.category.text(); }
std::string _conf_val(const Finding& finding) { return finding.confidence.text(); }
std::string _blast_val(const Finding& finding) { return finding.blast_radius.text(); }

std::string _sanitize_for_pdf(const std::string& text) {
  static const std::pair<const char*, const char*> kReplacements[] = {
      {"\u2014", "--"}, {"\u2013", "-"},   {"\u2018", "'"}, {"\u2019", "'"}, {"\u201C", "\""},
      {"\u201D", "\""}, {"\u2026", "..."}, {"\u2022", "*"}, {"\u00A0", " "},
  };
  std::string out = text;
  for (const auto& [from, to] : kReplacements) {
    const std::string what(from), with(to);
    // The next search starts after the inserted text, so a replacement is never scanned again and
    // the loop ends even if it held the searched text.
    for (std::size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + with.size()))
      out.replace(at, what.size(), with);
  }
  return out;
}

void draw_partial_notice(pdf::PdfDocument& pdf, double y, const std::string& notice, double size_pt,
                         double line_h) {
  constexpr Rgb kNoticeGround = {253, 237, 236};
  constexpr double kTextW = 172, kPad = 2;
  const std::string text = _sanitize_for_pdf(notice);
  // The bold font is set before `line_count`, because how the text wraps depends on the font and
  // size in use.
  pdf.set_font(pdf::FontStyle::kBold, size_pt);
  // The box grows to fit the wrapped text. For example, three lines at `line_h` 5 give 3 * 5 + 2 *
  // 2 = 19.
  const double height = line_h * pdf.line_count(kTextW, text) + 2 * kPad;
  pdf.set_fill_color(kNoticeGround);
  pdf.rect_fill(15, y, 180, height);
  pdf.set_fill_color(_DANGER);
  // The 2.5-wide red bar is drawn over the left edge of the ground. Text starts at x 20 and, being
  // 172 wide, ends at 192, inside the box's right edge at 195.
  pdf.rect_fill(15, y, 2.5, height);
  pdf.set_xy(20, y + kPad);
  pdf.set_text_color(_DARK);
  pdf.multi_cell(kTextW, line_h, text, pdf::Align::kLeft);
  // This moves the cursor to just under the box, whatever height `multi_cell` left it at.
  pdf.set_y(y + height);
}

}  // namespace corvane::output::boardbook
