#include "corvane/output/reader_figures.h"

#include <map>
#include <tuple>
#include <vector>

#include "corvane/base/pyfloat.h"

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

ResourceIdentity resource_identity(const Finding& finding) {
  return {finding.account_id, finding.region, finding.resource_type, finding.resource_id};
}

namespace {

// A resource of the findings: how many findings it carries and the largest
// of their figures.
struct Resource {
  const std::string* account_id = nullptr;
  std::int64_t findings = 0;
  std::optional<double> monthly, adjusted;
};

// The resources of `findings` (resource_identity), in order of first finding.
std::vector<Resource> resources_of(const std::vector<Finding>& findings) {
  std::map<ResourceIdentity, std::size_t> index;
  std::vector<Resource> resources;
  for (const Finding& f : findings) {
    const auto [it, added] = index.try_emplace(resource_identity(f), resources.size());
    if (added) resources.push_back({.account_id = &f.account_id});
    Resource& r = resources[it->second];
    ++r.findings;
    const auto take_larger = [](std::optional<double>& kept, const std::optional<double>& v) {
      if (v && (!kept || *v > *kept)) kept = v;
    };
    take_larger(r.monthly, f.estimated_monthly_waste_usd);
    take_larger(r.adjusted, f.adjusted_monthly_waste_usd);
  }
  return resources;
}

// The figures of `findings`; the discounted totals only `with_adjusted`.
ReaderFigures counted_once(const std::vector<Finding>& findings, bool with_adjusted) {
  const std::vector<Resource> resources = resources_of(findings);
  ReaderFigures figures;
  figures.finding_count = static_cast<std::int64_t>(findings.size());
  std::vector<double> monthly, adjusted;
  for (const Resource& r : resources) {
    if (r.findings > 1) ++figures.shared_resource_count;
    if (r.monthly) monthly.push_back(*r.monthly);
    if (r.adjusted) adjusted.push_back(*r.adjusted);
  }
  figures.resource_count = static_cast<std::int64_t>(resources.size());
  figures.monthly_waste_usd = internal::compensated_sum(monthly);
  figures.annual_waste_usd = py_round(figures.monthly_waste_usd * 12, 2);
  if (with_adjusted) {
    figures.adjusted_monthly_waste_usd = internal::compensated_sum(adjusted);
    figures.adjusted_annual_waste_usd = py_round(*figures.adjusted_monthly_waste_usd * 12, 2);
  }
  return figures;
}

}  // namespace

ReaderFigures reader_figures(const std::vector<Finding>& findings) { return counted_once(findings, false); }

std::map<std::string, double> monthly_waste_by_account(const std::vector<Finding>& findings) {
  std::map<std::string, std::vector<double>> figures;
  for (const Resource& r : resources_of(findings)) {
    std::vector<double>& own = figures[*r.account_id];
    if (r.monthly) own.push_back(*r.monthly);
  }
  std::map<std::string, double> monthly;
  for (const auto& [account, own] : figures) monthly[account] = internal::compensated_sum(own);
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

std::string at_least(const ReaderFigures& figures) { return figures.partial ? "at least " : ""; }

Json reader_figures_json(const ScanEnvelope& envelope) {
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
  return out;
}

}  // namespace corvane::output
