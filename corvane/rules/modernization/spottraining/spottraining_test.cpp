// AWS-SM-004 as loaded from its plug-in, scanning fake AWS estates: the one
// of fixtures/estate.json and one job made per case.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/log.h"
#include "corvane/rules/testing/rule_harness.h"
#include "corvane/rules/testing/test_estimator.h"

namespace corvane::rules::testing {
namespace {

// Loads AWS-SM-004 from its built plug-in and runs it against fake AWS accounts: either the shared
// fixture estate or an estate holding one job built per case. Each test scans at the fixed instant
// kScanTime. It then checks the findings' evidence, the skipped and failed-read records, captured
// warnings, and the request parameters the fake account recorded. The evidence checks compare
// dumped JSON text, so they depend on the order in which examine writes its evidence keys.
const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");
// Job ARNs are this prefix plus the job name. The tag-read check strips the prefix to recover the
// names.
constexpr const char* kArn = "arn:aws:sagemaker:us-east-1:111111111111:training-job/";

// Each call loads the rule anew from the plug-in file.
std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-SM-004"); }

Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

// An estate with one completed job "job" whose description is `description`.
Json estate_with_job(Json description) {
  // The name and ARN are forced to match the listing summary below, so the description and the
  // summary refer to the same job.
  description["TrainingJobName"] = "job";
  description["TrainingJobArn"] = std::string(kArn) + "job";
  Json regions;
  Json& sagemaker = regions["us-east-1"]["sagemaker"];
  // One page holding one completed job summary, created five days before kScanTime.
  sagemaker["list_training_jobs"] =
      Json::array({{{"reply",
                     {{"TrainingJobSummaries", Json::array({{{"TrainingJobName", "job"},
                                                             {"TrainingJobArn", std::string(kArn) + "job"},
                                                             {"CreationTime", "2026-01-10T08:00:00+00:00"},
                                                             {"TrainingJobStatus", "Completed"}}})}}}}});
  // The single describe call answers with the case's description.
  sagemaker["describe_training_job"] = Json::array({{{"reply", description}}});
  return estate_of(regions);
}

TEST(SpotTraining, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-SM-004");
  EXPECT_EQ(r->resource_type(), "sagemaker:training-job");
  EXPECT_EQ(r->category(), Category::MODERNIZATION);
  // Regional, not global: the rule is scanned per region.
  EXPECT_FALSE(r->is_global());
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{"sagemaker:ListTrainingJobs", "sagemaker:DescribeTrainingJob",
                                      "sagemaker:ListTags"}));
  // The declared calls, in the order describe() lists them, with each call kind given by its
  // string name.
  EXPECT_EQ(r->api_calls(),
            (std::vector<ApiCallDescriptor>{{"sts", "get_caller_identity", "fixed", 1, "Resolve account ID"},
                                            {"sagemaker", "list_training_jobs", "fixed", 1,
                                             "Paginated list of training jobs in lookback window"},
                                            {"sagemaker", "describe_training_job", "per_resource", 1,
                                             "Fetch instance config and spot flag per job"},
                                            {"sagemaker", "list_tags", "per_resource_conditional", 1,
                                             "Tags per job that ran without Spot"}}));
  // An empty estate is enough, because the blast-radius answer reads nothing from the account.
  const FakeAccount aws(estate_of(Json::object()));
  EXPECT_EQ(r->assess_blast_radius(*aws.session(), Json::object(), "us-east-1"), BlastRadiusLevel::LOW);
}

