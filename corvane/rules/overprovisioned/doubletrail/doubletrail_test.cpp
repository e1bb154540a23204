// AWS-CT-001 as loaded from its plug-in, scanning the fake AWS estate of
// fixtures/estate.json at a fixed scan time.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/log.h"
#include "corvane/cli/account_scanner.h"
#include "corvane/core/skipped_resources.h"
#include "corvane/pricing/cost_estimator.h"
#include "corvane/rules/testing/rule_harness.h"

namespace corvane::rules::testing {
namespace {

// A fixed instant keeps scanned_at and the exemption checks the same on every run.
const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");

// Each call loads a fresh rule instance from the built plug-in file.
std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-CT-001"); }

Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

// DescribeTrails in us-east-1 answering `trails`.
Json trails_estate(Json trails) {
  // One scripted answer to describe_trails in us-east-1, with `trails` as its trail list.
  return estate_of(
      {{"us-east-1",
        {{"cloudtrail", {{"describe_trails", Json::array({{{"reply", {{"trailList", trails}}}}})}}}}}});
}

// The ARN's account must match the fake session's caller account, or the rule drops the trail as
// another account's.
Json trail(const std::string& name, bool multi) {
  return {{"Name", name},
          {"TrailARN", "arn:aws:cloudtrail:us-east-1:111111111111:trail/" + name},
          {"HomeRegion", "us-east-1"},
          {"S3BucketName", "logs"},
          {"IsMultiRegionTrail", multi}};
}

// The declared permissions are checked apart from the calls: the rule needs both permissions
// though it makes only the two declared calls.
TEST(DoubleTrail, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-CT-001");
  EXPECT_EQ(r->resource_type(), "cloudtrail:trail");
  EXPECT_EQ(r->category(), Category::OVERPROVISIONED);
  EXPECT_TRUE(r->is_global());
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{"cloudtrail:DescribeTrails", "cloudtrail:GetTrailStatus"}));
  EXPECT_EQ(r->api_calls(),
            (std::vector<ApiCallDescriptor>{
                {"sts", "get_caller_identity", "fixed", 1, "Resolve account ID"},
                {"cloudtrail", "describe_trails", "fixed", 1, "List all trails in account"}}));
  // An empty estate suffices: the blast radius is the same for any trail and reads nothing.
  EXPECT_EQ(r->assess_blast_radius(*FakeAccount(estate_of(Json::object())).session(), Json::object(), "x"),
            BlastRadiusLevel::MEDIUM);
}

// Three multi-region trails (one homed in eu-west-1, listed twice as a
// shadow), one single-region trail and one without an ARN: "Zeta" sorts
// first by code point and is kept; the rest are reported in their home regions.
TEST(DoubleTrail, ScanReportsEachRedundantTrailOnceInItsHomeRegion) {
  FakeAccount aws(fixture_estate());
  SkippedResources skipped;
  // An estimator is supplied, yet each finding's adjusted waste is checked to stay unset, since
  // the rule never derives one.
  const auto cost =
      std::make_shared<pricing::CostEstimator>(std::make_shared<pricing::PricingClient>(nullptr, true), 0.3);
  TagExemptions exemptions;
  const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme",
                                     {.exemption_checker = &exemptions,
                                      .cost_estimator = cost.get(),
                                      .scan_time = kScanTime,
                                      .skipped = &skipped});

  // Four own trails remain after the shadow copy is dropped and the ARN-less record skipped:
  // "Zeta" is kept, "audit" and "org-trail" are its duplicates, and "app-single" follows.
  ASSERT_EQ(findings.size(), 3u);
  EXPECT_EQ(findings[0].resource_id, "audit");
  EXPECT_EQ(findings[0].region, "eu-west-1");
  EXPECT_EQ(findings[1].resource_id, "org-trail");
  EXPECT_EQ(findings[1].region, "us-east-1");
  EXPECT_EQ(findings[2].resource_id, "app-single");
  // Compared as serialized text, so the key order set in _create_finding is part of what is
  // checked.
  EXPECT_EQ(
      findings[0].evidence.dump(),
      R"({"trail_name":"audit","trail_arn":"arn:aws:cloudtrail:eu-west-1:111111111111:trail/audit",)"
      R"("is_multi_region":true,"home_region":"eu-west-1","s3_bucket":"audit-logs",)"
      R"("total_trails_in_account":4,"redundancy_reason":"duplicate_multi_region","lookback_days":0,)"
      R"("blast_radius_reason":"Deleting a trail stops audit logging for its scope. Verify the retained )"
      R"(trail provides equivalent coverage.","cost_estimate_quality":"approximate",)"
      R"("price_source":"built-in table, us-east-1"})");
  EXPECT_EQ(findings[2].evidence["redundancy_reason"], "covered_by_multi_region");
  EXPECT_EQ(findings[2].evidence["is_multi_region"], false);
  for (const Finding& f : findings) {
    // HIGH because the four counted trails reach the three-trail score.
    EXPECT_EQ(f.confidence, Confidence::HIGH);
    EXPECT_EQ(f.estimated_monthly_waste_usd, 2.0);
    EXPECT_EQ(f.adjusted_monthly_waste_usd, std::nullopt);
    EXPECT_EQ(f.ownership_signal, OwnershipSignal::UNKNOWN);
    EXPECT_EQ(f.blast_radius, BlastRadiusLevel::MEDIUM);
    EXPECT_EQ(f.tags, Json::object());
    EXPECT_EQ(f.account_id, kAccount);
  }
  // Only the record without an ARN is skipped; the repeated listing of a trail is dropped
  // silently.
  EXPECT_EQ(named_reasons(skipped.items()),
            (NamedReasons{
                {"no-arn", "missing field 'TrailARN'"},
            }));
  EXPECT_EQ(aws.params_of("describe_trails"), (std::vector<Json>{{{"includeShadowTrails", false}}}));
  // Confirms the scan issued no call that changes the account.
  EXPECT_TRUE(aws.only_reads());
}

