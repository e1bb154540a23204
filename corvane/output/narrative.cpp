/*
 * Turns a scan envelope into an executive narrative. One pass over the findings builds tallies of
 * category, priority, ownership and drift, the top finding and the top-three share of waste.
 * Per-category figures come from category_breakdown, and the headline figures come from
 * reader_figures, which count each resource once. These feed the headline, the opening, the
 * category breakdown, a maturity level scored from signals, up to five recommendations, a pricing
 * caveat and, when there is more than one account summary, an account breakdown. tell_partial_scan
 * runs last and may put a partial-scan notice ahead of the opening and replace the maturity
 * assessment. ExecutiveNarrative's to_dict and from_dict carry the result as JSON, and full_text
 * lays it out as plain sections.
 */
#include "corvane/output/narrative.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string_view>

#include <fmt/format.h>

#include "corvane/base/errors.h"
#include "corvane/base/pyfloat.h"
#include "corvane/base/text.h"
#include "corvane/core/category_names.h"
#include "corvane/output/partial_scan.h"
#include "corvane/output/reader_figures.h"
#include "corvane/output/report_context.h"

namespace corvane::output {
namespace {

// A linear search; a key that is absent counts 0, so callers can ask for any category or label
// without checking first.
std::int64_t count_of(const Tally& tally, const std::string& key) {
  for (const auto& [k, n] : tally)
    if (k == key) return n;
  return 0;
}

// Adds n to an existing key, or appends the key, so keys stay in the order they were first seen;
// most_common relies on this to break ties.
void add_to(Tally& tally, const std::string& key, std::int64_t n = 1) {
  for (auto& [k, count] : tally) {
    if (k == key) {
      count += n;
      return;
    }
  }
  tally.emplace_back(key, n);
}

// Entries by count, highest first; equal counts keep their order.
Tally most_common(Tally tally) {
  // The sort is stable, so {idle 2, orphaned 3, overprovisioned 2} becomes orphaned 3, idle 2,
  // overprovisioned 2: the two ties keep the order they were first seen in.
  std::stable_sort(tally.begin(), tally.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return tally;
}

// An absent key gives "", which callers treat as "nothing to add".
std::string lookup(const std::map<std::string, std::string>& table, const std::string& key) {
  const auto it = table.find(key);
  return it == table.end() ? std::string() : it->second;
}

// A finding's waste: the estimate, 0.0 when absent or zero.
double waste_of(const Finding& finding) {
  const auto& w = finding.estimated_monthly_waste_usd;
  // Negative estimates pass through unchanged; only a missing estimate becomes 0.0.
  return w && *w != 0.0 ? *w : 0.0;
}

// A percentage with no decimals, ties to even (the fixed-point conversion).
std::string pct0(double ratio) { return fmt::format("{:.0f}", ratio * 100); }

std::string lower(std::string text) {
  // Each byte is cast to unsigned char first, because passing a negative char to tolower or
  // toupper is undefined.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  // The separator goes before every part except the first, so no separator is left at either end.
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
  return out;
}

// A JSON value inserted as text: strings as they are, numbers and the rest
// in their JSON form.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Reals go through py_dumps, so a real such as 2.0 prints as "2.0" and does not lose its decimal
  // point.
  if (value.is_number_float()) return py_dumps(value);
  // Integers and other values use their JSON form: a finding_count of 2 prints as "2", and a null
  // prints as "null".
  return value.dump();
}

struct Signal {
  std::string title;
  // The signal's score runs from 0 to 2: 0 pulls the maturity level towards Crawl, and 2 pulls it
  // towards Run.
  int score;
  std::string reason;
};

// Score 0 above `high`, 2 below `low`, 1 between them (bounds included).
int score_high_is_bad(double value, double low, double high) {
  // For example, with low 0.5 and high 0.8: 0.9 scores 0, 0.5 scores 1 (the bounds count as
  // between), and 0.3 scores 2.
  return value > high ? 0 : value < low ? 2 : 1;
}

}  // namespace

// ---- the record ----------------------------------------------------------------

std::string ExecutiveNarrative::full_text() const {
  // Recommendations are numbered from 1 and indented by two spaces, one per line.
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < recommendations.size(); ++i)
    lines.push_back("  " + std::to_string(i + 1) + ". " + recommendations[i]);
  // The account section appears only when a breakdown exists and is non-empty. The "Note" section
  // is always written, even when the caveat is "".
  const std::string account_section = account_breakdown && !account_breakdown->empty()
                                          ? "Account Breakdown\n" + *account_breakdown + "\n\n"
                                          : "";
  return headline + "\n\n" + opening + "\n\n" + account_section + "Category Breakdown\n" +
         category_breakdown + "\n\nTop Finding\n" + top_finding + "\n\nMaturity Assessment\n" +
         maturity_assessment + "\n\nRecommendations\n" + join(lines, "\n") + "\n\nNote\n" + pricing_caveat;
}

