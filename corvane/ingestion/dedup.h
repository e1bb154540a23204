// Merging the system's own findings with the findings made from AWS's
// recommendations (Compute Optimizer, Cost Optimization Hub), so that a
// resource flagged on both sides is reported once.
#pragma once

#include <string>
#include <vector>

#include "corvane/core/finding.h"

namespace corvane::ingestion {

// "<account_id>:<region>:<resource_id>", nothing escaped, trimmed or
// case-folded: an ARN and a bare id never match.
std::string _finding_key(const Finding& f);

// A new finding for one resource flagged on both sides: ours (rule,
// category, blast radius, proposal, account name, scan time...), the AWS
// estimate when it has one ("actual" pricing), the AWS confidence when it is
// higher, and the AWS finding in the evidence ("native_source",
// "native_rule_id", "native_evidence"). Changes neither input.
Finding _merge_pair(const Finding& corvane_f, const Finding& native_f);

// Our findings and the native ones, each resource reported once:
// - every finding of ours is kept, in its order; on a resource the native
//   list also flags, the one of ours with the largest estimate (the first
//   of them on a tie) is replaced, in its place, by the merged finding, and
//   any others of ours on that resource stay as they are;
// - of several native findings on one resource the one with the largest
//   estimate counts (the first on a tie: the order of `native_findings`
//   decides, Compute Optimizer before Cost Optimization Hub);
// - native findings no finding of ours meets follow, in their order.
// Carried-over findings are the input records themselves, their evidence
// gaining "source" ("corvane", "aws-native") when it has none; a merged
// finding's "source" is "merged". The lists themselves are not changed.
// Logs "Dedup: N merged, N Corvane-only, N native-only, N total" at info.
// Not safe while another thread uses the findings.
std::vector<Finding> deduplicate(std::vector<Finding>& corvane_findings,
                                 std::vector<Finding>& native_findings);

}  // namespace corvane::ingestion
