// The drift engine: how a scan's findings relate to a baseline scan's.
//
// A current finding is RECURRING when the baseline holds a finding with the
// same finding hash or, failing that, the same identity (rule, account,
// region, resource): a resource still wasteful a day later has a new hash
// because its evidence (days unattached, cumulative waste) moves. Everything
// else current is NEW; a baseline finding matched by neither is RESOLVED.
// Writes nothing, logs nothing, keeps no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corvane/core/finding.h"

namespace corvane::drift {

struct DriftSummary {
  std::int64_t total = 0;      // current findings
  std::int64_t new_count = 0;  // current findings marked NEW
  std::int64_t recurring = 0;  // current findings marked RECURRING
  std::int64_t resolved = 0;   // baseline findings marked RESOLVED
  // Copies of the resolved baseline findings, in baseline order.
  std::vector<Finding> resolved_findings;
  // (current - baseline) / baseline * 100 by count, rounded to one place.
  double percentage_change = 0.0;
};

// The findings of the scan envelope saved at `path`, in file order, with
// the drift status and hash each was stored with. The envelope's integrity
// checksum is verified. Throws FileNotFoundError "Baseline file not found:
// <path>" when nothing is there, std::runtime_error when it cannot be read
// (a directory), nlohmann::json::parse_error for text that is not JSON (a
// byte-order mark included), and what ScanEnvelope::from_dict throws.
std::vector<Finding> load_baseline(const std::string& path);

// Marks every current finding NEW or RECURRING and every unmatched baseline
// finding RESOLVED, in place. Without a baseline (null or empty) every
// current finding is NEW. Does not fail.
DriftSummary compare(std::vector<Finding>& current, std::vector<Finding>* baseline = nullptr);

}  // namespace corvane::drift