// Three pages of jobs: the Spot job and the job exempt by its ListTags reply
// are not reported; a job whose tags cannot be read is reported untagged,
// the failed read named; one whose description cannot be read, and one
// whose training ends before it starts, are skipped by name.
TEST(SpotTraining, ScanReportsCompletedJobsThatRanOnDemand) {
  // The fixture estate spans three pages of training jobs.
  FakeAccount aws(fixture_estate());
  TagExemptions exemptions;
  SkippedResources skipped;
  log::Capture capture;
  const auto findings =
      rule()->scan(*aws.session(), "us-east-1", "acme",
                   {.exemption_checker = &exemptions, .scan_time = kScanTime, .skipped = &skipped});

  // Four of the fixture's jobs are reported: train-p3, team-job, unknown-type and denied-tags, in
  // listing order.
  ASSERT_EQ(findings.size(), 4u);
  EXPECT_EQ(findings[0].resource_id, "train-p3");
  // Every evidence key appears in the order examine writes it, since the dump keeps insertion
  // order. The figures: 4.284 × 2 × 1.5 = 12.852, which rounds to 12.85, and 12.85 × 0.7 gives
  // 8.99. The table price is named in price_source.
  EXPECT_EQ(
      findings[0].evidence.dump(),
      R"({"training_job_name":"train-p3","training_job_arn":"arn:aws:sagemaker:us-east-1:111111111111:)"
      R"(training-job/train-p3","instance_type":"ml.p3.2xlarge","instance_count":2,"billable_seconds":5400,)"
      R"("billable_hours":1.5,"enable_managed_spot_training":false,"estimated_on_demand_cost_usd":12.85,)"
      R"("estimated_spot_savings_usd":8.99,"spot_savings_pct":70,"lookback_days":30,"blast_radius_reason":)"
      R"("Advisory only — existing job is complete; recommendation applies to future training jobs. )"
      R"(Spot training requires checkpointing support.","cost_estimate_quality":"approximate",)"
      R"("price_source":"built-in table, us-east-1"})");
  // HIGH because the job has no owner key.
  EXPECT_EQ(findings[0].confidence, Confidence::HIGH);
  EXPECT_EQ(findings[0].ownership_signal, OwnershipSignal::UNOWNED);

  // No billable time: the span from start to end, 3599.5 seconds.
  EXPECT_EQ(findings[1].resource_id, "team-job");
  // The 3599.5-second span is truncated.
  EXPECT_EQ(findings[1].evidence["billable_seconds"], 3599);
  // 3599.5 / 3600 rounds to 1.0.
  EXPECT_EQ(findings[1].evidence["billable_hours"], 1.0);
  EXPECT_EQ(findings[1].evidence["estimated_on_demand_cost_usd"], 0.27);
  // The saving comes from the rounded cost: 0.27 × 0.7 = 0.189, rounded to 0.19.
  EXPECT_EQ(findings[1].evidence["estimated_spot_savings_usd"], 0.19);
  // An empty owner value still counts as an owner key, hence OWNED and MEDIUM below.
  EXPECT_EQ(findings[1].tags.dump(), R"({"owner":""})");
  EXPECT_EQ(findings[1].confidence, Confidence::MEDIUM);
  EXPECT_EQ(findings[1].ownership_signal, OwnershipSignal::OWNED);

  // No ResourceConfig: type "unknown", one instance, and no price to guess.
  EXPECT_EQ(findings[2].resource_id, "unknown-type");
  EXPECT_EQ(findings[2].evidence["instance_type"], "unknown");
  EXPECT_EQ(findings[2].evidence["instance_count"], 1);
  EXPECT_EQ(findings[2].evidence["estimated_on_demand_cost_usd"], Json(nullptr));
  EXPECT_EQ(findings[2].evidence["estimated_spot_savings_usd"], Json(nullptr));
  // No price source can be named, so the evidence records the unpriced type instead.
  EXPECT_EQ(findings[2].evidence["unpriced_type"], "unknown");

  // Checks shared by all four findings.
  for (const Finding& f : findings) {
    SCOPED_TRACE(f.resource_id);
    EXPECT_EQ(f.account_id, kAccount);
    EXPECT_EQ(f.blast_radius, BlastRadiusLevel::LOW);
    // No finding has a monthly waste figure, because the jobs are finished.
    EXPECT_EQ(f.estimated_monthly_waste_usd, std::nullopt);
    EXPECT_EQ(f.finding_class, "hygiene");  // no waste estimate
    EXPECT_EQ(f.scanned_at, "2026-01-15T00:00:00+00:00");
    // The scan attaches no remediation; it comes only from generate_remediation.
    EXPECT_FALSE(f.remediation.has_value());
  }

  // Reported despite the denied tag read, with empty tags and therefore no owner.
  EXPECT_EQ(findings[3].resource_id, "denied-tags");
  EXPECT_EQ(findings[3].tags, Json::object());
  EXPECT_EQ(findings[3].ownership_signal, OwnershipSignal::UNOWNED);

  // Skipped jobs appear in scan order, each with the reason its examination threw.
  EXPECT_EQ(named_reasons(skipped.items()),
            (NamedReasons{
                {"describe-fails", "DescribeTrainingJob failed (ThrottlingException)"},
                {"bad-times", "TrainingEndTime is before TrainingStartTime"},
            }));
  // The denied tag read counts as a failed read, not a skip: the job is still reported.
  ASSERT_EQ(skipped.failed_reads().size(), 1u);
  EXPECT_EQ(skipped.failed_reads()[0].resource_id, "denied-tags");
  EXPECT_EQ(skipped.failed_reads()[0].reason,
            "ListTags failed (AccessDeniedException), exemption not checked");
  // The warning names the rule, the failed call, the job and the region.
  EXPECT_TRUE(capture.contains(spdlog::level::warn,
                               "AWS-SM-004: ListTags failed (AccessDeniedException), "
                               "exemption not checked for denied-tags in us-east-1"));

  // One list call per page.
  const auto listed = aws.params_of("list_training_jobs");
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["StatusEquals"], "Completed");
  // Thirty days before 2026-01-15T00:00 is 2025-12-16T00:00.
  EXPECT_EQ(parse_iso(listed[0]["CreationTimeAfter"].get<std::string>()),
            parse_iso("2025-12-16T00:00:00+00:00"));
  std::vector<std::string> tagged;
  for (const Json& p : aws.params_of("list_tags"))
    tagged.push_back(p["ResourceArn"].get<std::string>().substr(std::string(kArn).size()));
  // No tag read for the Spot job, nor for those whose description failed.
  EXPECT_EQ(tagged,
            (std::vector<std::string>{"train-p3", "team-job", "unknown-type", "exempt-job", "denied-tags"}));
  // The scan made read calls only.
  EXPECT_TRUE(aws.only_reads());
}

