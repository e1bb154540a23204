// AWS-ELB-001 as loaded from its plug-in, scanning the fake AWS estate of
// fixtures/estate.json at a fixed scan time.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/errors.h"
#include "corvane/base/log.h"
#include "corvane/core/skipped_resources.h"
#include "corvane/pricing/cost_estimator.h"
#include "corvane/rules/testing/rule_harness.h"

namespace corvane::rules::testing {
namespace {

const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");
// This is the prefix shared by every load balancer ARN in these tests. Each ARN is built by
// appending type/name/id, for example "app/empty-alb/0001".
const std::string kArn = "arn:aws:elasticloadbalancing:us-east-1:111111111111:loadbalancer/";

// Each call loads a fresh rule instance from the plug-in by its id, so no test shares rule state
// with another.
std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-ELB-001"); }

// The fixture directory comes from a build-time macro. The estate holds the three pages of ten
// balancers described above the scan test.
Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

// Checks the static descriptor. Vector equality compares element by element, so the order of
// permissions and API calls is part of what is asserted.
TEST(IdleBalancer, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-ELB-001");
  EXPECT_EQ(r->resource_type(), "elbv2:loadbalancer");
  EXPECT_EQ(r->category(), Category::IDLE);
  EXPECT_FALSE(r->is_global());
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{
                "elasticloadbalancing:DescribeLoadBalancers", "elasticloadbalancing:DescribeTargetGroups",
                "elasticloadbalancing:DescribeTargetHealth", "elasticloadbalancing:DescribeTags",
                "cloudwatch:GetMetricStatistics"}));
  // Each descriptor reads as service, operation, whether it runs once per scan ("fixed") or once
  // per balancer ("per_resource"), a count, and a description. The two fixed calls come first.
  EXPECT_EQ(
      r->api_calls(),
      (std::vector<ApiCallDescriptor>{
          {"sts", "get_caller_identity", "fixed", 1, "Resolve account ID"},
          {"elbv2", "describe_load_balancers", "fixed", 1, "Paginated list of all load balancers"},
          {"elbv2", "describe_tags", "per_resource", 1, "Fetch tags per load balancer"},
          {"elbv2", "describe_target_groups", "per_resource", 1, "Check if load balancer has target groups"},
          {"elbv2", "describe_target_health", "per_resource", 1,
           "Check healthy target count per target group"},
          {"cloudwatch", "get_metric_statistics", "per_resource", 1,
           "Request/flow count metric per load balancer"}}));
  // The session comes from an empty estate, and the resource JSON and id are placeholders. A
  // MEDIUM answer here shows the level does not depend on anything the rule could read.
  EXPECT_EQ(r->assess_blast_radius(*FakeAccount(estate_of(Json::object())).session(), Json::object(), "x"),
            BlastRadiusLevel::MEDIUM);
}

