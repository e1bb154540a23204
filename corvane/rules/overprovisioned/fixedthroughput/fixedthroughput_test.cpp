// AWS-DDB-002 as loaded from its plug-in, scanning the fake AWS estate of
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
#include "corvane/rules/testing/notice_checks.h"
#include "corvane/rules/testing/rule_harness.h"

namespace corvane::rules::testing {
namespace {

// Fixed, so that scanned_at and the exemption and parking checks come out the same on every run.
const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");
// Each expected table_arn in the evidence is this prefix followed by the table name.
const std::string kArn = "arn:aws:dynamodb:us-east-1:111111111111:table/";

// Loads the rule from the built plug-in file on every call, so each test uses the rule exactly as
// it is shipped.
std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-DDB-002"); }

// CORVANE_FIXTURE_DIR is a build definition that points at the test fixtures.
Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

// The discount is passed straight to the estimator; with none, the scan leaves
// adjusted_monthly_waste_usd empty.
std::shared_ptr<pricing::CostEstimator> estimator(std::optional<double> discount) {
  return std::make_shared<pricing::CostEstimator>(std::make_shared<pricing::PricingClient>(nullptr, true),
                                                  discount);
}

// Provisioned tables named `names` in `region`, each 10/10 units, untagged;
// `targets` answers every DescribeScalableTargets call.
Json tables_in(const std::string& region, const std::vector<std::string>& names, Json targets) {
  // One describe_table reply for each name, matched on the TableName in the request, so every
  // table answers with its own ARN.
  Json described = Json::array();
  for (const auto& name : names) {
    described.push_back(
        {{"match", {{"TableName", name}}},
         {"reply",
          {{"Table",
            {{"TableName", name},
             {"TableStatus", "ACTIVE"},
             {"TableArn", "arn:aws:dynamodb:" + region + ":111111111111:table/" + name},
             {"ItemCount", 3},
             {"ProvisionedThroughput", {{"ReadCapacityUnits", 10}, {"WriteCapacityUnits", 10}}}}}}}});
  }
  // A single list_tables page holds all the names, and a single empty tags reply serves every
  // table, so no table is exempt, parked or owned.
  return estate_of(
      {{region,
        {{"dynamodb",
          {{"list_tables", Json::array({{{"reply", {{"TableNames", names}}}}})},
           {"describe_table", described},
           {"list_tags_of_resource", Json::array({{{"reply", {{"Tags", Json::array()}}}}})}}},
         {"application-autoscaling", {{"describe_scalable_targets", Json::array({targets})}}}}}});
}

// The resource id "orders" is also the table name that the proposal falls back to when the
// evidence has none.
Finding table_finding(Json evidence, const std::string& region = "us-east-1") {
  return Finding({.tenant_id = "default",
                  .cloud = Cloud::AWS,
                  .account_id = kAccount,
                  .region = region,
                  .resource_id = "orders",
                  .resource_type = "dynamodb:table",
                  .rule_id = "AWS-DDB-002",
                  .category = Category::OVERPROVISIONED,
                  .confidence = Confidence::HIGH,
                  .evidence = std::move(evidence),
                  .blast_radius = BlastRadiusLevel::MEDIUM});
}

// The default 100 read and 8 write units give the read bounds 25/400 and the write bounds 2/32
// seen in the expected texts.
Json flags(Json has_read, Json has_write, Json rcu = 100, Json wcu = 8) {
  return Json{{"table_name", "orders"},
              {"read_capacity_units", std::move(rcu)},
              {"write_capacity_units", std::move(wcu)},
              {"has_read_autoscaling", std::move(has_read)},
              {"has_write_autoscaling", std::move(has_write)}};
}

TEST(FixedThroughput, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-DDB-002");
  EXPECT_EQ(r->resource_type(), "dynamodb:table");
  EXPECT_EQ(r->category(), Category::OVERPROVISIONED);
  EXPECT_FALSE(r->is_global());
  // The permission list does not include the sts call that api_calls declares.
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{"dynamodb:ListTables", "dynamodb:DescribeTable",
                                      "dynamodb:ListTagsOfResource",
                                      "application-autoscaling:DescribeScalableTargets"}));
  // kFixedCall and kPerResourceCall appear here as "fixed" and "per_resource".
  EXPECT_EQ(r->api_calls(),
            (std::vector<ApiCallDescriptor>{
                {"sts", "get_caller_identity", "fixed", 1, "Resolve account ID"},
                {"dynamodb", "list_tables", "fixed", 1, "Paginated list of DynamoDB tables"},
                {"dynamodb", "describe_table", "per_resource", 1, "Describe per table"},
                {"dynamodb", "list_tags_of_resource", "per_resource", 1, "Tag fetch per provisioned table"},
                {"application-autoscaling", "describe_scalable_targets", "per_resource", 1,
                 "Check autoscaling targets per provisioned table"}}));
  // An empty estate is enough because the rule answers MEDIUM without reading anything.
  EXPECT_EQ(r->assess_blast_radius(*FakeAccount(estate_of(Json::object())).session(), Json::object(), "x"),
            BlastRadiusLevel::MEDIUM);
}

