// AWS-RS-002 as loaded from its plug-in, scanning the fake AWS estate of
// fixtures/estate.json at a fixed scan time.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/log.h"
#include "corvane/core/skipped_resources.h"
#include "corvane/pricing/cost_estimator.h"
#include "corvane/rules/testing/rule_harness.h"

namespace corvane::rules::testing {
namespace {

// Every time the rule writes or sends comes from this instant. That includes each finding's
// scanned_at and the CloudWatch start time 14 days earlier.
const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");

// Each call loads a fresh rule through the plug-in by rule id, so the registration macro is tested
// along with the rule.
std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-RS-002"); }

// The estate lists clusters in a fixed order. The findings, skips and metric reads checked below
// all follow that order.
Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

TEST(IdleWarehouse, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-RS-002");
  EXPECT_EQ(r->resource_type(), "redshift:cluster");
  EXPECT_EQ(r->category(), Category::IDLE);
  EXPECT_FALSE(r->is_global());
  // The rule takes these permissions from its lookup by rule id, not from text in describe().
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{"redshift:DescribeClusters", "cloudwatch:GetMetricStatistics",
                                      "cloudwatch:ListMetrics"}));
  // The call kinds compare as the strings fixed and per_resource. Both CloudWatch entries are
  // declared, even though the second runs only past the CPU gate.
  EXPECT_EQ(r->api_calls(),
            (std::vector<ApiCallDescriptor>{
                {"sts", "get_caller_identity", "fixed", 1, "Resolve account ID"},
                {"redshift", "describe_clusters", "fixed", 1, "Paginated list of all Redshift clusters"},
                {"cloudwatch", "get_metric_statistics", "per_resource", 1,
                 "CPUUtilization metric per cluster over 14-day lookback"},
                {"cloudwatch", "get_metric_statistics", "per_resource", 1,
                 "DatabaseConnections metric per cluster over 14-day lookback"}}));
  // An empty estate is enough, because the blast radius is HIGH without any read, whatever
  // resource or region is passed.
  EXPECT_EQ(r->assess_blast_radius(*FakeAccount(estate_of(Json::object())).session(), Json::object(), "x"),
            BlastRadiusLevel::HIGH);
}

