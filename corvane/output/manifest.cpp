/*
 * Builds, serialises and loads the scan envelope, and computes its integrity checksum. The
 * checksum is a digest of the findings' hashes, sorted and written as a compact JSON array, so it
 * does not depend on the order the findings arrive in. The ScanEnvelope constructor derives the
 * count, the totals, the default timestamp and version, and the checksum when none is given.
 * to_dict writes these values back, adding an explanation to each remediation. from_dict parses
 * the findings and hands them to from_members, which verifies the stored checksum, then refuses
 * out-of-range waste figures, then reads the envelope's other keys.
 */
#include "corvane/output/manifest.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "corvane/base/compensated_sum.h"
#include "corvane/base/digest.h"
#include "corvane/base/errors.h"
#include "corvane/base/isotime.h"
#include "corvane/base/pyfloat.h"
#include "corvane/output/explanation.h"

#ifndef CORVANE_VERSION
// When no version is given at build time, the macro is empty text, which installation_version
// reports as "unknown".
#define CORVANE_VERSION ""
#endif

namespace corvane::output {

namespace internal {

namespace {

// The digest of compact_dumps of the hashes' array in code point order,
// written without copying the hashes into a JSON array first.
std::string checksum_of(std::vector<const std::string*> hashes) {
  // std::string compares bytes as unsigned, which for UTF-8 is code point order.
  std::sort(hashes.begin(), hashes.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  // Hashes "b", "a" sort to "a", "b" and give the text ["a","b"], so any order of the same hashes
  // gives one digest; no hashes gives "[]".
  std::string text = "[";
  text.reserve(hashes.size() * 67 + 2);
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (i > 0) text += ',';
    append_json_string(text, *hashes[i]);
  }
  text += ']';
  return sha256_hex(text);
}

}  // namespace

// The parameter owns the hashes for the whole call, so the pointers taken into them stay valid
// while checksum_of sorts and writes them.
std::string checksum_of_hashes(std::vector<std::string> hashes) {
  std::vector<const std::string*> pointers;
  pointers.reserve(hashes.size());
  for (const auto& h : hashes) pointers.push_back(&h);
  return checksum_of(std::move(pointers));
}

}  // namespace internal

std::string compute_integrity_checksum(const std::vector<Finding>& findings) {
  std::vector<const std::string*> hashes;
  hashes.reserve(findings.size());
  // Collects pointers to each finding's hash, not copies; `findings` is only read and keeps its
  // order.
  for (const auto& f : findings) hashes.push_back(&f.finding_hash);
  return internal::checksum_of(std::move(hashes));
}

std::string compute_manifest_hash(const std::vector<Finding>& findings) {
  // Another name for the same digest; both return equal text for the same findings.
  return compute_integrity_checksum(findings);
}

std::string installation_version() {
  const std::string version = CORVANE_VERSION;
  return version.empty() ? "unknown" : version;
}

Json AccountSummary::to_dict() const {
  Json out = Json::object();
  out["account_id"] = account_id;
  out["account_name"] = account_name;
  out["finding_count"] = finding_count;
  out["monthly_waste_usd"] = monthly_waste_usd;
  out["failed_rule_count"] = failed_rule_count;
  return out;
}

ScanEnvelope::ScanEnvelope(std::string tenant_id_, std::string provider_, std::vector<std::string> regions_,
                           std::string scan_profile_, std::vector<Finding> findings_,
                           ScanEnvelopeOptions options)
    : tenant_id(std::move(tenant_id_)),
      provider(std::move(provider_)),
      regions(std::move(regions_)),
      scan_profile(std::move(scan_profile_)),
      findings(std::move(findings_)),
      scanned_at(std::move(options.scanned_at)),
      integrity_checksum(std::move(options.integrity_checksum)),
      pricing_basis(std::move(options.pricing_basis)),
      discount_factor(options.discount_factor),
      adjusted_total_monthly_waste_usd(options.adjusted_total_monthly_waste_usd),
      adjusted_total_annual_waste_usd(options.adjusted_total_annual_waste_usd),
      spend_context_pct(options.spend_context_pct),
      failed_rules(std::move(options.failed_rules)),
      failed_accounts(std::move(options.failed_accounts)),
      narrative(std::move(options.narrative)),
      account_summaries(std::move(options.account_summaries)),
      org_management_account_id(std::move(options.org_management_account_id)),
      corvane_version(std::move(options.corvane_version)) {
  // A missing timestamp becomes the current UTC time in ISO form at construction.
  if (scanned_at.empty()) scanned_at = iso_format(utc_now());
  if (corvane_version.empty()) corvane_version = installation_version();

  finding_count = static_cast<std::int64_t>(findings.size());
  std::vector<double> monthly;
  monthly.reserve(findings.size());
  // A finding with no estimate adds 0 to the monthly total.
  for (const auto& f : findings) monthly.push_back(f.estimated_monthly_waste_usd.value_or(0.0));
  total_monthly_waste_usd = compensated_sum(monthly);
  // Only an envelope with no findings has integer totals, so its JSON totals print as 0. An
  // envelope whose findings sum to zero still prints 0.0.
  totals_are_integer_ = findings.empty();
  // The unrounded monthly sum times 12, rounded to two decimals: 1.25 a month gives 15.0.
  total_annual_waste_usd = py_round(total_monthly_waste_usd * 12, 2);

  // An adjusted monthly total is derived only when a discount factor is set and no adjusted total
  // was passed in. It sums just the findings that carry an adjusted figure, and if none carries
  // one the total stays absent.
  if (discount_factor && !adjusted_total_monthly_waste_usd) {
    std::vector<double> adjusted;
    for (const auto& f : findings) {
      if (f.adjusted_monthly_waste_usd) adjusted.push_back(*f.adjusted_monthly_waste_usd);
    }
    if (!adjusted.empty()) adjusted_total_monthly_waste_usd = compensated_sum(adjusted);
  }
  if (adjusted_total_monthly_waste_usd) {
    // Any annual adjusted figure passed in is replaced here by the monthly one times 12;
    // from_members puts a stored annual figure back afterwards.
    adjusted_total_annual_waste_usd = py_round(*adjusted_total_monthly_waste_usd * 12, 2);
  }

  // A given checksum is kept as it is and not checked here; only an empty one is computed from the
  // findings.
  if (integrity_checksum.empty()) integrity_checksum = compute_integrity_checksum(findings);
}

Json ScanEnvelope::total_monthly_waste_json() const {
  if (totals_are_integer_ && total_monthly_waste_usd == 0.0) return 0;
  return total_monthly_waste_usd;
}

Json ScanEnvelope::total_annual_waste_json() const {
  if (totals_are_integer_ && total_annual_waste_usd == 0.0) return 0;
  return total_annual_waste_usd;
}

namespace {

Json rounded(const Json& number) {
  // Only floating-point values are rounded to two places, so the integer 0 of an empty envelope
  // passes through unchanged.
  if (number.is_number_float()) return py_round(number.get<double>(), 2);
  return number;
}

Json rounded_or_null(const std::optional<double>& value) {
  // An absent value becomes JSON null; a present one is rounded to two places.
  return value ? Json(py_round(*value, 2)) : Json();
}

template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json();
}

}  // namespace

