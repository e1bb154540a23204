// The superseded-model rule (AWS-BEDROCK-002) made with the pricing snapshot
// it compares prices from, for callers that must fix it (its tests). The
// start-up loader registers the rule with the shipped snapshot.
#pragma once

#include <memory>
#include <string>

#include "corvane/core/base_rule.h"
#include "corvane/pricing/snapshot_loader.h"

namespace corvane::rules::modernization {

// A new AWS-BEDROCK-002 rule pricing from `snapshot` (borrowed, thread-safe;
// null: the plug-in's shared loader). Never throws.
std::unique_ptr<BaseRule> make_superseded_model(const pricing::SnapshotLoader* snapshot);

// The plug-in's shared loader of the shipped snapshot, made at the first call
// (once, whatever the number of threads) and kept for the process.
const pricing::SnapshotLoader& _get_snapshot();

// The last path segment of an ARN: the text after the last "/", the text
// itself when it has none, "" for "".
std::string _strip_model_arn(const std::string& arn);

}  // namespace corvane::rules::modernization