Json ExecutiveNarrative::to_dict() const {
  // Eight keys in a fixed order; a missing account breakdown is written as null so the key is
  // always present.
  Json out = Json::object();
  out["headline"] = headline;
  out["opening"] = opening;
  out["account_breakdown"] = account_breakdown ? Json(*account_breakdown) : Json(nullptr);
  out["category_breakdown"] = category_breakdown;
  out["top_finding"] = top_finding;
  out["maturity_assessment"] = maturity_assessment;
  out["recommendations"] = recommendations;
  out["pricing_caveat"] = pricing_caveat;
  return out;
}

ExecutiveNarrative ExecutiveNarrative::from_dict(const Json& data) {
  if (!data.is_object()) throw TypeError("narrative must be an object");
  // Each required text key throws a KeyError with the key quoted when it is missing, and a
  // TypeError when its value is not a string.
  const auto text = [&](const char* key) {
    const auto it = data.find(key);
    if (it == data.end()) throw KeyError(std::string("'") + key + "'");
    if (!it->is_string()) throw TypeError(std::string("narrative ") + key + " must be text");
    return it->get<std::string>();
  };
  ExecutiveNarrative n;
  n.headline = text("headline");
  n.opening = text("opening");
  // A missing or null account breakdown both leave it unset. An empty string is kept as "", which
  // full_text then skips.
  if (const auto it = data.find("account_breakdown"); it != data.end() && !it->is_null()) {
    if (!it->is_string()) throw TypeError("narrative account_breakdown must be text");
    n.account_breakdown = it->get<std::string>();
  }
  n.category_breakdown = text("category_breakdown");
  n.top_finding = text("top_finding");
  n.maturity_assessment = text("maturity_assessment");
  // Every element must be a string; the first one that is not stops the read, so no partial list
  // is returned.
  const auto recs = data.find("recommendations");
  if (recs == data.end()) throw KeyError("'recommendations'");
  if (!recs->is_array()) throw TypeError("narrative recommendations must be a list");
  for (const Json& r : *recs) {
    if (!r.is_string()) throw TypeError("narrative recommendations must be texts");
    n.recommendations.push_back(r.get<std::string>());
  }
  n.pricing_caveat = text("pricing_caveat");
  return n;
}

// ---- maturity ------------------------------------------------------------------