Json finding_with_explanation(const Finding& f) {
  Json object = f.to_dict();
  if (f.remediation) {
    auto it = object.find("remediation");
    // The explanation is added only when the serialised remediation is a non-empty object; a null
    // or empty one is written as it is.
    if (it != object.end() && it->is_object() && !it->empty()) {
      (*it)["explanation"] = build_remediation_explanation(f, f.remediation);
    }
  }
  return object;
}

Json remediation_with_explanation(const Finding& f) {
  // No remediation gives null, not an empty object.
  if (!f.remediation) return nullptr;
  Json object = f.remediation->to_dict();
  if (object.is_object() && !object.empty()) {
    object["explanation"] = build_remediation_explanation(f, f.remediation);
  }
  return object;
}

std::vector<Json> ScanEnvelope::findings_with_explanations() const {
  std::vector<Json> out;
  out.reserve(findings.size());
  for (const auto& f : findings) out.push_back(finding_with_explanation(f));
  return out;
}

Json ScanEnvelope::to_dict_without_findings() const {
  Json out = Json::object();
  out["tenant_id"] = tenant_id;
  out["provider"] = provider;
  out["regions"] = regions;
  out["scan_profile"] = scan_profile;
  out["scanned_at"] = scanned_at;
  out["integrity_checksum"] = integrity_checksum;
  // The checksum is written under both keys; from_members reads integrity_checksum first and falls
  // back to manifest_hash.
  out["manifest_hash"] = integrity_checksum;
  out["finding_count"] = finding_count;
  out["total_monthly_waste_usd"] = rounded(total_monthly_waste_json());
  out["pricing_basis"] = pricing_basis;
  out["discount_factor"] = or_null(discount_factor);
  out["adjusted_total_monthly_waste_usd"] = rounded_or_null(adjusted_total_monthly_waste_usd);
  out["total_annual_waste_usd"] = rounded(total_annual_waste_json());
  out["adjusted_total_annual_waste_usd"] = rounded_or_null(adjusted_total_annual_waste_usd);
  out["spend_context_pct"] = rounded_or_null(spend_context_pct);
  out["failed_rules"] = Json(failed_rules);
  out["failed_accounts"] = Json(failed_accounts);
  out["narrative"] = or_null(narrative);
  out["corvane_version"] = corvane_version;
  out["account_summaries"] = Json(account_summaries);
  out["org_management_account_id"] = or_null(org_management_account_id);
  return out;
}

