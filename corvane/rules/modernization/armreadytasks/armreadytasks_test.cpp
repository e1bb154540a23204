// AWS-ECS-002 as loaded from its plug-in, scanning fake AWS estates: the one
// of fixtures/estate.json and a large cluster made per case.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/log.h"
#include "corvane/rules/testing/rule_harness.h"

namespace corvane::rules::testing {
namespace {

// A fixed instant, so scanned_at and exemption expiry do not depend on the clock; every finding
// must carry it back in this ISO form.
const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");
// The ARN prefix of the fixture's resources. The scan test strips it to compare only the suffixes
// of the ARNs called.
constexpr const char* kArn = "arn:aws:ecs:us-east-1:111111111111";

// Loads a fresh rule from the built plug-in on each call, the way a runner would find it, so these
// tests cover registration too.
std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-ECS-002"); }

Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

// ARNs in cluster "big", numbered from 1. service_arn(11) is the first ARN of the second batch of
// ten.
std::string service_arn(int n) { return std::string(kArn) + ":service/big/svc-" + std::to_string(n); }

TEST(ArmReadyTasks, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-ECS-002");
  EXPECT_EQ(r->resource_type(), "ecs:task-definition");
  EXPECT_EQ(r->category(), Category::MODERNIZATION);
  // Not global: the rule is scanned region by region.
  EXPECT_FALSE(r->is_global());
  // Compared as a whole vector, so order matters. There is no STS permission although
  // get_caller_identity is among the calls.
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{"ecs:ListClusters", "ecs:ListServices", "ecs:DescribeServices",
                                      "ecs:DescribeTaskDefinition", "ecs:ListTagsForResource"}));
  // Compared element by element, so adding, removing or reordering a call in describe() breaks
  // this test.
  EXPECT_EQ(
      r->api_calls(),
      (std::vector<ApiCallDescriptor>{
          {"sts", "get_caller_identity", "fixed", 1, "Resolve account ID"},
          {"ecs", "list_clusters", "fixed", 1, "Paginated list of ECS clusters"},
          {"ecs", "list_services", "per_resource", 1, "Paginated service list per cluster"},
          {"ecs", "describe_services", "per_resource", 1, "Describe services in batches of 10 per cluster"},
          {"ecs", "describe_task_definition", "per_resource", 1,
           "Describe task definition per unique Fargate service (deduplicated by task def ARN)"},
          {"ecs", "list_tags_for_resource", "per_resource", 1, "Tag fetch per Fargate service"}}));
  // An empty estate suffices: assess_blast_radius reads nothing and must still answer HIGH.
  const FakeAccount aws(estate_of(Json::object()));
  EXPECT_EQ(r->assess_blast_radius(*aws.session(), Json::object(), "us-east-1"), BlastRadiusLevel::HIGH);
}

