#include "corvane/pricing/cost_estimator.h"

#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/errors.h"
#include "corvane/pricing/pricing_test_support.h"

namespace corvane::pricing {
namespace {

using testing::SnapshotFile;

const char* const kDoc = R"({"prices": {
  "ec2_volume": {"gp2": {"us-east-1": 0.1}, "odd": {"us-east-1": 0.123456789}},
  "eip": {"_default": {"us-east-1": 0.0}}
}})";

TEST(CostEstimator, UnitPriceTimesQuantityRoundedToFourPlaces) {
  SnapshotFile file(kDoc);
  auto client = std::make_shared<PricingClient>(nullptr, true, file.path());
  CostEstimator estimator(client);
  // 0.1 * 3 is 0.30000000000000004 before rounding.
  EXPECT_EQ(estimator.estimate_monthly_waste("ec2_volume", "us-east-1", "gp2", 3), 0.3);
  EXPECT_EQ(estimator.estimate_monthly_waste("ec2_volume", "us-east-1", "odd"), 0.1235);
  EXPECT_EQ(estimator.estimate_monthly_waste("ec2_volume", "us-east-1", "odd", 100.0, Json{{"iops", 1}}),
            12.3457);
  EXPECT_EQ(estimator.estimate_monthly_waste("eip", "us-east-1"), 0.0);
  EXPECT_EQ(estimator.estimate_monthly_waste("eip", "sa-east-1"), std::nullopt);
  // Through the interface the rules see.
  const CostEstimatorInterface& seen_by_rules = estimator;
  EXPECT_EQ(seen_by_rules.estimate_monthly_waste("ec2_volume", "us-east-1", "gp2", 500), 50.0);
}

TEST(CostEstimator, TellsAVariantsOwnPriceFromTheDefaultStandIn) {
  SnapshotFile file(
      R"({"prices": {"ec2_volume": {"gp2": {"us-east-1": 0.1}, "_default": {"us-east-1": 0.1}}}})");
  CostEstimator estimator(std::make_shared<PricingClient>(nullptr, true, file.path()));
  EXPECT_TRUE(estimator.has_own_price("ec2_volume", "us-east-1", "gp2"));
  EXPECT_FALSE(estimator.has_own_price("ec2_volume", "us-east-1", "gp3"));  // priced by "_default" only
  EXPECT_EQ(estimator.estimate_monthly_waste("ec2_volume", "us-east-1", "gp3", 10), 1.0);
  EXPECT_FALSE(estimator.has_own_price("ec2_volume", "eu-west-1", "gp2"));
}

TEST(CostEstimator, PricingErrorsPassThrough) {
  CostEstimator estimator(std::make_shared<PricingClient>(nullptr, true, "/nonexistent/snapshot.json"), 0.2);
  EXPECT_THROW(estimator.estimate_monthly_waste("eip", "us-east-1"), PricingError);
}

TEST(CostEstimator, DiscountIsAppliedOnlyWhenConfigured) {
  auto client = std::make_shared<PricingClient>(nullptr, true, "/unused");
  struct Case {
    std::optional<double> factor;
    double monthly;
    std::optional<double> adjusted;
  };
  const std::vector<Case> cases = {
      {0.2, 12.345678, 9.8765}, {0.0, 12.34567, 12.3457},  // a configured zero still rounds
      {1.5, 10.0, -5.0},                                   // unchecked factors
      {-0.2, 10.0, 12.0},       {std::nullopt, 10.0, std::nullopt}, {std::nullopt, 0.0, std::nullopt},
  };
  for (const Case& c : cases) {
    CostEstimator estimator(client, c.factor);
    EXPECT_EQ(estimator.discount_factor(), c.factor);
    EXPECT_EQ(estimator.apply_discount(c.monthly), c.adjusted)
        << "factor " << c.factor.value_or(-99) << " of " << c.monthly;
  }
}

}  // namespace
}  // namespace corvane::pricing
