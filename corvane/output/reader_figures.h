// The figures a person reads off a scan (console, narrative, reports,
// dashboard, history), computed here once so every artefact prints the same:
// the headline that counts each resource once, the spend share rounded once,
// and the one way an absent figure is printed.
//
// The envelope's own totals stay sums over findings (callers and stored
// files rely on them); only what is put before a reader counts resources.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/base/json.h"
#include "corvane/core/finding.h"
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
// (console, narrative, reports, the dashboard's figures, history summary):
// account_id, region, resource_type, resource_id, in that order, each as
// its text. A DynamoDB table and an ElastiCache cluster both named
// "sessions" in one account and region are two resources. The dashboard's
// scripts key a finding the same way:
// JSON.stringify([f.account_id, f.region, f.resource_type, f.resource_id]).
using ResourceIdentity = std::tuple<std::string, std::string, std::string, std::string>;
ResourceIdentity resource_identity(const Finding& finding);

struct ReaderFigures {
  std::int64_t finding_count = 0;
  // Distinct resources (resource_identity) among the findings.
  std::int64_t resource_count = 0;
  // Resources that carry more than one finding.
  std::int64_t shared_resource_count = 0;
  // Each resource once, at the largest monthly figure among its findings;
  // findings without a figure add nothing. Unrounded.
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

// "37 findings on 31 resources; 6 resources with several findings counted
// once"; absent when no resource carries several findings.
std::optional<std::string> overlap_line(const ReaderFigures& figures);

// The spend share as printed: "13.8%"; absent when unknown.
std::optional<std::string> spend_share_text(const ReaderFigures& figures);

// "at least " before a headline figure of a partial scan; "" otherwise.
std::string at_least(const ReaderFigures& figures);

// The figures as a JSON object for a page that cannot compute them (the
// dashboard): {"finding_count", "resource_count", "shared_resource_count",
// "monthly_waste_usd", "annual_waste_usd", "adjusted_monthly_waste_usd",
// "adjusted_annual_waste_usd", "spend_share_pct", "spend_share_text",
// "overlap_line", "partial", "not_priced"}; absent values are null.
Json reader_figures_json(const ScanEnvelope& envelope);

}  // namespace corvane::output
