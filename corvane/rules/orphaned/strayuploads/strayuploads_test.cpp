// AWS-S3-003 as loaded from its plug-in, scanning the fake AWS estate of
// fixtures/estate.json at a fixed scan time; its script run by bash against
// a stub `aws`.
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/errors.h"
#include "corvane/base/log.h"
#include "corvane/core/skipped_resources.h"
#include "corvane/rules/testing/lifecycle_script_run.h"
#include "corvane/rules/testing/rule_harness.h"
#include "corvane/rules/testing/test_estimator.h"
#include "tests/support/run_program.h"

namespace corvane::rules::testing {
namespace {

// Every age in the fixtures is measured against this fixed instant, so an upload started 45 days
// before it has age_days 45.0 and one started exactly seven days before it is just stale.
const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");

// Loads the rule from the built plug-in by its id on each call, so each test works on a fresh rule
// object rather than one shared across tests.
std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-S3-003"); }

// Re-read on each call, so a test's FakeAccount never sees calls made by another test.
Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

// Equality checks on vectors here fix the order of permissions and of API calls as well as their
// contents.
TEST(StrayUploads, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-S3-003");
  EXPECT_EQ(r->resource_type(), "s3:bucket");
  EXPECT_EQ(r->category(), Category::ORPHANED);
  // Not global: the scan is run once per region and filters buckets to that region.
  EXPECT_FALSE(r->is_global());
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{"s3:ListAllMyBuckets", "s3:GetBucketLocation",
                                      "s3:ListBucketMultipartUploads", "s3:ListMultipartUploadParts",
                                      "s3:GetLifecycleConfiguration", "s3:GetBucketTagging"}));
  EXPECT_EQ(
      r->api_calls(),
      (std::vector<ApiCallDescriptor>{
          {"sts", "get_caller_identity", "fixed", 1, ""},
          {"s3", "list_buckets", "fixed", 1, ""},
          {"s3", "get_bucket_location", "per_resource", 1, "1 call per bucket to filter to target region"},
          {"s3", "get_bucket_tagging", "per_resource_conditional", 1,
           "1 call per in-region bucket for exemption/ownership check"},
          {"s3", "get_bucket_lifecycle_configuration", "per_resource_conditional", 1,
           "1 call per in-region bucket to check for AbortIncompleteMultipartUpload rule"},
          {"s3", "list_multipart_uploads", "per_resource_conditional", 1,
           "1 call per bucket without abort-incomplete lifecycle rule"},
          {"s3", "list_parts", "per_resource_conditional", 1,
           "1 call per stale incomplete upload (capped at 10) to estimate storage size"}}));
  // The rule answers LOW whatever session, resource or region it is given, so an empty estate and
  // an empty resource are enough here.
  EXPECT_EQ(
      r->assess_blast_radius(*FakeAccount(estate_of(Json::object())).session(), Json::object(), "us-east-1"),
      BlastRadiusLevel::LOW);
}

