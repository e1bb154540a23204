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

TEST(HourlyPrice, ResizeWasteOnlyForOwnNonZeroPricesThatSave) {
  const HourlyPrice xlarge{0.192, PriceSource::SNAPSHOT};
  const HourlyPrice large{0.096, PriceSource::BUILT_IN};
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(resize_waste(c.current, c.target), c.monthly);
  }
}

TEST(HourlyPrice, AResizeTargetsOnlyATypeWithItsOwnPrice) {
  const auto price_of = [](const std::string& type) -> std::optional<HourlyPrice> {
    if (type == "m5.xlarge") return HourlyPrice{0.192, PriceSource::SNAPSHOT};
    if (type == "m5.large") return HourlyPrice{0.096, PriceSource::BUILT_IN};
    if (type == "m5.medium") return HourlyPrice{0.05, PriceSource::SNAPSHOT_DEFAULT};
    return std::nullopt;
  };
  const Resize down = plan_resize("m5.xlarge", "m5.large", price_of);
  EXPECT_EQ(down.target, "m5.large");
  EXPECT_EQ(down.monthly_waste, 70.08);
  for (const char* next : {"m5.medium", "m5.nano"}) {  // a stand-in price, no price at all
    SCOPED_TRACE(next);
    const Resize none = plan_resize("m5.large", next, price_of);
    EXPECT_EQ(none.target, std::nullopt);
    EXPECT_EQ(none.target_price, std::nullopt);
    EXPECT_EQ(none.current_price, (HourlyPrice{0.096, PriceSource::BUILT_IN}));
    EXPECT_EQ(none.monthly_waste, std::nullopt);
  }
  EXPECT_EQ(plan_resize("t3.nano", std::nullopt, price_of).monthly_waste, std::nullopt);
}

}  // namespace
}  // namespace corvane::rules::overprovisioned