// Three pages of ten load balancers: empty, healthy, quiet with unhealthy
// targets, busy without healthy targets, a young gateway one, an exempt one,
// and four whose tags, target health, metric or target groups cannot be read.
TEST(IdleBalancer, ScanReportsIdleBalancersAndSkipsWhatItCannotJudge) {
  FakeAccount aws(fixture_estate());
  TagExemptions exemptions;
  SkippedResources skipped;
  // The 0.2 passed here shows up as adjusted = monthly × 0.8 in the expected rows: 16.425 → 13.14
  // and 9.125 → 7.3.
  const auto cost =
      std::make_shared<pricing::CostEstimator>(std::make_shared<pricing::PricingClient>(nullptr, true), 0.2);
  log::Capture capture;
  const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme",
                                     {.exemption_checker = &exemptions,
                                      .cost_estimator = cost.get(),
                                      .scan_time = kScanTime,
                                      .skipped = &skipped});

  // Four of the ten balancers are reported. Healthy, busy and exempt ones yield nothing, and the
  // three whose target or metric reads failed are skipped instead.
  ASSERT_EQ(findings.size(), 4u);
  struct Expected {
    std::string arn;
    Confidence confidence;
    OwnershipSignal ownership;
    double monthly;
    double adjusted;
    std::string evidence;
  };
  // Rows are in the order the findings come back, which follows the balancers' order in the
  // fixture pages. The loop below pairs rows and findings by index.
  const Expected expected[] = {
      {kArn + "app/empty-alb/0001", Confidence::HIGH, OwnershipSignal::OWNED, 16.425, 13.14,
       R"({"lb_name":"empty-alb","lb_type":"application","target_group_count":0,"healthy_target_count":0,)"
       R"("total_target_count":0,"no_requests_14d":true,"age_days":106.0,"age_coverage_ratio":7.571,)"
       R"("age_coverage_sufficient":true,"lookback_days":14,)"
       R"("blast_radius_reason":"Load balancer may have DNS records or client integrations",)"
       R"("cost_estimate_quality":"approximate"})"},
      // The only tag description belongs to another ARN: no tags.
      {kArn + "net/quiet-nlb/0003", Confidence::MEDIUM, OwnershipSignal::UNOWNED, 16.425, 13.14,
       R"({"lb_name":"quiet-nlb","lb_type":"network","target_group_count":2,"healthy_target_count":0,)"
       R"("total_target_count":3,"no_requests_14d":true,"age_days":106.0,"age_coverage_ratio":7.571,)"
       R"("age_coverage_sufficient":true,"lookback_days":14,)"
       R"("blast_radius_reason":"Load balancer may have DNS records or client integrations",)"
       R"("cost_estimate_quality":"approximate"})"},
      // 3.5 days old: the age guard keeps it at MEDIUM and says why.
      {kArn + "gwy/young-gwlb/0005", Confidence::MEDIUM, OwnershipSignal::UNOWNED, 9.125, 7.3,
       R"({"lb_name":"young-gwlb","lb_type":"gateway","target_group_count":0,"healthy_target_count":0,)"
       R"("total_target_count":0,"no_requests_14d":true,"age_days":3.5,"age_coverage_ratio":0.25,)"
       R"("age_coverage_sufficient":false,"lookback_days":14,)"
       R"("blast_radius_reason":"Load balancer may have DNS records or client integrations",)"
       R"("cost_estimate_quality":"approximate","confidence_downgrade_reason":"Resource is only 3.5 day(s) old, )"
       R"(but the rule relies on a 14-day observation window. Coverage 25% is below the 50% minimum (7.0 days) )"
       R"(required for HIGH confidence \u2014 there is not yet enough history to distinguish 'genuinely idle' )"
       R"(from 'newly deployed'."})"},
      // Its tags were refused: judged without them, never exempt, UNOWNED.
      {kArn + "app/tagless-alb/0007", Confidence::HIGH, OwnershipSignal::UNOWNED, 16.425, 13.14,
       R"({"lb_name":"tagless-alb","lb_type":"application","target_group_count":0,"healthy_target_count":0,)"
       R"("total_target_count":0,"no_requests_14d":true,"age_days":106.0,"age_coverage_ratio":7.571,)"
       R"("age_coverage_sufficient":true,"lookback_days":14,)"
       R"("blast_radius_reason":"Load balancer may have DNS records or client integrations",)"
       R"("cost_estimate_quality":"approximate"})"},
  };
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    SCOPED_TRACE(expected[i].arn);
    EXPECT_EQ(f.resource_id, expected[i].arn);
    EXPECT_EQ(f.confidence, expected[i].confidence);
    EXPECT_EQ(f.ownership_signal, expected[i].ownership);
    // Exact double equality: the monthly and adjusted figures must come out of the rule exactly as
    // written here.
    EXPECT_EQ(f.estimated_monthly_waste_usd, expected[i].monthly);
    EXPECT_EQ(f.adjusted_monthly_waste_usd, expected[i].adjusted);
    EXPECT_EQ(f.evidence.dump(-1, ' ', true), expected[i].evidence);
    EXPECT_EQ(f.blast_radius, BlastRadiusLevel::MEDIUM);
    EXPECT_EQ(f.account_id, kAccount);
    EXPECT_EQ(f.scanned_at, "2026-01-15T00:00:00+00:00");
  }

  // Refused tags give an empty tag object, not an error. The finding is still emitted with UNOWNED
  // ownership.
  EXPECT_EQ(findings[3].tags, Json::object());
  // failed_reads lists reads that failed but still led to a finding. The tagless balancer appears
  // here and not among the skipped items.
  EXPECT_EQ(named_reasons(skipped.failed_reads()),
            (NamedReasons{
                {kArn + "app/tagless-alb/0007", "DescribeTags failed (Throttling), exemption not checked"},
            }));
  // items() are balancers left unjudged and unreported, one per failed target-health, metric or
  // target-group read.
  const auto items = skipped.items();
  ASSERT_EQ(items.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected_skips = {
      {kArn + "app/halfread-alb/0008", "DescribeTargetHealth failed (Throttling)"},
      {kArn + "app/throttled-alb/0009", "GetMetricStatistics RequestCount failed (Throttling)"},
      {kArn + "app/groupless-alb/0010", "DescribeTargetGroups failed (AccessDenied)"},
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].resource_id, expected_skips[i].first);
    EXPECT_EQ(items[i].reason, expected_skips[i].second);
  }
  // The same tag failure is logged as a warning that names the rule and the balancer's ARN.
  EXPECT_TRUE(capture.contains(spdlog::level::warn,
                               "AWS-ELB-001: DescribeTags failed (Throttling), exemption "
                               "not checked for " +
                                   kArn + "app/tagless-alb/0007"));

  // Each type is measured where it publishes; healthy and exempt ones are not
  // measured at all, and the exempt one's target groups are not read. The
  // one whose tags were refused is judged without them.
  std::vector<std::string> measured;
  // One entry per metric query is built from namespace, metric name and the first dimension's
  // value, which is the ARN suffix.
  for (const Json& p : aws.params_of("get_metric_statistics"))
    measured.push_back(p["Namespace"].get<std::string>() + " " + p["MetricName"].get<std::string>() + " " +
                       p["Dimensions"][0]["Value"].get<std::string>());
  // Application balancers are measured on RequestCount; network and gateway ones on
  // ActiveFlowCount. Missing are 0002 (healthy), 0006 (exempt), and 0008 and 0010, whose target
  // reads failed before any metric was fetched. Busy 0004 is measured but not reported.
  EXPECT_EQ(measured, (std::vector<std::string>{
                          "AWS/ApplicationELB RequestCount app/empty-alb/0001",
                          "AWS/NetworkELB ActiveFlowCount net/quiet-nlb/0003",
                          "AWS/ApplicationELB RequestCount app/busy-alb/0004",
                          "AWS/GatewayELB ActiveFlowCount gwy/young-gwlb/0005",
                          "AWS/ApplicationELB RequestCount app/tagless-alb/0007",
                          "AWS/ApplicationELB RequestCount app/throttled-alb/0009",
                      }));
  // The exemption is decided from tags before target groups are read, so the exempt balancer never
  // reaches DescribeTargetGroups.
  for (const Json& p : aws.params_of("describe_target_groups"))
    EXPECT_NE(p["LoadBalancerArn"], kArn + "app/exempt-alb/0006");
  // Tags are read once for each of the ten balancers, including the ones that end up skipped.
  EXPECT_EQ(aws.params_of("describe_tags").size(), 10u);
  // One listing call per fixture page: three pages, three calls.
  EXPECT_EQ(aws.params_of("describe_load_balancers").size(), 3u);
  // The scan must issue only read calls against the account.
  EXPECT_TRUE(aws.only_reads());
}

