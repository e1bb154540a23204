// What the executive report's PDF frame, its composition and its HTML variant
// share: the palette, the colours of categories and priorities, the category
// labels, the money form and the finding readers, and the PDF text
// sanitiser. Constant data and pure functions.
#pragma once

#include <array>
#include <map>
#include <string>

#include "corvane/core/finding.h"
#include "corvane/output/pdf/pdf_document.h"

namespace corvane::output::boardbook {

using Rgb = pdf::Rgb;  // red, green, blue from 0 to 255

inline constexpr Rgb _DARK = {44, 44, 44};
inline constexpr Rgb _LIGHT = {244, 244, 244};
inline constexpr Rgb _MID = {193, 193, 193};
inline constexpr Rgb _WHITE = {255, 255, 255};
inline constexpr Rgb _GREEN = {172, 232, 73};
inline constexpr Rgb _DANGER = {231, 76, 60};
inline constexpr Rgb _WARNING = {243, 156, 18};
inline constexpr Rgb _INFO = {52, 152, 219};
inline constexpr Rgb _MUTED = {149, 165, 166};
inline constexpr Rgb _GREEN_DARK = {39, 174, 96};
inline constexpr Rgb _TEXT_MED = {100, 100, 100};

// Category value -> colour, priority label -> colour, category value ->
// display label. A key outside a table finds nothing; each caller says what
// it shows then.
extern const std::map<std::string, Rgb> _CATEGORY_COLORS;
extern const std::map<std::string, Rgb> _PRIORITY_COLORS;
extern const std::map<std::string, std::string>& _CATEGORY_LABELS;  // the one table of names

// "~$1,234.50", or "$1,234.50" when `exact`: two decimals (the exact binary
// value rounded, ties to even), thousands grouped, the sign after "$".
std::string _fmt_usd(double amount, bool exact = false);

// The text value of the finding's category, confidence and blast radius.
std::string _cat_val(const Finding& finding);
std::string _conf_val(const Finding& finding);
std::string _blast_val(const Finding& finding);

// `text` with the em dash, en dash, curly quotes, ellipsis, bullet and
// no-break space replaced by plain characters Helvetica can show; nothing
// else changes.
std::string _sanitize_for_pdf(const std::string& text);

// Draws `notice` (a partial scan's) from `y` across the content width
// (x 15 to 195): the sanitised text in bold `size_pt` on a light red ground
// with a red bar, `line_h` a line; leaves the cursor at the left margin
// under the box. Pages do not break inside it: callers draw it at the top
// of a page.
void draw_partial_notice(pdf::PdfDocument& pdf, double y, const std::string& notice, double size_pt,
                         double line_h);

// The product's web address, in the footers of the PDF reports.
inline constexpr const char* kProductWebAddress = "brennick.io/corvane";

}  // namespace corvane::output::boardbook