// Two clusters and an empty one: ARM64, EC2-backed, lower-case "fargate",
// exempt and parked services are not reported; a task definition shared by
// two services is read once; a failed DescribeTaskDefinition skips its task
// definition by name, a failed tag read reports it untagged and names it.
TEST(ArmReadyTasks, ScanReportsFargateTaskDefinitionsNotOnArm64) {
  // Seven task definitions are described here. Three are reported, denied:1 fails its read,
  // worker:7 is ARM64, and reports:2 and etl:1 are tagged but dropped as exempt or parked.
  FakeAccount aws(fixture_estate());
  TagExemptions exemptions;
  SkippedResources skipped;
  log::Capture capture;
  const auto findings =
      rule()->scan(*aws.session(), "us-east-1", "acme",
                   {.exemption_checker = &exemptions, .scan_time = kScanTime, .skipped = &skipped});

  // Findings keep walk order: api:3 from prod first, then cron:4, then lower-arm:1 from batch.
  ASSERT_EQ(findings.size(), 3u);
  EXPECT_EQ(findings[0].resource_id, std::string(kArn) + ":task-definition/api:3");
  // Compared as text, so key order, "~20%" as a string, and cpu and memory as strings are all
  // pinned.
  EXPECT_EQ(
      findings[0].evidence.dump(),
      R"({"cluster_name":"prod","service_name":"api",)"
      R"("task_definition_arn":"arn:aws:ecs:us-east-1:111111111111:task-definition/api:3",)"
      R"("task_definition":"api:3","current_architecture":"X86_64","recommended_architecture":"ARM64",)"
      R"("cpu":"256","memory":"512","estimated_savings_pct":"~20%","compatibility_unknown":true,)"
      R"("blast_radius_reason":"Architecture change from X86_64 to ARM64. Container images must be rebuilt )"
      R"(for ARM.","cost_estimate_quality":"approximate","lookback_days":0})");
  // The tags of the first service using api:3, copied into the finding.
  EXPECT_EQ(findings[0].tags.dump(), R"({"Owner":"payments","env":"prod"})");
  EXPECT_EQ(findings[0].ownership_signal, OwnershipSignal::OWNED);
  // MEDIUM because the tags carry Owner; the untagged findings below are HIGH.
  EXPECT_EQ(findings[0].confidence, Confidence::MEDIUM);

  // Its service's tags were refused: untagged, UNOWNED.
  EXPECT_EQ(findings[1].resource_id, std::string(kArn) + ":task-definition/cron:4");
  EXPECT_EQ(findings[1].tags, Json::object());
  EXPECT_EQ(findings[1].ownership_signal, OwnershipSignal::UNOWNED);
  // With no tags there is no owner, and the ownership score of 1.0 keeps confidence HIGH.
  EXPECT_EQ(findings[1].confidence, Confidence::HIGH);

  // Lower-case "arm64" is not ARM64; no service ARN means no tag read.
  EXPECT_EQ(findings[2].resource_id, std::string(kArn) + ":task-definition/lower-arm:1");
  EXPECT_EQ(findings[2].evidence["cluster_name"], "batch");
  // The value read is kept as written; it is not normalized to "ARM64".
  EXPECT_EQ(findings[2].evidence["current_architecture"], "arm64");
  EXPECT_EQ(findings[2].tags, Json::object());
  EXPECT_EQ(findings[2].ownership_signal, OwnershipSignal::UNOWNED);
  EXPECT_EQ(findings[2].confidence, Confidence::HIGH);

  for (const Finding& f : findings) {
    SCOPED_TRACE(f.resource_id);
    EXPECT_EQ(f.account_id, kAccount);
    EXPECT_EQ(f.blast_radius, BlastRadiusLevel::HIGH);
    EXPECT_EQ(f.estimated_monthly_waste_usd, 0.0);
    // The rule sets no adjusted waste and no finding class; the test pins the values each finding
    // carries for them.
    EXPECT_EQ(f.adjusted_monthly_waste_usd, std::nullopt);
    EXPECT_EQ(f.finding_class, "hygiene");
    EXPECT_EQ(f.scanned_at, "2026-01-15T00:00:00+00:00");
    // Scanning never attaches a remediation; generate_remediation must be asked for one.
    EXPECT_FALSE(f.remediation.has_value());
  }

  // Only denied:1 is skipped, named by its task definition ARN rather than its service.
  EXPECT_EQ(named_reasons(skipped.items()),
            (NamedReasons{
                {std::string(kArn) + ":task-definition/denied:1", "DescribeTaskDefinition failed (AccessDeniedException)"},
            }));
  // Failed reads are kept apart from skips: cron:4 is still reported, and its lost tag read is
  // recorded.
  ASSERT_EQ(skipped.failed_reads().size(), 1u);
  EXPECT_EQ(skipped.failed_reads()[0].resource_id, std::string(kArn) + ":task-definition/cron:4");
  EXPECT_EQ(skipped.failed_reads()[0].reason,
            "ListTagsForResource failed (AccessDeniedException), exemption not checked");

  // api:3 once for two services; nothing for the EC2-backed or lower-case
  // launch types; no tag read for the ARM64 task definition.
  std::vector<std::string> described;
  // The call order follows the walk. api:3 appears once though two services use it, because it was
  // marked seen before it was read.
  for (const Json& p : aws.params_of("describe_task_definition"))
    described.push_back(p["taskDefinition"].get<std::string>().substr(std::string(kArn).size()));
  EXPECT_EQ(described, (std::vector<std::string>{":task-definition/api:3", ":task-definition/worker:7",
                                                 ":task-definition/reports:2", ":task-definition/etl:1",
                                                 ":task-definition/denied:1", ":task-definition/cron:4",
                                                 ":task-definition/lower-arm:1"}));
  std::vector<std::string> tagged;
  for (const Json& p : aws.params_of("list_tags_for_resource"))
    tagged.push_back(p["resourceArn"].get<std::string>().substr(std::string(kArn).size()));
  // worker is absent because its task definition is ARM64 and returns before the tag read;
  // lower-arm's service has no ARN, so no read is made.
  EXPECT_EQ(tagged, (std::vector<std::string>{":service/prod/api", ":service/prod/reports",
                                              ":service/prod/etl", ":service/prod/cron"}));
  // One batch for each of the two clusters that have services; the empty cluster asks for none.
  EXPECT_EQ(aws.params_of("describe_services").size(), 2u);  // none for the empty cluster
  // Pages of one cluster each, so three clusters take three calls.
  EXPECT_EQ(aws.params_of("list_clusters").size(), 3u);      // paged one by one
  // The scan must make no write call to AWS.
  EXPECT_TRUE(aws.only_reads());
}