// Billable time and prices: the worked example, a saving taken from the
// rounded cost, no billable time at all, and types the table lacks.
TEST(SpotTraining, PricesTheJobFromItsTypeCountAndBillableTime) {
  struct Case {
    const char* name;
    Json description;
    const char* figures;  // billable_seconds .. estimated_spot_savings_usd
  };
  // Traced figures. For 72 s, 0.275 × 72/3600 = 0.0055 rounds to 0.01, and 0.01 × 0.7 = 0.007 also
  // gives 0.01. Zero billable seconds beats the hour-long span, so the cost is 0.0. A start time
  // alone gives 0. The uppercase type misses the exact-match table and, with no snapshot, gets
  // null prices.
  const Case cases[] = {
      {"worked example",
       {{"ResourceConfig", {{"InstanceType", "ml.p3.2xlarge"}, {"InstanceCount", 2}}},
        {"BillableTimeInSeconds", 5400}},
       R"("billable_seconds":5400,"billable_hours":1.5,"enable_managed_spot_training":false,)"
       R"("estimated_on_demand_cost_usd":12.85,"estimated_spot_savings_usd":8.99)"},
      {"72 seconds",
       {{"ResourceConfig", {{"InstanceType", "ml.m5.xlarge"}, {"InstanceCount", 1}}},
        {"BillableTimeInSeconds", 72},
        {"EnableManagedSpotTraining", false}},
       R"("billable_seconds":72,"billable_hours":0.02,"enable_managed_spot_training":false,)"
       R"("estimated_on_demand_cost_usd":0.01,"estimated_spot_savings_usd":0.01)"},
      {"zero billable seconds",
       {{"ResourceConfig", {{"InstanceType", "ml.c5.xlarge"}, {"InstanceCount", 1}}},
        {"BillableTimeInSeconds", 0},
        {"TrainingStartTime", "2026-01-10T08:00:00+00:00"},
        {"TrainingEndTime", "2026-01-10T09:00:00+00:00"}},
       R"("billable_seconds":0,"billable_hours":0,"enable_managed_spot_training":false,)"
       R"("estimated_on_demand_cost_usd":0.0,"estimated_spot_savings_usd":0.0)"},
      {"no times",
       {{"ResourceConfig", {{"InstanceType", "ml.c5.xlarge"}, {"InstanceCount", 1}}},
        {"TrainingStartTime", "2026-01-10T08:00:00+00:00"}},
       R"("billable_seconds":0,"billable_hours":0,"enable_managed_spot_training":false,)"
       R"("estimated_on_demand_cost_usd":0.0,"estimated_spot_savings_usd":0.0)"},
      {"type in another letter case",
       {{"ResourceConfig", {{"InstanceType", "ML.M5.XLARGE"}, {"InstanceCount", 1}}},
        {"BillableTimeInSeconds", 3600}},
       R"("billable_seconds":3600,"billable_hours":1.0,"enable_managed_spot_training":false,)"
       R"("estimated_on_demand_cost_usd":null,"estimated_spot_savings_usd":null)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own fake account and a scan with only the scan time set, so prices come
    // from the built-in table alone.
    FakeAccount aws(estate_with_job(c.description));
    const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme", {.scan_time = kScanTime});
    ASSERT_EQ(findings.size(), 1u);
    // A substring check works because these keys are written consecutively in examine. The full
    // dump is printed on failure.
    EXPECT_NE(findings[0].evidence.dump().find(c.figures), std::string::npos) << findings[0].evidence.dump();
  }
}

// The snapshot's "sagemaker_training" price for the region prices the job
// and the evidence names no stand-in; a type it lacks there falls to the
// built-in us-east-1 table, named as such.
TEST(SpotTraining, PricesFromTheSnapshotForTheRegionFirst) {
  // A snapshot pricing only ml.p3.2xlarge, in two regions; the us-east-1 figure is the one used.
  const SnapshotEstimator cost(
      Json{{"prices", {{"sagemaker_training", {{"ml.p3.2xlarge", {{"us-east-1", 5.0}, {"eu-west-1", 6.0}}}}}}}});
  struct Case {
    const char* type;
    Json cost;
    Json saving;
    Json price_source;
  };
  // For p3: 5.0 × 2 × 1.5 = 15.0, a saving of 10.5, and no price_source key. For m5.xlarge, which
  // the snapshot lacks: 0.275 × 2 × 1.5 rounds to 0.83, and 0.83 × 0.7 = 0.581 gives 0.58, with
  // the table named as the source.
  for (const Case& c : {Case{"ml.p3.2xlarge", Json(15.0), Json(10.5), Json()},
                        Case{"ml.m5.xlarge", Json(0.83), Json(0.58), Json("built-in table, us-east-1")}}) {
    SCOPED_TRACE(c.type);
    FakeAccount aws(estate_with_job(
        {{"ResourceConfig", {{"InstanceType", c.type}, {"InstanceCount", 2}}}, {"BillableTimeInSeconds", 5400}}));
    const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme",
                                       {.cost_estimator = &cost.estimator, .scan_time = kScanTime});
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].evidence["estimated_on_demand_cost_usd"], c.cost);
    EXPECT_EQ(findings[0].evidence["estimated_spot_savings_usd"], c.saving);
    // A missing price_source reads as null, matching the snapshot case.
    EXPECT_EQ(findings[0].evidence.value("price_source", Json()), c.price_source);
  }
}