// Seventeen tables over five ListTables pages: active provisioned ones with
// 101, 10, 11, 100, 1 and 150 units and targets for neither, reads or
// writes; one being created, one on demand, one without capacity, one fully
// scaled, exempt (its tag on the second page of tags), parked, an unscaled
// and a fully scaled one whose tags are denied (only the first would be
// reported: it is, untagged, and only its failed read is named), two
// malformed and one deleted since it was listed.
TEST(FixedThroughput, ScanReportsTablesWithAnUnscaledDimensionAndSkipsWhatItCannotJudge) {
  FakeAccount aws(fixture_estate());
  TagExemptions exemptions;
  SkippedResources skipped;
  // A discount of 0.2 makes the adjusted figure the monthly figure times 0.8, rounded to four
  // places: 2.9894 gives 2.3915.
  const auto cost = estimator(0.2);
  // Captures log records so the test can check which warnings and debug lines were written.
  log::Capture capture;
  const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme",
                                     {.exemption_checker = &exemptions,
                                      .cost_estimator = cost.get(),
                                      .scan_time = kScanTime,
                                      .skipped = &skipped});

  // One row per expected finding; the fields mirror the evidence and the finding fields checked
  // below.
  struct Expected {
    std::string name;
    long long rcu, wcu;
    bool has_read, has_write;
    long long items;
    Confidence confidence;
    bool owned;
    double monthly, adjusted;
  };
  // Rows follow listing order across pages. Confidence is the weighted sum of the scores: "orders"
  // scores 0.5·1.0+0.3·1.0+0.2·1.0 = 1.0, HIGH; "sessions" 0.5·0.6+0.3·0.3+0.2·0.3 = 0.45, LOW;
  // "carts" 0.3+0.18+0.2 = 0.68 and "events" 0.5+0.18+0.06 = 0.74, both MEDIUM. The waste for
  // "one-unit" is 0.00013×730×0.3 = 0.02847, rounded to 0.0285.
  const Expected expected[] = {
      {"orders", 100, 1, false, false, 250000, Confidence::HIGH, false, 2.9894, 2.3915},   // 101 units
      {"sessions", 5, 5, true, false, 10, Confidence::LOW, true, 0.8541, 0.6833},          // 10, Team tag
      {"carts", 6, 5, false, true, 10, Confidence::MEDIUM, false, 0.8826, 0.7061},         // 11
      {"events", 50, 50, false, false, 10, Confidence::MEDIUM, true, 8.541, 6.8328},       // 100, "owner" ""
      {"tags-denied", 5, 5, false, false, 10, Confidence::MEDIUM, false, 0.8541, 0.6833},  // untagged
      {"one-unit", 1, 0, false, false, 10, Confidence::MEDIUM, false, 0.0285, 0.0228},     // 0.79
      {"bulk", 100, 50, true, false, 7, Confidence::HIGH, false, 9.9645, 7.9716},          // exactly 0.8
  };
  // ASSERT rather than EXPECT, so the loop below cannot index past the findings when the count is
  // wrong.
  ASSERT_EQ(findings.size(), std::size(expected));
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    const Expected& e = expected[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(f.resource_id, e.name);
    EXPECT_EQ(f.confidence, e.confidence);
    EXPECT_EQ(f.ownership_signal, e.owned ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED);
    // Compared exactly, which is possible because the rule rounds to four places before storing.
    EXPECT_EQ(f.estimated_monthly_waste_usd, e.monthly);
    EXPECT_EQ(f.adjusted_monthly_waste_usd, e.adjusted);
    EXPECT_EQ(f.blast_radius, BlastRadiusLevel::MEDIUM);
    EXPECT_EQ(f.account_id, kAccount);
    EXPECT_EQ(f.scanned_at, "2026-01-15T00:00:00+00:00");
    // Checks the whole dump text, so key order, compact spacing and lookback_days 0 are all part
    // of what is tested.
    EXPECT_EQ(f.evidence.dump(),
              R"({"table_name":")" + e.name + R"(","table_arn":")" + kArn + e.name +
                  R"(","billing_mode":"PROVISIONED","read_capacity_units":)" + std::to_string(e.rcu) +
                  R"(,"write_capacity_units":)" + std::to_string(e.wcu) + R"(,"has_read_autoscaling":)" +
                  (e.has_read ? "true" : "false") + R"(,"has_write_autoscaling":)" +
                  (e.has_write ? "true" : "false") + R"(,"item_count":)" + std::to_string(e.items) +
                  R"(,"lookback_days":0,"blast_radius_reason":"Enabling autoscaling is non-disruptive and )"
                  R"(allows capacity to scale with demand","cost_estimate_quality":"rough"})");
  }
  // Only "sessions" carries a tag, and its Team key is enough for it to be counted as owned.
  EXPECT_EQ(findings[1].tags, (Json{{"Team", "web"}}));
  // Every table here is in us-east-1 with a cost estimator, so the snapshot price is used and no
  // fallback is logged.
  EXPECT_FALSE(capture.contains(spdlog::level::debug, "No snapshot price for DynamoDB"));

  // The finding for the table whose tag read was denied carries empty tags rather than failing.
  EXPECT_EQ(findings[4].tags, Json::object());

  // Malformed records are skipped with their error text as the reason. The deleted table is
  // neither skipped nor reported.
  EXPECT_EQ(named_reasons(skipped.items()),
            (NamedReasons{
                {"no-status", "missing field 'TableStatus'"},
                {"negative-capacity", "ReadCapacityUnits -5 is not a capacity AWS returns"},
            }));
  // Failed reads are kept apart from malformed records. "scaled-denied" is missing from this list
  // because it scales fully and would not have been reported.
  EXPECT_EQ(named_reasons(skipped.failed_reads()),
            (NamedReasons{
                {"tags-denied", "ListTagsOfResource failed (AccessDeniedException), exemption not checked"},
            }));
  // One warning names the rule, the failed call, the table and the region.
  EXPECT_TRUE(
      capture.contains(spdlog::level::warn,
                       "AWS-DDB-002: ListTagsOfResource failed (AccessDeniedException), exemption not "
                       "checked for tags-denied in us-east-1"));

  // Gates that need no read come first: exempt and parked tables are never
  // asked about their targets, and one call answers for both dimensions.
  std::vector<std::string> asked;
  // Each request names only the namespace and one resource id, with no dimension filter.
  for (const Json& p : aws.params_of("describe_scalable_targets")) {
    EXPECT_EQ(p["ServiceNamespace"], "dynamodb");
    EXPECT_FALSE(p.contains("ScalableDimension"));
    asked.push_back(p["ResourceIds"][0]);
  }
  // Nine tables reach the target read. The exempt and parked tables, the one being created, the
  // on-demand one, the one without capacity, the malformed ones and the deleted one do not.
  EXPECT_EQ(asked, (std::vector<std::string>{"table/orders", "table/sessions", "table/carts", "table/events",
                                             "table/scaled", "table/tags-denied", "table/scaled-denied",
                                             "table/one-unit", "table/bulk"}));
  // Eleven tables pass the earlier gates, and the exempt table's tags span two pages, which gives
  // twelve calls.
  EXPECT_EQ(aws.params_of("list_tags_of_resource").size(), 12u);  // two pages for "exempt"
  // One description per listed name, including the malformed and deleted tables.
  EXPECT_EQ(aws.params_of("describe_table").size(), 17u);
  EXPECT_EQ(aws.params_of("list_tables").size(), 5u);
  // The scan makes no call that would change the account.
  EXPECT_TRUE(aws.only_reads());
}