std::pair<std::string, std::string> _assess_maturity(const Tally& category_counts,
                                                     std::int64_t total_findings,
                                                     const Tally& priority_counts,
                                                     const std::optional<Tally>& ownership_counts,
                                                     const std::optional<Tally>& drift_counts,
                                                     std::optional<double> top_3_waste_pct) {
  // No findings means no ratios to compute, so the result is Run at once; this also avoids
  // dividing by a total of zero below.
  if (total_findings == 0) {
    return {
        "Run",
        "Maturity Level: Run (Optimised)\n\nNo waste findings detected. Your cloud environment shows strong "
        "governance and cost management practices."};
  }
  const double total = static_cast<double>(total_findings);
  std::vector<Signal> signals;

  // A missing top-three share counts as 0.0 and scores 2. A share of 0.85 would score 0 and read
  // "85%".
  const double t = top_3_waste_pct.value_or(0.0);
  signals.push_back({"Waste Concentration", score_high_is_bad(t, 0.5, 0.8),
                     "top 3 findings account for " + pct0(t) + "% of total waste"});
  // For example, 3 orphaned findings out of 10 give 0.3, which lies between 0.15 and 0.4 and
  // scores 1.
  const double r = static_cast<double>(count_of(category_counts, "orphaned")) / total;
  signals.push_back({"Orphaned Ratio", score_high_is_bad(r, 0.15, 0.4),
                     "orphaned resources are " + pct0(r) + "% of findings"});
  const double p = static_cast<double>(count_of(priority_counts, "P1")) / total;
  signals.push_back(
      {"P1 Ratio", score_high_is_bad(p, 0.1, 0.3), "P1-priority findings are " + pct0(p) + "% of total"});
  // This counts distinct categories: more than 5 scores 0, 3 to 5 scores 1, and fewer scores 2.
  // The text always says "of 6".
  const auto n = static_cast<std::int64_t>(category_counts.size());
  signals.push_back({"Category Breadth",
                     n > 5    ? 0
                     : n >= 3 ? 1
                              : 2,
                     "waste detected across " + std::to_string(n) + " of 6 categories"});
  if (ownership_counts) {
    // UNKNOWN ownership is left out of the denominator: with 10 findings, 4 UNKNOWN and 3 OWNED,
    // the share is 3/6 = 0.5, which scores 1. Here a low share is the bad case, the reverse of
    // score_high_is_bad.
    const std::int64_t known = total_findings - count_of(*ownership_counts, "UNKNOWN");
    // When every finding's ownership is UNKNOWN, the ownership signal is left out and not scored.
    if (known > 0) {
      const double o = static_cast<double>(count_of(*ownership_counts, "OWNED")) / static_cast<double>(known);
      signals.push_back({"Ownership Coverage",
                         o < 0.3   ? 0
                         : o > 0.7 ? 2
                                   : 1,
                         pct0(o) + "% of resources with known ownership are tagged as OWNED"});
    }
  }
  if (drift_counts) {
    // The drift share is taken over the drift tally alone, not over all findings, so findings
    // without a drift status do not dilute it.
    std::int64_t drift_total = 0;
    for (const auto& [key, count] : *drift_counts) drift_total += count;
    if (drift_total > 0) {
      const double d =
          static_cast<double>(count_of(*drift_counts, "RECURRING")) / static_cast<double>(drift_total);
      signals.push_back(
          {"Recurring Drift", score_high_is_bad(d, 0.1, 0.3), pct0(d) + "% of drift findings are recurring"});
    }
  }

  double sum = 0.0;
  for (const Signal& s : signals) sum += s.score;
  // The mean covers four to six signals. Scores 0, 1, 2 and 1 give 1.0, which is Walk; exactly 0.8
  // and exactly 1.4 also fall in Walk.
  const double mean = sum / static_cast<double>(signals.size());
  const std::string level = mean < 0.8 ? "Crawl" : mean > 1.4 ? "Run" : "Walk";

  std::vector<Signal> sorted = signals;
  // Worst scores come first, ties go by title alphabetically, and the first three reasons become
  // the key indicators.
  std::sort(sorted.begin(), sorted.end(), [](const Signal& a, const Signal& b) {
    return a.score != b.score ? a.score < b.score : a.title < b.title;
  });
  std::vector<std::string> reasons;
  for (std::size_t i = 0; i < sorted.size() && i < 3; ++i) reasons.push_back(sorted[i].reason);
  const std::string indicators = join(reasons, "; ");

  if (level == "Crawl") {
    return {
        level,
        "Maturity Level: Crawl (Reactive)\n\nYour cloud environment shows a reactive cost management "
        "posture. "
        "Key indicators: " +
            indicators +
            ".\n\nAt the Crawl stage, the priority is establishing visibility and accountability. The FinOps "
            "Foundation recommends focusing on cost allocation (target >50% of spend allocated to "
            "teams/projects), basic anomaly detection, and regular cost review cadences before pursuing "
            "optimization. Quick wins \u2014 orphaned resource cleanup and obvious right-sizing \u2014 can "
            "fund "
            "the governance investment."};
  }
  if (level == "Walk") {
    return {level,
            "Maturity Level: Walk (Informed)\n\nYour organisation has foundational cost awareness but "
            "inconsistent "
            "execution. Key indicators: " +
                indicators +
                ".\n\nAt the Walk stage, the priority is moving from ad-hoc optimization to repeatable "
                "processes. "
                "Implement tagging governance (target >80% of spend tagged), establish regular cost review "
                "cadences "
                "with engineering teams, and begin systematic commitment discount planning. Right-size "
                "first, then "
                "commit \u2014 purchasing Savings Plans or Reserved Instances on oversized workloads locks "
                "in waste."};
  }
  // Reached only when the mean is above 1.4.
  return {
      level,
      "Maturity Level: Run (Optimised)\n\nYour cloud operations show mature cost practices. Key "
      "indicators: " +
          indicators +
          ".\n\nAt the Run stage, findings represent refinement opportunities rather than fundamental gaps. "
          "Focus on automation \u2014 policy-driven guardrails, automated scheduling, and continuous "
          "right-sizing \u2014 to sustain efficiency as your environment evolves. Consider advancing to unit "
          "economics (cost per transaction, per user, per pipeline run) to connect cloud spend to business "
          "value."};
}

// ---- vocabulary ----------------------------------------------------------------

const std::map<std::string, std::string>& _CATEGORY_LABELS = category_display_name_map();

// A category absent from this map gets no bracketed capability in the breakdown line.
const std::map<std::string, std::string> _CATEGORY_TO_FINOPS_CAPABILITY = {
    {"orphaned", "Workload Optimization \u2014 Resource Lifecycle Management"},
    {"idle", "Workload Optimization \u2014 Utilization Management"},
    {"overprovisioned", "Rightsizing & Optimization"},
    {"commitment_mismatch", "Rate Optimization \u2014 Commitment Discounts"},
    {"schedule_blindness", "Workload Optimization \u2014 Scheduling & Automation"},
    {"modernization", "Rightsizing & Optimization \u2014 Generation Upgrades"},
};

