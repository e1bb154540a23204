// The one quick-win test of all reports: cheap, safe, clearly worthwhile.
#pragma once

#include <set>
#include <string>

#include "corvane/core/finding.h"

namespace corvane {

// Rules whose remediation has no executable artifact; never quick wins.
inline const std::set<std::string, std::less<>> ADVISORY_RULES = {
    "AWS-BEDROCK-002", "AWS-BEDROCK-004", "AWS-BEDROCK-005",     "AWS-CT-001",     "AWS-DDB-001",
    "AWS-EC2-005",     "AWS-ECS-002",     "AWS-ELASTICACHE-001", "AWS-LAMBDA-003", "AWS-RDS-003",
    "AWS-RI-001",      "AWS-RI-002",      "AWS-RS-001",          "AWS-RS-002",     "AWS-S3-005",
    "AWS-SECRETS-001", "AWS-SM-004",      "AWS-SP-001",          "AWS-SP-002"};

inline constexpr double _QW_MIN_COST_USD = 5.0;
inline constexpr long long _QW_EFFORT_THRESHOLD = 30;
inline constexpr long long _QW_DEFAULT_EFFORT = 15;

// True when the finding is of class "cost", wastes at least _QW_MIN_COST_USD
// a month, has HIGH confidence and LOW blast radius (texts compared upper-
// cased), comes from no advisory rule and needs at most
// _QW_EFFORT_THRESHOLD minutes (_QW_DEFAULT_EFFORT without a proposal).
bool is_quick_win(const Finding& f);

}  // namespace corvane
