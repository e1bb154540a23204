// AWS-DDB-001 as loaded from its plug-in, scanning the fake AWS estate of
// fixtures/estate.json at a fixed scan time.
#include <algorithm>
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

// The scan tests run FakeAccount at a fixed scan time, so ages, the window start and the evidence
// strings are exact. Findings are compared by position against a table of expected values, since
// scan keeps listing order. FakeAccount records each call's parameters, which lets the tests count
// tag pages and metric queries and check that only reads were made. Remediation tests build
// findings by hand through table_finding, including edited values, to show each advisory line
// stays a comment.
const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");
// The table name is appended to this prefix to form each expected table_arn and to match the
// ResourceArn of tag reads.
const std::string kArn = "arn:aws:dynamodb:us-east-1:111111111111:table/";

// Each call loads a fresh rule from the plug-in file.
std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-DDB-001"); }

Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

// Metadata must match describe() entry for entry, and kFixedCall and kPerResourceCall show up here
// as "fixed" and "per_resource".
TEST(IdleTable, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-DDB-001");
  EXPECT_EQ(r->resource_type(), "dynamodb:table");
  EXPECT_EQ(r->category(), Category::IDLE);
  EXPECT_FALSE(r->is_global());
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{"dynamodb:ListTables", "dynamodb:DescribeTable",
                                      "dynamodb:ListTagsOfResource", "cloudwatch:GetMetricStatistics"}));
  EXPECT_EQ(r->api_calls(),
            (std::vector<ApiCallDescriptor>{
                {"sts", "get_caller_identity", "fixed", 1, "Resolve account ID"},
                {"dynamodb", "list_tables", "fixed", 1, "Paginated list of DynamoDB tables"},
                {"dynamodb", "describe_table", "per_resource", 1,
                 "Describe per table for billing mode and capacity"},
                {"dynamodb", "list_tags_of_resource", "per_resource", 1, "Tag fetch per active table"},
                {"cloudwatch", "get_metric_statistics", "per_resource", 1,
                 "ConsumedReadCapacityUnits sum per table (30-day window)"},
                {"cloudwatch", "get_metric_statistics", "per_resource", 1,
                 "ConsumedWriteCapacityUnits sum per table (30-day window)"}}));
  // Asked against an empty estate with an empty resource, and still HIGH, because the method reads
  // nothing.
  EXPECT_EQ(r->assess_blast_radius(*FakeAccount(estate_of(Json::object())).session(), Json::object(), "x"),
            BlastRadiusLevel::HIGH);
}

