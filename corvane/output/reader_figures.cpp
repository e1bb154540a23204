#include "corvane/output/reader_figures.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "corvane/base/compensated_sum.h"
#include "corvane/base/pyfloat.h"
#include "corvane/output/partial_scan.h"

namespace corvane::output {
namespace {

bool is_actual_cost(const Finding& finding) { return finding.pricing_basis == "cur-amortized"; }

std::string counted(std::int64_t n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

}  // namespace

std::string money_text(std::optional<double> amount, bool estimate) {
  if (!amount) return kNotPriced;
  const bool zero = *amount == 0.0;
  return std::string(estimate && !zero ? "~$" : "$") + py_format_grouped(zero ? 0.0 : *amount, 2);
}

std::string finding_money_text(const Finding& finding) {
  return money_text(finding.estimated_monthly_waste_usd, !is_actual_cost(finding));
}

namespace {

// The figures of `findings`; the discounted totals only `with_adjusted`.
ReaderFigures counted_once(const std::vector<Finding>& findings, bool with_adjusted) {
  const std::vector<ResourceOfFindings> resources = resources_of(findings);
  ReaderFigures figures;
  figures.finding_count = static_cast<std::int64_t>(findings.size());
  std::vector<double> adjusted;
  for (const ResourceOfFindings& r : resources) {
    if (r.findings > 1) ++figures.shared_resource_count;
    if (r.adjusted) adjusted.push_back(*r.adjusted);
  }
  figures.resource_count = static_cast<std::int64_t>(resources.size());
  figures.monthly_waste_usd = monthly_of(resources);
  figures.annual_waste_usd = py_round(figures.monthly_waste_usd * 12, 2);
  if (with_adjusted) {
    figures.adjusted_monthly_waste_usd = compensated_sum(adjusted);
    figures.adjusted_annual_waste_usd = py_round(*figures.adjusted_monthly_waste_usd * 12, 2);
  }
  return figures;
}

}  // namespace

ReaderFigures reader_figures(const std::vector<Finding>& findings) { return counted_once(findings, false); }

std::map<std::string, double> monthly_waste_by_account(const std::vector<Finding>& findings) {
  std::map<std::string, std::vector<ResourceOfFindings>> of_account;
  for (const ResourceOfFindings& r : resources_of(findings)) of_account[r.first->account_id].push_back(r);
  std::map<std::string, double> monthly;
  for (const auto& [account, own] : of_account) monthly[account] = monthly_of(own);
  return monthly;
}

ReaderFigures reader_figures(const ScanEnvelope& envelope) {
  ReaderFigures figures = counted_once(envelope.findings, envelope.adjusted_total_monthly_waste_usd.has_value());
  if (envelope.spend_context_pct) {
    // The stored share is the findings' sum over the spend; both as a file
    // holds them, so the share does not depend on where the envelope came from.
    const double stored_pct = py_round(*envelope.spend_context_pct, 2);
    const double stored_total = py_round(envelope.total_monthly_waste_usd, 2);
    const double share =
        stored_total > 0.0 ? stored_pct * (py_round(figures.monthly_waste_usd, 2) / stored_total) : stored_pct;
    figures.spend_share_pct = py_round(share, 1);
  }
  figures.partial = envelope.is_partial();
  return figures;
}

std::optional<std::string> overlap_line(const ReaderFigures& figures) {
  if (figures.shared_resource_count == 0) return std::nullopt;
  return counted(figures.finding_count, "finding") + " on " + counted(figures.resource_count, "resource") +
         "; " + counted(figures.shared_resource_count, "resource") + " with several findings counted once";
}

std::optional<std::string> spend_share_text(const ReaderFigures& figures) {
  if (!figures.spend_share_pct) return std::nullopt;
  return py_format_grouped(*figures.spend_share_pct, 1) + "%";
}

std::string at_least(bool lower_bound) { return lower_bound ? "at least " : ""; }

std::string at_least(const ReaderFigures& figures) { return at_least(figures.partial); }

std::string floor_amount(const std::string& amount) {
  return amount.starts_with('~') ? amount.substr(1) : amount;
}

std::string at_least(bool lower_bound, const std::string& amount) {
  if (!lower_bound || amount == kNotPriced) return amount;
  return at_least(true) + floor_amount(amount);
}

namespace {

// `amount` printed to `places` decimals, in units of the last place.
long long printed_units(double amount, int places) {
  return std::llround(py_round(amount, places) * std::pow(10.0, places));
}

}  // namespace

double counted_once_amount(const CategoryBreakdown& breakdown, double scale, double total, int places) {
  long long rows = 0;
  for (const CategoryFigure& row : breakdown.rows)
    rows += printed_units(row.monthly_waste_usd * scale, places);
  return static_cast<double>(printed_units(total, places) - rows) / std::pow(10.0, places);
}

namespace {

// The categories whose figures are lower bounds; `every` when a failed
// account, or a failed run of a rule whose category is not known, leaves
// no category whole.
struct LowerBounds {
  bool every = false;
  std::set<std::string> categories;
};

LowerBounds lower_bounds(const ScanEnvelope& envelope, const RuleCategoryLookup& category_of) {
  LowerBounds out;
  out.every = !envelope.failed_accounts.empty();
  for (const Json& failed : envelope.failed_rules) {
    if (out.every) break;
    const std::string rule = entry_text(failed, "rule_id");
    // A rule has one category: its findings in the scan tell it, else the loaded rules.
    std::string category;
    for (const Finding& f : envelope.findings)
      if (category.empty() && f.rule_id == rule) category = f.category.text();
    if (category.empty() && category_of) category = category_of(rule);
    if (category.empty())
      out.every = true;
    else
      out.categories.insert(category);
  }
  return out;
}

}  // namespace

CategoryBreakdown category_breakdown(const ScanEnvelope& envelope, const RuleCategoryLookup& category_of) {
  const ReaderFigures headline = reader_figures(envelope);
  CategoryBreakdown out;
  out.total_usd = headline.monthly_waste_usd;
  out.finding_count = headline.finding_count;
  out.shared_resource_count = headline.shared_resource_count;
  out.partial = headline.partial;
  std::vector<std::vector<double>> figures;
  for (const Finding& f : envelope.findings) {
    const std::string key = f.category.text();
    auto it =
        std::find_if(out.rows.begin(), out.rows.end(), [&](const auto& r) { return r.category == key; });
    if (it == out.rows.end()) {
      it = out.rows.insert(out.rows.end(), CategoryFigure{.category = key});
      figures.emplace_back();
    }
    ++it->finding_count;
    if (f.estimated_monthly_waste_usd)
      figures[static_cast<std::size_t>(it - out.rows.begin())].push_back(*f.estimated_monthly_waste_usd);
    else
      ++it->unpriced_count, ++out.unpriced_count;
  }
  std::vector<double> amounts;
  for (std::size_t i = 0; i < out.rows.size(); ++i) {
    out.rows[i].monthly_waste_usd = compensated_sum(figures[i]);
    amounts.push_back(out.rows[i].monthly_waste_usd);
  }
  amounts.push_back(out.total_usd - compensated_sum(amounts));
  const std::vector<double> shares = shares_pct(amounts, out.total_usd);
  for (std::size_t i = 0; i < out.rows.size(); ++i) out.rows[i].share_pct = shares[i];
  if (out.partial) {
    const LowerBounds bounds = lower_bounds(envelope, category_of);
    for (CategoryFigure& row : out.rows)
      row.partial = bounds.every || bounds.categories.contains(row.category);
  }
  if (out.shared_resource_count > 0) {
    out.counted_once_usd = counted_once_amount(out, 1.0, out.total_usd, 2);
    out.counted_once_share_pct = shares.back();
  }
  return out;
}

std::string counted_once_label(std::int64_t shared_resource_count) {
  return counted(shared_resource_count, "resource") + " with several findings, counted once";
}

std::string counted_once_money(double amount, int places) {
  if (printed_units(amount, places) == 0) return "$" + py_format_grouped(0.0, places);
  // Findings of negative waste can make the line add rather than take off.
  return (amount < 0 ? "-$" : "$") + py_format_grouped(std::abs(amount), places);
}

std::string unpriced_note(std::int64_t unpriced_count) {
  return unpriced_count > 0 ? ", " + std::to_string(unpriced_count) + " " + kNotPriced : "";
}

std::vector<double> shares_pct(const std::vector<double>& amounts, double total) {
  std::vector<double> out;
  if (!(total > 0.0)) {
    for (double a : amounts) out.push_back(a * 100);
    return out;
  }
  // In tenths of a percent: each share rounded down, then the tenths still
  // missing to 100.0 go to the largest remainders.
  std::vector<long long> tenths;
  std::vector<double> rest;
  long long sum = 0;
  for (double a : amounts) {
    const double raw = a / total * 1000;
    const double down = std::floor(raw);
    tenths.push_back(static_cast<long long>(down));
    rest.push_back(raw - down);
    sum += tenths.back();
  }
  const long long missing = 1000 - sum;
  if (missing >= 0 && missing <= static_cast<long long>(amounts.size())) {
    std::vector<std::size_t> order(amounts.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return rest[a] > rest[b]; });
    for (long long i = 0; i < missing; ++i) ++tenths[order[static_cast<std::size_t>(i)]];
  } else {
    // The amounts do not add up to the total: each share rounded on its own.
    for (std::size_t i = 0; i < amounts.size(); ++i) tenths[i] = std::llround(amounts[i] / total * 1000);
  }
  for (long long t : tenths) out.push_back(static_cast<double>(t) / 10.0);
  return out;
}

bool account_partial(const ScanEnvelope& envelope, const std::string& account_id) {
  const auto names = [&](const Json& entry, bool unnamed_counts) {
    const auto id = entry.is_object() ? entry.find("account_id") : entry.end();
    if (id == entry.end() || id->is_null() || (id->is_string() && id->get<std::string>().empty()))
      return unnamed_counts;
    return id->is_string() && id->get<std::string>() == account_id;
  };
  for (const Json& a : envelope.failed_accounts)
    if (names(a, false)) return true;
  for (const Json& r : envelope.failed_rules)
    if (names(r, true)) return true;
  return false;
}

Json reader_figures_json(const ScanEnvelope& envelope, const RuleCategoryLookup& category_of) {
  const ReaderFigures figures = reader_figures(envelope);
  const auto or_null = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  Json out = Json::object();
  out["finding_count"] = figures.finding_count;
  out["resource_count"] = figures.resource_count;
  out["shared_resource_count"] = figures.shared_resource_count;
  out["monthly_waste_usd"] = py_round(figures.monthly_waste_usd, 2);
  out["annual_waste_usd"] = figures.annual_waste_usd;
  out["adjusted_monthly_waste_usd"] =
      figures.adjusted_monthly_waste_usd ? Json(py_round(*figures.adjusted_monthly_waste_usd, 2)) : Json(nullptr);
  out["adjusted_annual_waste_usd"] = or_null(figures.adjusted_annual_waste_usd);
  out["spend_share_pct"] = or_null(figures.spend_share_pct);
  out["spend_share_text"] = or_null(spend_share_text(figures));
  out["overlap_line"] = or_null(overlap_line(figures));
  out["partial"] = figures.partial;
  out["not_priced"] = kNotPriced;
  const CategoryBreakdown breakdown = category_breakdown(envelope, category_of);
  Json categories = Json::array();
  for (const CategoryFigure& row : breakdown.rows) {
    Json item = Json::object();
    item["category"] = row.category;
    item["finding_count"] = row.finding_count;
    item["unpriced_count"] = row.unpriced_count;
    item["monthly_waste_usd"] = py_round(row.monthly_waste_usd, 2);
    item["share_pct"] = row.share_pct;
    item["partial"] = row.partial;
    categories.push_back(std::move(item));
  }
  out["categories"] = std::move(categories);
  out["unpriced_count"] = breakdown.unpriced_count;
  if (breakdown.shared_resource_count > 0) {
    Json line = Json::object();
    line["resource_count"] = breakdown.shared_resource_count;
    line["label"] = counted_once_label(breakdown.shared_resource_count);
    line["monthly_waste_usd"] = breakdown.counted_once_usd;
    line["share_pct"] = breakdown.counted_once_share_pct;
    out["counted_once"] = std::move(line);
  } else {
    out["counted_once"] = nullptr;
  }
  return out;
}

}  // namespace corvane::output
