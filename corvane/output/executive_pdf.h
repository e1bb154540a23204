// The executive PDF report: cover, executive summary, waste and account
// breakdowns, priority queue and methodology on a branded A4 frame.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/output/manifest.h"
#include "corvane/output/narrative.h"
#include "corvane/output/pdf/pdf_document.h"

namespace corvane::output::boardbook {

// The page object every section draws on: A4 portrait in mm, margins 15,
// automatic page break 22 mm above the bottom, the dark band and green strip
// at the top of every page and the brand and "Page n/{nb}" line at its foot.
// Its building blocks start a new page first when what they draw at one
// height would not fit, so nothing is split from its background or bar.
class ExecutivePdfReport : public pdf::PdfDocument {
 public:
  static constexpr double _CW = 180;

  ExecutivePdfReport();
  void header() override;
  void footer() override;

  // A title never ends a page: it starts a new one unless the title (13 mm
  // with its rule and gap) and kSectionOpeningH of what follows fit.
  static constexpr double kSectionOpeningH = 28;
  void section_title(const std::string& number, const std::string& title);
  void subsection_label(const std::string& text);
  void body_text(const std::string& text);
  // Throws std::out_of_range when `col_widths` is shorter than `headers`.
  void table_header_row(const std::vector<double>& col_widths, const std::vector<std::string>& headers,
                        const std::set<size_t>& right_cols = {});
  void note_block(const std::string& label, const std::string& text);

  // Set for a partial scan: every page's footer then says so.
  bool partial = false;

  // Before a table row `h` mm high (with what belongs under it): when it
  // would pass the page foot, a new page starts under a repeat of the last
  // header row drawn. `next_last_h`, given for the row before a table's
  // last, is the last row's height: when the last row would then stand alone
  // on a new page, both rows go there together.
  void table_row_room(double h, double next_last_h = 0);

 private:
  struct TableHeader {
    std::vector<double> col_widths;
    std::vector<std::string> headers;
    std::set<size_t> right_cols;
  };
  std::optional<TableHeader> table_header_;
};

// Draws the whole report on `pdf` (created, nothing drawn yet) without
// outputting it, so tests can read the recorded pages. Without a narrative,
// the deterministic one of the envelope. Throws KeyError for an account
// summary without "account_id" or "finding_count" (with two or more
// summaries), and whatever loading the rule catalogue throws.
void draw_executive_pdf(const ScanEnvelope& envelope, const std::optional<ExecutiveNarrative>& narrative,
                        ExecutivePdfReport& pdf);

// The finished PDF file as bytes. Writes no file. Throws as above.
std::string generate_executive_pdf(const ScanEnvelope& envelope,
                                   const std::optional<ExecutiveNarrative>& narrative = std::nullopt);

}  // namespace corvane::output::boardbook
