// AWS-ELASTICACHE-001 as loaded from its plug-in, scanning the fake AWS
// estate of fixtures/estate.json and small ones made per case.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/log.h"
#include "corvane/rules/testing/rule_harness.h"
#include "corvane/rules/testing/test_estimator.h"

namespace corvane::rules::testing {
namespace {

const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");

std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-ELASTICACHE-001"); }

Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

std::vector<std::string> ids_of(const std::vector<Finding>& findings) {
  std::vector<std::string> ids;
  for (const Finding& f : findings) ids.push_back(f.resource_id);
  return ids;
}

TEST(UnreservedCache, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-ELASTICACHE-001");
  EXPECT_EQ(r->resource_type(), "elasticache:cluster");
  EXPECT_EQ(r->category(), Category::COMMITMENT_MISMATCH);
  EXPECT_FALSE(r->is_global());
  EXPECT_EQ(r->required_permissions(), (std::vector<std::string>{"elasticache:DescribeCacheClusters",
                                                                 "elasticache:DescribeReservedCacheNodes",
                                                                 "elasticache:ListTagsForResource"}));
  EXPECT_EQ(
      r->api_calls(),
      (std::vector<ApiCallDescriptor>{
          {"elasticache", "describe_reserved_cache_nodes", "fixed", 1,
           "Paginated list of active reserved cache nodes"},
          {"elasticache", "describe_cache_clusters", "fixed", 1, "Paginated list of all cache clusters"},
          {"elasticache", "list_tags_for_resource", "per_resource", 1, "Tag fetch per flagged cluster"}}));
  const FakeAccount aws(estate_of(Json::object()));
  EXPECT_EQ(r->assess_blast_radius(*aws.session(), Json::object(), "us-east-1"), BlastRadiusLevel::MEDIUM);
}

// Young, reserved (by the one active reservation of its type) and not
// running clusters are not reported; exactly 90 days is; a type without a
// price is reported without waste; a cluster created after the scan time
// is younger than 90 days (neither reported nor recorded); a missing node
// type is skipped by name.
TEST(UnreservedCache, ScanReportsLongRunningClustersNoReservationCovers) {
  FakeAccount aws(fixture_estate());
  SkippedResources skipped;
  log::Capture capture;
  const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme",
                                     {.scan_time = kScanTime, .account_id = kAccount, .skipped = &skipped});