// Eleven buckets: twelve stale uploads (ten sized), uploads on the 7-day
// boundary, an abort rule, young uploads only, four reads refused (tags on a
// bucket without stale uploads: no skip), a negative
// part size, one exempt bucket and one elsewhere.
TEST(StrayUploads, ScanReportsBucketsWithStaleUploadsAndNoAbortRule) {
  // Eleven buckets in all; only two of them may become findings.
  FakeAccount aws(fixture_estate());
  TagExemptions exemptions;
  // A 25% discount: the adjusted waste below is 0.23 × 0.75 = 0.1725.
  const auto cost = discounting_estimator(0.25);
  // Buckets whose reads fail or whose data is malformed are recorded here instead of ending the
  // whole scan.
  SkippedResources skipped;
  // Captures log records so the skip warning can be checked after the scan.
  log::Capture capture;
  const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme",
                                     {.exemption_checker = &exemptions,
                                      .cost_estimator = cost.get(),
                                      .scan_time = kScanTime,
                                      .skipped = &skipped});

  // Findings come in bucket order; buckets that are exempt, elsewhere, covered by an abort rule,
  // young-only or skipped give none.
  ASSERT_EQ(findings.size(), 2u);
  const Finding& twelve = findings[0];
  EXPECT_EQ(twelve.resource_id, "twelve-stale");
  // Count score min(12/5, 1) = 1 at weight 0.3, age score min(45/30, 1) = 1 at 0.4, no-abort 1 at
  // 0.3: total 1.0.
  EXPECT_EQ(twelve.confidence, Confidence::HIGH);  // 12 uploads, oldest 45 days: 1.0
  EXPECT_EQ(twelve.ownership_signal, OwnershipSignal::OWNED);
  EXPECT_EQ(twelve.blast_radius, BlastRadiusLevel::LOW);
  // Only the first ten uploads are sized: 10 GiB × 0.023 = 0.23, rounded to cents.
  EXPECT_EQ(twelve.estimated_monthly_waste_usd, 0.23);  // ten uploads of 1 GiB each
  EXPECT_EQ(twelve.adjusted_monthly_waste_usd, 0.1725);
  EXPECT_EQ(twelve.tags.dump(), R"({"Team":"data"})");
  EXPECT_EQ(twelve.account_id, kAccount);
  EXPECT_EQ(twelve.region, "us-east-1");
  EXPECT_EQ(twelve.rule_id, "AWS-S3-003");
  EXPECT_EQ(twelve.resource_type, "s3:bucket");
  EXPECT_EQ(twelve.scanned_at, "2026-01-15T00:00:00+00:00");
  // scan attaches no remediation; generate_remediation is called separately on a finding.
  EXPECT_FALSE(twelve.remediation.has_value());
  // The dump fixes key order as well as values; lookback_days is the oldest age rounded to whole
  // days, and the newer has_other_lifecycle_rules key comes after the older ones.
  EXPECT_EQ(twelve.evidence.dump(),
            R"({"stale_upload_count":12,"max_age_days":45.0,"estimated_size_gb":10.0,)"
            R"("has_abort_lifecycle_rule":false,"lookback_days":45.0,)"
            R"("blast_radius_reason":"Aborting stale incomplete uploads does not affect completed objects",)"
            R"("cost_estimate_quality":"approximate","has_other_lifecycle_rules":false,)"
            R"("price_source":"built-in table, us-east-1"})");

  // Exactly 7 days is stale, a second less is not, an undated upload is
  // passed over; a disabled abort rule aborts nothing.
  const Finding& boundary = findings[1];
  // Its single stale upload is the one exactly seven days old; the one a second younger and the
  // undated one are not counted.
  EXPECT_EQ(boundary.resource_id, "boundary");
  // 0.3 × (1/5) + 0.4 × (7/30) + 0.3 × 1 = 0.06 + 0.0933 + 0.3 = 0.4533.
  EXPECT_EQ(boundary.confidence, Confidence::LOW);                 // 0.4533
  // A tag value of spaces only gives no owner.
  EXPECT_EQ(boundary.ownership_signal, OwnershipSignal::UNOWNED);  // "Owner" of spaces only
  // The sized parts hold no bytes, so size and waste both round to zero, yet the bucket is still a
  // finding.
  EXPECT_EQ(boundary.estimated_monthly_waste_usd, 0.0);
  // has_other_lifecycle_rules is true: its configuration holds a rule whose ID differs from the
  // proposal's, though no enabled rule aborts uploads.
  EXPECT_EQ(boundary.evidence.dump(),
            R"({"stale_upload_count":1,"max_age_days":7.0,"estimated_size_gb":0.0,)"
            R"("has_abort_lifecycle_rule":false,"lookback_days":7.0,)"
            R"("blast_radius_reason":"Aborting stale incomplete uploads does not affect completed objects",)"
            R"("cost_estimate_quality":"approximate","has_other_lifecycle_rules":true,)"
            R"("price_source":"built-in table, us-east-1"})");

  // One expected skip: the bucket and the reason recorded for it.
  struct Skip {
    const char* bucket;
    const char* reason;
  };
  // In the order buckets are examined; failed reads give "<Operation> failed (<code>)", while the
  // negative part size passes on the ValueError's own message.
  const Skip skips[] = {
      {"lifecycle-denied", "GetBucketLifecycleConfiguration failed (AccessDenied)"},
      {"parts-denied", "ListParts failed (AccessDenied)"},
      {"negative-part", "part Size -5 is not a size AWS returns"},
      {"uploads-denied", "ListMultipartUploads failed (AccessDenied)"},
  };
  // tags-denied is absent: a refused tag read alone does not skip the bucket.
  ASSERT_EQ(skipped.items().size(), std::size(skips));
  for (std::size_t i = 0; i < std::size(skips); ++i) {
    EXPECT_EQ(skipped.items()[i].resource_id, skips[i].bucket);
    EXPECT_EQ(skipped.items()[i].reason, skips[i].reason);
  }
  // Each skip is also logged as a warning in the form "<rule>: skipped <bucket> in <region>:
  // <reason>".
  EXPECT_TRUE(capture.contains(
      spdlog::level::warn, "AWS-S3-003: skipped parts-denied in us-east-1: ListParts failed (AccessDenied)"));

  // The scan issues no writing call to the fake.
  EXPECT_TRUE(aws.only_reads());
  // The exempt bucket and the one elsewhere cost no lifecycle read; the
  // aborting one no upload listing.
  std::vector<std::string> lifecycle_reads, upload_listings;
  // Collects the bucket named by each lifecycle read, in call order.
  for (const Json& p : aws.params_of("get_bucket_lifecycle_configuration"))
    lifecycle_reads.push_back(p["Bucket"]);
  // Likewise for each upload listing.
  for (const Json& p : aws.params_of("list_multipart_uploads")) upload_listings.push_back(p["Bucket"]);
  // The bucket whose tags were refused is judged without them: it has no
  // stale upload, so nothing is recorded for it.
  EXPECT_EQ(lifecycle_reads, (std::vector<std::string>{"twelve-stale", "boundary", "aborting", "young-only",
                                                       "lifecycle-denied", "tags-denied", "parts-denied",
                                                       "negative-part", "uploads-denied"}));
  // aborting stops at its enabled abort rule and lifecycle-denied at its refused read, so neither
  // lists uploads.
  EXPECT_EQ(upload_listings,
            (std::vector<std::string>{"twelve-stale", "boundary", "young-only", "tags-denied", "parts-denied",
                                      "negative-part", "uploads-denied"}));
  // The first listing goes to the first bucket, with only the bucket named.
  EXPECT_EQ(aws.params_of("list_multipart_uploads")[0]["Bucket"], "twelve-stale");
  // No page size is requested; the listing's length is left to the service's paging.
  EXPECT_FALSE(aws.params_of("list_multipart_uploads")[0].contains("MaxUploads"));
  // Ten of the twelve uploads sized, in listing order; the parts listing
  // stops at the refused third upload.
  std::vector<std::string> sized;
  // Each ListParts call names one upload by its UploadId.
  for (const Json& p : aws.params_of("list_parts")) sized.push_back(p["UploadId"]);
  // Sizing stops after up-10 at the cap of ten; pd-3 is refused and ends parts-denied; n-1's
  // negative size ends negative-part; young-only, tags-denied and uploads-denied size nothing.
  EXPECT_EQ(sized,
            (std::vector<std::string>{"up-01", "up-02", "up-03", "up-04", "up-05", "up-06", "up-07", "up-08",
                                      "up-09", "up-10", "b-exact", "pd-1", "pd-2", "pd-3", "n-1"}));
  // Parts are listed by bucket, the stale record's key and its upload id, with no other parameter.
  EXPECT_EQ(aws.params_of("list_parts")[0].dump(),
            R"({"Bucket":"twelve-stale","Key":"big/part-01.bin","UploadId":"up-01"})");
}