// 23 services over four ListServices pages go out in batches of 10, 10 and
// 3; when the middle batch fails, its ten services are named as skipped and
// the others still judged. All share one task definition, read once.
TEST(ArmReadyTasks, DescribesServicesInBatchesOfTenAndNamesAFailedBatch) {
  const std::string cluster = std::string(kArn) + ":cluster/big";
  const std::string task_def = std::string(kArn) + ":task-definition/web:12";
  Json arns = Json::array();
  for (int n = 1; n <= 23; ++n) arns.push_back(service_arn(n));
  // Replies for the services service_arn(first) through service_arn(last), each Fargate and all
  // pointing at web:12.
  auto batch_reply = [&](int first, int last) {
    Json services = Json::array();
    for (int n = first; n <= last; ++n)
      services.push_back({{"serviceArn", service_arn(n)},
                          {"serviceName", "svc-" + std::to_string(n)},
                          {"launchType", "FARGATE"},
                          {"taskDefinition", task_def}});
    return Json{{"match", {{"services", Json::array({service_arn(first)})}}},
                {"reply", {{"services", services}}}};
  };
  Json regions;
  Json& ecs = regions["us-east-1"]["ecs"];
  ecs["list_clusters"] = Json::array({{{"reply", {{"clusterArns", Json::array({cluster})}}}}});
  // Pages of seven split 23 ARNs into 7, 7, 7 and 2, hence the four ListServices calls asserted
  // below.
  ecs["list_services"] = Json::array({{{"page_size", 7}, {"reply", {{"serviceArns", arns}}}}});
  // The second batch, services 11 to 20, fails throttled, and the third still gets its reply.
  ecs["describe_services"] = Json::array(
      {batch_reply(1, 10),
       {{"match", {{"services", Json::array({service_arn(11)})}}},
        {"error", {{"code", "ThrottlingException"}, {"message", "Rate exceeded"}, {"status", 400}}}},
       batch_reply(21, 23)});
  // One reply is enough, since all 23 services share web:12 and it is read only once.
  ecs["describe_task_definition"] =
      Json::array({{{"reply", {{"taskDefinition", {{"family", "web"}, {"revision", 12}}}}}}});
  // An empty tag list: no owner, nothing exempt.
  ecs["list_tags_for_resource"] = Json::array({{{"reply", {{"tags", Json::array()}}}}});

  FakeAccount aws(estate_of(regions));
  SkippedResources skipped;
  const auto findings =
      rule()->scan(*aws.session(), "us-east-1", "acme", {.scan_time = kScanTime, .skipped = &skipped});

  // svc-1 is judged first, so it names the one finding; the later services find web:12 already
  // seen.
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].resource_id, task_def);
  EXPECT_EQ(findings[0].evidence["service_name"], "svc-1");
  EXPECT_EQ(findings[0].evidence["task_definition"], "web:12");
  // The record has no cpu, so evidence holds "".
  EXPECT_EQ(findings[0].evidence["cpu"], "");

  const auto batches = aws.params_of("describe_services");
  ASSERT_EQ(batches.size(), 3u);
  // Batches of 10, 10 and 3, in listing order, each sent with its cluster.
  EXPECT_EQ(batches[0]["services"], Json(std::vector<Json>(arns.begin(), arns.begin() + 10)));
  EXPECT_EQ(batches[1]["services"], Json(std::vector<Json>(arns.begin() + 10, arns.begin() + 20)));
  EXPECT_EQ(batches[2]["services"], Json(std::vector<Json>(arns.begin() + 20, arns.end())));
  EXPECT_EQ(batches[0]["cluster"], cluster);
  EXPECT_EQ(aws.params_of("list_services").size(), 4u);
  EXPECT_EQ(aws.params_of("describe_task_definition").size(), 1u);

  const auto items = skipped.items();
  // Each service of the failed batch is named by its ARN, in order, with the throttling reason;
  // none from the other batches.
  ASSERT_EQ(items.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(items[i].resource_id, service_arn(11 + i));
    EXPECT_EQ(items[i].reason, "DescribeServices failed (ThrottlingException)");
  }
}

