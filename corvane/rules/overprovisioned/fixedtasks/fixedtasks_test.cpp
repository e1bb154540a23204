// AWS-ECS-001 as loaded from its plug-in, scanning the fake AWS estate of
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

// Tests the AWS-ECS-001 rule, loaded from its plug-in, in three areas: its declared metadata, its
// scans of fake estates, and the remediation it proposes for a finding. Scan tests build a
// FakeAccount from a JSON estate, either the fixture file or one assembled by one_cluster and
// fargate_services. They run scan at the fixed kScanTime with a SkippedResources sink, then check
// the findings, the skipped and failed reads, the captured warnings and the parameters each fake
// API received. Remediation tests build a Finding with service_finding and compare the generated
// script, Terraform and workflow text, the task-count bounds, and the notice that replaces
// commands when a name is unusable.
const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");
// Prefix of every service ARN in these estates; a full ARN is this plus "<cluster>/<service>", as
// one_cluster and the expectations build it.
const std::string kServiceArn = "arn:aws:ecs:us-east-1:111111111111:service/";
// Prefix of cluster ARNs; ListClusters answers and the DescribeServices "cluster" parameter are
// this plus the cluster name.
const std::string kClusterArn = "arn:aws:ecs:us-east-1:111111111111:cluster/";

// Loads a new rule instance from the plug-in on each call, so no test shares rule state with
// another.
std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-ECS-001"); }

// The fixture directory comes from a compile-time macro, so the tests read the estate from
// wherever the build places it.
Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

// One cluster "web" whose services `names` run two Fargate tasks each;
// `describe` answers DescribeServices and `targets` DescribeScalableTargets.
Json one_cluster(const std::vector<std::string>& names, Json describe, Json targets) {
  // Service ARNs are listed in the order of `names`, which is the order the rule later describes
  // and reports them.
  Json arns = Json::array();
  for (const auto& name : names) arns.push_back(kServiceArn + "web/" + name);
  // Each operation maps to a list of answers, each an object holding either a "reply" or an
  // "error"; every operation here gets exactly one answer, on a single page.
  return estate_of(
      {{"us-east-1",
        {{"ecs",
          {{"list_clusters", Json::array({{{"reply", {{"clusterArns", {kClusterArn + "web"}}}}}})},
           {"list_services", Json::array({{{"reply", {{"serviceArns", arns}}}}})},
           {"describe_services", Json::array({describe})},
           {"list_tags_for_resource", Json::array({{{"reply", {{"tags", Json::array()}}}}})}}},
         {"application-autoscaling", {{"describe_scalable_targets", Json::array({targets})}}}}}});
}

// Each entry is ACTIVE and FARGATE with desired and running counts of 2, the shape the rule
// reports when the service has no scalable target.
Json fargate_services(const std::vector<std::string>& names) {
  Json services = Json::array();
  for (const auto& name : names) {
    services.push_back({{"serviceName", name},
                        {"serviceArn", kServiceArn + "web/" + name},
                        {"status", "ACTIVE"},
                        {"desiredCount", 2},
                        {"runningCount", 2},
                        {"launchType", "FARGATE"}});
  }
  return services;
}

// The remediation reads cluster and service names from `evidence`, not from resource_id, so
// callers set them there; `region` lets a test place the finding outside us-east-1.
Finding service_finding(Json evidence, const std::string& region = "us-east-1") {
  return Finding({.tenant_id = "default",
                  .cloud = Cloud::AWS,
                  .account_id = kAccount,
                  .region = region,
                  .resource_id = kServiceArn + "web/api",
                  .resource_type = "ecs:service",
                  .rule_id = "AWS-ECS-001",
                  .category = Category::OVERPROVISIONED,
                  .confidence = Confidence::HIGH,
                  .evidence = std::move(evidence),
                  .blast_radius = BlastRadiusLevel::MEDIUM});
}