// Confidence is 0.3 × min(count/5, 1) + 0.4 × min(oldest/30, 1) + 0.3, with the no-abort-rule
// signal always 1.
TEST(StrayUploads, ConfidenceFollowsCountAndOldestAge) {
  struct Case {
    int uploads;
    const char* oldest;  // the others are 7 days old
    Confidence expected;
  };
  // Worked sums: 1 upload at 45 days is 0.06 + 0.4 + 0.3 = 0.76; 5 at 22.5 days is 0.3 + 0.3 + 0.3
  // = 0.9. 0.76 stays MEDIUM while 0.88 is HIGH.
  const Case cases[] = {
      {1, "2025-12-01T00:00:00Z", Confidence::MEDIUM},   // 45 days: 0.76
      {2, "2025-12-26T00:00:00Z", Confidence::MEDIUM},   // 20 days: 0.6867
      {10, "2026-01-05T00:00:00Z", Confidence::MEDIUM},  // 10 days: 0.7333
      {3, "2025-12-16T00:00:00Z", Confidence::HIGH},     // 30 days: 0.88
      {5, "2025-12-23T12:00:00Z", Confidence::HIGH},     // 22.5 days: 0.9
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uploads);
    Json uploads = Json::array();
    // Upload 0 carries the case's oldest date; the others start exactly seven days before
    // kScanTime, so every upload counts as stale.
    for (int i = 0; i < c.uploads; ++i)
      uploads.push_back(Json{{"Key", "k" + std::to_string(i)},
                             {"UploadId", "u" + std::to_string(i)},
                             {"Initiated", i == 0 ? c.oldest : "2026-01-08T00:00:00Z"}});
    // 404 NoSuchTagSet reads as no tags and 404 NoSuchLifecycleConfiguration as no lifecycle
    // rules, so the bucket reaches the upload listing; every ListParts call gets the same empty
    // reply.
    Json s3 = parse_json(R"({
        "list_buckets": [{"reply": {"Buckets": [{"Name": "solo"}]}}],
        "get_bucket_tagging": [{"error": {"status": 404, "code": "NoSuchTagSet"}}],
        "get_bucket_lifecycle_configuration": [{"error": {"status": 404, "code": "NoSuchLifecycleConfiguration"}}],
        "list_parts": [{"reply": {"Parts": []}}]})");
    // Added after parsing because the upload list is built in code.
    s3["list_multipart_uploads"] = Json::array({Json{{"reply", {{"Uploads", uploads}}}}});
    FakeAccount aws(estate_of(Json{{"us-east-1", {{"s3", s3}}}}));
    // Without an estimator or exemption checker, nothing is discounted and nothing is exempt.
    const auto findings = rule()->scan(*aws.session(), "us-east-1", "default", {.scan_time = kScanTime});
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].confidence, c.expected);
    EXPECT_EQ(findings[0].evidence["stale_upload_count"], c.uploads);
    // An upload with no parts still counts: a finding needs stale uploads, not bytes.
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, 0.0);  // no parts, yet a finding
  }
}

