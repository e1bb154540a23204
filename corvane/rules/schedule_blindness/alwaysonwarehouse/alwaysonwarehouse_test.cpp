// AWS-RS-001 as loaded from its plug-in, scanning the fake AWS estate of
// fixtures/estate.json at a fixed scan time.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/log.h"
#include "corvane/rules/rule_helpers.h"
#include "corvane/rules/testing/rule_harness.h"

namespace corvane::rules::testing {
namespace {

const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");

std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-RS-001"); }

Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

TEST(AlwaysOnWarehouse, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-RS-001");
  EXPECT_EQ(r->resource_type(), "redshift:cluster");
  EXPECT_EQ(r->category(), Category::SCHEDULE_BLINDNESS);
  EXPECT_FALSE(r->is_global());
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{"redshift:DescribeClusters", "redshift:DescribeScheduledActions"}));
  EXPECT_EQ(r->api_calls(),
            (std::vector<ApiCallDescriptor>{
                {"sts", "get_caller_identity", "fixed", 1, "Resolve account ID"},
                {"redshift", "describe_clusters", "fixed", 1, "Paginated list of Redshift clusters"},
                {"redshift", "describe_scheduled_actions", "per_resource", 1,
                 "Two calls per available cluster (PauseCluster + ResumeCluster action types)"}}));
  const FakeAccount aws(estate_of(Json::object()));
  EXPECT_EQ(r->assess_blast_radius(*aws.session(), Json::object(), "us-east-1"), BlastRadiusLevel::MEDIUM);
}