TEST(FixedTasks, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-ECS-001");
  EXPECT_EQ(r->resource_type(), "ecs:service");
  EXPECT_EQ(r->category(), Category::OVERPROVISIONED);
  EXPECT_FALSE(r->is_global());
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{"ecs:ListClusters", "ecs:ListServices", "ecs:DescribeServices",
                                      "ecs:ListTagsForResource",
                                      "application-autoscaling:DescribeScalableTargets"}));
  // The order and kinds are pinned: STS and ListClusters are "fixed" calls, and every other call
  // is counted "per_resource".
  EXPECT_EQ(
      r->api_calls(),
      (std::vector<ApiCallDescriptor>{
          {"sts", "get_caller_identity", "fixed", 1, "Resolve account ID"},
          {"ecs", "list_clusters", "fixed", 1, "Paginated list of ECS clusters"},
          {"ecs", "list_services", "per_resource", 1, "Paginated service list per cluster"},
          {"ecs", "describe_services", "per_resource", 1, "Describe services in batches of 10 per cluster"},
          {"ecs", "list_tags_for_resource", "per_resource", 1, "Tag fetch per Fargate service"},
          {"application-autoscaling", "describe_scalable_targets", "per_resource", 1,
           "Check autoscaling per service"}}));
  // Blast radius is MEDIUM even for an empty estate, an empty resource and an arbitrary id, so it
  // does not depend on what is read.
  EXPECT_EQ(r->assess_blast_radius(*FakeAccount(estate_of(Json::object())).session(), Json::object(), "x"),
            BlastRadiusLevel::MEDIUM);
}

