/*
 * Turns a scan envelope into the values of the HTML report's template and renders the page.
 * context_without_rows gathers every headline, breakdown, coverage and narrative value, and leaves
 * "findings" as an empty list. rows_in_order fixes the table's order, and finding_rows builds each
 * row from that order only when it is asked for. html_report_context fills in all the rows at once
 * for callers that want the whole context, while HtmlReportGenerator::write hands the rows to the
 * template lazily. The ordered pointer list and the account labels must outlive the lazy list,
 * because its row maker holds references to both.
 */
#include "corvane/output/html_report.h"

#include <algorithm>
#include <map>
#include <sstream>

#include "corvane/base/text.h"
#include "corvane/core/category_names.h"
#include "corvane/core/quick_win.h"
#include "corvane/output/coverage.h"
#include "corvane/output/explanation.h"
#include "corvane/output/narrative.h"
#include "corvane/output/partial_scan.h"
#include "corvane/output/reader_figures.h"
#include "corvane/output/report_context.h"

namespace corvane::output::webbook {

// Set during static initialisation; the generator's constructor hands it to its template
// environment, so each generator loads templates from this one directory.
const std::filesystem::path TEMPLATES_DIR = report_templates_dir();

const std::map<std::string, std::string>& _CATEGORY_LABELS = category_display_name_map();

namespace {

// Ranks a priority label for sorting: P1 to P4 give 0 to 3. Any other label, including the empty
// text used for a missing one, gives 4, so it sorts after P4.
int priority_position(const std::string& label) {
  static const std::map<std::string, int> kOrder = {{"P1", 0}, {"P2", 1}, {"P3", 2}, {"P4", 3}};
  const auto it = kOrder.find(label);
  return it == kOrder.end() ? 4 : it->second;
}

void count_up(Json& counts, const std::string& key) {
  // Starts a missing key at 1, else adds one to the stored integer: counting "x" twice gives {"x":
  // 2}.
  counts[key] = (counts.contains(key) ? counts[key].get<std::int64_t>() : 0) + 1;
}

// A finding's row of the findings table; its account as `accounts` names it.
Json finding_row(const Finding& f, const std::map<std::string, std::string>& accounts) {
  Json row = Json::object();
  row["resource_id"] = f.resource_id;
  row["account"] = account_label(accounts, f);
  row["resource_type"] = f.resource_type;
  row["rule_id"] = f.rule_id;
  row["region"] = f.region;
  row["confidence"] = f.confidence.text();
  row["blast_radius"] = f.blast_radius.text();
  // A finding with no estimate gets null rather than 0, which keeps an unpriced finding apart from
  // one priced at zero.
  row["estimated_monthly_waste_usd"] =
      f.estimated_monthly_waste_usd ? Json(*f.estimated_monthly_waste_usd) : Json(nullptr);
  row["estimated_monthly_waste_text"] = finding_money_text(f);
  row["category"] = f.category.text();
  row["category_label"] = category_display_name(f.category.text());
  row["priority_label"] = f.priority_label ? *f.priority_label : "";
  // Without a remediation the row still carries every remediation key, with empty text, reversible
  // true and no rollback steps, so every row has the same keys.
  row["explanation"] = f.remediation ? build_remediation_explanation(f, f.remediation) : "";
  row["risk_summary"] = f.remediation ? f.remediation->risk_summary : "";
  row["reversible"] = f.remediation ? f.remediation->reversible : true;
  row["rollback_steps"] = f.remediation ? Json(f.remediation->rollback_steps) : Json::array();
  return row;
}

// The findings in the table's order: P1 to P4, then the rest; larger waste first within each.
std::vector<const Finding*> rows_in_order(const std::vector<Finding>& findings) {
  std::vector<const Finding*> order;
  order.reserve(findings.size());
  // These are pointers into `findings`, so that vector must not change while the order is in use.
  for (const Finding& f : findings) order.push_back(&f);
  const auto position = [](const Finding* f) {
    return priority_position(f->priority_label ? *f->priority_label : "");
  };
  const auto waste = [](const Finding* f) { return f->estimated_monthly_waste_usd.value_or(0.0); };
  std::stable_sort(order.begin(), order.end(), [&](const Finding* a, const Finding* b) {
    // Priority rank comes first. Within a rank, negated waste puts the larger figure first (10
    // before 5, since -10 < -5), and a missing estimate counts as 0. The stable sort keeps input
    // order where rank and waste are equal.
    return position(a) != position(b) ? position(a) < position(b) : -waste(a) < -waste(b);
  });
  return order;
}

// The table's rows of `order`, made one at a time.
templates::LazyList finding_rows(const std::vector<const Finding*>& order,
                                 const std::map<std::string, std::string>& accounts) {
  // The row maker captures `order` and `accounts` by reference, so both must outlive every use of
  // the list.
  return {order.size(), [&order, &accounts](std::size_t i) { return finding_row(*order[i], accounts); }};
}

// Every value of the template but the findings' rows, whose place holds an empty list.
Json context_without_rows(const ScanEnvelope& envelope, const Json& coverage_rules) {
  const std::vector<Finding>& findings = envelope.findings;

  Json counts_by_confidence = Json::object();
  // Keys are each finding's confidence text; a confidence that no finding has is absent, not 0.
  for (const Finding& f : findings) count_up(counts_by_confidence, f.confidence.text());

  // Each category keeps its findings' sum; one line takes off what resources
  // with several findings add more than once, so the rows add up to the Total.
  const CategoryBreakdown breakdown = category_breakdown(envelope);
  std::vector<const CategoryFigure*> categories;
  for (const CategoryFigure& row : breakdown.rows) categories.push_back(&row);
  // Largest monthly waste comes first; the stable sort keeps the breakdown's own order among equal
  // figures.
  std::stable_sort(categories.begin(), categories.end(),
                   [](const auto* a, const auto* b) { return a->monthly_waste_usd > b->monthly_waste_usd; });
  Json category_breakdown = Json::array();
  for (const CategoryFigure* category : categories) {
    Json row = Json::object();
    row["key"] = category->category;
    row["label"] = category_display_name(category->category);
    row["count"] = category->finding_count;
    row["monthly_waste"] = category->monthly_waste_usd;
    // Monthly times 12, with no rounding here.
    row["annual_waste"] = category->monthly_waste_usd * 12;
    row["priced"] = category->priced();
    row["unpriced_note"] = unpriced_note(category->unpriced_count);
    category_breakdown.push_back(std::move(row));
  }

  Json top_finding = nullptr;
  const Finding* top = nullptr;
  for (const Finding& f : findings)
    if (top == nullptr || report_waste(f) > report_waste(*top)) top = &f;
  if (top != nullptr) {
    top_finding = Json::object();
    top_finding["resource_id"] = top->resource_id;
    top_finding["rule_id"] = top->rule_id;
    top_finding["category"] = top->category.text();
    top_finding["category_label"] = category_display_name(top->category.text());
    // A missing estimate shows as 0.0 here, while finding_money_text still receives the finding
    // itself.
    top_finding["estimated_monthly_waste_usd"] = top->estimated_monthly_waste_usd.value_or(0.0);
    top_finding["estimated_monthly_waste_text"] = finding_money_text(*top);
  }

  Json priority_counts = Json::object();
  for (const Finding& f : findings)
    if (f.priority_label && !f.priority_label->empty()) count_up(priority_counts, *f.priority_label);
  std::int64_t quick_wins = 0;
  for (const Finding& f : findings) quick_wins += is_quick_win(f) ? 1 : 0;

  Json coverage_categories = Json::array();
  for (const Json& rule : coverage_rules) {
    const Json& label = rule["category_label"];
    // Keeps each distinct category label once, in first-seen order; the linear search makes this
    // quadratic in the number of rules.
    if (std::find(coverage_categories.begin(), coverage_categories.end(), label) == coverage_categories.end())
      coverage_categories.push_back(label);
  }

  Json context = Json::object();
  context["tenant_id"] = envelope.tenant_id;
  context["provider"] = envelope.provider;
  context["scan_profile"] = envelope.scan_profile;
  context["regions"] = envelope.regions;
  context["scanned_at"] = envelope.scanned_at;
  context["manifest_hash"] = envelope.integrity_checksum;
  context["finding_count"] = envelope.finding_count;
  // The headline counts each resource once; the rows keep each finding's figure.
  const ReaderFigures headline = put_headline(context, envelope);
  context["total_monthly_waste_usd"] = headline.monthly_waste_usd;
  context["total_annual_waste_usd"] = headline.annual_waste_usd;
  context["pricing_basis"] = envelope.pricing_basis;
  context["discount_factor"] = envelope.discount_factor ? Json(*envelope.discount_factor) : Json(nullptr);
  context["counts_by_confidence"] = std::move(counts_by_confidence);
  context["category_breakdown"] = std::move(category_breakdown);
  context["counted_once"] = counted_once_json(breakdown, headline.annual_waste_usd, 2);
  context["unpriced_note"] = unpriced_note(breakdown.unpriced_count);
  context["top_finding"] = std::move(top_finding);
  // Left empty here: html_report_context fills it, and write supplies the rows to render
  // separately.
  context["findings"] = Json::array();
  context["accounts"] = report_accounts(envelope);
  // A scan of several accounts shows each finding's account.
  context["account_column"] = !account_labels(envelope).empty();
  context["coverage_rules"] = coverage_rules;
  context["coverage_categories"] = std::move(coverage_categories);
  // A partial scan lists what it could not evaluate, and marks the rules that did not run everywhere.
  std::vector<RuleCoverageRow> coverage_rows;
  for (const Json& rule : coverage_rules)
    coverage_rows.push_back({rule.value("rule_id", ""), "", "", "", ""});
  Json incomplete = Json::object();
  for (const auto& [rule_id, text] : incomplete_rules(coverage_rows, envelope.failed_accounts, envelope.failed_rules))
    incomplete[rule_id] = text;
  context["coverage_incomplete"] = std::move(incomplete);
  // An account that could not be scanned is said once, above the table.
  context["coverage_gaps"] = coverage_gap_lines(envelope.failed_accounts);
  context["failed_runs"] = failed_runs_json(envelope.failed_accounts, envelope.failed_rules);
  context["priority_counts"] = std::move(priority_counts);
  context["quick_wins"] = quick_wins;
  const auto notice = partial_scan_notice(envelope);
  context["partial_notice"] = notice ? Json(*notice) : Json(nullptr);
  context["narrative"] = generate_narrative(envelope).to_dict();
  // The notice stands above the figures, and the failed runs have their table.
  context["narrative"]["opening"] =
      opening_after_notice(context["narrative"]["opening"].get<std::string>(), envelope);
  return context;
}

}  // namespace

Json html_report_context(const ScanEnvelope& envelope, const Json& coverage_rules) {
  // Builds every value except the rows, then materialises all rows into "findings". The temporary
  // order from rows_in_order lives until whole() returns at the end of this full expression.
  Json context = context_without_rows(envelope, coverage_rules);
  const auto accounts = account_labels(envelope);
  context["findings"] = finding_rows(rows_in_order(envelope.findings), accounts).whole();
  return context;
}

// Each generator owns its environment, and both filters are registered here once for every
// template it renders.
HtmlReportGenerator::HtmlReportGenerator() : _env(TEMPLATES_DIR) {
  _env.add_filter("commafy", commafy);
  _env.add_filter("breakable", breakable);
}

void HtmlReportGenerator::write(const ScanEnvelope& envelope, std::ostream& out) const {
  const auto tpl = _env.get_template("report.html.j2");
  Json coverage = Json::array();
  // The coverage catalogue is rebuilt on every call, with each row turned into a dictionary.
  for (const auto& row : get_rule_coverage_data()) coverage.push_back(row.to_dict());
  // The rows are made as the page reaches them: the page never holds a second copy of the findings.
  const std::vector<const Finding*> order = rows_in_order(envelope.findings);
  // Named locals, not temporaries: the lazy list refers to `order` and `accounts` until render
  // returns.
  const auto accounts = account_labels(envelope);
  // The context keeps its empty "findings" list, while the lazy rows are passed to render beside
  // it.
  tpl->render(context_without_rows(envelope, coverage), out, {{"findings", finding_rows(order, accounts)}});
}

std::string HtmlReportGenerator::generate(const ScanEnvelope& envelope) const {
  std::ostringstream out;
  write(envelope, out);
  // Moving the stream out takes its buffer without copying the text.
  return std::move(out).str();
}

}  // namespace corvane::output::webbook