Json homed_trail(const std::string& name, const std::string& home, bool multi) {
  Json t = trail(name, multi);
  t["HomeRegion"] = home;
  // Home region and ARN region are kept equal, so the trail appears only in its own region's
  // listing.
  t["TrailARN"] = "arn:aws:cloudtrail:" + home + ":111111111111:trail/" + name;
  return t;
}

// The account scanner over us-east-1 and eu-west-1, trails homed in both:
// without shadow trails each region lists the trails homed there. The rule
// runs once, in the first region, and reports what that region lists.
TEST(DoubleTrail, ATwoRegionScanRunsOnceInTheFirstRegion) {
  const Json main_trail = homed_trail("a-main", "us-east-1", true);
  const Json eu_copy = homed_trail("eu-copy", "eu-west-1", true);
  const Json us_copy = homed_trail("us-copy", "us-east-1", true);
  const Json single = homed_trail("app-single", "us-east-1", false);
  const auto listing = [](Json trails) {
    return Json{{"cloudtrail", {{"describe_trails", Json::array({{{"reply", {{"trailList", trails}}}}})}}}};
  };
  // us-east-1 lists "a-main", "us-copy" and "app-single"; eu-west-1 lists only "eu-copy".
  FakeAccount aws(estate_of({{"us-east-1", listing(Json::array({main_trail, us_copy, single}))},
                             {"eu-west-1", listing(Json::array({eu_copy}))}}));
  const auto session = aws.session();
  cli::AWSScanner scanner(*session, {std::shared_ptr<const BaseRule>(rule())}, nullptr, nullptr, "acme");
  cli::AccountScanOptions options;
  options.scan_time = kScanTime;
  const auto outcome =
      scanner.scan_with_status(std::vector<std::string>{"us-east-1", "eu-west-1"}, nullptr, options);

  EXPECT_TRUE(outcome.failed_rules.empty());
  std::vector<std::pair<std::string, std::string>> reported;
  for (const Finding& f : outcome.findings) reported.emplace_back(f.resource_id, f.region);
  // From us-east-1's listing alone: "a-main" sorts before "us-copy" and is kept, "app-single" is
  // covered, and "eu-copy" is never seen.
  EXPECT_EQ(reported, (std::vector<std::pair<std::string, std::string>>{{"us-copy", "us-east-1"},
                                                                        {"app-single", "us-east-1"}}));
  // A single listing across both regions shows the global rule ran once.
  EXPECT_EQ(aws.params_of("describe_trails").size(), 1u);
}

