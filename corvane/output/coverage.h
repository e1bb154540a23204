// The detection coverage catalogue: every registered rule with its category,
// the category's display label, its resource type and a one-line description,
// ordered by category and then rule id. Used by the reports.
#pragma once

#include <functional>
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
