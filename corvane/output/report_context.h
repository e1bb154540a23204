// What the reports share: the templates directory beside the report code,
// the `commafy` and `breakable` filters, the scanned accounts of a report
// and how its lists name them.
#pragma once

#include <dlfcn.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/base/json.h"
#include "corvane/base/pyfloat.h"
#include "corvane/output/manifest.h"
#include "corvane/output/reader_figures.h"
#include "corvane/output/templates/engine/engine.h"

namespace corvane::output {

// <folder of the report library>/corvane/templates: the templates are data
// files installed beside the report code (build tree and installation alike).
inline std::filesystem::path report_templates_dir() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&report_templates_dir), &info) != 0 && info.dli_fname != nullptr)
    return std::filesystem::path(info.dli_fname).parent_path() / "corvane" / "templates";
  return std::filesystem::path("corvane") / "templates";
}

// `v` in fixed point with `decimals` places (default 0), the whole part
// grouped in threes: 1234.5 -> "1,234", with 2 -> "1,234.50". A whole number
// or a boolean counts as its number; anything else (none, text) fails, and
// so does a precision that is not a whole number of 0 or more (the text "2"
// counts as 2).
inline templates::Value commafy(const templates::Value& v, const std::vector<templates::Value>& args,
                                const std::map<std::string, templates::Value>& kwargs) {
  if (args.size() > 1 || (args.size() == 1 && kwargs.count("decimals")) ||
      (kwargs.size() > (kwargs.count("decimals") ? 1u : 0u)))
    throw std::runtime_error("commafy takes one or two arguments");
  long decimals = 0;
  const templates::Value* given = !args.empty()              ? &args[0]
                                  : kwargs.count("decimals") ? &kwargs.at("decimals")
                                                             : nullptr;
  if (given != nullptr) {
    const Json& d = given->json;
    if (d.is_number_integer()) {
      decimals = d.get<long>();
    } else if (d.is_string() && !d.get_ref<const std::string&>().empty() &&
               d.get_ref<const std::string&>().find_first_not_of("0123456789") == std::string::npos) {
      decimals = std::stol(d.get<std::string>());
    } else {
      throw std::runtime_error("commafy: decimals must be a whole number");
    }
    if (decimals < 0 || decimals > 100) throw std::runtime_error("commafy: decimals must be 0 or more");
  }
  double number;
  if (v.json.is_boolean())
    number = v.json.get<bool>() ? 1.0 : 0.0;
  else if (v.json.is_number())
    number = v.json.get<double>();
  else
    throw std::runtime_error("commafy needs a number, not " +
                             (v.defined ? v.json.dump() : std::string("an undefined value")));
  return templates::Value{Json(py_format_grouped(number, static_cast<int>(decimals))), false, true};
}

// `v` as text, HTML-escaped, with a break opportunity (<wbr>) after each
// "/", ":", ".", "_", "-", "=" and ",": a long id or ARN wraps only where
// its own parts meet, never inside a word. Marked safe.
inline templates::Value breakable(const templates::Value& v, const std::vector<templates::Value>&,
                                  const std::map<std::string, templates::Value>&) {
  const std::string text = v.json.is_string() ? v.json.get<std::string>() : v.json.dump();
  std::string out;
  for (char c : text) {
    out += templates::escape_html(std::string(1, c));
    if (c == '/' || c == ':' || c == '.' || c == '_' || c == '-' || c == '=' || c == ',') out += "<wbr>";
  }
  return templates::Value{Json(out), true, true};
}

// The scanned accounts of a report: the per-account summaries' non-empty
// "account_id" values in order (repeats kept); without any, each distinct
// non-empty account id of the findings in order of first occurrence.
inline std::vector<std::string> report_accounts(const ScanEnvelope& envelope) {
  std::vector<std::string> accounts;
  for (const Json& summary : envelope.account_summaries) {
    const auto it = summary.find("account_id");
    if (it != summary.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      accounts.push_back(it->get<std::string>());
  }
  if (!accounts.empty()) return accounts;
  for (const Finding& f : envelope.findings) {
    if (f.account_id.empty()) continue;
    bool seen = false;
    for (const auto& a : accounts) seen = seen || a == f.account_id;
    if (!seen) accounts.push_back(f.account_id);
  }
  return accounts;
}

// How lists of findings name a finding's account in a scan of several
// accounts, keyed by account id: the account's name where the scan has one
// (the account summaries first, then the findings), else its id. A name
// two accounts share, or that is another account's id, gives way to the ids,
// so rows of two accounts never print alike. Empty for a scan of one
// account, whose lists show no account.
inline std::map<std::string, std::string> account_labels(const ScanEnvelope& envelope) {
  std::map<std::string, std::string> labels;  // id -> name, "" while none is known
  const auto note = [&](const std::string& id, const std::string& name) {
    if (id.empty()) return;
    std::string& known = labels[id];
    if (known.empty()) known = name;
  };
  for (const Json& summary : envelope.account_summaries) {
    const auto id = summary.find("account_id");
    const auto name = summary.find("account_name");
    if (id != summary.end() && id->is_string())
      note(id->get<std::string>(),
           name != summary.end() && name->is_string() ? name->get<std::string>() : "");
  }
  for (const Finding& f : envelope.findings) note(f.account_id, f.account_name);
  if (labels.size() < 2) return {};
  std::map<std::string, int> uses;
  for (const auto& [id, name] : labels) {
    ++uses[id];
    if (!name.empty() && name != id) ++uses[name];
  }
  for (auto& [id, name] : labels)
    if (name.empty() || uses[name] > 1) name = id;
  return labels;
}

// `finding`'s account as `account_labels` names it; "" where they name none.
inline std::string account_label(const std::map<std::string, std::string>& labels, const Finding& finding) {
  const auto it = labels.find(finding.account_id);
  return it == labels.end() ? std::string() : it->second;
}

// A finding's waste: the estimate, 0.0 when absent or zero.
inline double report_waste(const Finding& finding) {
  const auto& w = finding.estimated_monthly_waste_usd;
  return w && *w != 0.0 ? *w : 0.0;
}

// Puts what both HTML reports print of the headline on `context`:
// "at_least", "overlap_line", "spend_share" (null when unknown) and
// "not_priced"; returns the figures for the totals, whose keys differ.
inline ReaderFigures put_headline(Json& context, const ScanEnvelope& envelope) {
  ReaderFigures headline = reader_figures(envelope);
  context["at_least"] = at_least(headline);
  const auto overlap = overlap_line(headline);
  context["overlap_line"] = overlap ? Json(*overlap) : Json(nullptr);
  const auto share = spend_share_text(headline);
  context["spend_share"] = share ? Json(*share) : Json(nullptr);
  context["not_priced"] = kNotPriced;
  return headline;
}

// The line of a category table between its rows and its Total, as both HTML
// reports print it: {"label", "monthly", "annual", "pct"} as texts, the
// annual amount to `annual_places` decimals as the rows print theirs; null
// when no resource carries several findings.
inline Json counted_once_json(const CategoryBreakdown& breakdown, double annual_total, int annual_places) {
  if (breakdown.shared_resource_count == 0) return nullptr;
  Json line = Json::object();
  line["label"] = counted_once_label(breakdown.shared_resource_count);
  line["monthly"] = counted_once_money(breakdown.counted_once_usd, 2);
  line["annual"] =
      counted_once_money(counted_once_amount(breakdown, 12, annual_total, annual_places), annual_places);
  line["pct"] = breakdown.counted_once_share_pct;
  return line;
}

}  // namespace corvane::output