// A task definition reply the client cannot read (a runtime platform that is
// no record) skips that task definition by name; the next one is judged.
TEST(ArmReadyTasks, AnUnreadableTaskDefinitionIsSkippedByName) {
  Json regions;
  Json& ecs = regions["us-east-1"]["ecs"];
  ecs["list_clusters"] = Json::array({{{"reply", {{"clusterArns", Json::array({"c"})}}}}});
  ecs["list_services"] = Json::array({{{"reply", {{"serviceArns", Json::array({"s1", "s2"})}}}}});
  ecs["describe_services"] = Json::array(
      {{{"reply",
         {{"services",
           Json::array(
               {{{"serviceName", "s1"}, {"launchType", "FARGATE"}, {"taskDefinition", "td/broken:1"}},
                {{"serviceName", "s2"}, {"launchType", "FARGATE"}, {"taskDefinition", "td/web:2"}}})}}}}});
  // Only web's reply is scripted here; the first call, for td/broken:1, is answered by the fault
  // below.
  ecs["describe_task_definition"] = Json::array({{{"reply", {{"taskDefinition", {{"family", "web"}}}}}}});
  Json estate = estate_of(regions);
  // For one call, the reply's body is replaced by one whose runtimePlatform is a string. The
  // client fails to parse it, so the failure is an SDK error rather than the rule's own TypeError.
  estate["faults"] =
      Json::array({{{"kind", "body"},
                    {"service", "ecs"},
                    {"operation", "describe_task_definition"},
                    {"count", 1},
                    {"body", R"({"taskDefinition": {"family": "broken", "runtimePlatform": "ARM64"}})"}}});
  FakeAccount aws(estate);
  SkippedResources skipped;
  const auto findings =
      rule()->scan(*aws.session(), "us-east-1", "acme", {.scan_time = kScanTime, .skipped = &skipped});
  ASSERT_EQ(findings.size(), 1u);
  // td/web:2 has no runtimePlatform, so it counts as X86_64 and is reported.
  EXPECT_EQ(findings[0].resource_id, "td/web:2");
  ASSERT_EQ(skipped.items().size(), 1u);
  EXPECT_EQ(skipped.items()[0].resource_id, "td/broken:1");
  // Named by the task definition ARN, through the inner examine_or_skip.
  EXPECT_EQ(skipped.items()[0].reason, "DescribeTaskDefinition failed (ResponseParserError)");
}

// The task definition label from family and revision; cpu and memory as read.
TEST(ArmReadyTasks, LabelsTaskDefinitionsByFamilyAndRevision) {
  struct Case {
    Json record;
    const char* label;
  };
  // Revision 12 is appended; a missing revision or 0 leaves the family alone; an empty record
  // takes "web:12" from the ARN tail and adds no revision.
  const Case cases[] = {
      {{{"family", "web"}, {"revision", 12}}, "web:12"},
      {{{"family", "web"}}, "web"},
      {{{"family", "web"}, {"revision", 0}}, "web"},
      {Json::object(), "web:12"},  // the ARN's text after its last "/"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Json regions;
    Json& ecs = regions["us-east-1"]["ecs"];
    ecs["list_clusters"] = Json::array({{{"reply", {{"clusterArns", Json::array({"c"})}}}}});
    ecs["list_services"] = Json::array({{{"reply", {{"serviceArns", Json::array({"s"})}}}}});
    ecs["describe_services"] = Json::array(
        {{{"reply",
           {{"services",
             Json::array({{{"serviceName", "s"},
                           {"launchType", "FARGATE"},
                           {"taskDefinition", std::string(kArn) + ":task-definition/web:12"}}})}}}}});
    ecs["describe_task_definition"] = Json::array({{{"reply", {{"taskDefinition", c.record}}}}});
    FakeAccount aws(estate_of(regions));
    // No exemption checker is given; with no service ARN, no tags are read either.
    const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme", {.scan_time = kScanTime});
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].evidence["task_definition"], c.label);
    EXPECT_EQ(findings[0].evidence["cluster_name"], "c");  // an ARN without "/"
  }
}