// Member account 222222222222 with its own trails beside the organization's
// trail "org-baseline" (its ARN in the management account 111111111111): the
// organization trail is neither reported nor kept in place of its own trails,
// and does not count among the account's trails.
TEST(DoubleTrail, ATrailOfAnotherAccountIsNeverAFindingNorTheOneKept) {
  const auto member_trail = [](const std::string& name, bool multi) {
    Json t = trail(name, multi);
    t["TrailARN"] = "arn:aws:cloudtrail:us-east-1:222222222222:trail/" + name;
    return t;
  };
  // Its ARN keeps account 111111111111, so the member account's scan drops it; the
  // IsOrganizationTrail flag itself is never read by the rule.
  Json org_trail = trail("org-baseline", true);
  org_trail["IsOrganizationTrail"] = true;
  struct Case {
    const char* name;
    Json trails;
    std::vector<std::string> reported;
  };
  // With one own trail beside the organization trail the account has fewer than two trails and
  // nothing is reported; with two own trails, "audit" is kept and "app" is covered.
  const Case cases[] = {
      {"own multi-region trail", Json::array({member_trail("audit", true), org_trail}), {}},
      {"own single-region trail", Json::array({org_trail, member_trail("app", false)}), {}},
      {"own multi and single",
       Json::array({org_trail, member_trail("audit", true), member_trail("app", false)}),
       {"app"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json estate = trails_estate(c.trails);
    // Re-keys the estate so the caller account becomes 222222222222, as the account expectation
    // below checks.
    Json& accounts = estate["accounts"];
    accounts["222222222222"] = accounts[kAccount];
    accounts.erase(kAccount);
    FakeAccount aws(estate);
    SkippedResources skipped;
    const auto findings =
        rule()->scan(*aws.session(), "us-east-1", "acme", {.scan_time = kScanTime, .skipped = &skipped});
    std::vector<std::string> reported;
    for (const Finding& f : findings) {
      reported.push_back(f.resource_id);
      EXPECT_EQ(f.account_id, "222222222222");
      // Two, not three: the organization trail is dropped before counting.
      EXPECT_EQ(f.evidence["total_trails_in_account"], 2);
    }
    EXPECT_EQ(reported, c.reported);
    // A trail of another account is left out without being recorded as skipped.
    EXPECT_TRUE(skipped.items().empty());
  }
}

TEST(DoubleTrail, OnlyTrailsBesideAMultiRegionTrailAreRedundant) {
  struct Case {
    const char* name;
    Json trails;
    std::vector<std::string> reported;
    Confidence confidence;
  };
  // Confidence is checked only where findings exist: MEDIUM for two trails, HIGH for three or
  // four.
  const Case cases[] = {
      {"none", Json::array(), {}, Confidence::MEDIUM},
      {"one multi", Json::array({trail("a", true)}), {}, Confidence::MEDIUM},
      {"two single", Json::array({trail("a", false), trail("b", false)}), {}, Confidence::MEDIUM},
      {"multi and single", Json::array({trail("s", false), trail("m", true)}), {"s"}, Confidence::MEDIUM},
      {"b, a, c multi",
       Json::array({trail("b", true), trail("a", true), trail("c", true)}),
       {"b", "c"},
       Confidence::HIGH},
      {"one multi, three single",
       Json::array({trail("x", false), trail("m", true), trail("y", false), trail("z", false)}),
       {"x", "y", "z"},
       Confidence::HIGH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAccount aws(trails_estate(c.trails));
    // No skipped sink and no exemption checker, so the rule runs with both absent.
    const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme", {.scan_time = kScanTime});
    std::vector<std::string> reported;
    for (const Finding& f : findings) {
      reported.push_back(f.resource_id);
      EXPECT_EQ(f.confidence, c.confidence);
    }
    EXPECT_EQ(reported, c.reported);
  }
}

// A refused listing is no evidence of "no trails": a warning, and the run is partial.
TEST(DoubleTrail, ARefusedListingMakesTheRunPartial) {
  // DescribeTrails answers with an access error instead of a trail list.
  FakeAccount aws(estate_of(
      {{"us-east-1",
        {{"cloudtrail",
          {{"describe_trails",
            Json::array({{{"error", {{"code", "AccessDeniedException"}, {"message", "no"}}}}})}}}}}}));
  SkippedResources skipped;
  log::Capture capture;
  const auto findings =
      rule()->scan(*aws.session(), "us-east-1", "acme", {.scan_time = kScanTime, .skipped = &skipped});
  EXPECT_TRUE(findings.empty());
  // The summary is built from the failure text the rule records for the refused call.
  EXPECT_EQ(skipped.summary(), "1 resource(s) skipped: DescribeTrails failed (AccessDeniedException)");
  EXPECT_TRUE(capture.contains(spdlog::level::warn, "CloudTrail describe_trails failed: "));
}

TEST(DoubleTrail, ProposalIsAdvisory) {
  // The finding's evidence is empty, which the remediation accepts because it reads nothing from
  // the finding.
  const Remediation r = rule()->generate_remediation(Finding({.tenant_id = "default",
                                                              .cloud = Cloud::AWS,
                                                              .account_id = kAccount,
                                                              .region = "us-east-1",
                                                              .resource_id = "audit",
                                                              .resource_type = "cloudtrail:trail",
                                                              .rule_id = "AWS-CT-001",
                                                              .category = Category::OVERPROVISIONED,
                                                              .confidence = Confidence::HIGH,
                                                              .evidence = Json::object(),
                                                              .blast_radius = BlastRadiusLevel::MEDIUM}));
  // No artifact of any kind: the proposal is advice only.
  EXPECT_FALSE(r.cli_script.has_value());
  EXPECT_FALSE(r.terraform.has_value());
  EXPECT_FALSE(r.openops.has_value());
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_TRUE(r.reversible);
  EXPECT_EQ(r.estimated_effort_minutes, 15);
  EXPECT_EQ(r.preconditions.size(), 3u);
  EXPECT_EQ(
      r.rollback_steps,
      (std::vector<std::string>{"Recreate trail with same configuration (historical events remain in S3)"}));
  EXPECT_EQ(
      r.risk_summary,
      "Deleting a trail stops audit logging for its scope. Verify the retained trail provides equivalent "
      "coverage before removing duplicates.");
}

}  // namespace
}  // namespace corvane::rules::testing