// Provisioned and on-demand tables, one created exactly 15 days ago (old
// enough for HIGH) and one 5 days ago (MEDIUM, and the evidence says why),
// read or written once, creating, parked (its tag on the second page of tags), with a
// denied tag read on an idle table (reported untagged, UNOWNED, the failed
// read recorded: an exemption it could have shown) and on a busy one (nothing
// would report it: nothing recorded), a throttled metric, a denied
// description and one without a status.
TEST(IdleTable, ScanReportsUnusedTablesAndSkipsWhatItCannotJudge) {
  FakeAccount aws(fixture_estate());
  TagExemptions exemptions;
  SkippedResources skipped;
  log::Capture capture;
  const auto findings =
      rule()->scan(*aws.session(), "us-east-1", "acme",
                   {.exemption_checker = &exemptions, .scan_time = kScanTime, .skipped = &skipped});
  // Seven findings: busy, failing, non-active and parked tables give none, since an exemption
  // checker is passed.
  ASSERT_EQ(findings.size(), 7u);
  // Shared by every expected evidence string; each one goes on with its own cost_estimate_quality
  // value.
  const std::string tail =
      R"("lookback_days":30,"blast_radius_reason":"DynamoDB tables contain production data. )"
      R"(Deletion is permanent and irreversible.","cost_estimate_quality":)";
  struct Expected {
    std::string name;
    Confidence confidence;
    OwnershipSignal ownership;
    std::optional<double> waste;
    std::string evidence;  // from "billing_mode"
  };
  const Expected expected[] = {
      {"orders-idle", Confidence::HIGH, OwnershipSignal::UNOWNED, 2.847,
       R"("billing_mode":"PROVISIONED","item_count":1520,"table_size_bytes":2048,"total_read_consumed_30d":0,)"
       R"("total_write_consumed_30d":0,"age_days":106.0,"age_coverage_ratio":3.533,"age_coverage_sufficient":true,)" +
           tail +
           R"("approximate","read_capacity_units":5,"write_capacity_units":5,"price_source":"built-in table, us-east-1"})"},
      {"sessions-ondemand", Confidence::HIGH, OwnershipSignal::UNOWNED, 2.5,
       R"("billing_mode":"PAY_PER_REQUEST","item_count":0,"table_size_bytes":10737418240,)"
       R"("total_read_consumed_30d":0,"total_write_consumed_30d":0,"age_days":106.0,"age_coverage_ratio":3.533,)"
       R"("age_coverage_sufficient":true,)" +
           tail + R"("rough","price_source":"built-in table, us-east-1"})"},
      {"fifteen-days", Confidence::HIGH, OwnershipSignal::UNOWNED, 0.5694,
       R"("billing_mode":"PROVISIONED","item_count":0,"table_size_bytes":0,"total_read_consumed_30d":0,)"
       R"("total_write_consumed_30d":0,"age_days":15.0,"age_coverage_ratio":0.5,"age_coverage_sufficient":true,)" +
           tail +
           R"("approximate","read_capacity_units":1,"write_capacity_units":1,"price_source":"built-in table, us-east-1"})"},
      // Its tags were refused: untagged, never exempt.
      {"exempt-table", Confidence::HIGH, OwnershipSignal::UNOWNED, 2.847,
       R"("billing_mode":"PROVISIONED","item_count":0,"table_size_bytes":0,"total_read_consumed_30d":0,)"
       R"("total_write_consumed_30d":0,"age_days":106.0,"age_coverage_ratio":3.533,"age_coverage_sufficient":true,)" +
           tail +
           R"("approximate","read_capacity_units":5,"write_capacity_units":5,"price_source":"built-in table, us-east-1"})"},
      // Datapoints of 0.0 read as a real total; no capacity, no waste.
      {"team-owned", Confidence::MEDIUM, OwnershipSignal::OWNED, std::nullopt,
       R"("billing_mode":"PROVISIONED","item_count":0,"table_size_bytes":0,"total_read_consumed_30d":0.0,)"
       R"("total_write_consumed_30d":0,"age_days":106.0,"age_coverage_ratio":3.533,"age_coverage_sufficient":true,)" +
           tail + R"("approximate","read_capacity_units":0,"write_capacity_units":0})"},
      {"tiny-ondemand", Confidence::HIGH, OwnershipSignal::UNOWNED, 0.0,
       R"("billing_mode":"PAY_PER_REQUEST","item_count":0,"table_size_bytes":500,"total_read_consumed_30d":0,)"
       R"("total_write_consumed_30d":0,"age_days":106.0,"age_coverage_ratio":3.533,"age_coverage_sufficient":true,)" +
           tail + R"("rough","price_source":"built-in table, us-east-1"})"},
      {"five-days", Confidence::MEDIUM, OwnershipSignal::UNOWNED, 2.847,
       R"("billing_mode":"PROVISIONED","item_count":1520,"table_size_bytes":2048,"total_read_consumed_30d":0,)"
       R"("total_write_consumed_30d":0,"age_days":5.0,"age_coverage_ratio":0.167,"age_coverage_sufficient":false,)" +
           tail +
           R"("approximate","confidence_downgrade_reason":"Resource is only 5.0 day(s) old, but the rule relies )"
           R"(on a 30-day observation window. Coverage 17% is below the 50% minimum (15.0 days) required )"
           R"(for HIGH confidence — there is not yet enough history to distinguish 'genuinely idle' )"
           R"(from 'newly deployed'.","read_capacity_units":5,"write_capacity_units":5,)"
           R"("price_source":"built-in table, us-east-1"})"},
  };
  // Compared by index, which relies on scan keeping the listing order.
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(f.resource_id, expected[i].name);
    EXPECT_EQ(f.confidence, expected[i].confidence);
    EXPECT_EQ(f.ownership_signal, expected[i].ownership);
    EXPECT_EQ(f.estimated_monthly_waste_usd, expected[i].waste);
    // No cost estimator is passed, so no discount is ever applied.
    EXPECT_EQ(f.adjusted_monthly_waste_usd, std::nullopt);
    // The whole dump is compared as a string, so the key order of the rule's evidence assignments
    // is part of what is tested.
    EXPECT_EQ(f.evidence.dump(), R"({"table_name":")" + expected[i].name + R"(","table_arn":")" + kArn +
                                     expected[i].name + "\"," + expected[i].evidence);
    EXPECT_EQ(f.blast_radius, BlastRadiusLevel::HIGH);
    EXPECT_EQ(f.account_id, kAccount);
    EXPECT_FALSE(f.remediation.has_value());
  }
  // findings[3] is exempt-table: its tag read was denied, so it carries empty tags and is reported
  // instead of exempted.
  EXPECT_EQ(findings[3].tags, Json::object());

  // The missing status is thrown by the rule and recorded as a skip like the two failed AWS calls.
  EXPECT_EQ(named_reasons(skipped.items()),
            (NamedReasons{
                {"throttled-table", "GetMetricStatistics ConsumedReadCapacityUnits failed (Throttling)"},
                {"no-status", "missing field 'TableStatus'"},
                {"describe-denied", "DescribeTable failed (AccessDeniedException)"},
            }));
  // busy-denied's tag read failed too, but its table was in use, so no finding was made and
  // nothing was recorded for it.
  EXPECT_EQ(named_reasons(skipped.failed_reads()),
            (NamedReasons{
                {"exempt-table", "ListTagsOfResource failed (AccessDeniedException), exemption not checked"},
            }));

  // The creating table costs no tag read, the parked one two pages and no metric read.
  std::vector<std::string> tagged;
  // One entry per list_tags_of_resource call, and so one per page of tags.
  for (const Json& p : aws.params_of("list_tags_of_resource")) tagged.push_back(p["ResourceArn"]);
  // Eleven active tables with one page each plus parked-table's two pages make 13; the creating
  // table, no-status and describe-denied never get this far.
  EXPECT_EQ(tagged.size(), 13u);
  EXPECT_EQ(std::count(tagged.begin(), tagged.end(), kArn + "parked-table"), 2);
  std::vector<std::string> reads;
  for (const Json& p : aws.params_of("get_metric_statistics")) {
    // substr(8, 4) drops the 8 letters of "Consumed": "ConsumedReadCapacityUnits" gives "Read" and
    // "ConsumedWriteCapacityUnits" gives "Writ".
    reads.push_back(p["MetricName"].get<std::string>().substr(8, 4) + " " +
                    p["Dimensions"][0]["Value"].get<std::string>());
    EXPECT_EQ(p["Period"], 86400);
    EXPECT_EQ(p["Statistics"], Json::array({"Sum"}));
    // The window starts exactly 30 days before kScanTime, matching the rule's lookback.
    EXPECT_EQ(p["StartTime"], "2025-12-16T00:00:00+00:00");
  }
  // Reads always come before writes. busy-reads, throttled-table and busy-denied have no write
  // query because their read ended the evaluation, and parked-table has none at all.
  EXPECT_EQ(reads, (std::vector<std::string>{"Read orders-idle", "Writ orders-idle", "Read sessions-ondemand",
                                             "Writ sessions-ondemand", "Read fifteen-days", "Writ fifteen-days",
                                             "Read busy-reads", "Read busy-writes", "Writ busy-writes",
                                             "Read exempt-table", "Writ exempt-table", "Read throttled-table",
                                             "Read team-owned", "Writ team-owned", "Read tiny-ondemand",
                                             "Writ tiny-ondemand", "Read busy-denied", "Read five-days",
                                             "Writ five-days"}));
  // The scan must not change anything in the account.
  EXPECT_TRUE(aws.only_reads());
}