// A denied DescribeScalableTargets is no answer: no table is reported, each
// is skipped, and one warning names the region's error and count.
TEST(FixedThroughput, ADeniedTargetReadReportsNothingAndWarnsOnceForTheRegion) {
  // Every DescribeScalableTargets call for the three tables is refused with the same error.
  FakeAccount aws(tables_in("us-east-1", {"alpha", "beta", "gamma"},
                            {{"error", {{"code", "AccessDeniedException"}, {"message", "no"}}}}));
  SkippedResources skipped;
  log::Capture capture;
  // Without a cost estimator or exemption checker, only the target read decides the outcome.
  const auto findings =
      rule()->scan(*aws.session(), "us-east-1", "acme", {.scan_time = kScanTime, .skipped = &skipped});
  EXPECT_TRUE(findings.empty());
  // The summary groups the three skips under their shared reason.
  EXPECT_EQ(skipped.summary(),
            "3 resource(s) skipped: DescribeScalableTargets failed (AccessDeniedException)");
  EXPECT_TRUE(capture.contains(spdlog::level::warn,
                               "AWS-DDB-002: skipped 3 tables (alpha, beta, gamma) in us-east-1: "
                               "DescribeScalableTargets failed (AccessDeniedException)"));
  // Counts warning records that mention skips, to show the region produces a single one rather
  // than one per table.
  std::size_t skip_warnings = 0;
  for (const auto& record : capture.records())
    if (record.level == spdlog::level::warn && record.message.find("skipped") != std::string::npos)
      ++skip_warnings;
  EXPECT_EQ(skip_warnings, 1u);
}

