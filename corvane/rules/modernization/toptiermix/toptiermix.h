// The pure part of the top-tier concentration rule (AWS-BEDROCK-005): the
// folding of a Cost Explorer usage-type breakdown into spend per model.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "corvane/base/json.h"

namespace corvane::rules::modernization {

// Spend per bucket ("other", or the id of a top-tier model whose tail, the
// id after its first ".", occurs in the usage type), and the total of what
// went into the buckets. Amounts of zero or less are left out.
struct ModelSpend {
  std::map<std::string, double> by_model;
  double total = 0.0;
  // Usage types of the groups whose amount is not a number, left out.
  std::vector<std::string> unreadable;
};

// Folds one Cost Explorer reply grouped by USAGE_TYPE. Throws TypeError for
// a reply of another shape.
ModelSpend _aggregate_by_model(const Json& ce_response);

}  // namespace corvane::rules::modernization