// A category's paragraph is printed only when that category's monthly figure exceeds 50 or it has
// two or more findings.
const std::map<std::string, std::string> _CATEGORY_CONTEXT = {
    {"orphaned",
     "Orphaned resources \u2014 unattached volumes, unused elastic IPs, stale snapshots, and abandoned AMIs "
     "\u2014 "
     "represent pure waste with zero business value. These are the lowest-risk, highest-certainty savings: "
     "deleting them carries no performance impact. In FinOps maturity terms, persistent orphaned resources "
     "indicate a gap in Resource Lifecycle Management, typically a Crawl-stage indicator."},
    {"idle",
     "Idle resources are provisioned but delivering no meaningful work \u2014 stopped instances still "
     "incurring "
     "storage charges, log groups with no ingestion, or load balancers with zero traffic. These signal a gap "
     "between provisioning and demand management. Addressing idle resources is a Walk-stage FinOps activity "
     "that "
     "requires monitoring integration and clear ownership accountability."},
    {"overprovisioned",
     "Overprovisioned resources are running larger than their workload demands \u2014 instances with "
     "single-digit "
     "CPU utilisation, volumes on expensive storage tiers with low IOPS, or databases far exceeding their "
     "throughput needs. Right-sizing is a core FinOps optimisation capability. Effective right-sizing "
     "requires "
     "CloudWatch metrics analysis over a representative period (typically 14-30 days) and should always "
     "precede "
     "commitment purchases."},
    {"commitment_mismatch",
     "Commitment mismatches occur when Savings Plans or Reserved Instances are either underutilised (paying "
     "for "
     "unused capacity) or have insufficient coverage (leaving on-demand spend unprotected). The FinOps "
     "Foundation "
     "recommends targeting >80% utilisation on existing commitments and 70-80% coverage of steady-state "
     "workloads. Important: always right-size first, then commit \u2014 committing to oversized resources "
     "locks in "
     "waste for 1-3 years."},
    {"schedule_blindness",
     "Schedule-blind resources run 24/7 when their workload is only active during business hours. This is "
     "common in development, staging, and analytics environments where no one has implemented start/stop "
     "automation. Scheduling is one of the highest-ROI FinOps quick wins: shutting down a non-production "
     "instance "
     "outside business hours (12h/day, weekdays only) saves approximately 65% of its compute cost."},
    {"modernization",
     "Modernization opportunities arise when resources use older-generation instance families or node types "
     "that "
     "offer worse price-performance than current alternatives. AWS regularly releases new instance "
     "generations "
     "(e.g., m4 to m6i, r5 to r7g) that deliver 20-40% better price-performance. Graviton (ARM) instances "
     "offer an "
     "additional ~20% savings for compatible workloads. Upgrading is a Walk/Run-stage FinOps activity: the "
     "resource is correctly sized but the wrong vintage."},
};

std::string _fmt_usd(double amount) { return "$" + py_format_grouped(amount, 2); }

// The category's text form is the key for every tally and map in this file.
std::string _category_val(const Finding& finding) { return finding.category.text(); }

// ---- recommendations -----------------------------------------------------------

