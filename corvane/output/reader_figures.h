// The figures a person reads off a scan (console, narrative, reports,
// dashboard, history), computed here once so every artefact prints the same:
// the headline that counts each resource once, the spend share rounded once,
// and the one way an absent figure is printed.
//
// The envelope's own totals stay sums over findings (callers and stored
// files rely on them); only what is put before a reader counts resources.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/base/json.h"
#include "corvane/core/finding.h"
#include "corvane/core/resource_grouping.h"
#include "corvane/output/manifest.h"

namespace corvane::output {

// How a figure that is absent (unpriced, advisory, hygiene) is printed,
// everywhere: never "$0.00", which is a real zero.
inline constexpr const char* kNotPriced = "not priced";

// A finding's monthly figure as a list or table shows it: kNotPriced when
// absent, "$0.00" for a real zero, "~$1,234.50" for an estimate and
// "$1,234.50" for an actual cost (pricing basis "cur-amortized").
std::string finding_money_text(const Finding& finding);

// `amount` in dollars, two decimals, thousands grouped; "~" in front when
// `estimate` and the amount is not zero; kNotPriced when absent.
std::string money_text(std::optional<double> amount, bool estimate);

// The one identity of a resource wherever a figure counts resources once
// (console, narrative, reports, the dashboard's figures, history summary).
using ::corvane::resource_identity;
using ::corvane::ResourceIdentity;

struct ReaderFigures {
  std::int64_t finding_count = 0;
  // Distinct resources (resource_identity) among the findings.
  std::int64_t resource_count = 0;
  // Resources that carry more than one finding.
  std::int64_t shared_resource_count = 0;
  // Each resource once, at the largest monthly figure among its findings;
  // findings without a figure add nothing. Over several accounts, the sum
  // of the accounts' figures each to the cent (monthly_of).
  double monthly_waste_usd = 0.0;
  // monthly_waste_usd × 12, rounded to 2 places.
  double annual_waste_usd = 0.0;
  // The same over the findings' discounted figures, when the envelope has
  // a discounted total.
  std::optional<double> adjusted_monthly_waste_usd;
  std::optional<double> adjusted_annual_waste_usd;
  // monthly_waste_usd as a percentage of the scan's total spend, rounded
  // to one decimal place (half to even); absent when the spend is unknown.
  std::optional<double> spend_share_pct;
  // True when some account or rule run was not evaluated: the figures are
  // lower bounds.
  bool partial = false;
};

// The figures of `envelope`. The spend share is derived from the envelope's
// stored share (the findings' sum over the spend) as it is written to a file,
// rounded to 2 places, so a scan in memory and the same scan read back from
// its file give the same share.
ReaderFigures reader_figures(const ScanEnvelope& envelope);

// The counts and totals of `findings` alone (no spend share, not partial,
// no discounted totals), for readers that hold findings without a scan.
ReaderFigures reader_figures(const std::vector<Finding>& findings);

// Each account's monthly figure counted as the headline counts it (each
// resource once, at its largest figure), keyed by account id: a resource
// lies in one account, so the accounts add up to the headline.
std::map<std::string, double> monthly_waste_by_account(const std::vector<Finding>& findings);

// "37 findings on 30 resources; 6 resources with several findings counted
// once"; absent when no resource carries several findings.
std::optional<std::string> overlap_line(const ReaderFigures& figures);

// The spend share as printed: "13.8%"; absent when unknown.
std::optional<std::string> spend_share_text(const ReaderFigures& figures);

// "at least " before a figure that is a lower bound; "" otherwise.
std::string at_least(bool lower_bound);

// "at least " before a headline figure of a partial scan; "" otherwise.
std::string at_least(const ReaderFigures& figures);

// `amount` as printed ("~$1,234.50", "$1,234", kNotPriced) made a lower
// bound: "at least $1,234.50". A floor is not an estimate, so the "~" goes;
// kNotPriced stays as it is. Unchanged when not `lower_bound`. Every
// artefact composes "at least" before an amount through this.
std::string at_least(bool lower_bound, const std::string& amount);

// The amount of a lower bound where "at least" stands elsewhere (a label
// above it): "~$1,234" -> "$1,234".
std::string floor_amount(const std::string& amount);

// ---- breakdowns ----------------------------------------------------------
// A category keeps the sum of its findings' figures (a resource may sit in
// two categories); one line then takes off what the resources with several
// findings add more than once, so the rows and that line add up to the
// headline. An account counts each resource once (a resource lies in one
// account), so the accounts add up to the headline by themselves.

struct CategoryFigure {
  std::string category;  // the finding's category text
  // A lower bound, like a partial scan's Total: a rule of this category had
  // a failed run, or an account could not be scanned.
  bool partial = false;
  std::int64_t finding_count = 0;
  // Findings without a figure: they add nothing to the amount.
  std::int64_t unpriced_count = 0;
  // The sum of the category's findings' monthly figures. Unrounded.
  double monthly_waste_usd = 0.0;
  // Share of the headline in percent, one decimal (see shares_pct).
  double share_pct = 0.0;
  bool priced() const { return unpriced_count < finding_count; }
};

struct CategoryBreakdown {
  // In order of each category's first finding; each artefact orders them its own way.
  std::vector<CategoryFigure> rows;
  // The line between the rows and the total; only when some resource
  // carries several findings (shared_resource_count > 0).
  std::int64_t shared_resource_count = 0;
  // The headline less the rows' sum (0 or below), in whole cents as the
  // rows and the total are printed, so the printed figures add up.
  double counted_once_usd = 0.0;
  double counted_once_share_pct = 0.0;
  // The headline: each resource once.
  double total_usd = 0.0;
  std::int64_t finding_count = 0;
  std::int64_t unpriced_count = 0;
  bool partial = false;
};

// The category value of rule `rule_id` ("idle"), or "" for a rule this
// installation does not have — given by a caller that can read the loaded
// rules (coverage.h's category_of_rule).
using RuleCategoryLookup = std::function<std::string(const std::string& rule_id)>;

// The breakdown of `envelope`. A failed rule run's category is that of the
// rule's own findings in the scan, else the one `category_of` names; a
// failed run whose category neither tells makes every row a lower bound.
CategoryBreakdown category_breakdown(const ScanEnvelope& envelope,
                                     const RuleCategoryLookup& category_of = {});

// What the counted-once line reads when a row's amount is its monthly figure
// times `scale` printed to `places` decimals and the total is `total`: the
// total less the rows, each as printed, so that the printed column adds up.
double counted_once_amount(const CategoryBreakdown& breakdown, double scale, double total, int places);

// "6 resources with several findings, counted once".
std::string counted_once_label(std::int64_t shared_resource_count);

// A counted-once amount as printed, with one minus sign: "-$832.68"
// (places 2) or "-$9,992" (places 0); "$460.10" for a line that adds
// (findings of negative waste); "$0.00" / "$0" when nothing is taken off.
std::string counted_once_money(double amount, int places);

// ", 2 not priced" after the amount of a row or total some of whose
// findings have no figure; "" when all have one.
std::string unpriced_note(std::int64_t unpriced_count);

// Shares of `total` in percent with one decimal place that add up to exactly
// 100.0 when the amounts add up to the total (largest remainder); with a
// total of 0 or below, each amount over 1.0, times 100.
std::vector<double> shares_pct(const std::vector<double>& amounts, double total);

// Whether `account_id` had a failed account or rule run: its figure is a
// lower bound. A failed rule run that names no account counts for every account.
bool account_partial(const ScanEnvelope& envelope, const std::string& account_id);

// The figures as a JSON object for a page that cannot compute them (the
// dashboard): {"finding_count", "resource_count", "shared_resource_count",
// "monthly_waste_usd", "annual_waste_usd", "adjusted_monthly_waste_usd",
// "adjusted_annual_waste_usd", "spend_share_pct", "spend_share_text",
// "overlap_line", "partial", "not_priced", "categories", "counted_once"};
// absent values are null. "categories" holds the category breakdown's rows
// in order of first finding ({"category", "finding_count", "unpriced_count",
// "monthly_waste_usd" to the cent, "share_pct", "partial"}); "counted_once"
// its line ({"resource_count", "label", "monthly_waste_usd", "share_pct"}),
// null without shared resources. `category_of` as for category_breakdown.
Json reader_figures_json(const ScanEnvelope& envelope, const RuleCategoryLookup& category_of = {});

}  // namespace corvane::output