// The bucket and upload listings are read over all their pages: a bucket or
// an upload that only a second page holds is judged. (ListParts pages by a
// part number the fake cannot hand out, so its parts come in one page here.)
TEST(StrayUploads, EveryListingIsReadOverAllItsPages) {
  // The first bucket page is empty, so "solo" exists only on the second page.
  const Json s3 = parse_json(R"({
      "list_buckets": [{"pages": [{"Buckets": []}, {"Buckets": [{"Name": "solo"}]}]}],
      "get_bucket_tagging": [{"error": {"status": 404, "code": "NoSuchTagSet"}}],
      "get_bucket_lifecycle_configuration": [{"error": {"status": 404, "code": "NoSuchLifecycleConfiguration"}}],
      "list_multipart_uploads": [{"pages": [
          {"Uploads": [{"Key": "k0", "UploadId": "u0", "Initiated": "2025-12-01T00:00:00Z"}]},
          {"Uploads": [{"Key": "k1", "UploadId": "u1", "Initiated": "2025-12-01T00:00:00Z"}]}]}],
      "list_parts": [{"reply": {"Parts": [{"Size": 1073741824}, {"Size": 1073741824}]}}]})");
  FakeAccount aws(estate_of(Json{{"us-east-1", {{"s3", s3}}}}));
  const auto findings = rule()->scan(*aws.session(), "us-east-1", "default", {.scan_time = kScanTime});
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].resource_id, "solo");
  EXPECT_EQ(findings[0].evidence["stale_upload_count"], 2);
  // The one list_parts reply answers both uploads: 2 uploads × 2 parts × 1 GiB = 4 GiB.
  EXPECT_EQ(findings[0].evidence["estimated_size_gb"], 4.0);  // two parts of 1 GiB per upload

  struct Listing {
    const char* operation;
    const char* token;
    std::size_t requests;
  };
  // Each listing names its own continuation parameter; the fake hands out "fakeaws-page-1" as the
  // marker for the second page.
  for (const Listing& listing : {Listing{"list_buckets", "ContinuationToken", 2},
                                 Listing{"list_multipart_uploads", "KeyMarker", 2}}) {
    SCOPED_TRACE(listing.operation);
    const auto reads = aws.params_of(listing.operation);
    ASSERT_EQ(reads.size(), listing.requests);
    // The first request carries no marker, and the second carries the marker returned by the
    // first.
    EXPECT_FALSE(reads[0].contains(listing.token));
    EXPECT_EQ(reads[1][listing.token], "fakeaws-page-1");
  }
}

