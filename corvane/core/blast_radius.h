// Turns the downstream dependencies a rule found for one resource into a
// blast-radius level.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corvane/core/enums.h"

namespace corvane {

// What a rule discovered depends on one resource. Plain data; each context
// owns its own list.
struct DependencyContext {
  bool has_snapshots = false;
  std::int64_t snapshot_count = 0;  // informational; not read by the assessor
  bool is_referenced_by_other_sgs = false;
  bool has_event_notifications = false;
  bool has_active_streams = false;
  std::vector<std::string> referenced_by_resources;
};

// Stateless; safe on any thread.
class BlastRadiusAssessor {
 public:
  // HIGH for a direct reference (another security group or any listed
  // resource), MEDIUM for snapshots, event notifications or active streams,
  // LOW otherwise.
  BlastRadiusLevel assess(const DependencyContext& context) const;
};

}  // namespace corvane
