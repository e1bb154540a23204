// AWS-NGW-001 as loaded from its plug-in, scanning the fake AWS estate of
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
#include "corvane/rules/rule_helpers.h"
#include "corvane/rules/testing/rule_harness.h"

namespace corvane::rules::testing {
namespace {

// All age checks and metric windows are measured from this instant, and every finding's scanned_at
// must echo it exactly.
const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");

// Loads a fresh rule from the built plug-in on each call, so tests share no rule state.
std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-NGW-001"); }

Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

// The discount passed here feeds apply_discount; 0.3 turns 32.85 into 22.995.
std::shared_ptr<pricing::CostEstimator> estimator(std::optional<double> discount) {
  return std::make_shared<pricing::CostEstimator>(std::make_shared<pricing::PricingClient>(nullptr, true),
                                                  discount);
}

// The permission and call lists are compared as whole vectors, so their order matters as well as
// their contents.
TEST(IdleNat, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-NGW-001");
  EXPECT_EQ(r->resource_type(), "ec2:nat-gateway");
  EXPECT_EQ(r->category(), Category::IDLE);
  EXPECT_FALSE(r->is_global());
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{"ec2:DescribeNatGateways", "ec2:DescribeRouteTables",
                                      "ec2:DescribeTags", "cloudwatch:GetMetricStatistics"}));
  EXPECT_EQ(r->api_calls(),
            (std::vector<ApiCallDescriptor>{
                {"sts", "get_caller_identity", "fixed", 1, "Resolve account ID"},
                {"ec2", "describe_nat_gateways", "fixed", 1, "Paginated list of available NAT gateways"},
                {"cloudwatch", "get_metric_statistics", "per_resource", 1,
                 "BytesOutToDestination metric per NAT gateway"},
                {"cloudwatch", "get_metric_statistics", "per_resource", 1,
                 "ActiveConnectionCount metric per NAT gateway"},
                {"ec2", "describe_route_tables", "per_resource", 1,
                 "Check if any route tables reference the NAT gateway"}}));
}