// Table-driven test on one balancer whose target groups, target states and traffic vary. A missing
// expected confidence means no finding.
TEST(IdleBalancer, OutcomesFollowTargetsAndTraffic) {
  struct Case {
    const char* label;
    Json groups;                // TargetGroups of the reply
    Json states;                // target states of the one group
    std::optional<double> max;  // traffic maximum; absent: no datapoints
    std::optional<Confidence> expected;
  };
  const Json one_group = Json::array({{{"TargetGroupArn", "tg-1"}}});
  // No groups and no traffic give HIGH. Traffic without groups, or unhealthy targets without
  // traffic, still report at MEDIUM. Unhealthy targets with traffic, or any healthy target, report
  // nothing.
  const Case cases[] = {
      {"no groups, no traffic", Json::array(), Json::array(), std::nullopt, Confidence::HIGH},
      {"no groups, traffic", Json::array(), Json::array(), 7.0, Confidence::MEDIUM},
      {"unhealthy, zero traffic", one_group, Json::array({"unhealthy"}), 0.0, Confidence::MEDIUM},
      {"unhealthy, traffic", one_group, Json::array({"initial"}), 1.0, std::nullopt},
      {"healthy", one_group, Json::array({"healthy"}), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Json health = Json::array();
    // Builds one TargetHealthDescriptions entry per listed state, all under the single group tg-1.
    for (const Json& s : c.states) health.push_back({{"TargetHealth", {{"State", s}}}});
    Json datapoints = Json::array();
    // Zero datapoints stands for "no traffic data at all", which is different from a datapoint
    // whose Maximum is 0.0.
    if (c.max) datapoints.push_back({{"Timestamp", "2026-01-10T00:00:00Z"}, {"Maximum", *c.max}});
    // A one-region estate in which every operation has a single reply, so each case sees exactly
    // these groups, states and datapoints.
    const Json regions = {
        {"us-east-1",
         {{"elbv2",
           {{"describe_load_balancers",
             Json::array(
                 {{{"reply", {{"LoadBalancers", Json::array({{{"LoadBalancerArn", kArn + "app/x/1"}}})}}}}})},
            {"describe_target_groups", Json::array({{{"reply", {{"TargetGroups", c.groups}}}}})},
            {"describe_target_health", Json::array({{{"reply", {{"TargetHealthDescriptions", health}}}}})}}},
          {"cloudwatch",
           {{"get_metric_statistics", Json::array({{{"reply", {{"Datapoints", datapoints}}}}})}}}}}};
    FakeAccount aws(estate_of(regions));
    const auto findings = rule()->scan(*aws.session(), "us-east-1", "default", {.scan_time = kScanTime});
    if (!c.expected) {
      EXPECT_TRUE(findings.empty());
      continue;
    }
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].confidence, *c.expected);
    // No "Type": an application load balancer; no "CreatedTime": old enough.
    EXPECT_EQ(findings[0].evidence["lb_type"], "application");
    EXPECT_EQ(findings[0].evidence["age_days"], 14.0);
    // Ratio is age over lookback: 14 / 14 = 1.0, which is enough coverage that no downgrade reason
    // is added.
    EXPECT_EQ(findings[0].evidence["age_coverage_ratio"], 1.0);
    EXPECT_FALSE(findings[0].evidence.contains("confidence_downgrade_reason"));
    EXPECT_EQ(findings[0].adjusted_monthly_waste_usd, std::nullopt);
  }
}