// The targets are read over every page: a write target on the second page
// makes the table scaled, and a second page that fails skips it, named.
TEST(FixedThroughput, TargetsAreReadOverEveryPage) {
  const Json read_target = {{"ScalableDimension", "dynamodb:table:ReadCapacityUnits"}};
  const Json write_target = {{"ScalableDimension", "dynamodb:table:WriteCapacityUnits"}};
  // The read target is on the first page and the write target on the second, so a table is fully
  // scaled only if both pages are read.
  const Json two_pages = {{"pages",
                           {{{"ScalableTargets", Json::array({read_target})}},
                            {{"ScalableTargets", Json::array({write_target})}}}}};
  struct Case {
    const char* label;
    bool second_page_fails;
    std::size_t skipped;
  };
  for (const Case& c : {Case{"both dimensions over two pages", false, 0}, Case{"second page refused", true, 1}}) {
    SCOPED_TRACE(c.label);
    Json estate = tables_in("us-east-1", {"alpha"}, two_pages);
    Json& targets = estate["accounts"][kAccount]["regions"]["us-east-1"]["application-autoscaling"]
                          ["describe_scalable_targets"];
    // Inserted ahead of the pages reply, and matching only requests that carry the second page's
    // token, so just the second request fails.
    if (c.second_page_fails)
      targets.insert(targets.begin(), Json{{"match", {{"NextToken", "fakeaws-page-1"}}},
                                           {"error", {{"code", "AccessDeniedException"}, {"message", "no"}}}});
    FakeAccount aws(estate);
    SkippedResources skipped;
    const auto findings =
        rule()->scan(*aws.session(), "us-east-1", "acme", {.scan_time = kScanTime, .skipped = &skipped});
    // Neither case gives a finding: the table either scales fully or is skipped.
    EXPECT_TRUE(findings.empty());
    ASSERT_EQ(skipped.items().size(), c.skipped);
    if (c.skipped == 1) {
      EXPECT_EQ(skipped.items()[0].resource_id, "alpha");
      EXPECT_EQ(skipped.items()[0].reason, "DescribeScalableTargets failed (AccessDeniedException)");
    }
    const auto reads = aws.params_of("describe_scalable_targets");
    // Two requests in both cases, because the failure only occurs on the second page.
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1]["NextToken"], "fakeaws-page-1");
    EXPECT_EQ(reads[1]["ResourceIds"], Json::array({"table/alpha"}));
  }
}