// Three clusters over two ListClusters pages. "web" lists 7 + 5 services on
// two ListServices pages, described in batches of 10 and 2: Fargate by launch
// type, by a FARGATE_SPOT and a lower-case provider, none, on EC2, draining,
// scaled, exempt, parked, with tags denied (reported untagged, the failed
// read named) and without a status. "jobs"
// cannot be described; "empty" has no services.
TEST(FixedTasks, ScanReportsFixedFargateServicesAndSkipsWhatItCannotJudge) {
  FakeAccount aws(fixture_estate());
  TagExemptions exemptions;
  SkippedResources skipped;
  // With the 0.3 factor, each adjusted waste is the monthly waste times 0.7; for example, 32.4 ×
  // 0.7 = 22.68 for "api".
  const auto cost =
      std::make_shared<pricing::CostEstimator>(std::make_shared<pricing::PricingClient>(nullptr, true), 0.3);
  // Captures log records so the test can check the single skip warning that the scan emits.
  log::Capture capture;
  const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme",
                                     {.exemption_checker = &exemptions,
                                      .cost_estimator = cost.get(),
                                      .scan_time = kScanTime,
                                      .skipped = &skipped});

  // One row per expected finding, in the order the rule reports them, which follows the
  // ListServices order in the fixture.
  struct Expected {
    std::string name;
    long long desired;
    Confidence confidence;
    bool owned;
    double monthly, adjusted;
  };
  // Monthly waste here is 10.8 per desired task: 3 tasks give 32.4, 2 give 21.6 and 1 gives 10.8.
  // A Spot or lower-case provider lowers confidence to MEDIUM.
  const Expected expected[] = {
      {"api", 3, Confidence::HIGH, false, 32.4, 22.68},
      {"worker", 2, Confidence::MEDIUM, true, 21.6, 15.12},  // FARGATE_SPOT, Owner tag
      {"tags-denied", 2, Confidence::HIGH, false, 21.6, 15.12},
      {"lower", 1, Confidence::MEDIUM, true, 10.8, 7.56},  // "fargate", Team tag
      {"single", 1, Confidence::HIGH, false, 10.8, 7.56},  // CreatedBy is no owner key
  };
  ASSERT_EQ(findings.size(), std::size(expected));
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    const Expected& e = expected[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(f.resource_id, kServiceArn + "web/" + e.name);
    EXPECT_EQ(f.confidence, e.confidence);
    EXPECT_EQ(f.ownership_signal, e.owned ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED);
    EXPECT_EQ(f.estimated_monthly_waste_usd, e.monthly);
    EXPECT_EQ(f.adjusted_monthly_waste_usd, e.adjusted);
    EXPECT_EQ(f.blast_radius, BlastRadiusLevel::MEDIUM);
    EXPECT_EQ(f.resource_type, "ecs:service");
    // The evidence is compared as a dumped string, which pins key order and every field.
    // running_count equals desired_count for each of these services.
    EXPECT_EQ(
        f.evidence.dump(),
        R"({"cluster_name":"web","service_name":")" + e.name + R"(","service_arn":")" + kServiceArn + "web/" +
            e.name + R"(","launch_type":"FARGATE","desired_count":)" + std::to_string(e.desired) +
            R"(,"running_count":)" + std::to_string(e.desired) +
            R"(,"has_autoscaling":false,"blast_radius_reason":"Enabling autoscaling is non-disruptive and )"
            R"(allows task count to scale with demand","cost_estimate_quality":"rough","lookback_days":0,)"
            R"("price_source":"built-in table, us-east-1"})");
  }
  EXPECT_EQ(findings[1].tags, (Json{{"Owner", "data"}}));

  // A service whose tags could not be read is still reported, with empty tags. The failed tag read
  // goes to failed_reads rather than to the skipped items.
  EXPECT_EQ(findings[2].tags, Json::object());
  EXPECT_EQ(named_reasons(skipped.failed_reads()),
            (NamedReasons{
                {kServiceArn + "web/tags-denied", "ListTagsForResource failed (AccessDeniedException), exemption not checked"},
            }));

  // The "web" service without a status is skipped first, before the three "jobs" services, because
  // clusters are processed in listing order.
  const auto items = skipped.items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].resource_id, kServiceArn + "web/no-status");
  EXPECT_EQ(items[0].reason, "missing field 'status'");
  for (std::size_t i = 1; i < 4; ++i)
    EXPECT_EQ(items[i].reason, "DescribeServices failed (ThrottlingException)");
  EXPECT_EQ(items[1].resource_id, kServiceArn + "jobs/nightly");
  // A single warning names all three services of the failed DescribeServices batch, together with
  // the region and the reason.
  EXPECT_TRUE(capture.contains(
      spdlog::level::warn, "AWS-ECS-001: skipped 3 services (" + kServiceArn + "jobs/nightly, " +
                               kServiceArn + "jobs/hourly, " + kServiceArn +
                               "jobs/weekly) in us-east-1: DescribeServices failed (ThrottlingException)"));

  // All service ARNs of a cluster are gathered first, then described ten at a time.
  const auto described = aws.params_of("describe_services");
  // Twelve "web" services give batches of 10 and 2; "jobs" takes one call; "empty" takes none,
  // since it has no ARNs to describe.
  ASSERT_EQ(described.size(), 3u);
  EXPECT_EQ(described[0]["services"].size(), 10u);
  EXPECT_EQ(described[1]["services"].size(), 2u);
  EXPECT_EQ(described[1]["services"][1], kServiceArn + "web/single");
  EXPECT_EQ(described[2]["cluster"], kClusterArn + "jobs");
  // Each DescribeServices call carries only "cluster" and "services", so no extra parameter leaks
  // into the request.
  for (const Json& p : described) EXPECT_EQ(p.size(), 2u) << p.dump();
  // Four ListServices calls: two pages for "web" and one each for "jobs" and "empty". The two
  // ListClusters calls are its two pages.
  EXPECT_EQ(aws.params_of("list_services").size(), 4u);
  EXPECT_EQ(aws.params_of("list_clusters").size(), 2u);

  // Gates that need no read come first; exempt and parked services are
  // never asked about their targets. The one whose tags were refused is.
  std::vector<std::string> asked;
  for (const Json& p : aws.params_of("describe_scalable_targets")) {
    EXPECT_EQ(p["ServiceNamespace"], "ecs");
    asked.push_back(p["ResourceIds"][0]);
  }
  // EC2, draining, status-less, exempt and parked services are never looked up. "scaled" is looked
  // up and then not reported because it has a target.
  EXPECT_EQ(asked,
            (std::vector<std::string>{"service/web/api", "service/web/worker", "service/web/scaled",
                                      "service/web/tags-denied", "service/web/lower", "service/web/single"}));
  EXPECT_EQ(aws.params_of("list_tags_for_resource").size(), 8u);
  // The scan must issue read calls only, never a call that changes the estate.
  EXPECT_TRUE(aws.only_reads());
}