// Target groups are read over every page: a healthy group on the second
// page keeps the balancer from being reported, and a second page that fails
// skips the balancer, named.
TEST(IdleBalancer, TargetGroupsAreReadOverEveryPage) {
  // Two balancers share the same two-page target group reply. Only the second one's page-two read
  // is made to fail.
  const std::string busy = kArn + "app/busy/1", unread = kArn + "app/unread/2";
  // Page one is empty and page two holds tg-1. A reader that stopped after page one would see no
  // groups and report the busy balancer.
  const Json two_pages = {{{"TargetGroups", Json::array()}},
                          {{"TargetGroups", Json::array({{{"TargetGroupArn", "tg-1"}}})}}};
  // The error entry matches only the unread balancer's request carrying the page-two marker. Every
  // other describe_target_groups request gets the two pages. Target health always reports healthy.
  const Json regions = {
      {"us-east-1",
       {{"elbv2",
         {{"describe_load_balancers",
           Json::array({{{"reply",
                          {{"LoadBalancers",
                            Json::array({{{"LoadBalancerArn", busy}}, {{"LoadBalancerArn", unread}}})}}}}})},
          {"describe_target_groups",
           Json::array({{{"match", {{"LoadBalancerArn", unread}, {"Marker", "fakeaws-page-1"}}},
                         {"error", {{"status", 400}, {"code", "Throttling"}, {"message", "slow"}}}},
                        {{"pages", two_pages}}})},
          {"describe_target_health",
           Json::array({{{"reply",
                          {{"TargetHealthDescriptions",
                            Json::array({{{"TargetHealth", {{"State", "healthy"}}}}})}}}}})}}}}}};
  FakeAccount aws(estate_of(regions));
  SkippedResources skipped;
  const auto findings =
      rule()->scan(*aws.session(), "us-east-1", "default", {.scan_time = kScanTime, .skipped = &skipped});
  // The healthy target found on busy's second page keeps it unreported, and unread is skipped
  // rather than reported.
  EXPECT_TRUE(findings.empty());
  ASSERT_EQ(skipped.items().size(), 1u);
  EXPECT_EQ(skipped.items()[0].resource_id, unread);
  EXPECT_EQ(skipped.items()[0].reason, "DescribeTargetGroups failed (Throttling)");
  const auto reads = aws.params_of("describe_target_groups");
  // Four reads: busy page one, busy page two, unread page one, and unread page two, which fails.
  // Indexes 1 and 3 are therefore the marker-bearing second-page requests.
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[1]["Marker"], "fakeaws-page-1");
  EXPECT_EQ(reads[1]["LoadBalancerArn"], busy);
  EXPECT_EQ(reads[3]["Marker"], "fakeaws-page-1");
}

