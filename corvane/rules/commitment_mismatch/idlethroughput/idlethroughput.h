// The under-utilised provisioned-throughput rule (AWS-BEDROCK-001) made with
// the clock it measures the pricing snapshot's age against and the snapshot
// it prices from, for callers that must fix both (its tests). The start-up
// loader registers the rule with the wall clock and the shipped snapshot.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/base/isotime.h"
#include "corvane/core/base_rule.h"
#include "corvane/pricing/snapshot_loader.h"

namespace corvane::rules::commitment {

// A new AWS-BEDROCK-001 rule. `clock` (called on the scanning thread) is the
// "now" of the snapshot's age; `snapshot` (borrowed, thread-safe; null: the
// plug-in's shared loader) gives the prices and the age. Never throws.
std::unique_ptr<BaseRule> make_idle_throughput(std::function<TimePoint()> clock,
                                               const pricing::SnapshotLoader* snapshot = nullptr);

// The plug-in's shared loader of the shipped snapshot, made at the first call
// (once, whatever the number of threads) and kept for the process.
const pricing::SnapshotLoader& _get_snapshot();

// The 95th percentile by the nearest rank: the sorted value at index
// floor(N x 0.95), at most N - 1. Absent for no values.
std::optional<double> _compute_p95(std::vector<double> values);

// The throughput id of its ARN: the text after the last "/", the ARN itself
// when it has none, "unknown" when it is empty.
std::string _extract_pt_id_from_arn(const std::string& arn);

}  // namespace corvane::rules::commitment