// Read and write units each at their own price: the snapshot's for its
// region, else both us-east-1 list prices, said in a warning and the evidence.
TEST(FixedThroughput, PricesEachUnitAtItsOwnRateFromOneSource) {
  // Each case sets the region, whether a cost estimator is given, the expected monthly waste, and
  // whether the fallback note is expected.
  struct Case {
    const char* region;
    bool estimator;
    double monthly;
    bool note;
  };
  // 10 read and 10 write units: (10 x 0.00013 + 10 x 0.00065) x 730 x 0.3.
  const Case cases[] = {{"us-east-1", true, 1.7082, false},
                        {"eu-west-1", true, 1.7082, true},
                        {"us-east-1", false, 1.7082, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.region) + (c.estimator ? " with" : " without") + " an estimator");
    FakeAccount aws(tables_in(c.region, {"alpha"}, {{"reply", {{"ScalableTargets", Json::array()}}}}));
    const auto cost = estimator(std::nullopt);
    log::Capture capture;
    const auto findings =
        rule()->scan(*aws.session(), c.region, "acme",
                     {.cost_estimator = c.estimator ? cost.get() : nullptr, .scan_time = kScanTime});
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.monthly);
    // The estimator here has no discount, so no adjusted figure is produced even when an estimator
    // is present.
    EXPECT_EQ(findings[0].adjusted_monthly_waste_usd, std::nullopt);
    // price_source appears only when the fallback was used, and is absent otherwise.
    EXPECT_EQ(findings[0].evidence.value("price_source", Json()), c.note ? Json("built-in table, us-east-1") : Json());
    // The debug line names the read-unit fallback rate and is written only when the fallback is
    // used.
    EXPECT_EQ(capture.contains(spdlog::level::debug,
                               std::string("No snapshot price for DynamoDB read capacity units in ") +
                                   c.region + "; using the fallback list price 0.00013"),
              c.note);
  }
}

// The expected script for 100 read and 8 write units: the read bounds are 25/400 and the write
// bounds 2/32, and the text ends without a line feed.
const char* const kBothBlocksScript = R"txt(#!/bin/bash
# Corvane — AWS-DDB-002: Enable autoscaling for orders
# Region: us-east-1
set -euo pipefail

TABLE_NAME="orders"
REGION="us-east-1"
ACCOUNT_ID=$(aws sts get-caller-identity --query Account --output text --region "$REGION")

# Register read capacity as a scalable target
aws application-autoscaling register-scalable-target \
  --service-namespace dynamodb \
  --resource-id "table/$TABLE_NAME" \
  --scalable-dimension dynamodb:table:ReadCapacityUnits \
  --min-capacity 25 \
  --max-capacity 400 \
  --region "$REGION"

# Attach target-tracking scaling policy for read capacity
aws application-autoscaling put-scaling-policy \
  --service-namespace dynamodb \
  --resource-id "table/$TABLE_NAME" \
  --scalable-dimension dynamodb:table:ReadCapacityUnits \
  --policy-name "orders-read-autoscaling" \
  --policy-type TargetTrackingScaling \
  --target-tracking-scaling-policy-configuration '{"TargetValue":70.0,"PredefinedMetricSpecification":{"PredefinedMetricType":"DynamoDBReadCapacityUtilization"}}' \
  --region "$REGION"

# Register write capacity as a scalable target
aws application-autoscaling register-scalable-target \
  --service-namespace dynamodb \
  --resource-id "table/$TABLE_NAME" \
  --scalable-dimension dynamodb:table:WriteCapacityUnits \
  --min-capacity 2 \
  --max-capacity 32 \
  --region "$REGION"

