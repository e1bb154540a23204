// Registers a new rule and replaces TEST-SHARED-001 of plugin_first.
#include "corvane/rules/registry.h"
#include "corvane/rules/testing/fake_rule.h"

namespace corvane::testing {
namespace {

class SharedRuleSecond final : public FakeRule<SharedRuleSecond> {
 public:
  static RuleDescriptor describe() {
    return {.rule_id = "TEST-SHARED-001", .resource_type = "test:second", .category = Category::ORPHANED};
  }
};

class BetaRule final : public FakeRule<BetaRule> {
 public:
  static RuleDescriptor describe() {
    return {.rule_id = "TEST-BETA-001",
            .resource_type = "test:beta",
            .category = Category::ORPHANED,
            .api_calls = {{"ec2", "describe_volumes"}}};
  }
};

}  // namespace
}  // namespace corvane::testing

CORVANE_RULE_PLUGIN(corvane::testing::SharedRuleSecond, corvane::testing::BetaRule)
