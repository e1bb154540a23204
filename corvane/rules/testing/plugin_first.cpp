// Registers two rules; the second id is registered again by plugin_second.
#include "corvane/rules/registry.h"
#include "corvane/rules/testing/fake_rule.h"

namespace corvane::testing {
namespace {

class AlphaRule final : public FakeRule<AlphaRule> {
 public:
  static RuleDescriptor describe() {
    return {.rule_id = "TEST-ALPHA-001", .resource_type = "test:alpha", .category = Category::IDLE};
  }
};

class SharedRuleFirst final : public FakeRule<SharedRuleFirst> {
 public:
  static RuleDescriptor describe() {
    return {.rule_id = "TEST-SHARED-001", .resource_type = "test:first", .category = Category::ORPHANED};
  }
};

}  // namespace
}  // namespace corvane::testing

CORVANE_RULE_PLUGIN(corvane::testing::AlphaRule, corvane::testing::SharedRuleFirst)