std::vector<std::string> _build_recommendations(const Tally& category_counts,
                                                const std::map<std::string, double>& category_waste,
                                                const std::string& maturity_level,
                                                const std::vector<Finding>& findings, double annual_waste,
                                                const std::set<std::string>& lower_bounds) {
  // True when the category appears in the tally at all, even with a count of zero.
  const auto has = [&](const std::string& c) {
    return std::any_of(category_counts.begin(), category_counts.end(),
                       [&](const auto& e) { return e.first == c; });
  };
  // A category without a breakdown row contributes 0.0.
  const auto waste = [&](const std::string& c) {
    const auto it = category_waste.find(c);
    return it == category_waste.end() ? 0.0 : it->second;
  };
  // A category's monthly figure as a sentence cites it: "at least" when it is a lower bound.
  const auto cited = [&](const std::string& c) {
    return at_least(lower_bounds.contains(c), _fmt_usd(waste(c)));
  };
  // Returns pointers into `findings`, which are valid only while that vector lives and is not
  // changed.
  const auto of_category = [&](const std::string& c) {
    std::vector<const Finding*> out;
    for (const Finding& f : findings)
      if (_category_val(f) == c) out.push_back(&f);
    return out;
  };
  // Lists the category's three most common resource types with their counts, as in "2 X, 1 Y";
  // ties keep the order of the findings.
  const auto type_list = [&](const std::string& c) {
    Tally types;
    for (const Finding* f : of_category(c)) add_to(types, f->resource_type);
    const Tally top = most_common(types);
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < top.size() && i < 3; ++i)
      parts.push_back(std::to_string(top[i].second) + " " + top[i].first);
    return join(parts, ", ");
  };
  // "s" only for counts above one; a count of zero never reaches here, because each part is added
  // only when its count is positive.
  const auto plural = [](std::int64_t n) { return n > 1 ? "s" : ""; };

  std::vector<std::string> recs;
  // Recommendations are added in a fixed order: orphaned, idle, overprovisioned, commitment
  // mismatch, scheduling, then the maturity step. When all five categories are present, the cap at
  // the end drops the maturity step.
  if (has("orphaned")) {
    // The yearly figure is twelve times the category's monthly figure.
    recs.push_back("Quick Win \u2014 Clean up " + std::to_string(count_of(category_counts, "orphaned")) +
                   " orphaned resources (" + type_list("orphaned") + ") to recover " + cited("orphaned") +
                   "/mo (" + _fmt_usd(waste("orphaned") * 12) +
                   "/yr). These carry zero performance risk and can be executed immediately.");
  }
  if (has("idle")) {
    recs.push_back("Terminate or repurpose " + std::to_string(count_of(category_counts, "idle")) +
                   " idle resources (" + type_list("idle") + ") wasting " + cited("idle") +
                   "/mo. Validate with resource owners before action \u2014 idle does not always mean unused "
                   "(disaster recovery, seasonal workloads).");
  }
  if (has("overprovisioned")) {
    std::int64_t high = 0;
    // Only findings whose confidence text is exactly "HIGH" are counted.
    for (const Finding* f : of_category("overprovisioned")) high += f->confidence.text() == "HIGH" ? 1 : 0;
    recs.push_back(
        "Right-size " + std::to_string(count_of(category_counts, "overprovisioned")) +
        " overprovisioned resources to save " + cited("overprovisioned") + "/mo. " + std::to_string(high) +
        " of these are HIGH-confidence findings based on CloudWatch metrics analysis. Important: "
        "complete right-sizing before purchasing or modifying commitment discounts to avoid locking in "
        "oversized capacity.");
  }
  if (has("commitment_mismatch")) {
    std::int64_t underutil = 0, low_coverage = 0;
    for (const Finding* f : of_category("commitment_mismatch")) {
      // The rule id decides the kind. A finding of this category under any other rule counts in
      // neither tally, and when neither tally is positive the sentence falls back to the
      // category's count.
      if (f->rule_id == "AWS-RI-001" || f->rule_id == "AWS-SP-001") ++underutil;
      if (f->rule_id == "AWS-SP-002") ++low_coverage;
    }
    std::vector<std::string> parts;
    if (underutil > 0)
      parts.push_back(std::to_string(underutil) + " underutilised commitment" + plural(underutil) +
                      " (Savings Plans or Reserved Instances not fully consumed)");
    if (low_coverage > 0)
      parts.push_back(std::to_string(low_coverage) + " coverage gap" + plural(low_coverage) +
                      " (on-demand spend that could be covered by commitments)");
    const std::string detail =
        parts.empty()
            ? std::to_string(count_of(category_counts, "commitment_mismatch")) + " commitment issues"
            : join(parts, " and ");
    recs.push_back(
        "Address " + detail + ", representing " + cited("commitment_mismatch") +
        "/mo in commitment-related waste. Target >80% utilisation on existing commitments and 70-80% "
        "coverage of steady-state workloads. Review commitment portfolios quarterly.");
  }
  if (has("schedule_blindness")) {
    const std::int64_t count = count_of(category_counts, "schedule_blindness");
    recs.push_back("Implement scheduling for " + std::to_string(count) + " always-on resource" +
                   plural(count) + " to save " + cited("schedule_blindness") +
                   "/mo. Apply start/stop automation for non-production workloads (dev, staging, analytics) "
                   "\u2014 shutting down outside business hours saves ~65% of compute cost. Use tags (e.g., "
                   "Schedule=business-hours) to manage at scale.");
  }
  // Crawl always gets the governance step. Walk gets the process step only when the envelope's
  // plain annual total is above 10,000; Run gets neither.
  if (maturity_level == "Crawl") {
    recs.push_back(
        "Governance \u2014 Establish foundational FinOps practices: implement a tagging policy (minimum: "
        "team, "
        "environment, cost-centre), set up weekly cost review cadences, and configure anomaly alerts. These "
        "do not "
        "reduce cost directly but are prerequisites for sustainable optimization.");
  } else if (maturity_level == "Walk" && annual_waste > 10000.0) {
    recs.push_back(
        "Process \u2014 Move from ad-hoc to systematic: automate tagging compliance checks, implement "
        "showback "
        "dashboards per team, and schedule quarterly commitment reviews. Consider FinOps team formation or a "
        "designated FinOps practitioner.");
  }
  // Reached, for example, at the Run level with findings only in categories that have no
  // recommendation here.
  if (recs.empty()) {
    recs.push_back(
        "Continue monitoring cloud resources with regular Corvane scans to maintain visibility and catch "
        "waste "
        "early.");
  }
  // The cap keeps the first five in the order above.
  if (recs.size() > 5) recs.resize(5);
  return recs;
}