// A failed target read, or a DescribeServices answer that is not a reply,
// judges nothing: the services are skipped, with one warning for the region.
TEST(FixedTasks, FailedReadsSkipTheServicesWithOneWarningForTheRegion) {
  // `targets` answers DescribeScalableTargets, `faults` is injected into the estate, and `reason`
  // is the expected prefix of the skip reason.
  struct Case {
    const char* name;
    Json targets;
    Json faults;
    const char* reason;
  };
  // All three names run as Fargate services in the one "web" cluster, so without a fault each one
  // would be judged.
  const std::vector<std::string> names = {"api", "web", "jobs"};
  // The malformed case ends its reason at "(" because only the prefix of the failure text is
  // pinned.
  const Case cases[] = {
      {"targets denied",
       {{"error", {{"code", "AccessDeniedException"}, {"message", "no"}}}},
       Json::array(),
       "DescribeScalableTargets failed (AccessDeniedException)"},
      {"services answer malformed",
       {{"reply", {{"ScalableTargets", Json::array()}}}},
       Json::array(
           {{{"kind", "body"}, {"service", "ecs"}, {"operation", "describe_services"}, {"body", "[]"}}}),
       "DescribeServices failed ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json estate = one_cluster(names, {{"reply", {{"services", fargate_services(names)}}}}, c.targets);
    estate["faults"] = c.faults;
    FakeAccount aws(estate);
    SkippedResources skipped;
    log::Capture capture;
    const auto findings =
        rule()->scan(*aws.session(), "us-east-1", "acme", {.scan_time = kScanTime, .skipped = &skipped});
    EXPECT_TRUE(findings.empty());
    // rfind at position 0 is a prefix test: the summary must begin with the count of three
    // followed by the reason.
    EXPECT_EQ(skipped.summary().rfind(std::string("3 resource(s) skipped: ") + c.reason, 0), 0u)
        << skipped.summary();
    // Counts warn-level records so the test can assert that exactly one warning was emitted for
    // the whole region.
    std::size_t warnings = 0;
    for (const auto& record : capture.records()) {
      if (record.level != spdlog::level::warn) continue;
      ++warnings;
      EXPECT_NE(
          record.message.find(std::string("AWS-ECS-001: skipped 3 services (") + kServiceArn + "web/api, "),
          std::string::npos)
          << record.message;
      EXPECT_NE(record.message.find(std::string(" in us-east-1: ") + c.reason), std::string::npos)
          << record.message;
    }
    EXPECT_EQ(warnings, 1u);
  }
}

// `runningCount` is evidence only: a service described without it (or with
// null) is judged with 0, and the run stays complete; a negative count is
// still no count AWS returns.
TEST(FixedTasks, AMissingRunningCountIsZeroAndNoSkip) {
  // Missing, null and negative runningCount are the three cases checked below: the first two yield
  // 0, and the third skips the service.
  Json services = fargate_services({"api", "web", "bad"});
  services[0].erase("runningCount");
  services[1]["runningCount"] = nullptr;
  services[2]["runningCount"] = -1;
  FakeAccount aws(one_cluster({"api", "web", "bad"}, {{"reply", {{"services", services}}}},
                              {{"reply", {{"ScalableTargets", Json::array()}}}}));
  SkippedResources skipped;
  const auto findings =
      rule()->scan(*aws.session(), "us-east-1", "acme", {.scan_time = kScanTime, .skipped = &skipped});
  // Only "api" and "web" are reported; "bad" is skipped instead of judged.
  ASSERT_EQ(findings.size(), 2u);
  for (const Finding& f : findings) {
    SCOPED_TRACE(f.resource_id);
    EXPECT_EQ(f.evidence["running_count"], 0);
    EXPECT_EQ(f.evidence["desired_count"], 2);
  }
  // The skip for "bad" is the only entry, so a missing or null count adds nothing to the summary.
  EXPECT_EQ(skipped.summary(), "1 resource(s) skipped: runningCount -1 is not a count AWS returns");
}

// The exact script expected for cluster "prod", service "web-api" in eu-west-1 with 5 desired
// tasks: min 5/2 = 2 and max 5 × 3 = 15.
const char* const kScript = R"txt(#!/bin/bash
# Corvane — AWS-ECS-001: Enable autoscaling for web-api
# Cluster: prod  Region: eu-west-1
set -euo pipefail

CLUSTER="prod"
SERVICE="web-api"
REGION="eu-west-1"
ACCOUNT_ID=$(aws sts get-caller-identity --query Account --output text --region "$REGION")

# Register the ECS service task count as a scalable target
aws application-autoscaling register-scalable-target \
  --service-namespace ecs \
  --resource-id "service/$CLUSTER/$SERVICE" \
  --scalable-dimension ecs:service:DesiredCount \
  --min-capacity 2 \
  --max-capacity 15 \
  --region "$REGION"

# Attach a target-tracking policy (target 70% CPU utilization)
aws application-autoscaling put-scaling-policy \
  --service-namespace ecs \
  --resource-id "service/$CLUSTER/$SERVICE" \
  --scalable-dimension ecs:service:DesiredCount \
  --policy-name "$SERVICE-cpu-autoscaling" \
  --policy-type TargetTrackingScaling \
  --target-tracking-scaling-policy-configuration '{"TargetValue":70.0,"PredefinedMetricSpecification":{"PredefinedMetricType":"ECSServiceAverageCPUUtilization"}}' \
  --region "$REGION"

echo "Autoscaling enabled for $SERVICE in $CLUSTER"
)txt";

