// Plain-language explanation of a remediation proposal: what the script
// would do to which resource, what to confirm first and how far it reaches.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/base/json.h"
#include "corvane/core/finding.h"
#include "corvane/core/remediation.h"

namespace corvane::output {

// Rule id -> kind of remediation: "delete", "modify", "add_config", "tag" or
// "advisory". A rule id without an entry counts as "delete".
extern const std::map<std::string, std::string> RULE_REMEDIATION_TYPE;

// The explanation of `remediation` (normally the finding's own) for
// `finding`: one to three sentences, or "" when `remediation` is absent.
// Pure; safe to call from any thread.
std::string build_remediation_explanation(const Finding& finding, const Remediation* remediation);
// The same for a finding's own (or any optional) proposal.
inline std::string build_remediation_explanation(const Finding& finding,
                                                 const OptionalRemediation& remediation) {
  return build_remediation_explanation(finding, remediation ? &*remediation : nullptr);
}

namespace internal {

// The same text from the inputs it reads: the blast-radius level as text,
// the evidence value under "blast_radius_reason" (null when missing) and the
// preconditions in stored order.
std::string explain(const std::string& rule_id, const std::string& resource_id,
                    const std::string& blast_radius, const Json& reason,
                    const std::vector<std::string>& preconditions);

}  // namespace internal
}  // namespace corvane::output