// A second page of uploads that fails leaves the bucket unjudged: skipped
// and named, never judged on the first page alone.
TEST(StrayUploads, AFailedLaterPageOfUploadsSkipsTheBucket) {
  // The matched entry answers only a request carrying the second page's marker; the first request
  // falls through to the pages entry.
  const Json s3 = parse_json(R"({
      "list_buckets": [{"reply": {"Buckets": [{"Name": "solo"}]}}],
      "get_bucket_tagging": [{"error": {"status": 404, "code": "NoSuchTagSet"}}],
      "get_bucket_lifecycle_configuration": [{"error": {"status": 404, "code": "NoSuchLifecycleConfiguration"}}],
      "list_multipart_uploads": [
          {"match": {"KeyMarker": "fakeaws-page-1"}, "error": {"status": 403, "code": "AccessDenied"}},
          {"pages": [{"Uploads": [{"Key": "k0", "UploadId": "u0", "Initiated": "2025-12-01T00:00:00Z"}]},
                     {"Uploads": []}]}],
      "list_parts": [{"reply": {"Parts": []}}]})");
  FakeAccount aws(estate_of(Json{{"us-east-1", {{"s3", s3}}}}));
  SkippedResources skipped;
  const auto findings =
      rule()->scan(*aws.session(), "us-east-1", "default", {.scan_time = kScanTime, .skipped = &skipped});
  // No finding, though the first page already held a 45-day stale upload.
  EXPECT_TRUE(findings.empty());
  ASSERT_EQ(skipped.items().size(), 1u);
  EXPECT_EQ(skipped.items()[0].resource_id, "solo");
  EXPECT_EQ(skipped.items()[0].reason, "ListMultipartUploads failed (AccessDenied)");
}

// A bucket list that could not be read is no empty account: the run fails
// and the warning stays.
TEST(StrayUploads, AFailedBucketListingFailsTheRun) {
  // The bucket listing itself is refused with AccessDenied.
  FakeAccount aws(estate_of(parse_json(R"({"us-east-1": {"s3": {"list_buckets": [
      {"error": {"status": 403, "code": "AccessDenied", "message": "Access Denied"}}]}}})")));
  log::Capture capture;
  // Unlike a failing bucket, a failing bucket list is not recorded as a skip; the exception leaves
  // scan.
  EXPECT_THROW(rule()->scan(*aws.session(), "us-east-1", "default", {.scan_time = kScanTime}),
               std::exception);
  // The warning is logged before the exception leaves scan and stays in the capture.
  EXPECT_TRUE(capture.contains(spdlog::level::warn, "Failed to list S3 buckets"));
}

// ---- remediation ----------------------------------------------------------

