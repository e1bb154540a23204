// AWS-S3-005 as loaded from its plug-in, scanning the fake AWS estate of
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
#include "corvane/rules/bucket_location.h"
#include "corvane/rules/testing/rule_harness.h"

namespace corvane::rules::testing {
namespace {

// Loads the AWS-S3-005 rule from its plug-in and checks its declared metadata, how bucket
// locations map to regions, what a scan of a fake estate reports, skips and calls, and the
// advisory remediation it renders. Every scan runs at the fixed kScanTime, so lookback windows and
// metric start times come out the same on each run. FakeAccount answers calls from canned JSON
// replies, and params_of returns the parameters of each call it received, in order. The tests use
// those parameters to check paging, metric dimensions and which buckets were read at all.
const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");

// Each call loads the rule again and hands back its own unique_ptr, so no test shares a rule
// object with another.
std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-S3-005"); }

// The estate is read from disk on every call, so a test can edit its copy, as the paging test
// does, without changing what other tests see.
Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

TEST(QuietBucket, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-S3-005");
  EXPECT_EQ(r->resource_type(), "s3:bucket");
  EXPECT_EQ(r->category(), Category::IDLE);
  EXPECT_FALSE(r->is_global());
  // Vector equality compares position by position, so the order of the permissions is checked as
  // well as the set.
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{"s3:ListAllMyBuckets", "s3:GetBucketLocation", "s3:GetBucketTagging",
                                      "s3:GetMetricsConfiguration", "s3:GetBucketNotification",
                                      "cloudwatch:GetMetricStatistics"}));
  // Each descriptor gives the service, the operation, how often it runs, a count and a purpose.
  // The notification probe is the only per_resource_conditional call, which matches the scan test
  // where only reported buckets are probed.
  EXPECT_EQ(r->api_calls(),
            (std::vector<ApiCallDescriptor>{
                {"sts", "get_caller_identity", "fixed", 1, "Resolve account ID"},
                {"s3", "list_buckets", "fixed", 1, "List all S3 buckets in account"},
                {"s3", "get_bucket_location", "per_resource", 1, "Determine bucket region for filtering"},
                {"s3", "get_bucket_tagging", "per_resource", 1, "Fetch tags per bucket in target region"},
                {"s3", "list_bucket_metrics_configurations", "per_resource", 1,
                 "Check if request metrics are enabled"},
                {"cloudwatch", "get_metric_statistics", "per_resource", 1,
                 "NumberOfObjects, AllRequests, and BucketSizeBytes metrics per bucket"},
                {"s3", "get_bucket_notification_configuration", "per_resource_conditional", 1,
                 "Check downstream event notification dependencies (blast radius assessment)"}}));
}

// An absent key, a null and an empty LocationConstraint all resolve to us-east-1, the legacy "EU"
// resolves to eu-west-1, and any other value is returned as it stands.
TEST(QuietBucket, LocationsAbsentEmptyAndEuAreRegions) {
  EXPECT_EQ(bucket_region(Json::object()), "us-east-1");
  EXPECT_EQ(bucket_region(Json{{"LocationConstraint", nullptr}}), "us-east-1");
  EXPECT_EQ(bucket_region(Json{{"LocationConstraint", ""}}), "us-east-1");
  EXPECT_EQ(bucket_region(Json{{"LocationConstraint", "EU"}}), "eu-west-1");
  EXPECT_EQ(bucket_region(Json{{"LocationConstraint", "ap-south-1"}}), "ap-south-1");
}

// Builds the exact dump() text of a finding's evidence, so key order and number format must match
// byte for byte; the size is passed as text such as "5.0" for that reason. The filter is raw JSON,
// either a quoted id or null. Total requests are fixed at 0 and has_request_metrics at true
// because every finding checked with this helper is an unrequested bucket.
std::string evidence_of(const std::string& bucket, const char* size, std::int64_t objects, const char* filter,
                        const char* reason) {
  return R"({"bucket_name":")" + bucket + R"(","bucket_size_gb":)" + size + R"(,"object_count":)" +
         std::to_string(objects) +
         R"(,"total_requests_60d":0,"has_request_metrics":true,"metrics_filter_id":)" + filter +
         R"(,"lookback_days":60,"blast_radius_reason":")" + reason +
         R"(","cost_estimate_quality":"approximate","price_source":"built-in table, us-east-1"})";
}

