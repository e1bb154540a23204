// The remediation proposal a finding may carry. Nothing in the system runs
// its script, applies its Terraform or starts its workflow.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvane/base/json.h"

namespace corvane {

struct Remediation {
  bool safe_to_automate = false;
  bool requires_approval = true;
  std::optional<std::string> cli_script;
  std::optional<std::string> terraform;
  std::optional<std::string> openops;
  std::vector<std::string> preconditions;
  long long estimated_effort_minutes = 5;
  std::vector<std::string> rollback_steps;
  bool reversible = true;
  std::string risk_summary;

  // The ten keys in field order; an absent artifact is written as null.
  Json to_dict() const;

  // Reads the ten keys; other keys (the envelope's "explanation") are
  // ignored. Absent keys take the defaults above; a null artifact is none.
  // Throws KeyError naming "safe_to_automate" or "requires_approval" when
  // absent (the former first), TypeError when `data` is not an object or a
  // value has the wrong kind (the message names the key).
  static Remediation from_dict(const Json& data);

  friend bool operator==(const Remediation&, const Remediation&) = default;
};

}  // namespace corvane
