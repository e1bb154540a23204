// The rightsizing rules' hourly price lookup and resize saving, over small
// snapshot files.
#include "corvane/rules/overprovisioned/hourly_price.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "corvane/base/log.h"
#include "corvane/pricing/pricing_test_support.h"

namespace corvane::rules::overprovisioned {
namespace {

using pricing::testing::SnapshotFile;

const HourlyPriceTable kBuiltIn = {{"m5.large", 0.096}, {"m5.xlarge", 0.192}};
const HourlyPriceBook kBook{"ec2_instance", kBuiltIn,
                            "Failed to load pricing snapshot for EC2 instance lookup"};

TEST(HourlyPrice, SnapshotFirstThenStandInThenBuiltInTable) {
  SnapshotFile file(R"({"prices": {"ec2_instance": {
      "m5.large": {"eu-west-1": 0.107, "us-east-1": 0},
      "_default": {"sa-east-1": 0.5}}}})");
  const pricing::SnapshotLoader loader(file.path());
  const auto get_loader = [&]() -> const pricing::SnapshotLoader& { return loader; };
  auto logger = log::get("corvane.rules.overprovisioned.test");
  struct Case {
    const char* type;
    const char* region;
    std::optional<HourlyPrice> price;
    bool built_in_warning;
  };
  const Case cases[] = {
      {"m5.large", "eu-west-1", HourlyPrice{0.107, PriceSource::SNAPSHOT}, false},
      {"m5.large", "us-east-1", HourlyPrice{0.0, PriceSource::SNAPSHOT}, false},  // zero is a price
      {"m5.medium", "sa-east-1", HourlyPrice{0.5, PriceSource::SNAPSHOT_DEFAULT}, false},
      {"m5.xlarge", "ap-south-1", HourlyPrice{0.192, PriceSource::BUILT_IN}, true},
      {"x9.large", "ap-south-1", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " in " + c.region);
    log::Capture capture;
    EXPECT_EQ(lookup_hourly_price(get_loader, kBook, c.type, c.region, *logger), c.price);
    EXPECT_EQ(
        capture.contains(spdlog::level::warn, std::string("Using hardcoded us-east-1 price for ") + c.type +
                                                  " (region " + c.region + " not in snapshot)"),
        c.built_in_warning);
  }
}

TEST(HourlyPrice, AnUnreadableSnapshotLeavesTheBuiltInTable) {
  const pricing::SnapshotLoader missing("/nonexistent/pricing-snapshot.json");
  const auto get_loader = [&]() -> const pricing::SnapshotLoader& { return missing; };
  auto logger = log::get("corvane.rules.overprovisioned.test");
  for (int call = 0; call < 2; ++call) {  // tried again every time
    log::Capture capture;
    EXPECT_EQ(lookup_hourly_price(get_loader, kBook, "m5.large", "us-east-1", *logger),
              (HourlyPrice{0.096, PriceSource::BUILT_IN}));
    EXPECT_TRUE(
        capture.contains(spdlog::level::debug, "Failed to load pricing snapshot for EC2 instance lookup"));
    EXPECT_TRUE(
        capture.contains(spdlog::level::warn,
                         "Using hardcoded us-east-1 price for m5.large (region us-east-1 not in snapshot)"));
  }
}