// ---- the narrative -------------------------------------------------------------

ExecutiveNarrative generate_narrative(const ScanEnvelope& envelope,
                                      const RefusedActionLookup& refused_action_of,
                                      const RuleCategoryLookup& category_of) {
  const std::vector<Finding>& findings = envelope.findings;
  // n is the count of findings as they stand, used in the headline, the opening, the maturity
  // score and the caveat.
  const auto n = static_cast<std::int64_t>(findings.size());

  Tally categories, priorities, ownership, drift;
  // Each category keeps its findings' sum, as every breakdown prints it.
  const CategoryBreakdown breakdown = category_breakdown(envelope, category_of);
  std::map<std::string, double> category_waste;
  std::map<std::string, const CategoryFigure*> category_figures;
  std::set<std::string> lower_bounds;
  // The stored pointers point into breakdown.rows; breakdown is a local that lives until the
  // function returns, so they stay valid.
  for (const CategoryFigure& row : breakdown.rows) {
    category_waste[row.category] = row.monthly_waste_usd;
    category_figures[row.category] = &row;
    if (row.partial) lower_bounds.insert(row.category);
  }
  double total_waste = 0.0;
  std::vector<double> wastes;
  std::int64_t cur_count = 0;
  const Finding* top = nullptr;
  for (const Finding& f : findings) {
    const std::string category = _category_val(f);
    const double w = waste_of(f);
    add_to(categories, category);
    // Missing or empty priority labels are not tallied, so they do not count towards the P1
    // ratio's numerator.
    if (f.priority_label && !f.priority_label->empty()) add_to(priorities, *f.priority_label);
    // Every finding adds an ownership entry, so with any findings the ownership tally is never
    // empty.
    add_to(ownership, f.ownership_signal.text());
    if (f.drift_status && !f.drift_status->text().empty()) add_to(drift, f.drift_status->text());
    total_waste += w;
    wastes.push_back(w);
    if (f.pricing_basis == "cur-amortized") ++cur_count;
    // The comparison is strict, so among equal wastes the first finding wins; with every waste at
    // zero, the first finding is the top one.
    if (top == nullptr || w > waste_of(*top)) top = &f;
  }
  double top_3 = 0.0;
  // For example, wastes 50, 30, 10 and 10 give (50 + 30 + 10) / 100 = 0.9. With a total of zero
  // the share stays 0.0.
  if (total_waste > 0) {
    std::sort(wastes.begin(), wastes.end(), std::greater<>());
    double sum = 0.0;
    for (std::size_t i = 0; i < wastes.size() && i < 3; ++i) sum += wastes[i];
    top_3 = sum / total_waste;
  }

  // The headline figures count each resource once, and a partial scan's
  // are lower bounds.
  const ReaderFigures headline = reader_figures(envelope);
  // A non-empty floor marks the headline figures as a lower bound, and then the headline starts
  // with "At least".
  const std::string floor = at_least(headline);
  ExecutiveNarrative out;
  out.headline = (floor.empty() ? "" : "At least ") + _fmt_usd(headline.annual_waste_usd) +
                 " Annual Savings Opportunity Identified Across " + std::to_string(n) + " Findings";

  const auto share = spend_share_text(headline);
  // A partial scan's share is a floor, like its headline.
  const std::string spend =
      share ? " This represents " + (floor.empty() ? std::string("approximately ") : floor) + *share +
                  " of total cloud spend."
            : "";
  const auto overlap = overlap_line(headline);
  const std::string counted_once = overlap ? " " + *overlap + "." : "";
  std::string priority;
  const std::int64_t p1 = count_of(priorities, "P1"), p2 = count_of(priorities, "P2");
  // Only non-zero counts are named: 2 P1 and no P2 give " Of these, 2 critical (P1) require
  // near-term action."
  if (p1 + p2 > 0) {
    std::vector<std::string> phrases;
    if (p1 != 0) phrases.push_back(std::to_string(p1) + " critical (P1)");
    if (p2 != 0) phrases.push_back(std::to_string(p2) + " high-priority (P2)");
    priority = " Of these, " + join(phrases, " and ") + " require near-term action.";
  }
  // The regions are joined with ", ", and the provider is upper-cased, so "aws" reads "AWS".
  out.opening = "Corvane identified " + std::to_string(n) + " cloud waste findings across " +
                std::to_string(categories.size()) + " categories in " + join(envelope.regions, ", ") +
                ", representing " + at_least(headline.partial, _fmt_usd(headline.monthly_waste_usd)) +
                "/month (" + _fmt_usd(headline.annual_waste_usd) + "/year) in recoverable spend." +
                counted_once + spend + priority + " The scan covered " + upper(envelope.provider) +
                " resources using the '" + envelope.scan_profile + "' profile.";

  std::vector<std::string> lines;
  // Categories are listed most common first, with ties in the order they were first seen.
  for (const auto& [category, count] : most_common(categories)) {
    const auto label_it = _CATEGORY_LABELS.find(category);
    // A category without a display name gets title_label's form of its key.
    const std::string label = label_it != _CATEGORY_LABELS.end() ? label_it->second : title_label(category);
    // at() throws std::out_of_range when a tallied category has no breakdown row, so every
    // category of the findings must appear in the breakdown.
    const CategoryFigure& figure = *category_figures.at(category);
    const double w = figure.monthly_waste_usd;
    const std::string capability = lookup(_CATEGORY_TO_FINOPS_CAPABILITY, category);
    // A priced category shows its monthly figure, with "at least" when partial and a note on
    // unpriced findings; otherwise it shows kNotPriced.
    lines.push_back("  - " + label + (capability.empty() ? "" : " [" + capability + "]") + ": " +
                    std::to_string(count) + " finding" + (count != 1 ? "s" : "") + " (" +
                    (figure.priced() ? at_least(figure.partial, _fmt_usd(w)) + "/mo" +
                                           unpriced_note(figure.unpriced_count)
                                     : std::string(kNotPriced)) +
                    ")");
    const std::string context = lookup(_CATEGORY_CONTEXT, category);
    // One finding at 40 a month gets no context paragraph, while two findings, or one above 50,
    // do.
    if (!context.empty() && (w > 50 || count >= 2)) lines.push_back("    " + context);
  }
  // How the categories become the headline: a resource in two categories counts once.
  if (breakdown.shared_resource_count > 0)
    lines.push_back("  - " + counted_once_label(breakdown.shared_resource_count) + ": " +
                    counted_once_money(breakdown.counted_once_usd, 2) + "/mo");
  // The total line is added only when at least one category line was written, and it uses the
  // headline figure, which counts each resource once.
  if (!lines.empty())
    lines.push_back("  Total: " + at_least(headline.partial, _fmt_usd(headline.monthly_waste_usd)) + "/mo" +
                    unpriced_note(breakdown.unpriced_count));
  out.category_breakdown = join(lines, "\n");

  if (top != nullptr) {
    const std::string category = _category_val(*top);
    const auto label_it = _CATEGORY_LABELS.find(category);
    // A category without a display name falls back to its raw key here, not to title_label, and
    // the label is lower-cased to sit inside the sentence.
    const std::string label = lower(label_it != _CATEGORY_LABELS.end() ? label_it->second : category);
    const double w = waste_of(*top);
    const std::string suffix =
        top->priority_label && !top->priority_label->empty() ? ", " + *top->priority_label : "";
    // The article follows the label's first letter: "an idle", "an orphaned", "a ...".
    const bool vowel =
        !label.empty() && std::string_view("aeiou").find(label.front()) != std::string_view::npos;
    // Over several accounts, the account it lies in.
    const std::string account = account_label(account_labels(envelope), *top);
    out.top_finding = std::string("The highest-impact finding is ") + (vowel ? "an " : "a ") + label +
                      " issue (" + top->rule_id + ")" + (account.empty() ? "" : " in account " + account) +
                      ", contributing " + _fmt_usd(w) + "/month (" + _fmt_usd(w * 12) +
                      "/year) in estimated waste. Confidence: " + top->confidence.text() + suffix + ".";
  } else {
    out.top_finding = "No findings detected in this scan.";
  }

  // Empty tallies are passed as nullopt, so their signals are skipped; the drift tally is empty
  // whenever no finding has a drift status.
  const auto [level, maturity_text] = _assess_maturity(
      categories, n, priorities, ownership.empty() ? std::nullopt : std::optional<Tally>(ownership),
      drift.empty() ? std::nullopt : std::optional<Tally>(drift), top_3);
  out.maturity_assessment = maturity_text;
  // The recommendations use the envelope's plain annual total for their 10,000 test, not the
  // headline figure.
  out.recommendations = _build_recommendations(categories, category_waste, level, findings,
                                               envelope.total_annual_waste_usd, lower_bounds);

  // When every finding is CUR-amortized the caveat is ""; with a mix, the counts are named, for
  // example 10 findings with 4 amortized give "6 of 10"; with none, or with no findings at all,
  // the general on-demand caveat is used.
  if (cur_count == n && n > 0) {
    out.pricing_caveat = "";
  } else if (cur_count > 0) {
    out.pricing_caveat =
        "Cost estimates for " + std::to_string(n - cur_count) + " of " + std::to_string(n) +
        " findings use public on-demand pricing. The remaining " + std::to_string(cur_count) +
        " findings reflect actual amortized costs from your Cost and Usage Report. On-demand "
        "estimates do not reflect commitment discounts, negotiated rates, or Enterprise Discount "
        "Programs \u2014 actual savings may differ.";
  } else {
    out.pricing_caveat =
        "Cost estimates use public on-demand pricing and do not reflect commitment discounts, negotiated "
        "rates, or "
        "Enterprise Discount Programs. Actual savings may be lower. We recommend validating the top findings "
        "against your billing data before acting.";
  }

  const std::vector<Json>& summaries = envelope.account_summaries;
  // An account breakdown is written only with two or more summaries.
  if (summaries.size() > 1) {
    // A summary that is not an object, or lacks the key, throws a KeyError with the key quoted,
    // which stops the whole narrative.
    const auto required = [](const Json& s, const char* key) -> const Json& {
      const auto it = s.find(key);
      if (!s.is_object() || it == s.end()) throw KeyError(std::string("'") + key + "'");
      return *it;
    };
    // Each account counts its resources once, as the headline does.
    const auto by_account = monthly_waste_by_account(findings);
    // A summary without an id, or an account with no findings, sorts as 0.0.
    const auto monthly = [&](const Json& s) {
      const auto id = s.find("account_id");
      if (!s.is_object() || id == s.end()) return 0.0;
      // The id goes through text_of, so a numeric id 111 is matched against the key "111".
      const auto it = by_account.find(text_of(*id));
      return it == by_account.end() ? 0.0 : it->second;
    };
    std::vector<const Json*> order;
    for (const Json& s : summaries) order.push_back(&s);
    // The sort is stable: the highest monthly waste comes first, and equal accounts keep the order
    // they are stored in.
    std::stable_sort(order.begin(), order.end(),
                     [&](const Json* a, const Json* b) { return monthly(*a) > monthly(*b); });
    std::vector<std::string> account_lines;
    for (const Json* s : order) {
      const std::string id = text_of(required(*s, "account_id"));
      const std::string count = text_of(required(*s, "finding_count"));
      const auto name_it = s->find("account_name");
      // A missing name prints as empty parentheses, not as an error.
      const std::string name = name_it == s->end() ? "" : text_of(*name_it);
      // An account with a failed account or rule run has a lower bound.
      account_lines.push_back("  - Account " + id + " (" + name + "): " + count + " findings (" +
                              at_least(account_partial(envelope, id), _fmt_usd(monthly(*s))) + "/mo)");
    }
    // The count is the number of summaries, including those sorted as 0.0.
    out.account_breakdown =
        "Findings span " + std::to_string(summaries.size()) + " AWS accounts:\n" + join(account_lines, "\n");
  }
  // This runs last, so the notice goes ahead of the finished opening and can replace the finished
  // maturity text.
  tell_partial_scan(out, envelope, refused_action_of);
  return out;
}