// A failed account-level listing is not a per-resource skip: the whole scan throws.
TEST(IdleBalancer, FailedAccountReadsEndTheScan) {
  FakeAccount aws(estate_of(parse_json(R"({"us-east-1": {"elbv2": {"describe_load_balancers": [
      {"error": {"status": 400, "code": "AccessDenied", "message": "no"}}]}}})")));
  // Any std::exception subtype is accepted.
  EXPECT_THROW(rule()->scan(*aws.session(), "us-east-1", "default", {.scan_time = kScanTime}),
               std::exception);
}

// ---- remediation ----------------------------------------------------------

Finding balancer_finding(const std::string& arn, Json evidence, std::optional<double> waste) {
  // Builds a minimal HIGH-confidence finding for remediation tests. Only the ARN, the evidence and
  // the waste vary between callers.
  return Finding({.tenant_id = "default",
                  .cloud = Cloud::AWS,
                  .account_id = kAccount,
                  .region = "us-east-1",
                  .resource_id = arn,
                  .resource_type = "elbv2:loadbalancer",
                  .rule_id = "AWS-ELB-001",
                  .category = Category::IDLE,
                  .confidence = Confidence::HIGH,
                  .evidence = std::move(evidence),
                  .blast_radius = BlastRadiusLevel::MEDIUM,
                  .estimated_monthly_waste_usd = waste});
}