Finding uploads_finding(const std::string& bucket, std::optional<double> waste, Json evidence) {
  // The rule id here differs from the rule's own, so the headers below show that remediation texts
  // take rule_id() from the rule, not from the finding.
  return Finding({.tenant_id = "default",
                  .cloud = Cloud::AWS,
                  .account_id = kAccount,
                  .region = "us-east-1",
                  .resource_id = bucket,
                  .resource_type = "s3:bucket",
                  .rule_id = "AWS-S3-999",  // the headers name the rule's own id
                  .category = Category::ORPHANED,
                  .confidence = Confidence::HIGH,
                  .evidence = std::move(evidence),
                  .blast_radius = BlastRadiusLevel::LOW,
                  .estimated_monthly_waste_usd = waste});
}

// has_other_lifecycle_rules false is the one evidence that earns a Terraform resource owning the
// whole lifecycle configuration.
const Json kNoOtherRules = {{"stale_upload_count", 12}, {"has_other_lifecycle_rules", false}};

// Checks the full text of each artifact for a name holding a dot and a hyphen.
TEST(StrayUploads, RemediationTextsAreExact) {
  const Remediation r = rule()->generate_remediation(uploads_finding("my.logs-bucket", 12.5, kNoOtherRules));
  // The waste 12.5 is printed as "$12.5"; the script refuses to put unless the query counts zero
  // rules other than the proposal's own.
  EXPECT_EQ(*r.cli_script, R"txt(#!/bin/bash
# Corvane Remediation — AWS-S3-003
# Bucket: my.logs-bucket
# Est. Monthly Savings: $12.5
#
# Adds an AbortIncompleteMultipartUpload lifecycle rule.
set -euo pipefail

BUCKET="my.logs-bucket"

# Check for existing lifecycle rules before overwriting
# Only NoSuchLifecycleConfiguration means "no rules"; any other failed read stops here.
if ! EXISTING=$(aws s3api get-bucket-lifecycle-configuration --bucket "$BUCKET" --query "length(Rules[?ID!='corvane-abort-incomplete'])" --output text 2>&1); then
  case "$EXISTING" in
    *NoSuchLifecycleConfiguration*) EXISTING=0 ;;
    *) echo "ERROR: Could not read the lifecycle configuration of $BUCKET: $EXISTING" >&2; exit 1 ;;
  esac
fi
case "$EXISTING" in
  ''|*[!0-9]*) echo "ERROR: Could not count the lifecycle rules of $BUCKET: $EXISTING" >&2; exit 1 ;;
esac
if [ "$EXISTING" != "0" ]; then
  echo "ERROR: Bucket $BUCKET has $EXISTING existing lifecycle rule(s) that would be overwritten."
  echo "Review and merge them manually, or remove them before re-running."
  aws s3api get-bucket-lifecycle-configuration --bucket "$BUCKET"
  exit 1
fi

LIFECYCLE=$(cat << 'LIFECYCLE'
{
  "Rules": [
    {
      "ID": "corvane-abort-incomplete",
      "Status": "Enabled",
      "Filter": {"Prefix": ""},
      "AbortIncompleteMultipartUpload": {
        "DaysAfterInitiation": 7
      }
    }
  ]
}
LIFECYCLE
)

echo "About to add abort-incomplete-multipart lifecycle rule to $BUCKET"
read -p "Type YES to confirm: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then
  echo "Aborted."
  exit 0
fi

