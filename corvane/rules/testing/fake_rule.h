// A rule that finds nothing, for loader tests. Its ids start "TEST-" so it
// cannot be mistaken for a real rule.
#pragma once

#include <string>
#include <vector>

#include "corvane/core/base_rule.h"

namespace corvane::testing {

template <class Derived>
class FakeRule : public DescribedRule<Derived> {
 public:
  std::vector<Finding> scan(const AwsSessionInterface&, const std::string&, const std::string&,
                            const ScanOptions&) const override {
    return {};
  }
  Remediation generate_remediation(const Finding&) const override { return {}; }
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::LOW;
  }
};

}  // namespace corvane::testing