void tell_partial_scan(ExecutiveNarrative& narrative, const ScanEnvelope& envelope,
                       const RefusedActionLookup& refused_action_of) {
  const auto notice = partial_scan_notice_in_full(envelope, refused_action_of);
  // Without a notice the narrative is left untouched.
  if (!notice) return;
  // The old opening's first paragraph is dropped when it repeats the notice's opening sentence, so
  // that sentence is not said twice.
  narrative.opening = *notice + "\n\n" + opening_after_notice(narrative.opening, envelope);
  // When too little was evaluated, the maturity assessment is replaced by the fixed
  // kMaturityNotAssessed text whatever level was scored.
  if (evaluated_too_little(envelope)) narrative.maturity_assessment = kMaturityNotAssessed;
}

std::string opening_after_notice(const std::string& opening, const ScanEnvelope& envelope) {
  // Both forms start with the same sentence and end at the first blank line.
  const auto statement = partial_scan_statement(envelope);
  // With no statement, or an opening that does not start with it, the opening is returned whole.
  if (!statement || !opening.starts_with(*statement)) return opening;
  const auto end = opening.find("\n\n");
  // An opening that is a single paragraph starting with the statement leaves nothing after the
  // notice.
  if (end == std::string::npos) return "";
  std::size_t from = end;
  while (from < opening.size() && opening[from] == '\n') ++from;
  return opening.substr(from);
}

}  // namespace corvane::output
