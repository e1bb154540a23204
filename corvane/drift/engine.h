// The drift engine: how a scan's findings relate to a baseline scan's.
//
// A current finding is RECURRING when the baseline holds a finding with the
// same finding hash or, failing that, the same identity (tenant, rule,
// account, region, resource): a resource still wasteful a day later has a
// new hash because its evidence (days unattached, cumulative waste) moves.
// Everything else current is NEW. A baseline finding matched by neither is
// RESOLVED, unless the current scan did not look at it again (its rule run
// failed or skipped resources, its account failed, or its rule, region or
// account was not scanned): such a finding is left out of the comparison
// and only counted. Writes nothing, logs nothing, keeps no state.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/core/finding.h"
#include "corvane/output/manifest.h"

namespace corvane::drift {

struct DriftSummary {
  std::int64_t total = 0;      // current findings
  std::int64_t new_count = 0;  // current findings marked NEW
  std::int64_t recurring = 0;  // current findings marked RECURRING
  std::int64_t resolved = 0;   // baseline findings marked RESOLVED
  // Copies of the resolved baseline findings, in baseline order.
  std::vector<Finding> resolved_findings;
  // (current - compared) / compared * 100 by count, rounded to one place,
  // where compared is the baseline less the findings not re-evaluated;
  // 0.0 when nothing of the baseline was compared.
  double percentage_change = 0.0;
  // Baseline findings the current scan could not look at again: neither
  // matched nor RESOLVED, their stored status untouched.
  std::int64_t not_reevaluated = 0;
};

// What the current scan evaluated. A baseline finding outside it cannot be
// told resolved.
struct EvaluatedScope {
  std::string tenant_id;
  std::set<std::string> rule_ids;       // the rules run
  std::set<std::string> account_wide;   // of those, the ones run once per account, in any region
  std::set<std::string> regions;        // the regions scanned
  std::set<std::string> accounts;       // the accounts scanned (a failed account is not)
  // Rule runs that failed or skipped resources: (rule, account, region);
  // the region of an account-wide rule's run does not narrow it.
  std::set<std::tuple<std::string, std::string, std::string>> incomplete_runs;

  // True when the scan looked at everything `baseline_finding` came from.
  bool reevaluated(const Finding& baseline_finding) const;
};

// The findings of the scan envelope saved at `path`, in file order, with
// the drift status and hash each was stored with. The envelope's integrity
// checksum is verified. Throws FileNotFoundError "Baseline file not found:
// <path>" when nothing is there, JsonFileError when it cannot be read (a
// folder) or is not JSON (a byte-order mark included; read_json_file), and
// what ScanEnvelope::from_dict throws.
std::vector<Finding> load_baseline(const std::string& path);

// load_baseline's envelope whole, for callers that check whose scan it is.
// Throws as load_baseline.
output::ScanEnvelope load_baseline_envelope(const std::string& path);

// Marks every current finding NEW or RECURRING and every unmatched baseline
// finding RESOLVED, in place. Without a baseline (null or empty) every
// current finding is NEW. With `scope`, an unmatched baseline finding the
// scope did not re-evaluate is counted in not_reevaluated instead (and its
// status left). Does not fail.
DriftSummary compare(std::vector<Finding>& current, std::vector<Finding>* baseline = nullptr,
                     const EvaluatedScope* scope = nullptr);

}  // namespace corvane::drift