# Attach target-tracking scaling policy for write capacity
aws application-autoscaling put-scaling-policy \
  --service-namespace dynamodb \
  --resource-id "table/$TABLE_NAME" \
  --scalable-dimension dynamodb:table:WriteCapacityUnits \
  --policy-name "orders-write-autoscaling" \
  --policy-type TargetTrackingScaling \
  --target-tracking-scaling-policy-configuration '{"TargetValue":70.0,"PredefinedMetricSpecification":{"PredefinedMetricType":"DynamoDBWriteCapacityUtilization"}}' \
  --region "$REGION"

echo "Autoscaling enabled for orders")txt";

// The expected Terraform text for both dimensions. A blank line separates the read block from the
// write block, and after pop_back the text ends on "# }".
const char* const kBothBlocksTerraform = R"txt(# Corvane — AWS-DDB-002: Enable autoscaling for orders
# Add the following resources to your Terraform configuration:

# resource "aws_appautoscaling_target" "ddb_read" {
#   max_capacity       = 400
#   min_capacity       = 25
#   resource_id        = "table/orders"
#   scalable_dimension = "dynamodb:table:ReadCapacityUnits"
#   service_namespace  = "dynamodb"
# }

# resource "aws_appautoscaling_policy" "ddb_read" {
#   name               = "orders-read-autoscaling"
#   policy_type        = "TargetTrackingScaling"
#   resource_id        = "table/orders"
#   scalable_dimension = "dynamodb:table:ReadCapacityUnits"
#   service_namespace  = "dynamodb"
#   target_tracking_scaling_policy_configuration {
#     predefined_metric_specification {
#       predefined_metric_type = "DynamoDBReadCapacityUtilization"
#     }
#     target_value = 70
#   }
# }

# resource "aws_appautoscaling_target" "ddb_write" {
#   max_capacity       = 32
#   min_capacity       = 2
#   resource_id        = "table/orders"
#   scalable_dimension = "dynamodb:table:WriteCapacityUnits"
#   service_namespace  = "dynamodb"
# }

# resource "aws_appautoscaling_policy" "ddb_write" {
#   name               = "orders-write-autoscaling"
#   policy_type        = "TargetTrackingScaling"
#   resource_id        = "table/orders"
#   scalable_dimension = "dynamodb:table:WriteCapacityUnits"
#   service_namespace  = "dynamodb"
#   target_tracking_scaling_policy_configuration {
#     predefined_metric_specification {
#       predefined_metric_type = "DynamoDBWriteCapacityUtilization"
#     }
#     target_value = 70
#   }
# })txt";

// Only the write steps appear, yet the message still lists both dimensions; the text ends with a
// line feed.
const char* const kWriteOnlyOpenOps = R"txt(name: enable-autoscaling-orders
steps:
  - notify:
      message: |
        DynamoDB table orders has no autoscaling.
        Read: 100 RCU (autoscaling: True)
        Write: 8 WCU (autoscaling: False)
  - approve:
      timeout: 48h
  - execute:
      action: |
        aws application-autoscaling register-scalable-target \
          --service-namespace dynamodb \
          --resource-id "table/orders" \
          --scalable-dimension dynamodb:table:WriteCapacityUnits \
          --min-capacity 2 \
          --max-capacity 32 \
          --region "us-east-1"
  - execute:
      action: |
        aws application-autoscaling put-scaling-policy \
          --service-namespace dynamodb \
          --resource-id "table/orders" \
          --scalable-dimension dynamodb:table:WriteCapacityUnits \
          --policy-name "orders-write-autoscaling" \
          --policy-type TargetTrackingScaling \
          --target-tracking-scaling-policy-configuration '{"TargetValue":70.0,"PredefinedMetricSpecification":{"PredefinedMetricType":"DynamoDBWriteCapacityUtilization"}}' \
          --region "us-east-1"
)txt";

