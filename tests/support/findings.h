// The finding most tests start from: an unattached volume of the default
// tenant in us-east-1, found by AWS-EBS-001 with HIGH confidence and a LOW
// blast radius. Tests set the fields they are about, then build the Finding.
// Callers link corvane_core.
#pragma once

#include <string>
#include <utility>

#include "corvane/core/finding.h"

namespace corvane::testing {

inline FindingData unattached_volume(std::string resource_id) {
  return FindingData{.tenant_id = "default",
                     .cloud = Cloud::AWS,
                     .account_id = "123456789012",
                     .region = "us-east-1",
                     .resource_id = std::move(resource_id),
                     .resource_type = "ec2:volume",
                     .rule_id = "AWS-EBS-001",
                     .category = Category::ORPHANED,
                     .confidence = Confidence::HIGH,
                     .evidence = {{"blast_radius_reason", "No downstream dependencies detected"}},
                     .blast_radius = BlastRadiusLevel::LOW};
}

}  // namespace corvane::testing