TEST(IdleBalancer, RemediationTextsAreExact) {
  const Remediation r = rule()->generate_remediation(
      balancer_finding(kArn + "app/web-alb-1/50dc6c495c0c9188", {{"lb_name", "web-alb-1"}}, 16.425));
  // The script embeds the ARN verbatim and prints the waste as given ($16.425), with no rounding
  // to cents.
  EXPECT_EQ(*r.cli_script, R"txt(#!/bin/bash
# Corvane Remediation — AWS-ELB-001
# Resource: arn:aws:elasticloadbalancing:us-east-1:111111111111:loadbalancer/app/web-alb-1/50dc6c495c0c9188
# Est. Monthly Waste: $16.425
#
set -euo pipefail

LB_ARN="arn:aws:elasticloadbalancing:us-east-1:111111111111:loadbalancer/app/web-alb-1/50dc6c495c0c9188"
REGION="us-east-1"

# Approval gate
echo "About to DELETE load balancer $LB_ARN"
read -p "Type YES to confirm: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then
  echo "Aborted."
  exit 0
fi

aws elbv2 delete-load-balancer --load-balancer-arn="$LB_ARN" --region="$REGION"
echo "Deleted load balancer at $(date -u +%Y-%m-%dT%H:%M:%SZ)"
)txt");
  // The Terraform address is derived from lb_name, with hyphens becoming underscores: "web-alb-1"
  // → aws_lb.idle_web_alb_1.
  EXPECT_EQ(*r.terraform, R"txt(# Corvane Remediation — AWS-ELB-001
# Resource: web-alb-1

removed {
  from = aws_lb.idle_web_alb_1

  lifecycle {
    destroy = true
  }
}
)txt");
  EXPECT_EQ(*r.openops, R"txt(name: "remediate-web-alb-1"
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        Idle load balancer web-alb-1 in us-east-1
        Monthly waste: $16.425
  - approve:
      timeout: 48h
      approvers: [resource-owner]
  - execute:
      action: "aws elbv2 delete-load-balancer --load-balancer-arn=\"arn:aws:elasticloadbalancing:us-east-1:111111111111:loadbalancer/app/web-alb-1/50dc6c495c0c9188\" --region=\"us-east-1\""
)txt");
  // The generated script must pass the harness's bash syntax check with status 0.
  EXPECT_EQ(bash_syntax_status(*r.cli_script), 0);
  EXPECT_EQ(r.preconditions, (std::vector<std::string>{"No DNS records point to this load balancer",
                                                       "No active connections remain"}));
  EXPECT_EQ(r.estimated_effort_minutes, 20);
  EXPECT_EQ(
      r.rollback_steps,
      (std::vector<std::string>{"Recreate load balancer with same listener and target group configuration"}));
  EXPECT_TRUE(r.reversible);
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  // Deleting is reversible only by recreating the balancer, so approval is required and automation
  // is refused.
  EXPECT_EQ(r.risk_summary, "None — load balancer has no active targets");
}

// Covers a finding without lb_name, values with shell metacharacters, an overlong ARN and a
// non-text name.
TEST(IdleBalancer, NamelessHostileAndOverlongValues) {
  const Remediation nameless = rule()->generate_remediation(balancer_finding("arn-1", Json::object(), 0.0));
  EXPECT_EQ(lines_of(*nameless.terraform)[1], "# Resource: ");
  // Without lb_name, the Terraform comment is left empty and the address falls back to
  // idle_unknown.
  EXPECT_EQ(lines_of(*nameless.terraform)[4], "  from = aws_lb.idle_unknown");
  EXPECT_EQ(lines_of(*nameless.openops)[0], R"(name: "remediate-lb")");
  EXPECT_EQ(lines_of(*nameless.openops)[6], "        Idle load balancer  in us-east-1");
  // A waste of 0.0 renders as N/A, not $0.
  EXPECT_EQ(lines_of(*nameless.openops)[7], "        Monthly waste: $N/A");

  const Remediation hostile = rule()->generate_remediation(
      balancer_finding("arn-1\"; reboot", {{"lb_name", "web alb;1$(id)"}}, 9.125));
  // The quote and semicolon are removed from the ARN, so `arn-1"; reboot` becomes `arn-1 reboot`
  // inside the quoted assignment.
  EXPECT_EQ(lines_of(*hostile.cli_script)[7], R"(LB_ARN="arn-1 reboot")");
  // "web alb;1$(id)" loses ";", "$", "(" and ")" in the OpenOps name. In the Terraform address the
  // space also becomes an underscore: idle_web_alb1id.
  EXPECT_EQ(lines_of(*hostile.openops)[0], R"(name: "remediate-web alb1id")");
  EXPECT_EQ(lines_of(*hostile.terraform)[4], "  from = aws_lb.idle_web_alb1id");
  // After that cleaning, the hostile script still parses as bash.
  EXPECT_EQ(bash_syntax_status(*hostile.cli_script), 0);

  // A 257-character ARN is rejected with ValueError rather than shortened.
  EXPECT_THROW(rule()->generate_remediation(balancer_finding(std::string(257, 'a'), Json::object(), 1.0)),
               ValueError);
  // An lb_name that is a number, not text, is rejected with TypeError.
  EXPECT_THROW(rule()->generate_remediation(balancer_finding("arn-1", {{"lb_name", 5}}, 1.0)), TypeError);
}

}  // namespace
}  // namespace corvane::rules::testing