TEST(FixedThroughput, ProposalRegistersExactlyTheMissingDimensionsWithTheirPolicies) {
  const Remediation both = rule()->generate_remediation(table_finding(flags(false, false)));
  EXPECT_EQ(*both.cli_script, kBothBlocksScript);
  EXPECT_EQ(*both.terraform, kBothBlocksTerraform);
  // A status of 0 from bash_syntax_status is taken as the script being well-formed bash.
  EXPECT_EQ(bash_syntax_status(*both.cli_script), 0);
  EXPECT_FALSE(both.safe_to_automate);
  EXPECT_TRUE(both.requires_approval);
  EXPECT_EQ(both.estimated_effort_minutes, 20);
  EXPECT_EQ(both.preconditions,
            (std::vector<std::string>{"Verify application can handle capacity fluctuations",
                                      "Set appropriate min/max capacity values"}));
  EXPECT_EQ(both.rollback_steps,
            (std::vector<std::string>{
                "Deregister scalable targets: aws application-autoscaling deregister-scalable-target",
                "Reset provisioned capacity to original values if needed"}));
  EXPECT_TRUE(both.reversible);
  EXPECT_EQ(both.risk_summary, "Adding autoscaling is non-disruptive. Capacity adjusts to demand.");

  // Reads already scale: nothing touches the read target.
  const Remediation write_only = rule()->generate_remediation(table_finding(flags(true, false)));
  EXPECT_EQ(*write_only.openops, kWriteOnlyOpenOps);
  // The notify message writes "Read: 100 RCU", so "ReadCapacity" can appear only in a command.
  for (const auto& text : {*write_only.cli_script, *write_only.terraform, *write_only.openops})
    EXPECT_EQ(text.find("ReadCapacity"), std::string::npos) << text;
  const std::string both_script = kBothBlocksScript;
  // The header is everything before the first block, and the write block runs to the end, closing
  // line included.
  const std::string header = both_script.substr(0, both_script.find("# Register read"));
  const std::string write_block = both_script.substr(both_script.find("# Register write"));
  EXPECT_EQ(*write_only.cli_script, header + write_block);
  const std::string both_tf = kBothBlocksTerraform;
  const std::string tf_header = both_tf.substr(0, both_tf.find("# resource"));
  // The Terraform text keeps its header, including the blank line, and then only the write
  // resources.
  EXPECT_EQ(
      *write_only.terraform,
      tf_header + both_tf.substr(both_tf.find("# resource \"aws_appautoscaling_target\" \"ddb_write\"")));

  // Writes already scale: the read block only, the snippet ending with a line feed.
  const Remediation read_only = rule()->generate_remediation(table_finding(flags(false, true)));
  // The header, the read block and its blank line, then the closing line.
  EXPECT_EQ(*read_only.cli_script, both_script.substr(0, both_script.find("# Register write")) +
                                       "echo \"Autoscaling enabled for orders\"");
  // The "- 1" drops the blank line that separates the blocks in the two-block text, leaving the
  // read block ending with its own line feed.
  EXPECT_EQ(*read_only.terraform,
            both_tf.substr(0, both_tf.find("# resource \"aws_appautoscaling_target\" \"ddb_write\"") - 1));
  EXPECT_EQ(read_only.terraform->back(), '\n');
  EXPECT_EQ(read_only.openops->find("WriteCapacity"), std::string::npos);
  EXPECT_NE(
      read_only.openops->find("Read: 100 RCU (autoscaling: False)\n        Write: 8 WCU (autoscaling: True)"),
      std::string::npos);

  // Both scale (no finding is made so, but the proposal accepts it).
  const Remediation none = rule()->generate_remediation(table_finding(flags(true, true)));
  // With both dimensions scaling, the script is the header followed directly by the closing line.
  EXPECT_EQ(*none.cli_script, header + "echo \"Autoscaling enabled for orders\"");
  // Only the header is left, and pop_back has trimmed its blank line to a single line feed.
  EXPECT_EQ(*none.terraform,
            "# Corvane — AWS-DDB-002: Enable autoscaling for orders\n"
            "# Add the following resources to your Terraform configuration:\n");
  // The OpenOps text keeps its notify and approve steps but has no execute step.
  EXPECT_EQ(none.openops->find("execute"), std::string::npos);
  for (const Remediation* r : {&both, &write_only, &read_only, &none}) {
    EXPECT_EQ(bash_syntax_status(*r->cli_script), 0);
    // Unlike the Terraform text, the OpenOps text is never trimmed, so it always ends with a line
    // feed.
    EXPECT_EQ(r->openops->back(), '\n');
  }
}

