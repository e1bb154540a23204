#include "corvane/rules/registry.h"

#include <gtest/gtest.h>

#include "corvane/base/errors.h"
#include "corvane/base/log.h"

namespace corvane {
namespace {

RuleDescriptor make_class(const std::string& id, Category category,
                          const std::string& resource_type = "test:x") {
  return {.rule_id = id, .resource_type = resource_type, .category = category, .factory = [] {
            return std::unique_ptr<BaseRule>();
          }};
}

std::vector<std::string> ids_of(const std::vector<RuleClassPtr>& classes) {
  std::vector<std::string> ids;
  for (const auto& c : classes) ids.push_back(c->rule_id);
  return ids;
}

TEST(RuleRegistry, EmptyRegistry) {
  const RuleRegistry empty;
  EXPECT_TRUE(empty.rule_ids().empty());
  EXPECT_TRUE(empty.get_all().empty());
  EXPECT_TRUE(empty.get_enabled().empty());
  try {
    empty.get("AWS-EBS-001");
    FAIL() << "expected KeyError";
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "Rule 'AWS-EBS-001' not found in registry");
  }
}

TEST(RuleRegistry, ReRegistrationWarnsReplacesAndKeepsPlace) {
  RuleRegistry reg;
  log::Capture capture;
  reg.register_class(make_class("AWS-EBS-001", Category::ORPHANED, "first"));
  reg.register_class(make_class("AWS-EC2-001", Category::IDLE));
  reg.register_class(make_class("AWS-EBS-001", Category::ORPHANED, "second"));

  EXPECT_EQ(reg.rule_ids(), (std::vector<std::string>{"AWS-EBS-001", "AWS-EC2-001"}));
  EXPECT_EQ(reg.get("AWS-EBS-001")->resource_type, "second");
  EXPECT_EQ(reg.get_all().front()->resource_type, "second");

  std::size_t warnings = 0;
  std::size_t debugs = 0;
  for (const auto& r : capture.records()) {
    if (r.logger != "corvane.rules.registry") continue;
    if (r.level == spdlog::level::warn) {
      ++warnings;
      EXPECT_EQ(r.message, "Rule AWS-EBS-001 already registered, overwriting");
    }
    if (r.level == spdlog::level::debug && r.message.rfind("Registered rule ", 0) == 0) ++debugs;
  }
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(debugs, 3u);
}

TEST(RuleRegistry, RefusesAClassWithoutIdOrFactory) {
  RuleRegistry reg;
  log::Capture capture;
  EXPECT_THROW(reg.register_class(make_class("", Category::IDLE)), ValueError);
  RuleDescriptor no_factory = make_class("AWS-X-001", Category::IDLE);
  no_factory.factory = nullptr;
  EXPECT_THROW(reg.register_class(no_factory), ValueError);
  EXPECT_TRUE(reg.rule_ids().empty());
  EXPECT_TRUE(capture.records().empty());
}

TEST(RuleRegistry, GetEnabledFollowsTheGivenList) {
  RuleRegistry reg;
  reg.register_class(make_class("AWS-EBS-001", Category::ORPHANED));
  reg.register_class(make_class("AWS-EC2-001", Category::IDLE));
  log::Capture capture;
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> ids;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"absent means all", std::nullopt, {"AWS-EBS-001", "AWS-EC2-001"}},
      {"list order wins",
       std::vector<std::string>{"AWS-EC2-001", "AWS-EBS-001"},
       {"AWS-EC2-001", "AWS-EBS-001"}},
      {"unknown dropped",
       std::vector<std::string>{"AWS-NOPE-001", "AWS-EBS-001", "AWS-NOPE-002"},
       {"AWS-EBS-001"}},
      {"empty list", std::vector<std::string>{}, {}},
      {"repeated id", std::vector<std::string>{"AWS-EBS-001", "AWS-EBS-001"}, {"AWS-EBS-001", "AWS-EBS-001"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_of(reg.get_enabled(c.ids)), c.expected) << c.name;
  EXPECT_TRUE(capture.records().empty());
}

TEST(RuleRegistry, ByCategoryAcceptsMemberOrText) {
  RuleRegistry reg;
  reg.register_class(make_class("AWS-EC2-001", Category::IDLE));
  reg.register_class(make_class("AWS-EBS-001", Category::ORPHANED));
  reg.register_class(make_class("AWS-NGW-001", Category::IDLE));
  const std::vector<std::string> idle = {"AWS-EC2-001", "AWS-NGW-001"};
  EXPECT_EQ(ids_of(reg.get_by_category(Category::IDLE)), idle);
  EXPECT_EQ(ids_of(reg.get_by_category("idle")), idle);
  EXPECT_TRUE(reg.get_by_category(Category::MODERNIZATION).empty());
  EXPECT_TRUE(reg.get_by_category("IDLE").empty());
}

TEST(RuleRegistry, ReturnedListsAreCopies) {
  RuleRegistry reg;
  reg.register_class(make_class("AWS-EBS-001", Category::ORPHANED));
  auto all = reg.get_all();
  all.clear();
  auto ids = reg.rule_ids();
  ids.push_back("AWS-FAKE-001");
  EXPECT_EQ(reg.rule_ids(), (std::vector<std::string>{"AWS-EBS-001"}));
  EXPECT_EQ(reg.get_all().size(), 1u);
}

TEST(RegisterRule, UsesTheProcessRegistryAndReturnsItsArgument) {
  const RuleDescriptor cls = make_class("TEST-PROCESS-001", Category::IDLE);
  const RuleDescriptor& returned = register_rule(cls);
  EXPECT_EQ(&returned, &cls);
  EXPECT_EQ(registry().get("TEST-PROCESS-001")->category, Category::IDLE);
  EXPECT_EQ(&registry(), &registry());
}

}  // namespace
}  // namespace corvane