// Three pages of gateways: one idle, one exactly at the byte limit, one
// exempt, one parked, one trickling with connections and routes, one whose
// metric read is throttled, one whose route check is refused, one without an id.
TEST(IdleNat, ScanReportsQuietGatewaysAndSkipsWhatItCannotJudge) {
  // The fake records the parameters of every call it answers; the call counts and request shapes
  // below are read back from it.
  FakeAccount aws(fixture_estate());
  TagExemptions exemptions;
  // Collects two separate lists, skipped gateways and failed reads, which the test checks apart.
  SkippedResources skipped;
  const auto cost = estimator(0.3);
  log::Capture capture;
  const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme",
                                     {.exemption_checker = &exemptions,
                                      .cost_estimator = cost.get(),
                                      .scan_time = kScanTime,
                                      .skipped = &skipped});

  // Of the eight gateways across the three pages, only the idle, trickling and refused-route ones
  // are reported, in listing order.
  ASSERT_EQ(findings.size(), 3u);
  struct Expected {
    const char* id;
    Confidence confidence;
    BlastRadiusLevel blast_radius;
    OwnershipSignal ownership;
    const char* evidence;
  };
  const Expected expected[] = {
      {"nat-0idle00000000001", Confidence::HIGH, BlastRadiusLevel::MEDIUM, OwnershipSignal::OWNED,
       R"({"ngw_id":"nat-0idle00000000001","subnet_id":"subnet-1","vpc_id":"vpc-1","total_bytes_out_14d":0,)"
       R"("total_mb_out_14d":0.0,"max_active_connections":null,"route_tables_referencing":0,"lookback_days":14,)"
       R"("blast_radius_reason":"Not referenced in any route tables","cost_estimate_quality":"approximate"})"},
      {"nat-0trickle00000005", Confidence::MEDIUM, BlastRadiusLevel::HIGH, OwnershipSignal::UNOWNED,
       R"({"ngw_id":"nat-0trickle00000005","subnet_id":"subnet-5","vpc_id":"","total_bytes_out_14d":200000.0,)"
       R"("total_mb_out_14d":0.19,"max_active_connections":3.0,"route_tables_referencing":2,"lookback_days":14,)"
       R"j("blast_radius_reason":"Referenced by 2 route table(s)","cost_estimate_quality":"approximate"})j"},
      // A refused route check proves nothing: the level routes would give.
      {"nat-0noroutes0000007", Confidence::HIGH, BlastRadiusLevel::HIGH, OwnershipSignal::UNOWNED,
       R"({"ngw_id":"nat-0noroutes0000007","subnet_id":"","vpc_id":"vpc-7","total_bytes_out_14d":0,)"
       R"("total_mb_out_14d":0.0,"max_active_connections":0.0,"route_tables_referencing":null,"lookback_days":14,)"
       R"("blast_radius_reason":"Route table check failed; references could not be ruled out",)"
       R"("cost_estimate_quality":"approximate"})"},
  };
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(f.resource_id, expected[i].id);
    EXPECT_EQ(f.confidence, expected[i].confidence);
    EXPECT_EQ(f.blast_radius, expected[i].blast_radius);
    EXPECT_EQ(f.ownership_signal, expected[i].ownership);
    EXPECT_EQ(f.evidence.dump(), expected[i].evidence);
    // No finding has a price_source, so the us-east-1 snapshot price applies: 0.045 × 730 = 32.85.
    // After the 0.3 discount that is 22.995.
    EXPECT_EQ(f.estimated_monthly_waste_usd, 32.85);
    EXPECT_EQ(f.adjusted_monthly_waste_usd, 22.995);
    EXPECT_EQ(f.cumulative_waste_usd, std::nullopt);
    EXPECT_EQ(f.account_id, kAccount);
    EXPECT_EQ(f.resource_type, "ec2:nat-gateway");
    EXPECT_EQ(f.category, Category::IDLE);
    EXPECT_EQ(f.scanned_at, "2026-01-15T00:00:00+00:00");
    // Scan leaves remediation to generate_remediation and never fills it.
    EXPECT_FALSE(f.remediation.has_value());
  }

  // The throttled read and the record without an id are named, not guessed.
  EXPECT_EQ(named_reasons(skipped.items()),
            (NamedReasons{
                {"nat-0throttled000006", "GetMetricStatistics BytesOutToDestination failed (Throttling)"},
                {"#8", "missing field 'NatGatewayId'"},
            }));
  EXPECT_TRUE(
      capture.contains(spdlog::level::warn, "AWS-NGW-001: skipped nat-0throttled000006 in us-east-1"));
  // The refused route check keeps its finding and still makes the run partial.
  EXPECT_EQ(named_reasons(skipped.failed_reads()),
            (NamedReasons{
                {"nat-0noroutes0000007", "DescribeRouteTables failed (UnauthorizedOperation)"},
            }));
  EXPECT_TRUE(capture.contains(spdlog::level::warn,
                               "AWS-NGW-001: DescribeRouteTables failed (UnauthorizedOperation) for "
                               "nat-0noroutes0000007 in us-east-1"));

  // Exempt and parked gateways cost no metric read; busy ones one; quiet ones
  // two and a route check. Three listing pages; nothing but reads.
  std::vector<std::string> metric_gateways;
  // Builds an "id metric" label from each recorded request, so the list below shows which gateway
  // caused which read and in what order.
  for (const Json& p : aws.params_of("get_metric_statistics"))
    metric_gateways.push_back(p["Dimensions"][0]["Value"].get<std::string>() + " " +
                              p["MetricName"].get<std::string>());
  // The busy gateway stops after its bytes read, being at the byte limit. The throttled one stops
  // after its failed bytes read. The exempt, parked and id-less gateways make none.
  EXPECT_EQ(metric_gateways, (std::vector<std::string>{
                                 "nat-0idle00000000001 BytesOutToDestination",
                                 "nat-0idle00000000001 ActiveConnectionCount",
                                 "nat-0busy00000000002 BytesOutToDestination",
                                 "nat-0trickle00000005 BytesOutToDestination",
                                 "nat-0trickle00000005 ActiveConnectionCount",
                                 "nat-0throttled000006 BytesOutToDestination",
                                 "nat-0noroutes0000007 BytesOutToDestination",
                                 "nat-0noroutes0000007 ActiveConnectionCount",
                             }));
  EXPECT_EQ(aws.params_of("describe_nat_gateways").size(), 3u);
  // Only the three gateways under the limit whose connection read succeeded get a route check.
  EXPECT_EQ(aws.params_of("describe_route_tables").size(), 3u);
  EXPECT_TRUE(aws.only_reads());
  const Json bytes_request = aws.params_of("get_metric_statistics")[0];
  EXPECT_EQ(bytes_request["Namespace"], "AWS/NATGateway");
  EXPECT_EQ(bytes_request["Period"], 86400);
  EXPECT_EQ(bytes_request["Statistics"], Json::array({"Sum"}));
  // The second recorded request is the connection read, which asks for the Average and Maximum
  // statistics.
  EXPECT_EQ(aws.params_of("get_metric_statistics")[1]["Statistics"], Json::array({"Average", "Maximum"}));
}