// The look-back window comes from the rule's own threshold only; one that
// cannot be a window is refused with a warning.
TEST(SpotTraining, LooksBackAsFarAsItsThresholdSays) {
  struct Case {
    double lookback;
    const char* after;
    Json written;
  };
  // 7 days back from 2026-01-15 is 2026-01-08, and 1.5 days is 2026-01-13T12:00. -3 and 0 are
  // refused and fall back to 30 days, which is 2025-12-16.
  const Case cases[] = {
      {7, "2026-01-08T00:00:00+00:00", 7},
      {1.5, "2026-01-13T12:00:00+00:00", 1.5},
      {-3, "2025-12-16T00:00:00+00:00", 30},
      {0, "2025-12-16T00:00:00+00:00", 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lookback);
    FakeAccount aws(estate_with_job({{"BillableTimeInSeconds", 10}}));
    log::Capture capture;
    // ScanOptions' own lookback_days of 7 is set on purpose: the refused cases land on 30, not 7,
    // which shows the rule does not use it.
    ScanOptions options{.scan_time = kScanTime, .lookback_days = 7};
    options.thresholds["AWS-SM-004"]["lookback_days"] = c.lookback;
    const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme", options);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].evidence["lookback_days"], c.written);
    // Whole-day values are written as integers and fractional ones as floats.
    EXPECT_EQ(findings[0].evidence["lookback_days"].is_number_integer(), c.written.is_number_integer());
    EXPECT_EQ(parse_iso(aws.params_of("list_training_jobs")[0]["CreationTimeAfter"].get<std::string>()),
              parse_iso(c.after));
    // The warning appears only for the refused, non-positive values.
    EXPECT_EQ(capture.contains(spdlog::level::warn, "lookback_days threshold must be"), c.lookback <= 0);
  }
}

TEST(SpotTraining, ProposalIsTheSameAdviceForEveryJob) {
  // A minimal finding; the advice does not depend on its contents.
  const Finding finding({.tenant_id = "acme",
                         .cloud = Cloud::AWS,
                         .account_id = kAccount,
                         .region = "us-east-1",
                         .resource_id = "job",
                         .resource_type = "sagemaker:training-job",
                         .rule_id = "AWS-SM-004",
                         .category = Category::MODERNIZATION,
                         .confidence = Confidence::HIGH,
                         .blast_radius = BlastRadiusLevel::LOW});
  const Remediation r = rule()->generate_remediation(finding);
  EXPECT_EQ(r.preconditions,
            (std::vector<std::string>{"Training code supports checkpointing and resuming from checkpoints",
                                      "Model training tolerates 2-minute interruption notice",
                                      "S3 checkpoint path is configured in the estimator"}));
  EXPECT_EQ(r.rollback_steps, std::vector<std::string>{"Revert EnableManagedSpotTraining=False on affected "
                                                       "estimators if interruption rate proves unworkable"});
  EXPECT_EQ(
      r.risk_summary,
      "Add EnableManagedSpotTraining=True and MaxWaitTimeInSeconds to future training job configs. Expect "
      "~70% compute savings. Jobs can be interrupted; ensure the training script checkpoints progress.");
  EXPECT_EQ(r.estimated_effort_minutes, 60);
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_TRUE(r.reversible);
  // No CLI, Terraform or OpenOps script is offered: the change belongs in future training job
  // configs.
  EXPECT_FALSE(r.cli_script.has_value());
  EXPECT_FALSE(r.terraform.has_value());
  EXPECT_FALSE(r.openops.has_value());
}

}  // namespace
}  // namespace corvane::rules::testing