// Paused, scheduled (pause found; resume only; pause unreadable but resume
// found), exempt and parked clusters are not reported; one whose schedule
// cannot be read at all is skipped by name; a node type without a price
// leaves the waste absent.
TEST(AlwaysOnWarehouse, ReportsAvailableClustersWithoutASchedule) {
  FakeAccount aws(fixture_estate());
  TagExemptions exemptions;
  SkippedResources skipped;
  log::Capture capture;
  const auto findings = rule()->scan(
      *aws.session(), "us-east-1", "acme",
      {.exemption_checker = &exemptions, .scan_time = kScanTime, .account_id = "9", .skipped = &skipped});

  struct Expected {
    const char* cluster_id;
    std::optional<double> waste;
    Confidence confidence;
    OwnershipSignal ownership;
  };
  const Expected expected[] = {
      {"rs-dc2", 182.5, Confidence::MEDIUM, OwnershipSignal::OWNED},          // 0.78
      {"rs-ra3", 1189.9, Confidence::HIGH, OwnershipSignal::UNOWNED},         // 0.88
      {"rs-dc1", std::nullopt, Confidence::HIGH, OwnershipSignal::OWNED},     // 0.9, no price
      {"rs-bare", std::nullopt, Confidence::HIGH, OwnershipSignal::UNOWNED},  // "unknown", 1 node
      {"rs-xlplus", 792.78, Confidence::HIGH, OwnershipSignal::UNOWNED},      // blank owner
  };
  ASSERT_EQ(findings.size(), std::size(expected));
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    SCOPED_TRACE(expected[i].cluster_id);
    EXPECT_EQ(f.resource_id, expected[i].cluster_id);
    EXPECT_EQ(f.estimated_monthly_waste_usd, expected[i].waste);
    EXPECT_EQ(f.confidence, expected[i].confidence);
    EXPECT_EQ(f.ownership_signal, expected[i].ownership);
    EXPECT_EQ(f.account_id, kAccount);  // from STS, not from the option
    EXPECT_EQ(f.blast_radius, BlastRadiusLevel::MEDIUM);
    EXPECT_EQ(f.category, Category::SCHEDULE_BLINDNESS);
    EXPECT_EQ(f.scanned_at, "2026-01-15T00:00:00+00:00");
    EXPECT_EQ(f.adjusted_monthly_waste_usd, std::nullopt);
    ASSERT_TRUE(f.remediation.has_value());
    EXPECT_FALSE(f.remediation->cli_script.has_value());
  }
  EXPECT_EQ(
      findings[0].evidence.dump(),
      R"({"cluster_identifier":"rs-dc2","node_type":"dc2.large","number_of_nodes":2,)"
      R"("cluster_status":"available","has_scheduled_pause":false,)"
      R"("cluster_create_time":"2025-06-01T10:00:00+00:00",)"
      R"("blast_radius_reason":"Pausing a Redshift cluster stops all queries. Schedule during known idle )"
      R"(windows only.","cost_estimate_quality":"approximate","lookback_days":0,)"
      R"("price_source":"built-in table, us-east-1"})");
  // Without a price nothing is priced, so no source is named.
  EXPECT_FALSE(findings[2].evidence.contains("price_source"));
  EXPECT_EQ(findings[3].evidence["node_type"], "unknown");
  EXPECT_EQ(findings[3].evidence["number_of_nodes"], 1);
  EXPECT_EQ(findings[3].evidence["cluster_create_time"], nullptr);

  EXPECT_EQ(named_reasons(skipped.items()),
            (NamedReasons{
                {"rs-denied", "DescribeScheduledActions failed (AccessDenied)"},
                {"#13", "missing field 'ClusterIdentifier'"},
            }));
  EXPECT_TRUE(capture.contains(spdlog::level::warn, "AWS-RS-001: skipped rs-denied in us-east-1"));
  EXPECT_TRUE(capture.contains(spdlog::level::debug,
                               "Failed to check scheduled actions (PauseCluster) for rs-denied"));

  // Probes: none for paused, exempt and parked clusters; one when a pause
  // action is found; two otherwise.
  std::vector<std::string> probes;
  for (const Json& params : aws.params_of("describe_scheduled_actions"))
    probes.push_back(params["Filters"][0]["Values"][0].get<std::string>() + ":" +
                     params["TargetActionType"].get<std::string>());
  EXPECT_EQ(probes, (std::vector<std::string>{
                        "rs-dc2:PauseCluster", "rs-dc2:ResumeCluster", "rs-pause:PauseCluster",
                        "rs-resume:PauseCluster", "rs-resume:ResumeCluster", "rs-ra3:PauseCluster",
                        "rs-ra3:ResumeCluster", "rs-dc1:PauseCluster", "rs-dc1:ResumeCluster",
                        "rs-denied:PauseCluster", "rs-denied:ResumeCluster", "rs-bare:PauseCluster",
                        "rs-bare:ResumeCluster", "rs-halfdenied:PauseCluster", "rs-halfdenied:ResumeCluster",
                        "rs-xlplus:PauseCluster", "rs-xlplus:ResumeCluster"}));
  EXPECT_EQ(
      aws.params_of("describe_scheduled_actions")[0].dump(),
      R"({"TargetActionType":"PauseCluster","Filters":[{"Name":"cluster-identifier","Values":["rs-dc2"]}]})");
  EXPECT_EQ(aws.calls().front(), "sts.get_caller_identity");
  EXPECT_TRUE(aws.only_reads());
}

