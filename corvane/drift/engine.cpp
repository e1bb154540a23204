/*
 * Classifies a scan's findings against a baseline scan's and loads that baseline from disk.
 * compare first gathers the finding hashes of each side, then the identities of findings whose
 * hash the other side lacks. A current finding recurs on either kind of match. A baseline finding
 * matched by neither is resolved, unless the optional EvaluatedScope says the scan never looked at
 * it again. Statuses are written into the caller's vectors; the summary holds counts, copies of
 * the resolved findings and the percentage change.
 */
#include "corvane/drift/engine.h"

#include <filesystem>
#include <set>
#include <tuple>

#include "corvane/base/errors.h"
#include "corvane/base/files.h"
#include "corvane/base/json.h"
#include "corvane/base/pyfloat.h"
#include "corvane/output/manifest.h"
#include "corvane/output/scan_reader.h"

namespace corvane::drift {
namespace {

using Identity = std::tuple<std::string, std::string, std::string, std::string, std::string>;

// Two findings equal in these five fields are the same finding, whatever their evidence or hash.
Identity identity_of(const Finding& f) {
  return {f.tenant_id, f.rule_id, f.account_id, f.region, f.resource_id};
}

}  // namespace

bool EvaluatedScope::reevaluated(const Finding& f) const {
  // A tenant, rule or account outside the scan means not re-evaluated, whatever the rule's kind.
  if (f.tenant_id != tenant_id || !rule_ids.count(f.rule_id) || !accounts.count(f.account_id)) return false;
  // An account-wide rule ignores the finding's region: one incomplete run of that rule in the
  // account, in any region, withholds the finding.
  if (account_wide.count(f.rule_id)) {
    for (const auto& [rule, account, region] : incomplete_runs)
      if (rule == f.rule_id && account == f.account_id) return false;
    return true;
  }
  // A per-region rule needs the finding's region scanned and that exact (rule, account, region)
  // run complete.
  return regions.count(f.region) && !incomplete_runs.count({f.rule_id, f.account_id, f.region});
}

std::vector<Finding> load_baseline(const std::string& path) { return load_baseline_envelope(path).findings; }

output::ScanEnvelope load_baseline_envelope(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The error_code overload does not throw; an error answers false and is reported as not found,
  // as is a dangling link, since exists follows links.
  if (!fs::exists(fs::path(path), ec)) throw FileNotFoundError("Baseline file not found: " + path);
  // A well-formed file is read in one pass; anything else (a folder, a pipe,
  // a file that is no envelope) is read below, which words the errors.
  if (auto envelope = output::read_scan_file(path, true)) return std::move(*envelope);
  return output::ScanEnvelope::from_dict(read_json_document(path), true);
}

DriftSummary compare(std::vector<Finding>& current, std::vector<Finding>* baseline,
                     const EvaluatedScope* scope) {
  DriftSummary summary;
  summary.total = static_cast<std::int64_t>(current.size());
  // Any status already set is overwritten, and percentage_change keeps its 0.0 default.
  if (!baseline || baseline->empty()) {
    for (Finding& f : current) f.drift_status = DriftStatus::NEW;
    summary.new_count = summary.total;
    return summary;
  }

  std::set<std::string> baseline_hashes, current_hashes;
  for (const Finding& f : *baseline) baseline_hashes.insert(f.finding_hash);
  for (const Finding& f : current) current_hashes.insert(f.finding_hash);

  // Identities left over once hashes have matched, on both sides.
  std::set<Identity> unmatched_baseline, unmatched_current;
  for (const Finding& f : *baseline)
    if (!current_hashes.count(f.finding_hash)) unmatched_baseline.insert(identity_of(f));
  for (const Finding& f : current)
    if (!baseline_hashes.count(f.finding_hash)) unmatched_current.insert(identity_of(f));

  for (Finding& f : current) {
    // Matching tests set membership and pairs nothing, so several current findings may all recur
    // on one baseline finding.
    const bool recurring = baseline_hashes.count(f.finding_hash) || unmatched_baseline.count(identity_of(f));
    f.drift_status = recurring ? DriftStatus::RECURRING : DriftStatus::NEW;
    ++(recurring ? summary.recurring : summary.new_count);
  }
  for (Finding& f : *baseline) {
    // A baseline finding matched by hash or leftover identity keeps its stored status untouched.
    if (current_hashes.count(f.finding_hash) || unmatched_current.count(identity_of(f))) continue;
    // Gone from a scan that never looked is not gone.
    if (scope && !scope->reevaluated(f)) {
      ++summary.not_reevaluated;
      continue;
    }
    f.drift_status = DriftStatus::RESOLVED;
    summary.resolved_findings.push_back(f);
  }
  summary.resolved = static_cast<std::int64_t>(summary.resolved_findings.size());
  // Only the baseline side is narrowed; current counts whole. Baseline 2 with 1 not re-evaluated
  // and current 2 gives (2 - 1) / 1 * 100 = 100.0.
  const auto compared = static_cast<std::int64_t>(baseline->size()) - summary.not_reevaluated;
  // When nothing was compared the division is skipped and 0.0 stands.
  if (compared > 0) {
    const double before = static_cast<double>(compared);
    summary.percentage_change = py_round((static_cast<double>(current.size()) - before) / before * 100, 1);
  }
  return summary;
}

}  // namespace corvane::drift