TEST(FixedThroughput, BoundsAreAQuarterAndFourTimesTheUnits) {
  struct Case {
    Json units;
    const char* min;
    const char* max;
  };
  // Only a JSON integer counts: text, reals, booleans and negatives take the default 5.
  const Case cases[] = {{1, "1", "4"},      {5, "1", "20"},      {7, "1", "28"},     {8, "2", "32"},
                        {100, "25", "400"}, {Json(), "1", "20"}, {"100", "1", "20"}, {100.0, "1", "20"},
                        {true, "1", "20"},  {-8, "1", "20"}};
  // 8/4 = 2 and 7/4 rounds down to 1, so 8 and 7 give different minimums; the maximum is always
  // four times the count.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.units.dump());
    // Writes already scale, so only the read block is rendered and the bounds come from the read
    // count alone.
    Json evidence = flags(false, true, c.units);
    // The null case removes the key altogether, testing a missing count rather than a null one.
    if (c.units.is_null()) evidence.erase("read_capacity_units");
    const Remediation r = rule()->generate_remediation(table_finding(evidence));
    // Checks the exact spacing and backslash continuations of the script lines around the bounds.
    EXPECT_NE(
        r.cli_script->find(std::string("--min-capacity ") + c.min + " \\\n  --max-capacity " + c.max + " \\"),
        std::string::npos);
    EXPECT_NE(r.terraform->find(std::string("max_capacity       = ") + c.max +
                                "\n#   min_capacity       = " + c.min),
              std::string::npos);
  }
}

TEST(FixedThroughput, ProposalTrustsNoTextFromTheEvidence) {
  // A text "true" is no flag: both dimensions are registered.
  const Remediation texts = rule()->generate_remediation(table_finding(flags("true", "True")));
  EXPECT_NE(texts.cli_script->find("ReadCapacityUnits"), std::string::npos);
  EXPECT_NE(texts.cli_script->find("WriteCapacityUnits"), std::string::npos);
  // Both flags were text, so the message shows False for both dimensions.
  EXPECT_NE(texts.openops->find("(autoscaling: False)\n        Write: 8 WCU (autoscaling: False)"),
            std::string::npos);

  // Without a table name the finding's resource id stands for it.
  Json no_name = flags(false, false);
  // Without table_name, the resource id "orders" is used, giving exactly the two-block script.
  no_name.erase("table_name");
  EXPECT_EQ(*rule()->generate_remediation(table_finding(no_name)).cli_script, kBothBlocksScript);

  // Names AWS could not have given get a notice without commands, never a
  // cleaned name.
  const auto expect_notice = [](const Remediation& r) {
    expect_notice_without_commands(r, "review-dynamodb-autoscaling",
                                   "no command was written, enable autoscaling by hand");
  };
  // Each of these names fails validation, including "or", which is too short.
  for (const char* name : {"orders; rm -rf /", "ord\"ers", "or", "orders$(id)", "a b c"}) {
    SCOPED_TRACE(name);
    Json hostile = flags(false, false);
    hostile["table_name"] = name;
    expect_notice(rule()->generate_remediation(table_finding(hostile)));
  }
  // A region followed by an extra flag is rejected the same way as a bad name.
  expect_notice(rule()->generate_remediation(table_finding(flags(false, false), "us-east-1 --profile x")));
  Json null_name = flags(false, false);
  null_name["table_name"] = nullptr;
  // A null name does not fall back to the resource id; it gets the notice.
  expect_notice(rule()->generate_remediation(table_finding(null_name)));
}

}  // namespace
}  // namespace corvane::rules::testing
