#include "corvane/output/executive_html.h"

#include <algorithm>
#include <map>
#include <sstream>

#include "corvane/base/text.h"
#include "corvane/core/category_names.h"
#include "corvane/core/quick_win.h"
#include "corvane/output/coverage.h"
#include "corvane/output/partial_scan.h"
#include "corvane/output/reader_figures.h"
#include "corvane/output/report_context.h"
#include "corvane/output/report_style.h"
#include "corvane/output/templates/engine/engine.h"

namespace corvane::output::boardbook {
namespace {

const std::map<std::string, std::string> kCategoryColors = {
    {"orphaned", "#E74C3C"},           {"idle", "#F39C12"},
    {"overprovisioned", "#3498DB"},    {"commitment_mismatch", "#8E44AD"},
    {"schedule_blindness", "#1ABC9C"},
};

// The findings in the priority queue's order: higher priority score first.
std::vector<const Finding*> queue_order(const std::vector<Finding>& findings) {
  std::vector<const Finding*> by_score;
  by_score.reserve(findings.size());
  for (const Finding& f : findings) by_score.push_back(&f);
  const auto score = [](const Finding* f) {
    return f->priority_score && *f->priority_score != 0.0 ? *f->priority_score : 0.0;
  };
  std::stable_sort(by_score.begin(), by_score.end(),
                   [&](const Finding* a, const Finding* b) { return score(a) > score(b); });
  return by_score;
}

// A finding's entry of the priority queue; its account as `accounts` names it.
Json queue_entry(const Finding& f, const std::map<std::string, std::string>& accounts) {
  Json entry = Json::object();
  entry["priority_label"] = f.priority_label && !f.priority_label->empty() ? *f.priority_label : "P4";
  entry["resource_id"] = f.resource_id;
  entry["account"] = account_label(accounts, f);
  entry["rule_id"] = f.rule_id;
  entry["category"] = category_name_or_value(_cat_val(f));
  entry["confidence"] = _conf_val(f);
  entry["blast_radius"] = _blast_val(f);
  entry["monthly_waste"] = report_waste(f);
  entry["monthly_waste_text"] = finding_money_text(f);
  entry["effort_minutes"] = f.remediation ? f.remediation->estimated_effort_minutes : 0;
  return entry;
}

// The queue's entries of `order`, made one at a time.
templates::LazyList queue_entries(const std::vector<const Finding*>& order,
                                  const std::map<std::string, std::string>& accounts) {
  return {order.size(), [&order, &accounts](std::size_t i) { return queue_entry(*order[i], accounts); }};
}

// Every value of the template but the queue's entries, whose place holds an empty list.
Json context_without_queue(const ScanEnvelope& envelope, const ExecutiveNarrative& narrative) {
  // Each category keeps its findings' sum; one line takes off what resources
  // with several findings add more than once, so the rows add up to the
  // Total, the headline, of which the shares are.
  const CategoryBreakdown breakdown = category_breakdown(envelope, category_of_rule);
  std::vector<const CategoryFigure*> counts;
  for (const CategoryFigure& row : breakdown.rows) counts.push_back(&row);
  std::stable_sort(counts.begin(), counts.end(),
                   [](const auto* a, const auto* b) { return a->finding_count > b->finding_count; });
  Json category_rows = Json::array();
  for (const CategoryFigure* category : counts) {
    const auto color = kCategoryColors.find(category->category);
    Json row = Json::object();
    row["label"] = category_display_name(category->category);
    row["count"] = category->finding_count;
    row["monthly_waste"] = category->monthly_waste_usd;
    row["annual_waste"] = category->monthly_waste_usd * 12;
    row["pct"] = category->share_pct;
    row["priced"] = category->priced();
    row["unpriced_note"] = unpriced_note(category->unpriced_count);
    row["at_least"] = at_least(category->partial);
    row["color"] = color != kCategoryColors.end() ? color->second : "#95A5A6";
    category_rows.push_back(std::move(row));
  }

  Json priority_counts = Json::object();
  for (const Finding& f : envelope.findings) {
    if (!f.priority_label || f.priority_label->empty()) continue;
    const std::int64_t n = priority_counts.contains(*f.priority_label)
                               ? priority_counts[*f.priority_label].get<std::int64_t>()
                               : 0;
    priority_counts[*f.priority_label] = n + 1;
  }

  std::int64_t quick_wins = 0;
  for (const Finding& f : envelope.findings) quick_wins += is_quick_win(f) ? 1 : 0;

  Json context = Json::object();
  context["tenant_id"] = envelope.tenant_id;
  context["provider"] = envelope.provider;
  context["scan_profile"] = envelope.scan_profile;
  context["regions"] = envelope.regions;
  context["scanned_at"] = envelope.scanned_at;
  context["manifest_hash"] = envelope.integrity_checksum;
  context["finding_count"] = static_cast<std::int64_t>(envelope.findings.size());
  // The headline counts each resource once; the rows keep each finding's figure.
  const ReaderFigures headline = put_headline(context, envelope);
  context["monthly_waste"] = headline.monthly_waste_usd;
  context["annual_waste"] = headline.annual_waste_usd;
  context["category_count"] = static_cast<std::int64_t>(counts.size());
  context["priority_counts"] = std::move(priority_counts);
  context["quick_wins"] = quick_wins;
  context["spend_context_pct"] =
      envelope.spend_context_pct ? Json(*envelope.spend_context_pct) : Json(nullptr);
  context["category_rows"] = std::move(category_rows);
  context["counted_once"] = counted_once_json(breakdown, headline.annual_waste_usd, 0);
  context["unpriced_note"] = unpriced_note(breakdown.unpriced_count);
  context["hit_list"] = Json::array();
  const auto notice = partial_scan_notice(envelope);
  context["partial_notice"] = notice ? Json(*notice) : Json(nullptr);
  context["narrative"] = narrative.to_dict();
  // The notice stands above the figures, and the failed runs have their table.
  context["narrative"]["opening"] = opening_after_notice(narrative.opening, envelope);
  context["accounts"] = report_accounts(envelope);
  // A scan of several accounts shows each queue entry's account.
  context["account_column"] = !account_labels(envelope).empty();
  context["failed_runs"] = failed_runs_json(envelope.failed_accounts, envelope.failed_rules);
  return context;
}

}  // namespace

Json executive_html_context(const ScanEnvelope& envelope, const ExecutiveNarrative& narrative) {
  Json context = context_without_queue(envelope, narrative);
  const auto accounts = account_labels(envelope);
  context["hit_list"] = queue_entries(queue_order(envelope.findings), accounts).whole();
  return context;
}

void write_executive_html(const ScanEnvelope& envelope, const std::optional<ExecutiveNarrative>& narrative,
                          std::ostream& out) {
  templates::Environment env(report_templates_dir());
  env.add_filter("commafy", commafy);
  env.add_filter("breakable", breakable);
  const auto tpl = env.get_template("executive_report.html.j2");
  ExecutiveNarrative used = narrative ? *narrative : generate_narrative(envelope, {}, category_of_rule);
  tell_partial_scan(used, envelope);  // a stored narrative may predate the notice
  // The queue's entries are made as the page reaches them, never all at once.
  const std::vector<const Finding*> order = queue_order(envelope.findings);
  const auto accounts = account_labels(envelope);
  tpl->render(context_without_queue(envelope, used), out, {{"hit_list", queue_entries(order, accounts)}});
}

std::string generate_executive_html(const ScanEnvelope& envelope,
                                    const std::optional<ExecutiveNarrative>& narrative) {
  std::ostringstream out;
  write_executive_html(envelope, narrative, out);
  return std::move(out).str();
}

}  // namespace corvane::output::boardbook