// The rollback command quotes the names, and a name AWS could not have made
// (from an edited scan file) becomes a placeholder for the reader.
TEST(ArmReadyTasks, ProposalQuotesNamesAndRefusesOthers) {
  struct Case {
    Json evidence;
    const char* rollback;
    const char* risk;
  };
  // A valid pair is quoted. Missing keys give "unknown", which is still quoted. Shell
  // metacharacters, 256 characters or an empty name give placeholders, while risk_summary still
  // shows the label or "unknown".
  const Case cases[] = {
      {{{"cluster_name", "prod"}, {"service_name", "api_v2-blue"}, {"task_definition", "api:3"}},
       "Update the ECS service to use the previous X86_64 task definition revision: aws ecs update-service "
       "--cluster \"prod\" --service \"api_v2-blue\" --task-definition <previous-revision>",
       "Architecture change on api:3. Container images must support ARM64. AWS reports ~20% cost reduction "
       "for "
       "equivalent Fargate Graviton tasks."},
      {Json::object(),
       "Update the ECS service to use the previous X86_64 task definition revision: aws ecs update-service "
       "--cluster \"unknown\" --service \"unknown\" --task-definition <previous-revision>",
       "Architecture change on unknown. Container images must support ARM64. AWS reports ~20% cost reduction "
       "for equivalent Fargate Graviton tasks."},
      {{{"cluster_name", "prod; rm -rf ~"}, {"service_name", "$(reboot)"}, {"task_definition", "x"}},
       "Update the ECS service to use the previous X86_64 task definition revision: aws ecs update-service "
       "--cluster <cluster-name> --service <service-name> --task-definition <previous-revision>",
       "Architecture change on x. Container images must support ARM64. AWS reports ~20% cost reduction for "
       "equivalent Fargate Graviton tasks."},
      {{{"cluster_name", std::string(256, 'c')}, {"service_name", ""}},
       "Update the ECS service to use the previous X86_64 task definition revision: aws ecs update-service "
       "--cluster <cluster-name> --service <service-name> --task-definition <previous-revision>",
       "Architecture change on unknown. Container images must support ARM64. AWS reports ~20% cost reduction "
       "for equivalent Fargate Graviton tasks."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rollback);
    // Built by hand. generate_remediation reads only the evidence, so the other fields just have
    // to make a valid Finding.
    Finding finding({.tenant_id = "acme",
                     .cloud = Cloud::AWS,
                     .account_id = kAccount,
                     .region = "us-east-1",
                     .resource_id = "td",
                     .resource_type = "ecs:task-definition",
                     .rule_id = "AWS-ECS-002",
                     .category = Category::MODERNIZATION,
                     .confidence = Confidence::HIGH,
                     .evidence = c.evidence,
                     .blast_radius = BlastRadiusLevel::HIGH});
    const Remediation r = rule()->generate_remediation(finding);
    EXPECT_EQ(r.rollback_steps, std::vector<std::string>{c.rollback});
    EXPECT_EQ(r.risk_summary, c.risk);
    EXPECT_FALSE(r.safe_to_automate);
    EXPECT_TRUE(r.requires_approval);
    EXPECT_TRUE(r.reversible);
    EXPECT_EQ(r.estimated_effort_minutes, 60);
    // Only text advice: no script, Terraform or OpenOps output, matching safe_to_automate being
    // false.
    EXPECT_FALSE(r.cli_script.has_value());
    EXPECT_FALSE(r.terraform.has_value());
    EXPECT_FALSE(r.openops.has_value());
    EXPECT_EQ(
        r.preconditions,
        (std::vector<std::string>{
            "Verify all container images used by this task definition have ARM64 variants",
            "Test service with an ARM64 task definition revision in a non-production environment",
            "Rebuild any native compiled dependencies (e.g., C extensions, shared libraries) for ARM"}));
  }
}

}  // namespace
}  // namespace corvane::rules::testing