TEST(IdleTable, ReadUnitsCostAFifthOfWriteUnitsFromTheSnapshot) {
  FakeAccount aws(fixture_estate());
  // The second argument, 0.3, is the discount: adjusted waste is waste × 0.7.
  const auto cost =
      std::make_shared<pricing::CostEstimator>(std::make_shared<pricing::PricingClient>(nullptr, true), 0.3);
  const auto findings = rule()->scan(*aws.session(), "us-east-1", "default",
                                     {.cost_estimator = cost.get(), .scan_time = kScanTime});
  // Here the parked table is reported too, so the index order differs from the previous test.
  ASSERT_EQ(findings.size(), 8u);  // without an exemption checker the parked table too
  EXPECT_EQ(findings[0].estimated_monthly_waste_usd, 2.847);  // 5 x 0.0949 + 5 x 0.4745
  // 2.847 × 0.7 = 1.9929.
  EXPECT_EQ(findings[0].adjusted_monthly_waste_usd, 1.9929);
  // With this estimator, the built-in table's price_source note seen in the previous test does not
  // appear.
  EXPECT_FALSE(findings[0].evidence.contains("price_source"));
  // fifteen-days has 1 read and 1 write unit: 0.0949 + 0.4745 = 0.5694, and 0.5694 × 0.7 rounds to
  // 0.3986.
  EXPECT_EQ(findings[2].estimated_monthly_waste_usd, 0.5694);
  EXPECT_EQ(findings[2].adjusted_monthly_waste_usd, 0.3986);
  // sessions-ondemand is priced by storage, 10737418240 bytes being 10 GiB.
  EXPECT_EQ(findings[1].estimated_monthly_waste_usd, 2.5);
}

// An error from the listing is not turned into a skip; it leaves scan as an exception.
TEST(IdleTable, FailedListingEndsTheScan) {
  FakeAccount aws(estate_of(parse_json(R"({"us-east-1": {"dynamodb": {"list_tables": [
      {"error": {"status": 400, "code": "AccessDeniedException", "message": "no"}}]}}})")));
  EXPECT_THROW(rule()->scan(*aws.session(), "us-east-1", "default", {.scan_time = kScanTime}),
               std::exception);
}

