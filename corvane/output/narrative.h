// The executive narrative: its record, and the deterministic generator that
// writes it from a scan envelope by fixed rules (headline, opening, category
// breakdown, top finding, FinOps maturity, recommendations, pricing caveat
// and, for several accounts, an account breakdown). The model-written
// narrative (ghostwriter.h) fills the same record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corvane/base/json.h"
#include "corvane/core/finding.h"
#include "corvane/output/manifest.h"
#include "corvane/output/partial_scan.h"
#include "corvane/output/reader_figures.h"

namespace corvane::output {

// One executive narrative as eight finished sections of plain text. A plain
// value; it keeps no reference to the scan it describes.
struct ExecutiveNarrative {
  std::string headline;
  std::string opening;
  std::optional<std::string> account_breakdown;  // absent for one account
  std::string category_breakdown;
  std::string top_finding;
  std::string maturity_assessment;
  std::vector<std::string> recommendations;
  std::string pricing_caveat;

  // The whole narrative as one text with section headings; "Account
  // Breakdown" only when that section is present and not empty.
  std::string full_text() const;

  // The envelope's "narrative" object: the eight fields in this order,
  // account_breakdown null when absent.
  Json to_dict() const;
  // Reads that object back. Throws TypeError when it is not an object or a
  // field has the wrong kind, KeyError naming a missing field.
  static ExecutiveNarrative from_dict(const Json& data);

  friend bool operator==(const ExecutiveNarrative&, const ExecutiveNarrative&) = default;
};

// Counts per key in the order each key was first met.
using Tally = std::vector<std::pair<std::string, std::int64_t>>;

// "Crawl", "Walk" or "Run", and the maturity section's text, from counts the
// generator took from the findings. Pure.
std::pair<std::string, std::string> _assess_maturity(
    const Tally& category_counts, std::int64_t total_findings, const Tally& priority_counts,
    const std::optional<Tally>& ownership_counts = std::nullopt,
    const std::optional<Tally>& drift_counts = std::nullopt,
    std::optional<double> top_3_waste_pct = std::nullopt);

// Category value to display label, to FinOps capability, and to the context
// paragraph; the six category values only.
extern const std::map<std::string, std::string>& _CATEGORY_LABELS;
extern const std::map<std::string, std::string> _CATEGORY_TO_FINOPS_CAPABILITY;
extern const std::map<std::string, std::string> _CATEGORY_CONTEXT;

// "$" and the amount with comma thousands separators and exactly two
// decimals, the exact binary value rounded half to even: 1234.5 gives
// "$1,234.50", -0.004 gives "$-0.00", NaN "$nan".
std::string _fmt_usd(double amount);

// The text value of the finding's category.
std::string _category_val(const Finding& finding);

// One to five recommendation sentences from the category tally and waste,
// the maturity level, the findings and the annual waste; the waste of a
// category in `lower_bounds` is cited as "at least". Pure.
std::vector<std::string> _build_recommendations(const Tally& category_counts,
                                                const std::map<std::string, double>& category_waste,
                                                const std::string& maturity_level,
                                                const std::vector<Finding>& findings, double annual_waste,
                                                const std::set<std::string>& lower_bounds = {});

// The deterministic narrative of `envelope`; reads only the envelope. With
// two or more account summaries, throws KeyError naming "account_id" or
// "finding_count" when a summary lacks it. A partial scan's narrative says
// so and lists what was not evaluated (tell_partial_scan, with
// `refused_action_of`); its categories that lost a rule run or an account
// read "at least" (category_breakdown, with `category_of`). In a scan of
// several accounts the top finding names its account.
ExecutiveNarrative generate_narrative(const ScanEnvelope& envelope,
                                      const RefusedActionLookup& refused_action_of = {},
                                      const RuleCategoryLookup& category_of = {});

// The maturity section of a partial scan that found nothing.
inline constexpr const char* kMaturityNotAssessed =
    "Not assessed: the scan is partial and found nothing in what it could evaluate, which supports no "
    "conclusion on FinOps maturity or governance.";

// Makes `narrative`, whoever wrote it, say what `envelope` could not
// evaluate: partial_scan_notice_in_full (every failed account and rule run,
// with its error and the IAM action `refused_action_of` names) and a blank
// line open `opening`, replacing the notice it already starts with (an
// earlier full or short form), and a partial scan that found nothing gets
// kMaturityNotAssessed as its maturity section. A complete scan's narrative
// is left as it is.
void tell_partial_scan(ExecutiveNarrative& narrative, const ScanEnvelope& envelope,
                       const RefusedActionLookup& refused_action_of = {});

// `opening` without the partial-scan notice it starts with (either form),
// for a page that shows the notice and the failed runs on its own;
// unchanged when it does not start with it.
std::string opening_after_notice(const std::string& opening, const ScanEnvelope& envelope);

}  // namespace corvane::output