// Each case's expectation follows from the weighted factors. With 300000 bytes and connections the
// score is 0.4 × (1 − 300000/1048576) + 0.2 ≈ 0.486, expected LOW. One byte under the limit with
// no connections gives about 0.6, expected MEDIUM.
TEST(IdleNat, ConfidenceFollowsBytesAndConnections) {
  struct Case {
    const char* label;
    double bytes;
    double max_connections;
    std::optional<Confidence> expected;  // absent: not reported
  };
  const Case cases[] = {
      {"nothing", 0.0, 0.0, Confidence::HIGH},
      {"just under half, no connections", 524287.0, 0.0, Confidence::HIGH},
      {"over half, no connections", 600000.0, 0.0, Confidence::MEDIUM},
      {"under a quarter, connections", 200000.0, 1.0, Confidence::MEDIUM},
      {"over a quarter, connections", 300000.0, 1.0, Confidence::LOW},
      {"one byte under the limit", 1048575.0, 0.0, Confidence::MEDIUM},
      {"at the limit", 1048576.0, 0.0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The first reply matches only the BytesOutToDestination request; the second answers the
    // connection request.
    const Json regions = {
        {"us-east-1",
         {{"ec2",
           {{"describe_nat_gateways",
             Json::array({{{"reply", {{"NatGateways", Json::array({{{"NatGatewayId", "nat-1"}}})}}}}})}}},
          {"cloudwatch",
           {{"get_metric_statistics",
             Json::array({{{"match", {{"MetricName", "BytesOutToDestination"}}},
                           {"reply",
                            {{"Datapoints",
                              Json::array({{{"Timestamp", "2026-01-10T00:00:00Z"}, {"Sum", c.bytes}}})}}}},
                          {{"reply",
                            {{"Datapoints", Json::array({{{"Timestamp", "2026-01-10T00:00:00Z"},
                                                          {"Average", 0.0},
                                                          {"Maximum", c.max_connections}}})}}}}})}}}}}};
    FakeAccount aws(estate_of(regions));
    // Default options: no exemption checker and no estimator, so no gateway is exempted and the
    // adjusted cost stays empty.
    const auto findings = rule()->scan(*aws.session(), "us-east-1", "default", {.scan_time = kScanTime});
    if (!c.expected) {
      EXPECT_TRUE(findings.empty());
      continue;
    }
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].confidence, *c.expected);
  }
}

// One fake estate serves two regions. eu-west-1 has a snapshot price and af-south-1 does not, so
// af-south-1 uses the fallback and logs its warning.
TEST(IdleNat, PriceComesFromTheSnapshotElseTheFallbackWithAWarning) {
  FakeAccount aws(estate_of(parse_json(R"({"eu-west-1": {"ec2": {"describe_nat_gateways": [
      {"reply": {"NatGateways": [{"NatGatewayId": "nat-1"}]}}]}},
      "af-south-1": {"ec2": {"describe_nat_gateways": [
      {"reply": {"NatGateways": [{"NatGatewayId": "nat-2"}]}}]}}})")));
  log::Capture capture;
  const auto priced = rule()->scan(*aws.session(), "eu-west-1", "default", {.scan_time = kScanTime});
  ASSERT_EQ(priced.size(), 1u);
  // Compared exactly; the rule computes the same double product, hourly × 730.
  EXPECT_EQ(priced[0].estimated_monthly_waste_usd, 0.048 * 730);
  EXPECT_EQ(priced[0].adjusted_monthly_waste_usd, std::nullopt);
  EXPECT_FALSE(priced[0].evidence.contains("price_source"));  // the region's own list price
  const auto fallback = rule()->scan(*aws.session(), "af-south-1", "default", {.scan_time = kScanTime});
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].estimated_monthly_waste_usd, 32.85);
  EXPECT_EQ(fallback[0].evidence["price_source"], "built-in table, us-east-1");
  EXPECT_TRUE(capture.contains(spdlog::level::warn,
                               "Using hardcoded fallback price $0.0450/hr for NAT Gateway in af-south-1"));
}