// Buckets located in us-east-1 by an absent and by an empty location, in
// us-west-2 and as "EU"; whole-bucket, prefix-filtered and missing metrics
// configurations; one request, none and a throttled request count; a queue
// notification and a denied probe; exempt, parked, empty; tags (of an idle
// bucket: judged and reported without them, UNOWNED, the failed read named),
// location and name unreadable.
TEST(QuietBucket, ScanReportsUnrequestedBucketsAndSkipsWhatItCannotJudge) {
  // Each test builds its own FakeAccount, so the recorded call parameters start out empty.
  FakeAccount aws(fixture_estate());
  TagExemptions exemptions;
  SkippedResources skipped;
  // No cost estimator is passed, so every finding's adjusted waste stays nullopt, as the loop
  // checks.
  const auto findings =
      rule()->scan(*aws.session(), "us-east-1", "acme",
                   {.exemption_checker = &exemptions, .scan_time = kScanTime, .skipped = &skipped});
  // Only four buckets are reported; the rest are exempt, parked, requested, in another region or
  // skipped.
  ASSERT_EQ(findings.size(), 4u);
  struct Expected {
    std::string bucket;
    BlastRadiusLevel blast;
    OwnershipSignal ownership;
    double waste;
    std::string evidence;
  };
  // Findings are compared by index, so this order must match the order in which the rule reports
  // buckets.
  const Expected expected[] = {
      {"logs-archive", BlastRadiusLevel::MEDIUM, OwnershipSignal::UNOWNED, 0.11,
       evidence_of("logs-archive", "5.0", 1520, R"("EntireBucket")",
                   "Bucket has event notifications configured (SNS/SQS/Lambda)")},
      {"notify-denied", BlastRadiusLevel::MEDIUM, OwnershipSignal::UNOWNED, 23.55,
       evidence_of("notify-denied", "1024.0", 7, R"("EntireBucket")",
                   "Event notification check failed; downstream dependencies could not be ruled out")},
      {"tags-denied", BlastRadiusLevel::LOW, OwnershipSignal::UNOWNED, 0.0,
       evidence_of("tags-denied", "0.0", 5, R"("EntireBucket")", "No downstream dependencies detected")},
      // The tag-filtered configuration is passed over for the one without an id.
      {"owned-bucket", BlastRadiusLevel::LOW, OwnershipSignal::OWNED, 0.0,
       evidence_of("owned-bucket", "0.0", 2, "null", "No downstream dependencies detected")},
  };
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    // Labels any failure inside the loop with the bucket's name.
    SCOPED_TRACE(expected[i].bucket);
    EXPECT_EQ(f.resource_id, expected[i].bucket);
    EXPECT_EQ(f.confidence, Confidence::HIGH);
    EXPECT_EQ(f.blast_radius, expected[i].blast);
    EXPECT_EQ(f.ownership_signal, expected[i].ownership);
    EXPECT_EQ(f.estimated_monthly_waste_usd, expected[i].waste);
    EXPECT_EQ(f.adjusted_monthly_waste_usd, std::nullopt);
    EXPECT_EQ(f.evidence.dump(), expected[i].evidence);
    EXPECT_EQ(f.region, "us-east-1");
    EXPECT_FALSE(f.remediation.has_value());
  }

  // The bucket whose tags were refused is reported with an empty tag map.
  EXPECT_EQ(findings[2].tags, Json::object());
  // items() holds buckets skipped without a finding. A listed bucket without a Name is named by
  // its position, "#6".
  EXPECT_EQ(named_reasons(skipped.items()),
            (NamedReasons{
                {"#6", "missing field 'Name'"},
                {"location-denied", "GetBucketLocation failed (AccessDenied)"},
                {"throttled-requests", "GetMetricStatistics AllRequests failed (Throttling)"},
            }));
  // The denied notification probe and the refused tags keep their findings
  // and make the run partial.
  EXPECT_EQ(named_reasons(skipped.failed_reads()),
            (NamedReasons{
                {"notify-denied", "GetBucketNotificationConfiguration failed (AccessDenied)"},
                {"tags-denied", "GetBucketTagging failed (AccessDenied), exemption not checked"},
            }));

  // Requests are counted through the whole-bucket configuration, daily over 60 days.
  const auto requests = [&] {
    // Collects the Dimensions of each AllRequests query in call order; NumberOfObjects and
    // BucketSizeBytes queries are passed over.
    std::vector<std::string> out;
    for (const Json& p : aws.params_of("get_metric_statistics")) {
      if (p["MetricName"] != "AllRequests") continue;
      out.push_back(p["Dimensions"].dump());
      // A period of 86400 seconds asks for one datapoint per day.
      EXPECT_EQ(p["Period"], 86400);
      // The start is 60 days before kScanTime.
      EXPECT_EQ(p["StartTime"], "2025-11-16T00:00:00+00:00");
    }
    return out;
  }();
  // one-request and throttled-requests are queried but not reported. owned-bucket is queried
  // without a FilterId because the configuration chosen for it has no id, and its evidence shows a
  // null filter.
  EXPECT_EQ(
      requests,
      (std::vector<std::string>{
          R"([{"Name":"BucketName","Value":"logs-archive"},{"Name":"FilterId","Value":"EntireBucket"}])",
          R"([{"Name":"BucketName","Value":"one-request"},{"Name":"FilterId","Value":"EntireBucket"}])",
          R"([{"Name":"BucketName","Value":"throttled-requests"},{"Name":"FilterId","Value":"EntireBucket"}])",
          R"([{"Name":"BucketName","Value":"notify-denied"},{"Name":"FilterId","Value":"EntireBucket"}])",
          R"([{"Name":"BucketName","Value":"tags-denied"},{"Name":"FilterId","Value":"EntireBucket"}])",
          R"([{"Name":"BucketName","Value":"owned-bucket"}])"}));
  // Only the buckets of the region are read beyond their location; only
  // reported ones are probed for notifications.
  std::vector<std::string> probed;
  // Probed buckets match the reported ones in the same order, so no bucket that was dropped
  // earlier is probed.
  for (const Json& p : aws.params_of("get_bucket_notification_configuration")) probed.push_back(p["Bucket"]);
  EXPECT_EQ(probed,
            (std::vector<std::string>{"logs-archive", "notify-denied", "tags-denied", "owned-bucket"}));
  // The location is read for more buckets than the tags, since buckets outside the region stop
  // after their location.
  EXPECT_EQ(aws.params_of("get_bucket_location").size(), 14u);
  EXPECT_EQ(aws.params_of("get_bucket_tagging").size(), 11u);
  // The scan must have issued only read calls against the fake account.
  EXPECT_TRUE(aws.only_reads());
}