Json ScanEnvelope::to_dict() const {
  Json out = to_dict_without_findings();
  // Each finding gets its remediation explanation through finding_with_explanation.
  out["findings"] = Json(findings_with_explanations());
  return out;
}

namespace {

const Json* member(const Json& data, const char* key) {
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

// A number, or absent for a missing key or null.
std::optional<double> optional_number(const Json& data, const char* key) {
  const Json* v = member(data, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  // A missing key or null reads as absent; any other non-number, such as text, throws TypeError
  // naming the key.
  if (!v->is_number()) throw TypeError(std::string("\"") + key + "\" must be a number or null");
  return v->get<double>();
}

std::string required_text(const Json& data, const char* key) {
  const Json* v = member(data, key);
  // A missing key throws KeyError and a present non-string throws TypeError, so callers can tell
  // absence from a wrong type.
  if (v == nullptr) throw KeyError(key);
  if (!v->is_string()) throw TypeError(std::string("\"") + key + "\" must be a string");
  return v->get<std::string>();
}

std::string optional_text(const Json& data, const char* key) {
  const Json* v = member(data, key);
  // A missing key or null reads as empty text.
  if (v == nullptr || v->is_null()) return "";
  if (!v->is_string()) throw TypeError(std::string("\"") + key + "\" must be a string");
  return v->get<std::string>();
}

std::vector<Json> object_list(const Json& data, const char* key) {
  const Json* v = member(data, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) throw TypeError(std::string("\"") + key + "\" must be an array");
  // A missing or null list reads as empty. Elements are taken as they are, with no check that each
  // is an object.
  return v->get<std::vector<Json>>();
}

// Text shorter than 16 characters comes back whole.
std::string prefix16(const std::string& text) { return text.substr(0, 16); }

// Refuses a finding whose waste figures no scan can hold, naming it and the
// field; the checksum covers the findings' identities, not their figures.
void refuse_impossible_figures(const Finding& finding) {
  const std::pair<const char*, const std::optional<double>*> figures[] = {
      {"estimated_monthly_waste_usd", &finding.estimated_monthly_waste_usd},
      {"cumulative_waste_usd", &finding.cumulative_waste_usd},
      {"adjusted_monthly_waste_usd", &finding.adjusted_monthly_waste_usd}};
  for (const auto& [key, figure] : figures) {
    // Absent figures pass. A NaN fails the comparison and so is refused, as is an infinity or any
    // finite figure beyond the bound on either side.
    if (!*figure || std::abs(**figure) <= kMaxWasteFigureUsd) continue;
    // Not "inf": a reader never prints a figure no number holds.
    const std::string value = std::isfinite(**figure) ? py_repr(**figure)
                              : std::isnan(**figure)    ? "not a number"
                                                        : "a number too large to hold";
    // An edited id may be long: its start names it, never half a character.
    std::string id = finding.finding_id;
    if (id.size() > 64) {
      std::size_t cut = 64;
      while (cut > 0 && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80) --cut;
      id = id.substr(0, cut) + "...";
    }
    // The bound is printed with digit grouping and no decimals, for the message only.
    const std::string bound = py_format_grouped(kMaxWasteFigureUsd, 0);
    throw ValueError("finding " + id + " has \"" + key + "\" = " + value +
                     ", which no bill holds: a waste figure is a number of US dollars from -" + bound + " to " +
                     bound);
  }
}

}  // namespace

ScanEnvelope ScanEnvelope::from_dict(const Json& data, bool verify) {
  if (!data.is_object()) throw TypeError("scan envelope must be a JSON object");

  std::vector<Finding> findings;
  // A missing findings key gives an envelope with no findings. A present one must be an array of
  // objects, and the first bad element stops the load.
  if (const Json* list = member(data, "findings"); list != nullptr) {
    if (!list->is_array()) throw TypeError("\"findings\" must be an array of finding objects");
    findings.reserve(list->size());
    for (const auto& element : *list) {
      if (!element.is_object()) throw TypeError("\"findings\" must be an array of finding objects");
      findings.push_back(Finding::from_dict(element));
    }
  }
  return from_members(data, std::move(findings), verify);
}

ScanEnvelope ScanEnvelope::from_members(const Json& data, std::vector<Finding> findings, bool verify) {

  // The stored checksum: the current key when it holds text, else the legacy one.
  const Json* stored = nullptr;
  // integrity_checksum is used when it is non-empty text or any non-null non-string, which then
  // fails below. Null, empty text or absence falls back to manifest_hash.
  if (const Json* v = member(data, "integrity_checksum");
      v != nullptr && !(v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty()))) {
    stored = v;
  } else if (const Json* legacy = member(data, "manifest_hash"); legacy != nullptr) {
    stored = legacy;
  }
  std::string stored_checksum;
  // A null or missing stored checksum leaves the text empty.
  if (stored != nullptr && !stored->is_null()) {
    if (!stored->is_string()) {
      // A non-string checksum is reported as a mismatch ValueError when verifying, and as a
      // TypeError otherwise.
      if (verify) throw ValueError("Integrity checksum mismatch: stored checksum is not a string");
      throw TypeError("stored integrity checksum must be a string");
    }
    stored_checksum = stored->get<std::string>();
  }

  // With no stored checksum there is nothing to compare, so verification is skipped and the
  // constructor computes a checksum from the findings.
  if (verify && !stored_checksum.empty()) {
    const std::string computed = compute_integrity_checksum(findings);
    if (computed != stored_checksum) {
      // Only the first 16 characters of each digest appear in the message.
      throw ValueError("Integrity checksum mismatch: stored=" + prefix16(stored_checksum) +
                       "... recomputed=" + prefix16(computed) + "... \u2014 data may be corrupt");
    }
  }

  // Runs after the checksum check, so a file failing both checks reports the mismatch; the
  // required keys are read only after this.
  for (const Finding& finding : findings) refuse_impossible_figures(finding);

  std::string tenant_id = required_text(data, "tenant_id");
  std::string provider = required_text(data, "provider");
  const Json* regions_json = member(data, "regions");
  // A missing regions key is reported before a missing scan_profile, but its type is checked only
  // after scan_profile has been read.
  if (regions_json == nullptr) throw KeyError("regions");
  std::string scan_profile = required_text(data, "scan_profile");
  if (!regions_json->is_array()) throw TypeError("\"regions\" must be an array of strings");
  std::vector<std::string> regions;
  for (const auto& r : *regions_json) {
    if (!r.is_string()) throw TypeError("\"regions\" must be an array of strings");
    regions.push_back(r.get<std::string>());
  }

  ScanEnvelopeOptions options;
  options.scanned_at = optional_text(data, "scanned_at");
  // An empty stored checksum makes the constructor compute one from the findings.
  options.integrity_checksum = stored_checksum;
  // A missing pricing_basis keeps the options' own default; a present null becomes empty text.
  if (const Json* basis = member(data, "pricing_basis"); basis != nullptr) {
    options.pricing_basis = optional_text(data, "pricing_basis");
  }
  options.discount_factor = optional_number(data, "discount_factor");
  options.adjusted_total_monthly_waste_usd = optional_number(data, "adjusted_total_monthly_waste_usd");
  options.adjusted_total_annual_waste_usd = optional_number(data, "adjusted_total_annual_waste_usd");
  options.spend_context_pct = optional_number(data, "spend_context_pct");
  options.failed_rules = object_list(data, "failed_rules");
  options.failed_accounts = object_list(data, "failed_accounts");  // absent in older files
  // Any non-null narrative value is kept as given, with no type check.
  if (const Json* n = member(data, "narrative"); n != nullptr && !n->is_null()) options.narrative = *n;
  options.account_summaries = object_list(data, "account_summaries");
  if (const Json* m = member(data, "org_management_account_id"); m != nullptr && !m->is_null()) {
    options.org_management_account_id = optional_text(data, "org_management_account_id");
  }
  options.corvane_version = optional_text(data, "corvane_version");

  // Read before options is moved into the constructor, which overwrites the envelope's annual
  // adjusted figure.
  const auto stored_annual = options.adjusted_total_annual_waste_usd;
  ScanEnvelope envelope(std::move(tenant_id), std::move(provider), std::move(regions),
                        std::move(scan_profile), std::move(findings), std::move(options));
  // The adjusted monthly total was stored rounded; deriving the annual figure
  // from it again would drift (10.004 -> 120.05 saved, 120.0 reloaded). Keep
  // the annual figure the envelope was saved with.
  if (envelope.adjusted_total_monthly_waste_usd && stored_annual) {
    // Restored only when a monthly adjusted total exists, whether read from the file or derived
    // from the findings, and the file held an annual one.
    envelope.adjusted_total_annual_waste_usd = stored_annual;
  }
  return envelope;
}

}  // namespace corvane::output
