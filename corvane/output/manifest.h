// The scan envelope: one scan's findings with their totals, the scan's
// metadata and an integrity checksum over the finding hashes.
//
// The checksum catches accidental corruption (truncated writes, encoding
// damage). It is not a tamper seal: it sits beside the data it covers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane/base/json.h"
#include "corvane/core/finding.h"

namespace corvane::output {

// No real bill comes near a billion US dollars a month. A finding read from
// a scan file whose waste figure (monthly, adjusted or cumulative) lies
// beyond it either way, or is not a finite number, was not written by a
// scan: reading refuses it rather than print such a figure.
inline constexpr double kMaxWasteFigureUsd = 1e9;

// SHA-256 (64 lower-case hex digits) of the compact JSON array of the
// findings' hashes sorted by code point; duplicates kept, so the result does
// not depend on the findings' order. No findings: the digest of "[]".
std::string compute_integrity_checksum(const std::vector<Finding>& findings);
// The same operation under its older name.
std::string compute_manifest_hash(const std::vector<Finding>& findings);

namespace internal {
// The checksum over bare hashes (any order).
std::string checksum_of_hashes(std::vector<std::string> hashes);
}  // namespace internal

// One account's line of an organization-wide scan, as the front end fills it.
// The envelope stores these as JSON objects (`to_dict`) and keeps any extra
// keys a stored document carries.
struct AccountSummary {
  std::string account_id;
  std::string account_name;
  std::int64_t finding_count = 0;
  double monthly_waste_usd = 0.0;
  std::int64_t failed_rule_count = 0;

  // {"account_id", "account_name", "finding_count", "monthly_waste_usd",
  // "failed_rule_count"} in that order.
  Json to_dict() const;
};

// Everything construction takes besides the five required fields. Derived
// fields (count and plain totals) are not taken: construction computes them.
struct ScanEnvelopeOptions {
  std::string scanned_at;          // "" -> the current UTC time
  std::string integrity_checksum;  // "" -> computed from the findings
  std::string pricing_basis = "on-demand";
  std::optional<double> discount_factor;
  std::optional<double> adjusted_total_monthly_waste_usd;
  std::optional<double> adjusted_total_annual_waste_usd;
  std::optional<double> spend_context_pct;
  std::vector<Json> failed_rules;
  std::vector<Json> failed_accounts;
  std::optional<Json> narrative;
  std::vector<Json> account_summaries;
  std::optional<std::string> org_management_account_id;
  std::string corvane_version;  // "" -> the running program's version
};

// A plain record once made: the derivation runs only in the constructor, so
// later changes to the findings or the discount factor derive nothing.
// Not synchronised; share it read-only between threads.
class ScanEnvelope {
 public:
  ScanEnvelope(std::string tenant_id, std::string provider, std::vector<std::string> regions,
               std::string scan_profile, std::vector<Finding> findings, ScanEnvelopeOptions options = {});

  // The scan-envelope JSON object (22 keys): totals rounded to 2 places,
  // the checksum under "integrity_checksum" and again under "manifest_hash",
  // and each finding's remediation carrying its "explanation". Reads the
  // fields as they stand; does not fail.
  Json to_dict() const;

  // `to_dict` up to, not including, its last key "findings". With
  // finding_with_explanation per finding, a writer can stream the document.
  Json to_dict_without_findings() const;

  // The finding objects of `to_dict`'s "findings" array.
  std::vector<Json> findings_with_explanations() const;

  // Rebuilds an envelope from its JSON object. The stored checksum is
  // "integrity_checksum" when non-empty, else "manifest_hash"; with `verify`
  // and a non-empty stored checksum it must equal the checksum of the rebuilt
  // findings (ValueError "Integrity checksum mismatch: ..." otherwise).
  // Throws TypeError for a non-object or a "findings" value that is not an
  // array of objects, KeyError naming the first missing of "tenant_id",
  // "provider", "regions", "scan_profile", ValueError naming the finding and
  // the field for a waste figure beyond kMaxWasteFigureUsd or not finite,
  // and whatever Finding::from_dict throws. A stored adjusted annual total is kept, so a reloaded envelope
  // reports the totals it was saved with.
  static ScanEnvelope from_dict(const Json& data, bool verify = true);

  // from_dict's steps after the findings are read: `data` is the envelope
  // object (its "findings" member, if any, is not looked at) and `findings`
  // the findings already read from it, in order.
  static ScanEnvelope from_members(const Json& data, std::vector<Finding> findings, bool verify = true);

  std::string tenant_id;
  std::string provider;
  std::vector<std::string> regions;
  std::string scan_profile;
  std::vector<Finding> findings;
  std::string scanned_at;
  std::string integrity_checksum;
  std::int64_t finding_count = 0;
  double total_monthly_waste_usd = 0.0;  // unrounded; written as 0 without findings
  std::string pricing_basis;
  std::optional<double> discount_factor;
  std::optional<double> adjusted_total_monthly_waste_usd;
  double total_annual_waste_usd = 0.0;
  std::optional<double> adjusted_total_annual_waste_usd;
  std::optional<double> spend_context_pct;
  // Rule runs that failed or skipped resources: {"rule_id", "region", "error"}.
  std::vector<Json> failed_rules;
  // Accounts of an organization scan that could not be scanned:
  // {"account_id", "account_name", "error"}. Not covered by the checksum.
  std::vector<Json> failed_accounts;
  std::optional<Json> narrative;
  std::vector<Json> account_summaries;
  std::optional<std::string> org_management_account_id;
  std::string corvane_version;

  // True when something was not evaluated: a failed rule run or a failed
  // account. A partial envelope must never pass for a complete one.
  bool is_partial() const { return !failed_rules.empty() || !failed_accounts.empty(); }

  // The plain totals as JSON numbers: the integer 0 when the envelope was
  // made without findings (a sum over nothing), else a real. Unrounded.
  Json total_monthly_waste_json() const;
  Json total_annual_waste_json() const;

 private:
  // True when the plain totals were summed over no findings.
  bool totals_are_integer_ = true;
};

// One object of the envelope's "findings" array: the finding's JSON object,
// its remediation carrying its "explanation".
Json finding_with_explanation(const Finding& finding);

// The "remediation" member of that object: the proposal's object with its
// "explanation", or null without a proposal.
Json remediation_with_explanation(const Finding& finding);

// The running program's version, "unknown" when it cannot be told.
std::string installation_version();

}  // namespace corvane::output