// A bucket whose location is "EU" is reported when eu-west-1 is scanned.
TEST(QuietBucket, TheLegacyEuLocationIsScannedInIreland) {
  FakeAccount aws(fixture_estate());
  // The estimator is given a discount of 0.2.
  const auto cost =
      std::make_shared<pricing::CostEstimator>(std::make_shared<pricing::PricingClient>(nullptr, true), 0.2);
  const auto findings = rule()->scan(*aws.session(), "eu-west-1", "acme",
                                     {.cost_estimator = cost.get(), .scan_time = kScanTime});
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].resource_id, "eu-legacy");
  // 23.55 matches notify-denied's amount in the us-east-1 run.
  EXPECT_EQ(findings[0].estimated_monthly_waste_usd, 23.55);
  // 18.84 is 23.55 × 0.8, the 0.2 discount applied.
  EXPECT_EQ(findings[0].adjusted_monthly_waste_usd, 18.84);
  EXPECT_EQ(findings[0].blast_radius, BlastRadiusLevel::LOW);
  // Here the whole-bucket configuration the rule picks has the id "All".
  EXPECT_EQ(findings[0].evidence["metrics_filter_id"], "All");
  // The us-east-1 run, which had no estimator, carried a price_source; this run has none.
  EXPECT_FALSE(findings[0].evidence.contains("price_source"));
}