aws s3api put-bucket-lifecycle-configuration --bucket "$BUCKET" --lifecycle-configuration "$LIFECYCLE"
echo "Lifecycle rule applied to $BUCKET"
)txt");
  // The resource name is the prefix plus the bucket name with the dot and hyphen turned to
  // underscores: my.logs-bucket gives corvane_abort_my_logs_bucket.
  EXPECT_EQ(*r.terraform, R"txt(# Corvane Remediation — AWS-S3-003
# Bucket: my.logs-bucket

resource "aws_s3_bucket_lifecycle_configuration" "corvane_abort_my_logs_bucket" {
  bucket = "my.logs-bucket"

  rule {
    id     = "corvane-abort-incomplete"
    status = "Enabled"

    abort_incomplete_multipart_upload {
      days_after_initiation = 7
    }
  }
}
)txt");
  // {{bucket}}, {{count}} (12, taken from the evidence) and {{waste}} (12.5) are filled into
  // kOpenOps.
  EXPECT_EQ(*r.openops, R"txt(name: "abort-incomplete-my.logs-bucket"
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        S3 bucket my.logs-bucket has 12 stale incomplete uploads
        Est. savings: $12.5/mo
  - approve:
      timeout: 48h
  - execute:
      action: apply abort-incomplete lifecycle rule
)txt");
  // The generated script must parse cleanly under bash.
  EXPECT_EQ(bash_syntax_status(*r.cli_script), 0);
  EXPECT_TRUE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(r.preconditions, (std::vector<std::string>{"No existing lifecycle rules that would conflict",
                                                       "No active multipart uploads that should complete"}));
  EXPECT_EQ(r.estimated_effort_minutes, 10);
  EXPECT_EQ(r.rollback_steps,
            std::vector<std::string>{"Remove the abort-incomplete lifecycle rule from the bucket"});
  EXPECT_TRUE(r.reversible);
  EXPECT_EQ(r.risk_summary, "None — only affects incomplete uploads, not completed objects");
  // The lifecycle document is held in a shell variable filled from a heredoc, so no temporary file
  // is written.
  EXPECT_EQ(r.cli_script->find("/tmp"), std::string::npos);
}

// A resource that replaces the whole configuration is offered only when the
// finding says the bucket has no other rule; otherwise the rule is shown for
// merging, every line a comment.
TEST(StrayUploads, TerraformNeverReplacesOtherLifecycleRules) {
  // A missing key counts as possibly having other rules: only an explicit false gives the owning
  // resource.
  const Json with_others = {{"stale_upload_count", 3}, {"has_other_lifecycle_rules", true}};
  const Json unknown = {{"stale_upload_count", 3}};
  for (const Json& evidence : {with_others, unknown}) {
    SCOPED_TRACE(evidence.dump());
    const Remediation r = rule()->generate_remediation(uploads_finding("data", 1.0, evidence));
    EXPECT_EQ(*r.terraform, R"txt(# Corvane Remediation — AWS-S3-003
# Bucket: data
#
# This bucket has other lifecycle rules. An aws_s3_bucket_lifecycle_configuration
# replaces the bucket's whole lifecycle configuration, so do not add a second one:
# merge this rule into the resource that manages the bucket's lifecycle rules.
#
#   rule {
#     id     = "corvane-abort-incomplete"
#     status = "Enabled"
#
#     abort_incomplete_multipart_upload {
#       days_after_initiation = 7
#     }
#   }
)txt");
  }
}

// Fills in the waste and count values that appear in the script and OpenOps texts, or their
// fallbacks.
TEST(StrayUploads, WasteAndCountTextsAreNumbersOrTheirFallbacks) {
  struct Case {
    std::optional<double> waste;
    Json evidence;
    const char* waste_text;
    const char* count_text;
  };
  // Zero or absent waste prints "N/A"; a missing count, or one that is not a number, prints "0",
  // so text from the evidence is never copied into the texts.
  const Case cases[] = {
      {3.0, {{"stale_upload_count", 4}}, "3.0", "4"},
      {0.0, Json::object(), "N/A", "0"},
      {std::nullopt, {{"stale_upload_count", "4; rm -rf ~"}}, "N/A", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.evidence.dump());
    const Remediation r = rule()->generate_remediation(uploads_finding("data", c.waste, c.evidence));
    EXPECT_NE(r.cli_script->find(std::string("# Est. Monthly Savings: $") + c.waste_text + "\n"),
              std::string::npos);
    EXPECT_NE(r.openops->find(std::string("Est. savings: $") + c.waste_text + "/mo\n"), std::string::npos);
    EXPECT_NE(r.openops->find(std::string("data has ") + c.count_text + " stale"), std::string::npos);
  }
}

