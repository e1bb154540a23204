// The one-page summary: a single A4 PDF page for a finance audience with the
// waste figures, the largest categories as bars and up to three next steps.
#pragma once

#include <map>
#include <string>

#include "corvane/output/manifest.h"
#include "corvane/output/partial_scan.h"
#include "corvane/output/pdf/pdf_document.h"
#include "corvane/output/reader_figures.h"
#include "corvane/output/report_style.h"

namespace corvane::output::onepager {

using pdf::Rgb;

// The palette is the executive report's.
using boardbook::_DARK;
using boardbook::_GREEN;
using boardbook::_LIGHT;
using boardbook::_TEXT_MED;
using boardbook::_WHITE;

// Keyed by category value; "modernization" and unknown values have no entry
// (label: the value in title case, description: "", colour: _TEXT_MED).
extern const std::map<std::string, Rgb> _CATEGORY_COLORS;
extern const std::map<std::string, std::string>& _EXEC_LABELS;
extern const std::map<std::string, std::string> _EXEC_DESCRIPTIONS;

// What the page's partial-scan notice ends with: where every failed account
// and rule run is listed, with what it needs.
inline constexpr const char* kFullListPointer =
    "The executive report's appendix lists every one with its error and the IAM action it needs.";

// "~$1,235" (whole dollars) and "~$1,234.57": the stored value correctly
// rounded, ties to even, grouped in threes; "$" alone when `exact`.
std::string _fmt_usd(double amount, bool exact = false);
std::string _fmt_usd_precise(double amount, bool exact = false);

// The page object: A4 portrait in mm, no automatic page breaks (the summary
// is one page whatever it holds), margins 15/10/15, and the footer line.
class _ExecSummaryPdf : public pdf::PdfDocument {
 public:
  _ExecSummaryPdf();
  void header() override {}
  void footer() override;
};

// Draws the summary of `envelope` on a fresh page object and returns it
// (before output), so the layout can be inspected. Reads only the envelope.
// A partial scan's notice says what to grant for the largest gap
// (largest_gap_grant, with `refused_action_of`), and its categories that
// lost a rule run or an account read "at least" (category_breakdown, with
// `category_of`). Throws what the PDF writer throws; a text the core font
// cannot show is drawn with "?" in its place.
void draw_onepager(const ScanEnvelope& envelope, _ExecSummaryPdf& pdf,
                   const RefusedActionLookup& refused_action_of = {},
                   const RuleCategoryLookup& category_of = {});

// The one-page summary PDF as bytes. Writes no file.
std::string generate_onepager(const ScanEnvelope& envelope, const RefusedActionLookup& refused_action_of = {},
                              const RuleCategoryLookup& category_of = {});

}  // namespace corvane::output::onepager
