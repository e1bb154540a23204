#include "corvane/cli/commands/common.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvane::cli {
namespace {

RuleDescriptor rule_class(const std::string& id) {
  RuleDescriptor d;
  d.rule_id = id;
  d.resource_type = "ec2:volume";
  d.factory = [] { return std::unique_ptr<BaseRule>(); };
  return d;
}

TEST(ScanOptions, RuleIdListsAreSplitTrimmedAndNeverEmpty) {
  EXPECT_EQ(parse_rule_ids("AWS-EBS-001"), (std::vector<std::string>{"AWS-EBS-001"}));
  EXPECT_EQ(parse_rule_ids(" AWS-EBS-001 ,AWS-SNAP-001,,"),
            (std::vector<std::string>{"AWS-EBS-001", "AWS-SNAP-001"}));
  for (const char* empty : {"", ",", " , "}) EXPECT_THROW(parse_rule_ids(empty), UsageError) << empty;
}

TEST(ScanOptions, RulesAreSelectedInRequestOrderAndUnknownIdsRefused) {
  RuleRegistry registry;
  for (const char* id : {"AWS-EBS-001", "AWS-SNAP-001", "AWS-AMI-001"})
    registry.register_class(rule_class(id));

  const auto ids = [](const std::vector<RuleClassPtr>& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) out.push_back(r->rule_id);
    return out;
  };
  EXPECT_EQ(ids(select_rules(registry, std::nullopt)),
            (std::vector<std::string>{"AWS-EBS-001", "AWS-SNAP-001", "AWS-AMI-001"}));
  EXPECT_EQ(
      ids(select_rules(registry, std::vector<std::string>{"AWS-AMI-001", "AWS-EBS-001", "AWS-AMI-001"})),
      (std::vector<std::string>{"AWS-AMI-001", "AWS-EBS-001"}));
  try {
    select_rules(registry, std::vector<std::string>{"AWS-EBS-001", "AWS-NOPE-001"});
    FAIL() << "an unknown id was accepted";
  } catch (const UsageError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Unknown rule id: AWS-NOPE-001", 0), 0u) << e.what();
    EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
  }
}

TEST(ScanOptions, DiscountFactorMustLieBetweenZeroAndOne) {
  for (double ok : {0.0, 0.3, 1.0}) EXPECT_NO_THROW(check_discount_factor(ok)) << ok;
  for (double bad : {-0.01, 1.5, std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_THROW(check_discount_factor(bad), UsageError) << bad;
  try {
    check_discount_factor(1.5);
  } catch (const UsageError& e) {
    EXPECT_NE(std::string(e.what()).find("between 0 and 1"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("1.5"), std::string::npos);
  }
}

TEST(ScanOptions, RegionsComeAsListsOrRepeatsAndMustLookLikeRegionNames) {
  EXPECT_EQ(parse_regions({"us-east-1,eu-west-1", " us-gov-west-1 ", "us-east-1"}),
            (std::vector<std::string>{"us-east-1", "eu-west-1", "us-gov-west-1"}));
  EXPECT_EQ(parse_regions({}), std::vector<std::string>{});
  for (const char* bad : {"", ",", "us-east", "US-EAST-1", "us_east_1", "useast1", "us-east-1;rm", "../x-1"})
    EXPECT_THROW(parse_regions({bad}), UsageError) << bad;
}

TEST(ScanOptions, OnlyTheThreeScanProfilesAreAccepted) {
  for (const char* ok : {"quick", "deep", "audit"}) EXPECT_NO_THROW(check_scan_profile(ok));
  for (const char* bad : {"", "Quick", "full"}) EXPECT_THROW(check_scan_profile(bad), UsageError) << bad;
}

}  // namespace
}  // namespace corvane::cli
