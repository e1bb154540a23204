// The detection coverage catalogue: every registered rule with its category,
// the category's display label, its resource type and a one-line description,
// ordered by category and then rule id. Used by the reports.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "corvane/base/json.h"

namespace corvane::output {

// One catalogue entry; `to_dict` gives the keys "rule_id", "category",
// "category_label", "resource_type", "description" in that order.
struct RuleCoverageRow {
  std::string rule_id;
  std::string category;
  std::string category_label;
  std::string resource_type;
  std::string description;

  Json to_dict() const;
  friend bool operator==(const RuleCoverageRow&, const RuleCoverageRow&) = default;
};

// Loads every rule plug-in (the start-up loader; loading again is harmless),
// then lists the registry's rule classes as rows, sorted by (category
// position, rule id). Built anew on each call; nothing is caught, so a
// failure of the loader or the registry reaches the caller. Call it on the
// thread that owns the registry.
std::vector<RuleCoverageRow> get_rule_coverage_data();

// The IAM action an AWS refusal asks for: when `error` reports an
// AccessDenied or Unauthorized reply to an operation, the action of
// `permissions` ("service:Operation") naming that operation; else "".
std::string refused_action(const std::string& error, const std::vector<std::string>& permissions);

// refused_action for a run of rule `rule_id`, read from the loaded rules'
// permissions (the start-up loader runs first); "" for a rule this
// installation does not have. Fits partial_scan.h's RefusedActionLookup.
std::string refused_action_of_rule(const std::string& rule_id, const std::string& error);

// One account or rule run that a scan could not evaluate, as the reports
// list it. Texts from the stored envelope, control characters left out.
struct FailedRunRow {
  std::string rule_id;     // "" for an account that could not be scanned
  std::string region;      // "" for an account
  std::string account;     // the account id, with its name in parentheses when known
  std::string error;
  std::string iam_action;  // what a refusal asks to grant (refused_role_action for an account), or ""

  // {"rule_id", "region", "account", "error", "iam_action"}.
  Json to_dict() const;
};

// Every failed account (first) and failed rule run of a scan, in stored
// order, each naming the IAM action its refusal asks for, read from the
// loaded rules' permissions (the start-up loader runs first). Empty for a
// complete scan.
std::vector<FailedRunRow> failed_run_rows(const std::vector<Json>& failed_accounts,
                                          const std::vector<Json>& failed_rules);

// failed_run_rows as a JSON array of their `to_dict` objects.
Json failed_runs_json(const std::vector<Json>& failed_accounts, const std::vector<Json>& failed_rules);

// For each rule whose run failed in an account that was scanned, the text
// the coverage table shows beside it: "Did not run in: us-east-1
// (111111111111), eu-west-1". An account that could not be scanned marks no
// row: coverage_gap_lines says it once, above the table. Empty for a
// complete scan.
std::map<std::string, std::string> incomplete_rules(const std::vector<RuleCoverageRow>& rows,
                                                    const std::vector<Json>& failed_accounts,
                                                    const std::vector<Json>& failed_rules);

// One line for each account that could not be scanned, to stand above the
// coverage table: "No rule ran in account 222222222224 (legacy): it could
// not be scanned. To cover it, grant sts:AssumeRole on <role ARN>, and the
// role's trust of the management account." (refused_role_action); for
// another error, the error after "could not be scanned: ". Empty when every
// account was scanned.
std::vector<std::string> coverage_gap_lines(const std::vector<Json>& failed_accounts);

namespace internal {

// What the catalogue reads of one rule class.
struct RuleFacts {
  std::string rule_id;
  std::string category;  // the category's value text
  std::string resource_type;
};

// The rows for `rules`, labelled, described and sorted. A category outside
// the six known ones is labelled by title-casing it ("cost_anomaly" ->
// "Cost Anomaly") and sorts after them; a rule without a description gets "".
std::vector<RuleCoverageRow> coverage_rows(const std::vector<RuleFacts>& rules);

// The catalogue with the start-up step and the registry read supplied by the
// caller (tests use a private registry).
std::vector<RuleCoverageRow> coverage_with(const std::function<void()>& ensure_rules_registered,
                                           const std::function<std::vector<RuleFacts>()>& read_registry);

}  // namespace internal
}  // namespace corvane::output
