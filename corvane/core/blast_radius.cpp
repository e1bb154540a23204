/*
 * Ranks one resource's dependencies by first match, so any direct reference wins over every MEDIUM
 * flag.
 */
#include "corvane/core/blast_radius.h"

namespace corvane {

BlastRadiusLevel BlastRadiusAssessor::assess(const DependencyContext& context) const {
  if (context.is_referenced_by_other_sgs) return BlastRadiusLevel::HIGH;
  if (!context.referenced_by_resources.empty()) return BlastRadiusLevel::HIGH;
  // snapshot_count is never read here; only the flag counts.
  if (context.has_snapshots) return BlastRadiusLevel::MEDIUM;
  if (context.has_event_notifications) return BlastRadiusLevel::MEDIUM;
  if (context.has_active_streams) return BlastRadiusLevel::MEDIUM;
  return BlastRadiusLevel::LOW;
}

}  // namespace corvane
