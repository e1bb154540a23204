// The finding: one detected waste item, from the rule that finds it to every
// output, and its 26-key JSON form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane/base/digest.h"
#include "corvane/base/isotime.h"
#include "corvane/base/json.h"
#include "corvane/core/enums.h"
#include "corvane/core/remediation.h"

namespace corvane {

// The fields of a finding in declaration order, so a finding can be made with
// designated initializers:
//   Finding f({.tenant_id = "default", .cloud = Cloud::AWS, ..., .blast_radius = BlastRadiusLevel::LOW});
// The first twelve are required by the model; the rest have defaults.
struct FindingData {
  std::string tenant_id;
  CloudValue cloud;
  std::string account_id;
  std::string region;
  std::string resource_id;
  std::string resource_type;
  std::string rule_id;
  CategoryValue category;
  ConfidenceValue confidence;
  // A JSON object of the rule's evidence (null only when read as null).
  Json evidence = Json::object();
  // A JSON object of tag key to tag text, in the order the rule gave them
  // (null only when read as null).
  Json tags = Json::object();
  BlastRadiusValue blast_radius;
  std::string account_name;
  std::optional<double> estimated_monthly_waste_usd;
  std::optional<double> cumulative_waste_usd;
  std::optional<double> adjusted_monthly_waste_usd;
  std::string pricing_basis = "on-demand";
  OwnershipValue ownership_signal = OwnershipSignal::UNKNOWN;
  std::optional<DriftStatusValue> drift_status;
  std::optional<double> priority_score;
  std::optional<std::string> priority_label;
  OptionalRemediation remediation;
  // "cost" or "hygiene"; absent means "decide when the finding is made".
  std::optional<std::string> finding_class;
  // A fresh random UUID version 4 for each finding made without one.
  std::string finding_id = uuid4();
  // The current UTC time as ISO 8601 text, microseconds only when non-zero.
  std::string scanned_at = iso_format(utc_now());
  // Empty means "compute when the finding is made".
  std::string finding_hash;

  friend bool operator==(const FindingData&, const FindingData&) = default;
};

// A finding. Making one completes it: an absent class is decided with
// classify_finding, then an empty hash is set to compute_hash(). Later users
// (priority, drift, CUR enrichment) change fields in place; nobody recomputes
// the class or the hash afterwards. Not safe for concurrent writes.
class Finding : public FindingData {
 public:
  explicit Finding(FindingData data);

  // The 26-key JSON object in its fixed key order; absent values are null,
  // enumeration fields their texts.
  Json to_dict() const;

  // Reads a finding from its JSON object. Absent keys take defaults (a new id,
  // the current time...), "rule_id", "category", "confidence" and
  // "blast_radius" are required; a stored class and a non-empty stored hash
  // are kept unchanged; unknown keys are ignored.
  // Throws TypeError when `data` is not an object, a value has the wrong kind
  // (naming the key) or "remediation" is neither empty nor an object;
  // KeyError naming the first absent required key (remediation keys first);
  // ValueError for a text that is no member of its enumeration.
  static Finding from_dict(const Json& data);
  // The same, taking the evidence and tags out of `data` instead of copying them.
  static Finding from_dict(Json&& data);

  // SHA-256 (64 lower-case hex digits) of the canonical JSON of the 17
  // content fields. Reads the current fields; stores nothing.
  std::string compute_hash() const;

  // The canonical text that compute_hash digests.
  std::string canonical_content() const;

 private:
  // from_dict's reading; moves evidence and tags out of `owned` when given
  // (the same object as `data`).
  static Finding read(const Json& data, Json* owned);
};

// The shared vocabulary of evidence keys.
struct EvidenceKeys {
  static constexpr std::string_view BLAST_RADIUS_REASON = "blast_radius_reason";
  static constexpr std::string_view COST_ESTIMATE_QUALITY = "cost_estimate_quality";
  // Values of COST_ESTIMATE_QUALITY.
  static constexpr std::string_view QUALITY_EXACT = "exact";
  static constexpr std::string_view QUALITY_APPROXIMATE = "approximate";
  static constexpr std::string_view QUALITY_ROUGH = "rough";
  // Age keys, in the order the priority engine tries them.
  static constexpr std::string_view DAYS_UNATTACHED = "days_unattached";
  static constexpr std::string_view DAYS_STOPPED = "days_stopped";
  static constexpr std::string_view DAYS_SINCE_LAST_EVENT = "days_since_last_event";
  static constexpr std::string_view AGE_DAYS = "age_days";
  // Written after the signal-quality guards.
  static constexpr std::string_view SAMPLE_COVERAGE_RATIO = "sample_coverage_ratio";
  static constexpr std::string_view SAMPLE_DENSITY_SUFFICIENT = "sample_density_sufficient";
  static constexpr std::string_view AGE_COVERAGE_RATIO = "age_coverage_ratio";
  static constexpr std::string_view AGE_COVERAGE_SUFFICIENT = "age_coverage_sufficient";
  static constexpr std::string_view CONFIDENCE_DOWNGRADE_REASON = "confidence_downgrade_reason";
};

}  // namespace corvane