// ---- remediation ----------------------------------------------------------

Finding table_finding(const std::string& resource_id, Json evidence) {
  // Builds a minimal finding so remediation can be tested apart from scan; only resource_id and
  // evidence vary.
  return Finding({.tenant_id = "default",
                  .cloud = Cloud::AWS,
                  .account_id = kAccount,
                  .region = "us-east-1",
                  .resource_id = resource_id,
                  .resource_type = "dynamodb:table",
                  .rule_id = "AWS-DDB-001",
                  .category = Category::IDLE,
                  .confidence = Confidence::HIGH,
                  .evidence = std::move(evidence),
                  .blast_radius = BlastRadiusLevel::HIGH});
}

TEST(IdleTable, TheAdvisoryNoteIsExactAndOnlyComments) {
  const auto r = rule();
  // The evidence supplies all three values, so none of the defaults is used.
  const Remediation proposal = r->generate_remediation(table_finding(
      "orders", {{"table_name", "orders"}, {"billing_mode", "PAY_PER_REQUEST"}, {"item_count", 1520}}));
  EXPECT_EQ(*proposal.openops, R"txt(# DynamoDB Idle Table Advisory
# Table: orders
# Billing mode: PAY_PER_REQUEST
# Item count: 1520
# Actions to evaluate:
#   1. Create an on-demand backup: aws dynamodb create-backup --table-name="orders" --backup-name="orders-final-backup"
#   2. Verify no application code references this table
#   3. Check for DynamoDB Streams consumers
#   4. If safe to delete: aws dynamodb delete-table --table-name="orders"
# WARNING: Table deletion is permanent. Data cannot be recovered without a backup.
)txt");
  // Deletion is never scripted: only the comment-only note is set.
  EXPECT_FALSE(proposal.cli_script || proposal.terraform);
  EXPECT_EQ(r->stamp_proposal_headers(proposal), proposal);
  EXPECT_EQ(proposal.preconditions, (std::vector<std::string>{"Create on-demand backup before deletion",
                                                              "Verify no application references this table",
                                                              "Check for DynamoDB Streams consumers"}));
  EXPECT_EQ(proposal.rollback_steps,
            (std::vector<std::string>{
                "Restore table from on-demand backup: aws dynamodb restore-table-from-backup"}));
  EXPECT_EQ(proposal.estimated_effort_minutes, 60);
  EXPECT_FALSE(proposal.reversible);
  EXPECT_EQ(proposal.risk_summary,
            "Table deletion is permanent. Data cannot be recovered. Create a backup first.");

  // Defaults: the resource id, PROVISIONED and 0.
  const Remediation defaults = r->generate_remediation(table_finding("events.v2", Json::object()));
  // lines_of indexes 1 to 3 hold the table, billing mode and item count. "events.v2" passes the
  // name check because "." is allowed.
  EXPECT_EQ(lines_of(*defaults.openops)[1], "# Table: events.v2");
  EXPECT_EQ(lines_of(*defaults.openops)[2], "# Billing mode: PROVISIONED");
  EXPECT_EQ(lines_of(*defaults.openops)[3], "# Item count: 0");
}

// Saved findings edited by hand: no line of the note may become a command.
TEST(IdleTable, HostileValuesCannotLeaveTheComments) {
  const auto r = rule();
  // A newline in the evidence's table_name fails is_table_name, so no note is written.
  EXPECT_THROW(r->generate_remediation(table_finding("t", {{"table_name", "orders\nrm -rf /"}})), ValueError);
  // The resource_id fallback is checked the same way.
  EXPECT_THROW(r->generate_remediation(table_finding("a\nb", Json::object())), ValueError);
  const Remediation odd = r->generate_remediation(
      table_finding("orders", {{"billing_mode", "PROVISIONED\naws dynamodb delete-table --table-name orders"},
                               {"item_count", "1\nrm -rf /"}}));
  // A billing mode carrying a second line is neither known mode, so it is written as "unknown".
  EXPECT_EQ(lines_of(*odd.openops)[2], "# Billing mode: unknown");
  // A non-numeric item_count falls back to "0".
  EXPECT_EQ(lines_of(*odd.openops)[3], "# Item count: 0");
  // rfind("#", 0) == 0 holds only when the line starts with "#", so every line of the note must
  // stay a comment.
  for (const auto& line : lines_of(*odd.openops)) EXPECT_EQ(line.rfind("#", 0), 0u) << line;
}

}  // namespace
}  // namespace corvane::rules::testing