  ASSERT_EQ(ids_of(findings),
            (std::vector<std::string>{"sessions", "exactly-90", "modifying", "unpriced", "tags-denied"}));
  EXPECT_EQ(
      findings[0].evidence.dump(),
      R"({"cluster_id":"sessions","cache_node_type":"cache.m5.large","engine":"redis","engine_version":"7.1",)"
      R"("num_cache_nodes":2,"cluster_age_days":200.0,"has_reservation":false,"hourly_price_per_node_usd":0.154,)"
      R"("lookback_days":200.0,"blast_radius_reason":"Purchasing reserved nodes is a commitment decision. No )"
      R"(resource changes needed.","cost_estimate_quality":"approximate",)"
      R"("price_source":"built-in table, us-east-1"})");
  EXPECT_EQ(findings[0].estimated_monthly_waste_usd, 67.45);
  EXPECT_EQ(findings[0].confidence, Confidence::HIGH);
  EXPECT_EQ(findings[0].ownership_signal, OwnershipSignal::OWNED);
  EXPECT_EQ(findings[0].remediation->openops,
            "# ElastiCache Reserved Node Opportunity\n"
            "# Cluster:    sessions\n"
            "# Node type:  cache.m5.large  (2 node(s))\n"
            "# Engine:     redis\n"
            "# Cluster age: 200.0 days\n"
            "#\n"
            "# Actions to evaluate:\n"
            "#   1. Purchase a 1-year reserved cache node for this node type\n"
            "#      (approx. 30-40% savings over on-demand)\n"
            "#   2. Consider a 3-year term for even greater savings if the\n"
            "#      workload is expected to run long-term\n"
            "#   3. Right-size the node type before committing\n");

  // Exactly 90 days, no ARN so no tag read: younger than 180 and no owner.
  EXPECT_EQ(findings[1].evidence["cluster_age_days"], 90.0);
  EXPECT_EQ(findings[1].estimated_monthly_waste_usd, 3.72);
  EXPECT_EQ(findings[1].confidence, Confidence::MEDIUM);
  EXPECT_EQ(findings[1].ownership_signal, OwnershipSignal::UNKNOWN);
  // "modifying" counts as running; "Team" is no owner tag.
  EXPECT_EQ(findings[2].estimated_monthly_waste_usd, 90.23);
  EXPECT_EQ(findings[2].confidence, Confidence::HIGH);
  EXPECT_EQ(findings[2].ownership_signal, OwnershipSignal::UNKNOWN);
  // A node type without a price: reported, no waste figure.
  EXPECT_EQ(findings[3].estimated_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(findings[3].evidence["hourly_price_per_node_usd"], Json(nullptr));
  EXPECT_EQ(findings[3].evidence["unpriced_type"], "cache.r6g.large");
  EXPECT_TRUE(capture.contains(spdlog::level::debug,
                               "No price for ElastiCache node type cache.r6g.large in us-east-1; no waste is "
                               "estimated"));
  // A failed tag read leaves the owner unknown, and the run partial.
  EXPECT_EQ(findings[4].tags, Json::object());
  EXPECT_EQ(findings[4].confidence, Confidence::MEDIUM);
  EXPECT_EQ(findings[4].ownership_signal, OwnershipSignal::UNKNOWN);
  EXPECT_EQ(named_reasons(skipped.failed_reads()),
            (NamedReasons{
                {"tags-denied", "ListTagsForResource failed (AccessDenied)"},
            }));

  for (const Finding& f : findings) {
    SCOPED_TRACE(f.resource_id);
    EXPECT_EQ(f.account_id, kAccount);
    EXPECT_EQ(f.blast_radius, BlastRadiusLevel::MEDIUM);
    EXPECT_EQ(f.adjusted_monthly_waste_usd, std::nullopt);
    ASSERT_TRUE(f.remediation.has_value());
    EXPECT_FALSE(f.remediation->cli_script.has_value());
  }
  EXPECT_EQ(named_reasons(skipped.items()),
            (NamedReasons{
                {"no-type", "missing field 'CacheNodeType'"},
            }));

  EXPECT_EQ(aws.params_of("describe_reserved_cache_nodes").size(), 3u);  // one reservation a page
  EXPECT_EQ(aws.params_of("describe_cache_clusters")[0]["ShowCacheNodeInfo"], false);
  EXPECT_EQ(aws.params_of("list_tags_for_resource").size(), 4u);  // only for clusters that pass, with an ARN
  EXPECT_TRUE(aws.only_reads());
}

// A cluster is priced from the snapshot's "elasticache_node" price for its
// own region; without one, the built-in us-east-1 table stands in and the
// evidence says so.
TEST(UnreservedCache, PricesFromTheSnapshotForTheClustersRegion) {
  FakeAccount aws(fixture_estate());
  struct Case {
    double snapshot_price;  // eu-west-1 price of cache.m5.large; 0: none
    double hourly;
    double waste;
    Json price_source;
  };
  for (const Case& c : {Case{0.171, 0.171, 37.45, Json()}, Case{0.2, 0.2, 43.8, Json()},
                        Case{0, 0.154, 33.73, Json("built-in table, us-east-1")}}) {
    SCOPED_TRACE(c.snapshot_price);
    Json prices = Json::object();
    if (c.snapshot_price > 0) prices["elasticache_node"]["cache.m5.large"]["eu-west-1"] = c.snapshot_price;
    const SnapshotEstimator cost(Json{{"prices", prices}});
    const auto findings = rule()->scan(*aws.session(), "eu-west-1", "acme",
                                       {.cost_estimator = &cost.estimator, .scan_time = kScanTime});
    ASSERT_EQ(ids_of(findings), std::vector<std::string>{"eu-cache"});
    EXPECT_EQ(findings[0].evidence["hourly_price_per_node_usd"], c.hourly);
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.waste);
    EXPECT_EQ(findings[0].evidence.value("price_source", Json()), c.price_source);
    EXPECT_EQ(findings[0].account_id, "unknown");
  }
}