// Clusters idle and busy at each threshold (CPU 5.0 and 4.99, connections
// 1.0 and 0.99), six and seven daily datapoints, paused, exempt, parked, an
// unpriced node type, a throttled connections read and one without an id.
TEST(IdleWarehouse, ScanReportsIdleClustersAndSkipsWhatItCannotJudge) {
  // The fake account records the parameters of each call. The read checks at the end of this test
  // depend on that record.
  FakeAccount aws(fixture_estate());
  TagExemptions exemptions;
  SkippedResources skipped;
  log::Capture capture;
  // No cost estimator is given, so prices come from the built-in table and every adjusted waste is
  // null. Skips go to the skipped list.
  const auto findings =
      rule()->scan(*aws.session(), "us-east-1", "acme",
                   {.exemption_checker = &exemptions, .scan_time = kScanTime, .skipped = &skipped});

  struct Expected {
    std::string id;
    Confidence confidence;
    OwnershipSignal ownership;
    std::optional<double> waste;
    std::string evidence;
  };
  // This is the shared tail of every expected evidence text: the blast radius reason, then the
  // cost quality, in the rule's key order.
  const std::string reason =
      R"("blast_radius_reason":"Redshift clusters hold analytical data. Deletion loses )"
      R"(cluster configuration and requires data reload.","cost_estimate_quality":"approximate")";
  // 182.5 is one dc2.large node for 730 hours at 0.25 an hour, and 4759.6 is two ra3.4xlarge nodes
  // at 3.26. Seven daily datapoints out of fourteen give a coverage of 0.5, which counts as
  // sufficient.
  const Expected expected[] = {
      {"analytics-idle", Confidence::HIGH, OwnershipSignal::UNOWNED, 4759.6,
       R"({"cluster_identifier":"analytics-idle","node_type":"ra3.4xlarge","number_of_nodes":2,"avg_cpu_pct":1.0,)"
       R"("max_cpu_pct":3.5,"avg_connections":0.2,"cpu_datapoints":7,"connection_datapoints":7,)"
       R"("sample_coverage_ratio":0.5,"sample_density_sufficient":true,"lookback_days":14,)" +
           reason + R"(,"price_source":"built-in table, us-east-1"})"},
      {"cpu-just-under", Confidence::HIGH, OwnershipSignal::UNOWNED, 182.5,
       R"({"cluster_identifier":"cpu-just-under","node_type":"dc2.large","number_of_nodes":1,"avg_cpu_pct":4.99,)"
       R"("max_cpu_pct":4.99,"avg_connections":0.2,"cpu_datapoints":7,"connection_datapoints":7,)"
       R"("sample_coverage_ratio":0.5,"sample_density_sufficient":true,"lookback_days":14,)" +
           reason + R"(,"price_source":"built-in table, us-east-1"})"},
      {"owned-quiet", Confidence::MEDIUM, OwnershipSignal::OWNED, 792.78,
       R"({"cluster_identifier":"owned-quiet","node_type":"ra3.xlplus","number_of_nodes":1,"avg_cpu_pct":3.0,)"
       R"("max_cpu_pct":4.0,"avg_connections":0.2,"cpu_datapoints":7,"connection_datapoints":7,)"
       R"("sample_coverage_ratio":0.5,"sample_density_sufficient":true,"lookback_days":14,)" +
           reason + R"(,"price_source":"built-in table, us-east-1"})"},
      {"almost-one-connection", Confidence::HIGH, OwnershipSignal::UNOWNED, 182.5,
       R"({"cluster_identifier":"almost-one-connection","node_type":"dc2.large","number_of_nodes":1,)"
       R"("avg_cpu_pct":1.0,"max_cpu_pct":1.0,"avg_connections":0.99,"cpu_datapoints":7,"connection_datapoints":7,)"
       R"("sample_coverage_ratio":0.5,"sample_density_sufficient":true,"lookback_days":14,)" +
           reason + R"(,"price_source":"built-in table, us-east-1"})"},
  };
  // Six findings in listing order: the four above, then six-days and odd-node. Every other cluster
  // in the estate yields none, whether busy, paused, exempt, parked, failed or without an id.
  ASSERT_EQ(findings.size(), 6u);
  for (std::size_t i = 0; i < 4; ++i) {
    const Finding& f = findings[i];
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(f.resource_id, expected[i].id);
    EXPECT_EQ(f.confidence, expected[i].confidence);
    EXPECT_EQ(f.ownership_signal, expected[i].ownership);
    EXPECT_EQ(f.estimated_monthly_waste_usd, expected[i].waste);
    EXPECT_EQ(f.adjusted_monthly_waste_usd, std::nullopt);
    // Evidence is compared as dumped text, so the key order and the number formatting must both
    // match exactly.
    EXPECT_EQ(f.evidence.dump(), expected[i].evidence);
    EXPECT_EQ(f.blast_radius, BlastRadiusLevel::HIGH);
    EXPECT_EQ(f.account_id, kAccount);
    EXPECT_EQ(f.scanned_at, "2026-01-15T00:00:00+00:00");
    ASSERT_TRUE(f.remediation.has_value());
  }
  // The Owner tag is kept on the finding, and it is what makes owned-quiet OWNED.
  EXPECT_EQ(findings[2].tags.dump(), R"({"Owner":"data-team"})");

  // Six daily CPU averages against seven: HIGH falls to MEDIUM, with the reason.
  const Finding& sparse = findings[4];
  EXPECT_EQ(sparse.resource_id, "six-days");
  EXPECT_EQ(sparse.confidence, Confidence::MEDIUM);
  // 6 / 14 = 0.4286, rounded to three places.
  EXPECT_EQ(sparse.evidence["sample_coverage_ratio"], 0.429);
  EXPECT_EQ(sparse.evidence["sample_density_sufficient"], false);
  EXPECT_EQ(sparse.evidence["confidence_downgrade_reason"].get<std::string>().rfind(
                "Only 6 CloudWatch datapoint(s)", 0),
            0u);
  // No node type: no price, no invented one; no connection datapoints at all.
  const Finding& unpriced = findings[5];
  EXPECT_EQ(unpriced.resource_id, "odd-node");
  EXPECT_EQ(unpriced.estimated_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(unpriced.evidence["unpriced_type"], "unknown");
  EXPECT_EQ(unpriced.evidence["avg_connections"].dump(), "0.0");
  EXPECT_EQ(unpriced.evidence["connection_datapoints"], 0);
  // odd-node has zero connection datapoints, so the min() in the rule gives a density count of
  // zero.
  EXPECT_EQ(unpriced.confidence, Confidence::MEDIUM);
  // Both price paths log at debug level. A node type of unknown gets no price, and ra3.4xlarge
  // without a snapshot price falls back to the list price behind 4759.6 above.
  EXPECT_TRUE(capture.contains(spdlog::level::debug, "No price for Redshift node type unknown in us-east-1"));
  EXPECT_TRUE(capture.contains(spdlog::level::debug,
                               "No snapshot price for Redshift node type ra3.4xlarge in us-east-1; using the "
                               "fallback list price 3.26"));

  // Two skips: the throttled connections read, named by its id, and the thirteenth listed cluster,
  // named by position because it has no identifier.
  EXPECT_EQ(named_reasons(skipped.items()),
            (NamedReasons{
                {"throttled-connections", "GetMetricStatistics DatabaseConnections failed (Throttling)"},
                {"#13", "missing field 'ClusterIdentifier'"},
            }));
  // Each skip is also logged as a warning that names the rule id, the cluster and the region.
  EXPECT_TRUE(
      capture.contains(spdlog::level::warn, "AWS-RS-002: skipped throttled-connections in us-east-1"));

  // Paused, exempt and parked clusters cost no metric read; connections are
  // read only past the CPU gate, daily over 14 days.
  std::vector<std::string> reads;
  // Each read is recorded as metric name plus cluster. Every one must use a daily period and start
  // 14 days before the scan time.
  for (const Json& p : aws.params_of("get_metric_statistics")) {
    reads.push_back(p["MetricName"].get<std::string>() + " " +
                    p["Dimensions"][0]["Value"].get<std::string>());
    EXPECT_EQ(p["Period"], 86400);
    EXPECT_EQ(p["StartTime"], "2026-01-01T00:00:00+00:00");
  }
  // Reads follow listing order. cpu-at-five and max-only stop after CPU, and one-connection is
  // read for both metrics but still gets no finding. The paused, exempt and parked clusters and
  // the one without an id cause no read at all.
  EXPECT_EQ(reads, (std::vector<std::string>{
                       "CPUUtilization analytics-idle", "DatabaseConnections analytics-idle",
                       "CPUUtilization cpu-at-five", "CPUUtilization cpu-just-under",
                       "DatabaseConnections cpu-just-under", "CPUUtilization owned-quiet",
                       "DatabaseConnections owned-quiet", "CPUUtilization one-connection",
                       "DatabaseConnections one-connection", "CPUUtilization almost-one-connection",
                       "DatabaseConnections almost-one-connection", "CPUUtilization six-days",
                       "DatabaseConnections six-days", "CPUUtilization throttled-connections",
                       "DatabaseConnections throttled-connections", "CPUUtilization odd-node",
                       "DatabaseConnections odd-node", "CPUUtilization max-only"}));
  // The scan must not make any call that changes the account.
  EXPECT_TRUE(aws.only_reads());
}