// Scheduled actions are read over every page of the filtered answer: an
// action only the second page names counts, and a second page that fails
// skips the cluster, named.
TEST(AlwaysOnWarehouse, ScheduledActionsAreReadOverEveryPage) {
  auto pause_of = [](const char* cluster) {
    return Json{{"TargetActionType", "PauseCluster"},
                {"Filters", single_filter("cluster-identifier", cluster)}};
  };
  Json refused = {{"match", pause_of("rs-unread")},
                  {"error", {{"status", 400}, {"code", "Throttling"}, {"message", "slow"}}}};
  refused["match"]["Marker"] = "fakeaws-page-1";
  const Json two_pages = {
      {{"ScheduledActions", Json::array()}},
      {{"ScheduledActions", Json::array({{{"ScheduledActionName", "nightly-pause"}, {"State", "ACTIVE"}}})}}};
  Json clusters = Json::array();
  for (const char* id : {"rs-paused-nightly", "rs-unread"})
    clusters.push_back({{"ClusterIdentifier", id}, {"ClusterStatus", "available"}});
  Json regions = Json::object();
  regions["us-east-1"]["redshift"] = {
      {"describe_clusters", Json::array({Json{{"reply", {{"Clusters", clusters}}}}})},
      {"describe_scheduled_actions",
       Json::array({Json{{"match", pause_of("rs-paused-nightly")}, {"pages", two_pages}}, refused,
                    Json{{"match", pause_of("rs-unread")}, {"pages", two_pages}},
                    Json{{"reply", {{"ScheduledActions", Json::array()}}}}})}};
  FakeAccount aws(estate_of(regions));
  SkippedResources skipped;
  const auto findings =
      rule()->scan(*aws.session(), "us-east-1", "acme", {.scan_time = kScanTime, .skipped = &skipped});
  EXPECT_TRUE(findings.empty());
  ASSERT_EQ(skipped.items().size(), 1u);
  EXPECT_EQ(skipped.items()[0].resource_id, "rs-unread");
  EXPECT_EQ(skipped.items()[0].reason, "DescribeScheduledActions failed (Throttling)");
  std::vector<std::string> reads;
  for (const Json& params : aws.params_of("describe_scheduled_actions"))
    reads.push_back(params["Filters"][0]["Values"][0].get<std::string>() + ":" +
                    params["TargetActionType"].get<std::string>() + ":" + params.value("Marker", ""));
  EXPECT_EQ(reads, (std::vector<std::string>{
                       "rs-paused-nightly:PauseCluster:", "rs-paused-nightly:PauseCluster:fakeaws-page-1",
                       "rs-unread:PauseCluster:", "rs-unread:PauseCluster:fakeaws-page-1",
                       "rs-unread:ResumeCluster:"}));
}

TEST(AlwaysOnWarehouse, WithoutCheckerExemptAndParkedTagsHaveNoEffect) {
  FakeAccount aws(fixture_estate());
  const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme", {.scan_time = kScanTime});
  std::vector<std::string> ids;
  for (const Finding& f : findings) ids.push_back(f.resource_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"rs-dc2", "rs-ra3", "rs-dc1", "rs-exempt", "rs-parked", "rs-bare",
                                           "rs-xlplus"}));
}

TEST(AlwaysOnWarehouse, FailedListingEndsTheScan) {
  FakeAccount aws(estate_of(parse_json(R"({"us-east-1": {"redshift": {"describe_clusters": [
      {"error": {"status": 400, "code": "AccessDenied", "message": "no"}}]}}})")));
  EXPECT_ANY_THROW(rule()->scan(*aws.session(), "us-east-1", "acme", {.scan_time = kScanTime}));
  FakeAccount empty(estate_of(Json::object()));
  EXPECT_TRUE(rule()->scan(*empty.session(), "us-east-1", "acme", {.scan_time = kScanTime}).empty());
  EXPECT_EQ(empty.calls(),
            (std::vector<std::string>{"sts.get_caller_identity", "redshift.describe_clusters"}));
}

TEST(AlwaysOnWarehouse, ProposalIsAdvisoryAndTheSameForEveryCluster) {
  FakeAccount aws(fixture_estate());
  const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme", {.scan_time = kScanTime});
  ASSERT_GE(findings.size(), 2u);
  const Remediation& r = *findings[0].remediation;
  EXPECT_EQ(r, *findings[1].remediation);
  EXPECT_EQ(r, rule()->generate_remediation(findings[1]));
  EXPECT_FALSE(r.terraform.has_value());
  EXPECT_FALSE(r.openops.has_value());
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(r.preconditions,
            (std::vector<std::string>{"Identify idle periods (nights, weekends)",
                                      "Verify no scheduled queries run during proposed pause windows",
                                      "Check for Redshift Serverless as alternative"}));
  EXPECT_EQ(r.estimated_effort_minutes, 30);
  EXPECT_EQ(r.rollback_steps,
            (std::vector<std::string>{"Remove the scheduled action to revert to 24/7 availability"}));
  EXPECT_TRUE(r.reversible);
  EXPECT_EQ(r.risk_summary, "Pausing Redshift stops all queries. Only pause during confirmed idle windows.");
}

}  // namespace
}  // namespace corvane::rules::testing