// A listing that fails leaves the region unjudged, not clean.
TEST(UnreservedCache, AFailedListingIsRecordedNotTakenForNone) {
  struct Case {
    const char* operation;
    const char* warning;
    const char* resource;
    const char* reason;
  };
  const Case cases[] = {
      {"describe_reserved_cache_nodes",
       "AWS-ELASTICACHE-001: Could not describe reserved cache nodes — skipping reservation check",
       "elasticache:reserved-cache-nodes", "DescribeReservedCacheNodes failed (AccessDenied)"},
      {"describe_cache_clusters", "AWS-ELASTICACHE-001: Could not describe cache clusters — skipping",
       "elasticache:cache-clusters", "DescribeCacheClusters failed (AccessDenied)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    Json estate = fixture_estate();
    estate["accounts"][kAccount]["regions"]["us-east-1"]["elasticache"][c.operation] =
        Json::array({{{"error", {{"code", "AccessDenied"}, {"message", "not allowed"}, {"status", 403}}}}});
    FakeAccount aws(estate);
    SkippedResources skipped;
    log::Capture capture;
    const auto findings =
        rule()->scan(*aws.session(), "us-east-1", "acme", {.scan_time = kScanTime, .skipped = &skipped});
    EXPECT_TRUE(findings.empty());
    EXPECT_TRUE(capture.contains(spdlog::level::warn, c.warning));
    ASSERT_EQ(skipped.items().size(), 1u);
    EXPECT_EQ(skipped.items()[0].resource_id, c.resource);
    EXPECT_EQ(skipped.items()[0].reason, c.reason);
    if (std::string(c.operation) == "describe_reserved_cache_nodes") {
      EXPECT_TRUE(aws.params_of("describe_cache_clusters").empty());
    }
  }
}

TEST(UnreservedCache, AdvisoryWritesSanitisedIdsAndOnlyNumbers) {
  struct Case {
    Json evidence;
    std::vector<std::string> lines;  // lines 2 to 5
  };
  const Case cases[] = {
      {{{"cluster_id", "c1"},
        {"cache_node_type", "cache.r5.large"},
        {"engine", "redis"},
        {"num_cache_nodes", 3},
        {"cluster_age_days", 212.4}},
       {"# Cluster:    c1", "# Node type:  cache.r5.large  (3 node(s))", "# Engine:     redis",
        "# Cluster age: 212.4 days"}},
      {Json::object(),
       {"# Cluster:    unknown", "# Node type:  unknown  (1 node(s))", "# Engine:     unknown",
        "# Cluster age: ? days"}},
      {{{"cluster_id", "c$(x)\n; rm"},
        {"cache_node_type", ""},
        {"engine", nullptr},
        {"num_cache_nodes", "3\nrm -rf ~"},
        {"cluster_age_days", 90}},
       {"# Cluster:    cx rm", "# Node type:    (? node(s))", "# Engine:     ", "# Cluster age: 90 days"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.evidence.dump());
    const Finding finding({.tenant_id = "acme",
                           .cloud = Cloud::AWS,
                           .account_id = kAccount,
                           .region = "us-east-1",
                           .resource_id = "c",
                           .resource_type = "elasticache:cluster",
                           .rule_id = "AWS-ELASTICACHE-001",
                           .category = Category::COMMITMENT_MISMATCH,
                           .confidence = Confidence::HIGH,
                           .evidence = c.evidence,
                           .blast_radius = BlastRadiusLevel::MEDIUM});
    const Remediation r = rule()->generate_remediation(finding);
    const auto lines = lines_of(*r.openops);
    ASSERT_EQ(lines.size(), 12u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(lines[i + 1], c.lines[i]);
    EXPECT_EQ(r.estimated_effort_minutes, 30);
    EXPECT_TRUE(r.rollback_steps.empty());
    EXPECT_EQ(
        r.risk_summary,
        "Purchasing reserved nodes is a commitment decision. No resource changes. AWS offers 1-year and "
        "3-year terms.");
    EXPECT_EQ(
        r.preconditions,
        (std::vector<std::string>{
            "Review workload forecast for 1-3 year commitment",
            "Compare reserved node pricing across payment options (no-upfront, partial-upfront, all-upfront)",
            "Check if cluster node type is still appropriate (right-size before reserving)"}));
  }
}

}  // namespace
}  // namespace corvane::rules::testing