// A bucket listing split over pages is read whole: the findings are those
// of the one-page listing.
TEST(QuietBucket, TheBucketListingIsReadOverEveryPage) {
  // Scans an estate, checks how many list_buckets calls were made and returns the reported ids in
  // order.
  const auto scanned = [](const Json& estate, std::size_t listings) {
    FakeAccount aws(estate);
    std::vector<std::string> ids;
    for (const Finding& f : rule()->scan(*aws.session(), "us-east-1", "acme", {.scan_time = kScanTime}))
      ids.push_back(f.resource_id);
    const auto reads = aws.params_of("list_buckets");
    EXPECT_EQ(reads.size(), listings);
    if (listings > 1) {
      // The second request carries the token the fake returned with the first page.
      EXPECT_EQ(reads[1]["ContinuationToken"], "fakeaws-page-2");  // the offset of the second page
    }
    return ids;
  };
  Json paged = fixture_estate();
  // A page size of 2 makes the fake split the first list_buckets reply into pages of two buckets.
  paged["accounts"][kAccount]["regions"]["us-east-1"]["s3"]["list_buckets"][0]["page_size"] = 2;
  const std::size_t buckets =
      fixture_estate()["accounts"][kAccount]["regions"]["us-east-1"]["s3"]["list_buckets"][0]["reply"]["Buckets"]
          .size();
  // With two buckets or fewer there would be no second page to test.
  ASSERT_GT(buckets, 2u);
  const auto whole = scanned(fixture_estate(), 1);
  EXPECT_FALSE(whole.empty());
  // (buckets + 1) / 2 is the page count rounded up: 5 buckets give 3 calls. The ids must match the
  // one-page run in content and order.
  EXPECT_EQ(scanned(paged, (buckets + 1) / 2), whole);
}

// The whole-bucket configuration stands on the second page of
// configurations: the bucket is judged through it, not passed over.
TEST(QuietBucket, EveryPageOfMetricsConfigurationsIsRead) {
  // One bucket whose first page of metrics configurations holds only a prefix-filtered entry; the
  // whole-bucket entry is on the second page.
  FakeAccount aws(estate_of(parse_json(R"({"us-east-1": {
      "s3": {"list_buckets": [{"reply": {"Buckets": [{"Name": "paged-config"}]}}],
             "get_bucket_location": [{"reply": {}}],
             "get_bucket_tagging": [{"reply": {"TagSet": []}}],
             "list_bucket_metrics_configurations": [{"pages": [
                 {"MetricsConfigurationList": [{"Id": "images", "Filter": {"Prefix": "images/"}}]},
                 {"MetricsConfigurationList": [{"Id": "EntireBucket"}]}]}],
             "get_bucket_notification_configuration": [{"reply": {}}]},
      "cloudwatch": {"get_metric_statistics": [
          {"match": {"MetricName": "NumberOfObjects"},
           "reply": {"Datapoints": [{"Timestamp": "2026-01-14T00:00:00Z", "Average": 4.0, "Maximum": 4.0}]}},
          {"reply": {"Datapoints": []}}]}}})")));
  const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme", {.scan_time = kScanTime});
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].evidence["metrics_filter_id"], "EntireBucket");
  const auto pages = aws.params_of("list_bucket_metrics_configurations");
  ASSERT_EQ(pages.size(), 2u);
  // The second page is requested with a continuation token.
  EXPECT_TRUE(pages[1].contains("ContinuationToken"));
}