// A name that fails is_bucket_name gets no script or Terraform, is not safe to automate, and gets
// kNotice with the name quoted inside the message.
TEST(StrayUploads, ABucketNameAwsCouldNotHaveGivenGetsNoCommands) {
  const Remediation r =
      rule()->generate_remediation(uploads_finding("../x --endpoint-url http://evil", 1.0, kNoOtherRules));
  EXPECT_FALSE(r.cli_script.has_value());
  EXPECT_FALSE(r.terraform.has_value());
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_EQ(*r.openops, R"txt(name: "review-incomplete-uploads"
steps:
  - notify:
      message: "Incomplete multipart uploads finding names no valid bucket (../x --endpoint-url http://evil); no command was written, check the bucket by hand"
)txt");
}

// ---- the script, run ------------------------------------------------------

// The proposal's script for a bucket without other rules, run against the stub.
class ScriptRun : public LifecycleScriptRun {
 protected:
  // Writes the script for a bucket whose finding says it has no other rules.
  void SetUp() override {
    LifecycleScriptRun::SetUp();
    write_script(
        *rule()->generate_remediation(uploads_finding("data-bucket", 1.0, kNoOtherRules)).cli_script);
  }
};

TEST_F(ScriptRun, AFailedLifecycleReadStopsBeforeAnyPut) {
  // With the stub refusing the lifecycle read, only a NoSuchLifecycleConfiguration error would be
  // read as no rules; this one prints the error to stderr and exits 1.
  const auto run = this->run("denied");
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(
      run.err.find("ERROR: Could not read the lifecycle configuration of data-bucket: An error occurred "
                   "(AccessDenied)"),
      std::string::npos)
      << run.err;
  // The script stops before any put is attempted.
  EXPECT_EQ(aws_log().find("put-bucket-lifecycle-configuration"), std::string::npos) << aws_log();
}

TEST_F(ScriptRun, OtherRulesStopTheScriptWithItsMessage) {
  // The stub answers the rule-count query with 2.
  const auto run = this->run("2");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(
      run.out.find("ERROR: Bucket data-bucket has 2 existing lifecycle rule(s) that would be overwritten."),
      std::string::npos)
      << run.out;
  EXPECT_EQ(aws_log().find("put-bucket-lifecycle-configuration"), std::string::npos) << aws_log();
  // The query counts only rules whose ID differs from the proposal's, so the proposal's own rule
  // already being present does not block a rerun.
  EXPECT_NE(aws_log().find("s3api get-bucket-lifecycle-configuration --bucket data-bucket --query "
                           "length(Rules[?ID!='corvane-abort-incomplete']) --output text"),
            std::string::npos)
      << aws_log();
}

TEST_F(ScriptRun, ABucketWithoutLifecycleGetsTheRulePutInline) {
  // A missing configuration counts as zero rules; the applied message shows the YES confirmation
  // was given and the put ran.
  const auto run = this->run("none");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Lifecycle rule applied to data-bucket"), std::string::npos) << run.out;
  EXPECT_NE(aws_log().find(
                "s3api put-bucket-lifecycle-configuration --bucket data-bucket --lifecycle-configuration {"),
            std::string::npos)
      << aws_log();
  // The document the put carried, saved under the run directory, parses back to kAbortRule's JSON.
  const Json put = parse_json(corvane::testing::read_text_file(dir_ / "put.json"));
  EXPECT_EQ(put.dump(),
            R"({"Rules":[{"ID":"corvane-abort-incomplete","Status":"Enabled","Filter":{"Prefix":""},)"
            R"("AbortIncompleteMultipartUpload":{"DaysAfterInitiation":7}}]})");
}

TEST_F(ScriptRun, AnAnswerThatIsNoCountStops) {
  // "None" contains characters that are not digits, so the count check rejects it on stderr and
  // exits 1 before any put.
  const auto run = this->run("None");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("ERROR: Could not count the lifecycle rules of data-bucket: None"),
            std::string::npos);
  EXPECT_EQ(aws_log().find("put-bucket-lifecycle-configuration"), std::string::npos);
}

}  // namespace
}  // namespace corvane::rules::testing