// The first estate throttles the gateway listing; the second refuses sts. Both failures escape
// scan as exceptions instead of being recorded as skipped gateways.
TEST(IdleNat, FailedAccountReadsEndTheScan) {
  const char* regions[] = {
      R"({"us-east-1": {"ec2": {"describe_nat_gateways": [
          {"error": {"status": 503, "code": "RequestLimitExceeded", "message": "slow down"}}]}}})",
      R"({"us-east-1": {"sts": {"get_caller_identity": [
          {"error": {"status": 403, "code": "AccessDenied", "message": "no"}}]}}})",
  };
  for (const char* estate : regions) {
    FakeAccount aws(estate_of(parse_json(estate)));
    EXPECT_THROW(rule()->scan(*aws.session(), "us-east-1", "default", {.scan_time = kScanTime}),
                 std::exception);
  }
}

TEST(IdleNat, BlastRadiusCountsRouteTablesAndDistrustsAFailedCheck) {
  FakeAccount aws(fixture_estate());
  const auto r = rule();
  EXPECT_EQ(r->assess_blast_radius(*aws.session(), {{"NatGatewayId", "nat-0trickle00000005"}}, "us-east-1"),
            BlastRadiusLevel::HIGH);
  EXPECT_EQ(r->assess_blast_radius(*aws.session(), {{"NatGatewayId", "nat-0idle00000000001"}}, "us-east-1"),
            BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(r->assess_blast_radius(*aws.session(), {{"NatGatewayId", "nat-0noroutes0000007"}}, "us-east-1"),
            BlastRadiusLevel::HIGH);
  EXPECT_EQ(r->assess_blast_radius(*aws.session(), Json::object(), "us-east-1"), BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(aws.params_of("describe_route_tables").back()["Filters"][0]["Values"][0], "");
}

// Route tables are counted over every page of the filtered answer: a table
// only the second page names makes the gateway referenced, and a second page
// that fails proves no absence of routes either.
TEST(IdleNat, RouteTablesAreCountedOverEveryPage) {
  auto for_gateway = [](const char* id) {
    return Json{{"Filters", single_filter("route.nat-gateway-id", id)}};
  };
  // Matches only nat-2's second-page request, which carries NextToken. So nat-2's first page reads
  // and its second fails, leaving the count absent.
  Json refused = {{"match", for_gateway("nat-2")},
                  {"error", {{"status", 503}, {"code", "Unavailable"}, {"message", "no"}}}};
  refused["match"]["NextToken"] = "fakeaws-page-1";
  const Json two_pages = {{{"RouteTables", Json::array()}},
                          {{"RouteTables", Json::array({{{"RouteTableId", "rtb-1"}}})}}};
  Json regions = Json::object();
  regions["us-east-1"]["ec2"]["describe_route_tables"] =
      Json::array({Json{{"match", for_gateway("nat-1")}, {"pages", two_pages}}, refused,
                   Json{{"match", for_gateway("nat-2")}, {"pages", two_pages}}});
  FakeAccount aws(estate_of(regions));
  const auto r = rule();
  for (const char* id : {"nat-1", "nat-2"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(r->assess_blast_radius(*aws.session(), {{"NatGatewayId", id}}, "us-east-1"),
              BlastRadiusLevel::HIGH);
  }
  const auto reads = aws.params_of("describe_route_tables");
  // Two reads per gateway, one per page. Indexes 1 and 3 are the second-page requests for nat-1
  // and nat-2.
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[1]["NextToken"], "fakeaws-page-1");
  EXPECT_EQ(reads[1]["Filters"], for_gateway("nat-1")["Filters"]);
  EXPECT_EQ(reads[3]["NextToken"], "fakeaws-page-1");
}

// ---- remediation ----------------------------------------------------------

Finding gateway_finding(const std::string& id, std::optional<double> waste) {
  // The waste is optional so the tests can check how an empty estimate renders.
  return Finding({.tenant_id = "default",
                  .cloud = Cloud::AWS,
                  .account_id = kAccount,
                  .region = "us-east-1",
                  .resource_id = id,
                  .resource_type = "ec2:nat-gateway",
                  .rule_id = "AWS-NGW-001",
                  .category = Category::IDLE,
                  .confidence = Confidence::HIGH,
                  .blast_radius = BlastRadiusLevel::MEDIUM,
                  .estimated_monthly_waste_usd = waste});
}

TEST(IdleNat, RemediationTextsAreExact) {
  const Remediation r = rule()->generate_remediation(gateway_finding("nat-0abc12", 32.85));
  EXPECT_EQ(*r.cli_script, R"txt(#!/bin/bash
# Corvane Remediation — AWS-NGW-001
# Resource: nat-0abc12
# Est. Monthly Waste: $32.85
#
set -euo pipefail

NGW_ID="nat-0abc12"
REGION="us-east-1"

# Abort if any route tables still reference this NAT Gateway
RT_COUNT=$(aws ec2 describe-route-tables \
  --filters "Name=route.nat-gateway-id,Values=$NGW_ID" \
  --region="$REGION" \
  --query 'length(RouteTables)' --output text)
if [ "$RT_COUNT" != "0" ] && [ -n "$RT_COUNT" ]; then
  echo "ERROR: $RT_COUNT route table(s) still reference $NGW_ID."
  echo "Remove those routes before deleting this NAT Gateway."
  aws ec2 describe-route-tables \
    --filters "Name=route.nat-gateway-id,Values=$NGW_ID" \
    --region="$REGION" \
    --query 'RouteTables[].RouteTableId' --output text
  exit 1
fi

# Approval gate
echo "About to DELETE NAT Gateway $NGW_ID in $REGION"
echo "WARNING: This will break outbound internet for private subnets using this NGW"
read -p "Type YES to confirm: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then
  echo "Aborted."
  exit 0
fi

aws ec2 delete-nat-gateway --nat-gateway-id="$NGW_ID" --region="$REGION"
echo "Deleted NAT Gateway $NGW_ID at $(date -u +%Y-%m-%dT%H:%M:%SZ)"
)txt");
  EXPECT_EQ(*r.terraform, R"txt(# Corvane Remediation — AWS-NGW-001
# Resource: nat-0abc12

removed {
  from = aws_nat_gateway.idle_nat_0abc12

  lifecycle {
    destroy = true
  }
}
)txt");
  EXPECT_EQ(*r.openops, R"txt(name: "remediate-nat-0abc12"
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        Idle NAT Gateway nat-0abc12 in us-east-1
        Monthly waste: $32.85
        WARNING: Removing may break private subnet internet access
  - approve:
      timeout: 48h
      approvers: [network-team]
  - execute:
      action: "aws ec2 delete-nat-gateway --nat-gateway-id=\"nat-0abc12\" --region=\"us-east-1\""
)txt");
  // Exit status 0 means bash parsed the rendered script without a syntax error.
  EXPECT_EQ(bash_syntax_status(*r.cli_script), 0);
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(r.preconditions,
            (std::vector<std::string>{
                "No route tables reference this NAT Gateway",
                "Private subnets have alternative outbound path or no longer need internet"}));
  EXPECT_EQ(r.estimated_effort_minutes, 15);
  EXPECT_EQ(r.rollback_steps, (std::vector<std::string>{"Recreate NAT Gateway in the same subnet",
                                                        "Update route tables to point to new NAT Gateway"}));
  EXPECT_TRUE(r.reversible);
  EXPECT_EQ(r.risk_summary, "Outbound connectivity loss for private subnets until recreated");
}

TEST(IdleNat, HostileOrOverlongIdsNeverReachACommand) {
  const Remediation r =
      rule()->generate_remediation(gateway_finding("nat-1;x $(reboot) `id` \"q\"", std::nullopt));
  const auto lines = lines_of(*r.cli_script);
  // Index 7 is the NGW_ID assignment (counting from zero). The shell metacharacters are stripped
  // but the spaces stay, inside double quotes.
  EXPECT_EQ(lines[7], R"(NGW_ID="nat-1x reboot id q")");
  EXPECT_EQ(lines[3], "# Est. Monthly Waste: $N/A");
  EXPECT_EQ(bash_syntax_status(*r.cli_script), 0);
  EXPECT_EQ(lines_of(*r.terraform)[4], "  from = aws_nat_gateway.idle_nat_1x_reboot_id_q");
  // An id that would need cutting makes generate_remediation throw ValueError, so no artifact is
  // rendered for it.
  EXPECT_THROW(rule()->generate_remediation(gateway_finding(std::string(300, 'n'), 1.0)), ValueError);
}

}  // namespace
}  // namespace corvane::rules::testing