TEST(IdleWarehouse, SnapshotPricesAndTheDiscountComeThroughTheEstimator) {
  Json estate = fixture_estate();
  FakeAccount aws(estate);
  // The estimator is built with a discount of 0.2, so 4759.6 less 20 percent gives 3807.68.
  const auto cost =
      std::make_shared<pricing::CostEstimator>(std::make_shared<pricing::PricingClient>(nullptr, true), 0.2);
  const auto findings = rule()->scan(*aws.session(), "us-east-1", "default",
                                     {.cost_estimator = cost.get(), .scan_time = kScanTime});
  ASSERT_FALSE(findings.empty());
  // The waste matches the run without an estimator, while the adjusted figure and the price source
  // notes differ.
  EXPECT_EQ(findings[0].estimated_monthly_waste_usd, 4759.6);
  EXPECT_EQ(findings[0].adjusted_monthly_waste_usd, 3807.68);
  // When the estimator supplies the price, no built-in price source is recorded in the evidence.
  EXPECT_FALSE(findings[0].evidence.contains("price_source"));
}

TEST(IdleWarehouse, FailedListingEndsTheScan) {
  // The listing call itself fails with AccessDenied, before any cluster is seen.
  FakeAccount aws(estate_of(parse_json(R"({"us-east-1": {"redshift": {"describe_clusters": [
      {"error": {"status": 400, "code": "AccessDenied", "message": "no"}}]}}})")));
  // A listing error is not a per-cluster skip, so the scan throws.
  EXPECT_THROW(rule()->scan(*aws.session(), "us-east-1", "default", {.scan_time = kScanTime}),
               std::exception);
}

TEST(IdleWarehouse, TheAdvisoryProposalCarriesNoTextAndStampingKeepsIt) {
  const auto r = rule();
  // Even an id containing shell syntax gets a proposal, because none of its text is built from the
  // finding.
  const Remediation proposal = r->generate_remediation(Finding({.tenant_id = "t",
                                                                .cloud = Cloud::AWS,
                                                                .account_id = kAccount,
                                                                .region = "us-east-1",
                                                                .resource_id = "c;rm -rf /",
                                                                .resource_type = "redshift:cluster",
                                                                .rule_id = "AWS-RS-002",
                                                                .category = Category::IDLE,
                                                                .confidence = Confidence::HIGH,
                                                                .blast_radius = BlastRadiusLevel::HIGH}));
  // Stamping the headers leaves a proposal with no text unchanged.
  EXPECT_EQ(r->stamp_proposal_headers(proposal), proposal);
  EXPECT_FALSE(proposal.cli_script || proposal.terraform || proposal.openops);
  EXPECT_EQ(proposal.preconditions,
            (std::vector<std::string>{"Review query history for periodic batch workloads",
                                      "Check if cluster is used for DR/testing purposes",
                                      "Consider Redshift Serverless as cost-effective alternative"}));
  EXPECT_EQ(proposal.rollback_steps,
            (std::vector<std::string>{"Restore cluster from final snapshot if deleted in error"}));
  EXPECT_EQ(proposal.estimated_effort_minutes, 60);
  EXPECT_FALSE(proposal.reversible);
  EXPECT_FALSE(proposal.safe_to_automate);
  EXPECT_TRUE(proposal.requires_approval);
  EXPECT_EQ(proposal.risk_summary,
            "Cluster contains analytical data. Verify no active workloads before taking action.");
}

}  // namespace
}  // namespace corvane::rules::testing