// The Terraform is emitted fully commented out, with the service name embedded in the resource
// labels.
const char* const kTerraform = R"txt(# Corvane — AWS-ECS-001: Enable autoscaling for web-api
# Add the following resources to your Terraform configuration:

# resource "aws_appautoscaling_target" "ecs_web-api" {
#   max_capacity       = 15
#   min_capacity       = 2
#   resource_id        = "service/prod/web-api"
#   scalable_dimension = "ecs:service:DesiredCount"
#   service_namespace  = "ecs"
# }

# resource "aws_appautoscaling_policy" "ecs_web-api_cpu" {
#   name               = "web-api-cpu-autoscaling"
#   policy_type        = "TargetTrackingScaling"
#   resource_id        = aws_appautoscaling_target.ecs_web-api.resource_id
#   scalable_dimension = aws_appautoscaling_target.ecs_web-api.scalable_dimension
#   service_namespace  = aws_appautoscaling_target.ecs_web-api.service_namespace
#   target_tracking_scaling_policy_configuration {
#     predefined_metric_specification {
#       predefined_metric_type = "ECSServiceAverageCPUUtilization"
#     }
#     target_value = 70
#   }
# }
)txt";

// The workflow notifies first, waits up to 48h for approval, then runs the same two commands as
// the script.
const char* const kOpenOps = R"txt(name: enable-ecs-autoscaling-web-api
steps:
  - notify:
      message: |
        ECS Fargate service web-api (cluster: prod)
        has no autoscaling. Desired tasks: 5.
  - approve:
      timeout: 48h
  - execute:
      action: |
        aws application-autoscaling register-scalable-target \
          --service-namespace ecs \
          --resource-id "service/prod/web-api" \
          --scalable-dimension ecs:service:DesiredCount \
          --min-capacity 2 \
          --max-capacity 15 \
          --region "eu-west-1"
  - execute:
      action: |
        aws application-autoscaling put-scaling-policy \
          --service-namespace ecs \
          --resource-id "service/prod/web-api" \
          --scalable-dimension ecs:service:DesiredCount \
          --policy-name "web-api-cpu-autoscaling" \
          --policy-type TargetTrackingScaling \
          --target-tracking-scaling-policy-configuration '{"TargetValue":70.0,"PredefinedMetricSpecification":{"PredefinedMetricType":"ECSServiceAverageCPUUtilization"}}' \
          --region "eu-west-1"
)txt";

// The evidence cluster "prod" replaces the finding's "web" resource id in every output, and the
// finding's region is eu-west-1.
TEST(FixedTasks, ProposalRegistersTheTaskCountAndAttachesItsPolicy) {
  const Remediation r = rule()->generate_remediation(service_finding(
      Json{{"cluster_name", "prod"}, {"service_name", "web-api"}, {"desired_count", 5}}, "eu-west-1"));
  EXPECT_EQ(*r.cli_script, kScript);
  EXPECT_EQ(*r.terraform, kTerraform);
  EXPECT_EQ(*r.openops, kOpenOps);
  // Beyond comparing the text, the script must also pass a bash syntax check.
  EXPECT_EQ(bash_syntax_status(*r.cli_script), 0);
  // The proposal is never marked safe to automate, and it needs approval.
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(r.estimated_effort_minutes, 20);
  EXPECT_TRUE(r.reversible);
  EXPECT_EQ(r.preconditions, (std::vector<std::string>{
                                 "Verify service can handle task count changes without connection disruption",
                                 "Set appropriate min/max task counts based on observed load patterns",
                                 "Ensure ECS service IAM role has application-autoscaling permissions"}));
  EXPECT_EQ(
      r.rollback_steps,
      (std::vector<std::string>{
          "Deregister scalable target: aws application-autoscaling deregister-scalable-target "
          "--service-namespace ecs --resource-id \"service/prod/web-api\" --scalable-dimension "
          "ecs:service:DesiredCount",
          "Reset desired count if needed: aws ecs update-service --cluster \"prod\" --service \"web-api\" "
          "--desired-count 5"}));
  EXPECT_EQ(r.risk_summary, "Adding autoscaling is non-disruptive. Task count will scale with CPU demand.");
}

