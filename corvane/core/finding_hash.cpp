/*
 * Derives a finding's content hash: canonical_content gathers 17 fields into a JSON object,
 * canonical_dumps turns it into one text, and compute_hash digests that text with sha256_hex. The
 * Finding constructor stores this digest when it is given none.
 */
#include "corvane/base/digest.h"
#include "corvane/core/finding.h"

namespace corvane {

namespace {

// An absent amount is written as null, so absent and 0.0 hash differently.
Json optional_real(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// The 17 content fields. Identity, time, scoring, drift, class and proposal
// stay out, so the same waste hashes alike in every scan.
std::string Finding::canonical_content() const {
  Json content = Json::object();
  content["tenant_id"] = tenant_id;
  content["cloud"] = cloud.text();
  content["account_id"] = account_id;
  content["region"] = region;
  content["resource_id"] = resource_id;
  content["resource_type"] = resource_type;
  content["rule_id"] = rule_id;
  content["category"] = category.text();
  content["confidence"] = confidence.text();
  content["estimated_monthly_waste_usd"] = optional_real(estimated_monthly_waste_usd);
  content["cumulative_waste_usd"] = optional_real(cumulative_waste_usd);
  content["adjusted_monthly_waste_usd"] = optional_real(adjusted_monthly_waste_usd);
  content["pricing_basis"] = pricing_basis;
  content["evidence"] = evidence;
  content["tags"] = tags;
  content["ownership_signal"] = ownership_signal.text();
  content["blast_radius"] = blast_radius.text();
  // Insertion order does not matter here: as finding_test shows, the canonical text sorts the keys
  // and writes no spaces.
  return canonical_dumps(content);
}

std::string Finding::compute_hash() const { return sha256_hex(canonical_content()); }

}  // namespace corvane