TEST(HourlyPrice, ResizeWasteOnlyForOwnNonZeroPricesOfOneSourceThatSave) {
  const HourlyPrice xlarge{0.192, PriceSource::SNAPSHOT};
  const HourlyPrice large{0.096, PriceSource::SNAPSHOT};
  struct Case {
    const char* label;
    std::optional<HourlyPrice> current, target;
    std::optional<double> monthly;
  };
  const Case cases[] = {
      {"one size down", xlarge, large, 70.08},
      {"rounded to cents", HourlyPrice{0.342, PriceSource::BUILT_IN},
       HourlyPrice{0.171, PriceSource::BUILT_IN}, 124.83},
      {"no target", xlarge, std::nullopt, std::nullopt},
      {"no current price", std::nullopt, large, std::nullopt},
      {"target dearer", large, xlarge, std::nullopt},
      {"same price", large, large, std::nullopt},
      {"zero price", HourlyPrice{0.0, PriceSource::SNAPSHOT}, large, std::nullopt},
      {"stand-in current", HourlyPrice{0.5, PriceSource::SNAPSHOT_DEFAULT}, large, std::nullopt},
      {"stand-in target", xlarge, HourlyPrice{0.05, PriceSource::SNAPSHOT_DEFAULT}, std::nullopt},
      {"two sources", xlarge, HourlyPrice{0.096, PriceSource::BUILT_IN}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(resize_waste(c.current, c.target), c.monthly);
  }
}

// Both prices of a resize come from one source: the snapshot's for the
// region, else the built-in us-east-1 table's, else the resize is not priced.
TEST(HourlyPrice, AResizeIsPricedFromOneSourceOrNotAtAll) {
  SnapshotFile file(R"({"prices": {"ec2_instance": {
      "m5.8xlarge": {"eu-west-1": 1.712, "us-east-1": 1.536},
      "m5.4xlarge": {"eu-west-1": 0.856, "us-east-1": 0.768},
      "c6g.large": {"eu-west-1": 0.0768, "us-east-1": 0.068},
      "c6g.medium": {"us-east-1": 0.034},
      "z1d.large": {"eu-west-1": 0.2},
      "q1.large": {"eu-west-1": 0.3},
      "_default": {"eu-west-1": 0.01}}}})");
  const pricing::SnapshotLoader loader(file.path());
  const auto get_loader = [&]() -> const pricing::SnapshotLoader& { return loader; };
  const HourlyPriceTable built_in = {{"m5.8xlarge", 1.536}, {"m5.4xlarge", 0.768}, {"c6g.large", 0.068},
                                     {"c6g.medium", 0.034}, {"q1.medium", 0.1},    {"e1.2xlarge", 0.5},
                                     {"e1.xlarge", 0.5}};
  const HourlyPriceBook book{"ec2_instance", built_in,
                             "Failed to load pricing snapshot for EC2 instance lookup"};
  auto logger = log::get("corvane.rules.overprovisioned.test");
  const auto snapshot = [](double price) { return HourlyPrice{price, PriceSource::SNAPSHOT}; };
  const auto table = [](double price) { return HourlyPrice{price, PriceSource::BUILT_IN}; };
  struct Case {
    const char* label;
    const char* region;
    const char* current;
    std::optional<std::string> next;
    std::optional<HourlyPrice> current_price;
    std::optional<std::string> target;
    std::optional<HourlyPrice> target_price;
    std::optional<double> monthly;
  };
  const Case cases[] = {
      {"both in the snapshot for the region", "eu-west-1", "m5.8xlarge", "m5.4xlarge", snapshot(1.712),
       "m5.4xlarge", snapshot(0.856), 624.88},
      // The snapshot lacks c6g.medium in eu-west-1: never its large against
      // the table's medium, but the table for both.
      {"one side missing from the snapshot", "eu-west-1", "c6g.large", "c6g.medium", table(0.068),
       "c6g.medium", table(0.034), 24.82},
      {"a region the snapshot lacks", "ap-southeast-2", "m5.8xlarge", "m5.4xlarge", table(1.536),
       "m5.4xlarge", table(0.768), 560.64},
      {"no source prices both", "eu-west-1", "q1.large", "q1.medium", snapshot(0.3), "q1.medium",
       std::nullopt, std::nullopt},
      {"a target without any price does not exist", "eu-west-1", "z1d.large", "z1d.medium", snapshot(0.2),
       std::nullopt, std::nullopt, std::nullopt},
      {"an equal price is no resize", "us-east-1", "e1.2xlarge", "e1.xlarge", table(0.5), std::nullopt,
       std::nullopt, std::nullopt},
      {"no smaller size", "eu-west-1", "m5.8xlarge", std::nullopt, snapshot(1.712), std::nullopt,
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Resize resize = plan_resize(get_loader, book, c.region, *logger, c.current, c.next);
    EXPECT_EQ(resize.current_price, c.current_price);
    EXPECT_EQ(resize.target, c.target);
    EXPECT_EQ(resize.target_price, c.target_price);
    EXPECT_EQ(resize.monthly_waste, c.monthly);
  }
}

}  // namespace
}  // namespace corvane::rules::overprovisioned
