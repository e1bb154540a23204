// The rule registry: the one place the system finds its detection rules,
// filled by the rule plug-ins as they load.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvane/core/base_rule.h"
#include "corvane/core/enums.h"

namespace corvane {

// A registered rule class. Descriptors are never changed once registered.
using RuleClassPtr = std::shared_ptr<const RuleDescriptor>;

// Rule id to rule class, ordered by the first registration of each id.
// Every operation is thread-safe; the lists returned are copies.
class RuleRegistry {
 public:
  // Stores `rule_class` under its rule id. A new id goes to the end; an id
  // already present keeps its place, its class is replaced and a warning is
  // logged ("Rule <id> already registered, overwriting"). Throws ValueError,
  // storing nothing, when the class has no rule id or no factory.
  void register_class(const RuleDescriptor& rule_class);

  // Throws KeyError "Rule '<id>' not found in registry".
  RuleClassPtr get(std::string_view rule_id) const;
  std::vector<RuleClassPtr> get_all() const;
  // The classes of that category, in registry order; by value, so a member
  // and its text ("idle") select alike. An unknown text selects none.
  std::vector<RuleClassPtr> get_by_category(Category category) const;
  std::vector<RuleClassPtr> get_by_category(std::string_view category) const;
  // Absent: get_all(). Otherwise the classes of the listed ids in list order,
  // unregistered ids silently dropped, repeated ids repeated.
  std::vector<RuleClassPtr> get_enabled(
      const std::optional<std::vector<std::string>>& rule_ids = std::nullopt) const;
  // The registered ids, in registry order.
  std::vector<std::string> rule_ids() const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<std::string> order_;
  std::unordered_map<std::string, RuleClassPtr> rules_;
};

// The process-wide registry, made empty on first use and never destroyed
// before the process ends.
RuleRegistry& registry();

// Registers `rule_class` into registry() and returns the very argument.
const RuleDescriptor& register_rule(const RuleDescriptor& rule_class);

// Registers each DescribedRule class, in order.
template <class... Rules>
void register_rules() {
  (register_rule(Rules::rule_descriptor()), ...);
}

}  // namespace corvane

// Defines a plug-in's registration entry for the listed rule classes:
//   CORVANE_RULE_PLUGIN(StrayVolume)
#define CORVANE_RULE_PLUGIN(...)                                                    \
  extern "C" __attribute__((visibility("default"))) void corvane_register_rules() { \
    ::corvane::register_rules<__VA_ARGS__>();                                       \
  }