TEST(QuietBucket, AFailedBucketListingFailsTheRun) {
  // The bucket listing itself is refused with a 403.
  FakeAccount aws(estate_of(parse_json(R"({"us-east-1": {"s3": {"list_buckets": [
      {"error": {"status": 403, "code": "AccessDenied", "message": "no"}}]}}})")));
  log::Capture capture;
  // A listing failure is thrown out of scan, unlike per-bucket failures, which only skip that
  // bucket.
  EXPECT_THROW(rule()->scan(*aws.session(), "us-east-1", "default", {.scan_time = kScanTime}),
               std::exception);
  // The failure is also logged at warn level before the throw.
  EXPECT_TRUE(capture.contains(spdlog::level::warn, "Failed to list S3 buckets"));
}

// ---- remediation ----------------------------------------------------------

Finding bucket_finding(const std::string& bucket, Json evidence) {
  // Builds the smallest finding that generate_remediation needs: only the bucket name, region and
  // evidence vary.
  return Finding({.tenant_id = "default",
                  .cloud = Cloud::AWS,
                  .account_id = kAccount,
                  .region = "us-east-1",
                  .resource_id = bucket,
                  .resource_type = "s3:bucket",
                  .rule_id = "AWS-S3-005",
                  .category = Category::IDLE,
                  .confidence = Confidence::HIGH,
                  .evidence = std::move(evidence),
                  .blast_radius = BlastRadiusLevel::LOW});
}

TEST(QuietBucket, TheReviewWorkflowIsExact) {
  const auto r = rule();
  const Remediation proposal =
      r->generate_remediation(bucket_finding("logs-archive", {{"bucket_size_gb", 12.5}}));
  // The workflow text is compared whole, including indentation and the trailing newline.
  EXPECT_EQ(*proposal.openops, R"txt(name: review-idle-logs-archive
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        S3 bucket logs-archive (12.5 GB) has had zero requests
        for 60+ days. Review for archival or deletion.
  - approve:
      timeout: 48h
)txt");
  // The proposal is advisory only, with neither a CLI script nor Terraform.
  EXPECT_FALSE(proposal.cli_script || proposal.terraform);
  // Stamping headers leaves this proposal unchanged.
  EXPECT_EQ(r->stamp_proposal_headers(proposal), proposal);
  EXPECT_EQ(
      proposal.preconditions,
      (std::vector<std::string>{"Confirm no external systems access this bucket",
                                "Verify bucket is not used for disaster recovery or compliance archives"}));
  EXPECT_EQ(proposal.rollback_steps, (std::vector<std::string>{"No action taken — advisory only"}));
  EXPECT_EQ(proposal.estimated_effort_minutes, 30);
  EXPECT_TRUE(proposal.reversible);
  EXPECT_EQ(proposal.risk_summary, "Advisory — review bucket contents before taking action");

  // A missing size prints as 0, a 0.0 prints as 0.0, and a size given as text prints as 0, so no
  // text from it reaches the YAML.
  const struct {
    Json evidence;
    const char* line;
  } sizes[] = {
      {Json::object(), "        S3 bucket b.legacy_Name (0 GB) has had zero requests"},
      {{{"bucket_size_gb", 0.0}}, "        S3 bucket b.legacy_Name (0.0 GB) has had zero requests"},
      {{{"bucket_size_gb", "1 GB)\n  - execute:\n      action: rm"}},
       "        S3 bucket b.legacy_Name (0 GB) has had zero requests"},
  };
  for (const auto& c : sizes) {
    const Remediation p = r->generate_remediation(bucket_finding("b.legacy_Name", c.evidence));
    EXPECT_EQ(lines_of(*p.openops)[6], c.line);
    // Ten lines in every case shows that the text size added no lines.
    EXPECT_EQ(lines_of(*p.openops).size(), 10u);
  }
  // A name with line breaks, one of two characters, one with a leading dash and one with spaces
  // each throw ValueError. "b.legacy_Name" above is accepted with its dot, underscore and
  // capitals.
  for (const char* hostile : {"logs\n  - execute:\n      action: rm -rf /", "ab", "-bucket", "a b c"})
    EXPECT_THROW(r->generate_remediation(bucket_finding(hostile, Json::object())), ValueError) << hostile;
}

}  // namespace
}  // namespace corvane::rules::testing
