#include "corvane/rules/registry.h"

#include <mutex>

#include "corvane/base/errors.h"
#include "corvane/base/log.h"

namespace corvane {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("corvane.rules.registry");
  return instance;
}

}  // namespace

void RuleRegistry::register_class(const RuleDescriptor& rule_class) {
  if (rule_class.rule_id.empty()) throw ValueError("Rule class has no rule_id");
  if (!rule_class.factory) throw ValueError("Rule class " + rule_class.rule_id + " has no factory");
  auto stored = std::make_shared<const RuleDescriptor>(rule_class);
  bool replaced = false;
  {
    std::unique_lock lock(mutex_);
    auto [it, inserted] = rules_.try_emplace(rule_class.rule_id, stored);
    if (inserted) {
      order_.push_back(rule_class.rule_id);
    } else {
      it->second = std::move(stored);
      replaced = true;
    }
  }
  if (replaced) logger()->warn("Rule {} already registered, overwriting", rule_class.rule_id);
  logger()->debug("Registered rule {}", rule_class.rule_id);
}

RuleClassPtr RuleRegistry::get(std::string_view rule_id) const {
  std::shared_lock lock(mutex_);
  auto it = rules_.find(std::string(rule_id));
  if (it == rules_.end()) throw KeyError("Rule '" + std::string(rule_id) + "' not found in registry");
  return it->second;
}

std::vector<RuleClassPtr> RuleRegistry::get_all() const {
  std::shared_lock lock(mutex_);
  std::vector<RuleClassPtr> out;
  out.reserve(order_.size());
  for (const auto& id : order_) out.push_back(rules_.at(id));
  return out;
}

std::vector<RuleClassPtr> RuleRegistry::get_by_category(Category category) const {
  return get_by_category(to_text(category));
}

std::vector<RuleClassPtr> RuleRegistry::get_by_category(std::string_view category) const {
  std::shared_lock lock(mutex_);
  std::vector<RuleClassPtr> out;
  for (const auto& id : order_) {
    const auto& rule = rules_.at(id);
    if (to_text(rule->category) == category) out.push_back(rule);
  }
  return out;
}

std::vector<RuleClassPtr> RuleRegistry::get_enabled(
    const std::optional<std::vector<std::string>>& rule_ids) const {
  if (!rule_ids) return get_all();
  std::shared_lock lock(mutex_);
  std::vector<RuleClassPtr> out;
  for (const auto& id : *rule_ids) {
    auto it = rules_.find(id);
    if (it != rules_.end()) out.push_back(it->second);
  }
  return out;
}

std::vector<std::string> RuleRegistry::rule_ids() const {
  std::shared_lock lock(mutex_);
  return order_;
}

RuleRegistry& registry() {
  // Never destroyed: plug-ins and late readers may outlive static teardown.
  static RuleRegistry* const instance = new RuleRegistry();
  return *instance;
}

const RuleDescriptor& register_rule(const RuleDescriptor& rule_class) {
  registry().register_class(rule_class);
  return rule_class;
}

}  // namespace corvane