// The minimum is half the desired count using integer division, at least 1, and the maximum is
// three times desired. For example, 3 gives 1 and 9, and 4 gives 2 and 12.
TEST(FixedTasks, BoundsAreHalfAndThreeTimesTheDesiredCount) {
  struct Case {
    Json desired;
    const char* min;
    const char* max;
  };
  // Only a JSON integer counts: text, reals, booleans and negatives take the default 1.
  const Case cases[] = {{1, "1", "3"},    {2, "1", "6"},   {3, "1", "9"},      {4, "2", "12"},
                        {5, "2", "15"},   {10, "5", "30"}, {Json(), "1", "3"}, {"10", "1", "3"},
                        {10.0, "1", "3"}, {-4, "1", "3"},  {false, "1", "3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desired.dump());
    Json evidence{{"cluster_name", "prod"}, {"service_name", "api"}};
    // A null Case value stands for a missing key, so the rule must fall back to its default of 1.
    if (!c.desired.is_null()) evidence["desired_count"] = c.desired;
    const Remediation r = rule()->generate_remediation(service_finding(evidence));
    // The script and the workflow indent the max-capacity line differently, so each one is checked
    // against its own layout.
    EXPECT_NE(
        r.cli_script->find(std::string("--min-capacity ") + c.min + " \\\n  --max-capacity " + c.max + " \\"),
        std::string::npos);
    EXPECT_NE(
        r.openops->find(std::string("--min-capacity ") + c.min + " \\\n          --max-capacity " + c.max),
        std::string::npos);
  }
}

// Names that are absent fall back to "unknown". Names that are present but unusable produce a
// notice instead of commands.
TEST(FixedTasks, ProposalRefusesNamesAwsCouldNotHaveGiven) {
  // Absent names default to "unknown" everywhere they stand.
  const Remediation unknown = rule()->generate_remediation(service_finding(Json::object()));
  // The fallback name reaches the Terraform label, the workflow name and the rollback resource id
  // alike.
  EXPECT_NE(unknown.terraform->find("\"ecs_unknown\""), std::string::npos);
  EXPECT_NE(unknown.openops->find("name: enable-ecs-autoscaling-unknown\n"), std::string::npos);
  EXPECT_NE(unknown.rollback_steps[0].find("\"service/unknown/unknown\""), std::string::npos);
  EXPECT_EQ(bash_syntax_status(*unknown.cli_script), 0);

  const struct {
    const char* key;
    Json value;
  } hostile[] = {
      {"cluster_name", "prod; rm -rf ~"},      {"service_name", "api$(id)"}, {"service_name", "a.b"},
      {"cluster_name", std::string(256, 'c')}, {"service_name", nullptr},    {"cluster_name", ""}};
  // Each gets a notice and a rollback without commands, never a cleaned name.
  const auto expect_notice = [](const Remediation& r) {
    expect_notice_without_commands(r, "review-ecs-autoscaling",
                                   "no command was written, enable autoscaling by hand");
    // A notice's rollback is a single manual step with no command text in it.
    EXPECT_EQ(r.rollback_steps,
              std::vector<std::string>{
                  "Deregister the service's scalable target and reset its desired count by hand"});
  };
  for (const auto& h : hostile) {
    SCOPED_TRACE(h.value.dump());
    Json evidence{{"cluster_name", "prod"}, {"service_name", "api"}, {"desired_count", 2}};
    // Only one key is corrupted per case, so the notice must come from that single field.
    evidence[h.key] = h.value;
    expect_notice(rule()->generate_remediation(service_finding(evidence)));
  }
  // A region containing a newline also yields the notice, since the region is written into the
  // commands as well.
  expect_notice(rule()->generate_remediation(service_finding(Json::object(), "eu-west-1\nrm")));
}

}  // namespace
}  // namespace corvane::rules::testing
