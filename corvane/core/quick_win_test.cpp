#include "corvane/core/quick_win.h"

#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace corvane {
namespace {

FindingData quick_win_data() {
  return FindingData{.tenant_id = "default",
                     .cloud = Cloud::AWS,
                     .account_id = "123456789012",
                     .region = "us-east-1",
                     .resource_id = "vol-1",
                     .resource_type = "ec2:volume",
                     .rule_id = "AWS-EBS-001",
                     .category = Category::ORPHANED,
                     .confidence = Confidence::HIGH,
                     .blast_radius = BlastRadiusLevel::LOW,
                     .estimated_monthly_waste_usd = 5.0};
}

Remediation with_effort(long long minutes) {
  return Remediation{
      .safe_to_automate = true, .requires_approval = false, .estimated_effort_minutes = minutes};
}

TEST(QuickWin, EachTestDecides) {
  struct Case {
    const char* name;
    std::function<void(FindingData&)> edit;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"baseline, no proposal (15 min)", [](FindingData&) {}, true},
      {"effort 30", [](FindingData& d) { d.remediation = with_effort(30); }, true},
      {"effort 0", [](FindingData& d) { d.remediation = with_effort(0); }, true},
      {"effort 31", [](FindingData& d) { d.remediation = with_effort(31); }, false},
      {"advisory rule", [](FindingData& d) { d.rule_id = "AWS-RI-001"; }, false},
      {"medium confidence", [](FindingData& d) { d.confidence = Confidence::MEDIUM; }, false},
      {"medium blast radius", [](FindingData& d) { d.blast_radius = BlastRadiusLevel::MEDIUM; }, false},
      {"waste 4.99", [](FindingData& d) { d.estimated_monthly_waste_usd = 4.99; }, false},
      {"hygiene class", [](FindingData& d) { d.finding_class = "hygiene"; }, false},
      {"empty class", [](FindingData& d) { d.finding_class = ""; }, false},
      {"lower-case texts",
       [](FindingData& d) {
         d.confidence = "high";
         d.blast_radius = "low";
       },
       true},
      {"mixed-case text", [](FindingData& d) { d.confidence = "High"; }, true},
      {"always-hygiene rule",
       [](FindingData& d) {
         d.rule_id = "AWS-BEDROCK-003";
         d.estimated_monthly_waste_usd = 900.0;
       },
       false},
      {"absent waste with cost class",
       [](FindingData& d) {
         d.finding_class = "cost";
         d.estimated_monthly_waste_usd.reset();
       },
       false},
      // A waste that is not a number is no evidence of a worthwhile change.
      {"NaN waste with cost class",
       [](FindingData& d) {
         d.finding_class = "cost";
         d.estimated_monthly_waste_usd = std::numeric_limits<double>::quiet_NaN();
       },
       false},
  };
  for (const auto& c : cases) {
    FindingData d = quick_win_data();
    c.edit(d);
    EXPECT_EQ(is_quick_win(Finding(d)), c.expected) << c.name;
  }
}

TEST(QuickWin, AdvisorySetHasNineteenRulesAndNoHygieneRule) {
  EXPECT_EQ(ADVISORY_RULES.size(), 19u);
  EXPECT_FALSE(ADVISORY_RULES.contains("AWS-SG-001"));
  EXPECT_FALSE(ADVISORY_RULES.contains("AWS-BEDROCK-003"));
}

}  // namespace
}  // namespace corvane
