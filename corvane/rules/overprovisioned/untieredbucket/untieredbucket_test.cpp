// AWS-S3-002 as loaded from its plug-in, scanning the fake AWS estate of
// fixtures/estate.json at a fixed scan time; its script run by bash against
// a stub `aws`.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/log.h"
#include "corvane/core/skipped_resources.h"
#include "corvane/pricing/cost_estimator.h"
#include "corvane/rules/testing/lifecycle_script_run.h"
#include "corvane/rules/testing/rule_harness.h"

namespace corvane::rules::testing {
namespace {

// A fixed moment, so every run judges the fixture estate against the same scan time.
const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");

// Each call loads a fresh rule instance from the built plug-in.
std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-S3-002"); }

Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

// Builds a finding the way a saved one would look; an empty waste makes the workflow read "$N/A".
Finding bucket_finding(const std::string& bucket, std::optional<double> waste, Json evidence) {
  return Finding({.tenant_id = "default",
                  .cloud = Cloud::AWS,
                  .account_id = kAccount,
                  .region = "us-east-1",
                  .resource_id = bucket,
                  .resource_type = "s3:bucket",
                  .rule_id = "AWS-S3-002",
                  .category = Category::OVERPROVISIONED,
                  .confidence = Confidence::MEDIUM,
                  .evidence = std::move(evidence),
                  .blast_radius = BlastRadiusLevel::LOW,
                  .estimated_monthly_waste_usd = waste});
}

// Minimal evidence for the remediation tests; the 1000.0 GB here is what the workflow text shows
// as "(1000.0 GB)".
Json state(bool has_lifecycle, bool has_tiering) {
  return {{"bucket_name", "x"},
          {"bucket_size_gb", 1000.0},
          {"has_lifecycle", has_lifecycle},
          {"has_intelligent_tiering", has_tiering}};
}

// Checks the descriptor round-trips through the loaded plug-in, with permissions and calls in
// declared order.
TEST(UntieredBucket, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-S3-002");
  EXPECT_EQ(r->resource_type(), "s3:bucket");
  EXPECT_EQ(r->category(), Category::OVERPROVISIONED);
  EXPECT_FALSE(r->is_global());
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{"s3:ListAllMyBuckets", "s3:GetBucketLocation", "s3:GetBucketTagging",
                                      "s3:GetLifecycleConfiguration", "s3:GetIntelligentTieringConfiguration",
                                      "cloudwatch:GetMetricStatistics"}));
  EXPECT_EQ(r->api_calls(),
            (std::vector<ApiCallDescriptor>{
                {"sts", "get_caller_identity", "fixed", 1, "Resolve account ID"},
                {"s3", "list_buckets", "fixed", 1, "List all buckets (global)"},
                {"s3", "get_bucket_location", "per_resource", 1, "Region filter per bucket"},
                {"s3", "get_bucket_tagging", "per_resource", 1, "Tag fetch per bucket"},
                {"cloudwatch", "get_metric_statistics", "per_resource", 1,
                 "BucketSizeBytes per bucket (3-day window)"},
                {"s3", "get_bucket_lifecycle_configuration", "per_resource_conditional", 1,
                 "Only for buckets >= 100 GB"},
                {"s3", "list_bucket_intelligent_tiering_configurations", "per_resource_conditional", 1,
                 "Only for buckets >= 100 GB without lifecycle"}}));
  // Called against an empty estate, the answer is still LOW.
  EXPECT_EQ(r->assess_blast_radius(*FakeAccount(estate_of(Json::object())).session(), Json::object(), "x"),
            BlastRadiusLevel::LOW);
}

// Sizes at the threshold and a byte below; lifecycle rules, Intelligent-
// Tiering (one found on a second page), both, and neither; locations absent,
// empty, "EU", another region and denied; reads denied or throttled; exempt
// and parked buckets; a bucket without a name.
TEST(UntieredBucket, ScanReportsLargeBucketsMissingAConfigurationAndNamesWhatItCannotJudge) {
  FakeAccount aws(fixture_estate());
  TagExemptions exemptions;
  SkippedResources skipped;
  // In the expectations below, each adjusted figure is 0.7 of the monthly one, e.g. 0.69 → 0.483.
  const auto cost =
      std::make_shared<pricing::CostEstimator>(std::make_shared<pricing::PricingClient>(nullptr, true), 0.3);
  const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme",
                                     {.exemption_checker = &exemptions,
                                      .cost_estimator = cost.get(),
                                      .scan_time = kScanTime,
                                      .account_id = "999999999999",
                                      .skipped = &skipped});

  // `gb` is text so it splices into the expected evidence JSON exactly as rendered, e.g. "100.0".
  struct Expected {
    std::string bucket;
    const char* gb;
    bool lifecycle, tiering;
    double monthly, adjusted;
    Confidence confidence;
    OwnershipSignal ownership;
  };
  // Findings come in bucket order; small, exempt, parked, fully configured, other-region and
  // skipped buckets are absent.
  const Expected expected[] = {
      {"both-missing-100", "100.0", false, false, 0.69, 0.483, Confidence::MEDIUM, OwnershipSignal::UNOWNED},
      {"big-owned", "1000.0", false, false, 6.9, 4.83, Confidence::HIGH, OwnershipSignal::OWNED},
      // An owner tag of blanks names nobody.
      {"has-rules", "2048.0", true, false, 14.13, 9.891, Confidence::MEDIUM, OwnershipSignal::UNOWNED},
      {"tiered", "120.0", false, true, 0.83, 0.581, Confidence::LOW, OwnershipSignal::UNOWNED},
      // Its tags were refused: reported untagged, the failed read named.
      {"tags-denied", "900.0", false, false, 6.21, 4.347, Confidence::HIGH, OwnershipSignal::UNOWNED},
      {"tiering-page-two", "150.0", false, true, 1.03, 0.721, Confidence::LOW, OwnershipSignal::UNOWNED},
  };
  // ASSERT stops here on a count mismatch, so the loop and the fixed indexes 2 and 4 below never
  // run past the findings.
  ASSERT_EQ(findings.size(), std::size(expected));
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    const Expected& e = expected[i];
    SCOPED_TRACE(e.bucket);
    EXPECT_EQ(f.resource_id, e.bucket);
    EXPECT_EQ(f.region, "us-east-1");
    EXPECT_EQ(f.account_id, kAccount);
    EXPECT_EQ(f.confidence, e.confidence);
    EXPECT_EQ(f.blast_radius, BlastRadiusLevel::LOW);
    EXPECT_EQ(f.estimated_monthly_waste_usd, e.monthly);
    EXPECT_EQ(f.adjusted_monthly_waste_usd, e.adjusted);
    EXPECT_EQ(f.ownership_signal, e.ownership);
    // The whole evidence text is compared, pinning key order, number formatting and every constant
    // string.
    EXPECT_EQ(f.evidence.dump(),
              R"({"bucket_name":")" + e.bucket + R"(","bucket_size_gb":)" + e.gb + R"(,"has_lifecycle":)" +
                  (e.lifecycle ? "true" : "false") + R"(,"has_intelligent_tiering":)" +
                  (e.tiering ? "true" : "false") +
                  R"(,"estimated_savings_pct":30,"storage_class":"STANDARD",)"
                  R"("blast_radius_reason":"Lifecycle policy change does not affect bucket consumers",)"
                  R"("cost_estimate_quality":"rough","lookback_days":3,)"
                  R"("price_source":"built-in table, us-east-1"})");
  }
  // The blank Owner tag is kept on the finding, yet ownership above is UNOWNED.
  EXPECT_EQ(findings[2].tags, (Json{{"Owner", "   "}, {"env", "prod"}}));
  EXPECT_EQ(findings[4].tags, Json::object());
  // The bucket with refused tags is both reported and named as a failed read, apart from the
  // skipped list.
  EXPECT_EQ(named_reasons(skipped.failed_reads()),
            (NamedReasons{
                {"tags-denied", "GetBucketTagging failed (AccessDenied), exemption not checked"},
            }));

  // Skips are collected in the order recorded; the nameless bucket appears under the id shown,
  // with the missing-field reason.
  std::vector<std::pair<std::string, std::string>> skips;
  for (const auto& item : skipped.items()) skips.emplace_back(item.resource_id, item.reason);
  EXPECT_EQ(skips, (std::vector<std::pair<std::string, std::string>>{
                       {"location-denied", "GetBucketLocation failed (AccessDenied)"},
                       {"#11", "missing field 'Name'"},
                       {"lifecycle-denied", "GetBucketLifecycleConfiguration failed (AccessDenied)"},
                       {"tiering-denied", "ListBucketIntelligentTieringConfigurations failed (AccessDenied)"},
                       {"metrics-throttled", "GetMetricStatistics BucketSizeBytes failed (Throttling)"},
                   }));

  // Buckets of other regions are read no further; exempt and parked ones
  // are not measured; a bucket below 100 GB is not probed. The one whose
  // tags were refused is judged without them.
  const auto buckets_of = [&](const std::string& operation) {
    std::vector<std::string> out;
    // Each request's Bucket parameter, in call order.
    for (const Json& p : aws.params_of(operation)) out.push_back(p["Bucket"]);
    return out;
  };
  const std::vector<std::string> tagged = buckets_of("get_bucket_tagging");
  for (const char* other : {"eu-legacy", "west-bucket"})
    EXPECT_EQ(std::count(tagged.begin(), tagged.end(), other), 0) << other;
  // An empty location counts as us-east-1, so that bucket is read once in this scan.
  EXPECT_EQ(std::count(tagged.begin(), tagged.end(), "empty-location"), 1);
  std::vector<std::string> measured;
  // The metric request's first dimension value holds the bucket name.
  for (const Json& p : aws.params_of("get_metric_statistics"))
    measured.push_back(p["Dimensions"][0]["Value"]);
  for (const char* quiet : {"exempt-bucket", "parked-bucket"})
    EXPECT_EQ(std::count(measured.begin(), measured.end(), quiet), 0) << quiet;
  // Every bucket of 100 GB or more is probed, including the fully configured one that yields no
  // finding and the ones whose probes are refused.
  const std::vector<std::string> probed = buckets_of("get_bucket_lifecycle_configuration");
  EXPECT_EQ(probed, (std::vector<std::string>{"both-missing-100", "big-owned", "has-rules", "tiered",
                                              "fully-set", "tags-denied", "lifecycle-denied",
                                              "tiering-denied", "tiering-page-two"}));
  // The last tiering request carried token "t1", so the configuration was found only by paging.
  EXPECT_EQ(aws.params_of("list_bucket_intelligent_tiering_configurations").back(),
            (Json{{"Bucket", "tiering-page-two"}, {"ContinuationToken", "t1"}}));
  // The scan issued no write call against the fake account.
  EXPECT_TRUE(aws.only_reads());
}

// The legacy location "EU" is eu-west-1; the client is made in the scanned
// region, never the session's default one.
TEST(UntieredBucket, ALegacyEuBucketIsJudgedInEuWest1) {
  FakeAccount aws(fixture_estate());
  // No cost estimator is given, which is why the adjusted figure below is empty.
  const auto findings = rule()->scan(*aws.session(), "eu-west-1", "acme", {.scan_time = kScanTime});
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].resource_id, "eu-legacy");
  EXPECT_EQ(findings[0].region, "eu-west-1");
  EXPECT_EQ(findings[0].estimated_monthly_waste_usd, 1.38);
  EXPECT_EQ(findings[0].adjusted_monthly_waste_usd, std::nullopt);
  // Every request, including the listing, went to the scanned region.
  for (const auto& request : aws.fake().requests())
    EXPECT_EQ(request.region, "eu-west-1") << request.operation;
}

// A refused bucket listing is not turned into a skip; the client error leaves `scan()` after a
// warning is logged.
TEST(UntieredBucket, ARefusedBucketListingFailsTheRun) {
  FakeAccount aws(estate_of(
      {{"us-east-1",
        {{"s3",
          {{"list_buckets", Json::array({{{"error", {{"code", "AccessDenied"}, {"status", 403}}}}})}}}}}}));
  log::Capture capture;
  EXPECT_THROW(rule()->scan(*aws.session(), "us-east-1", "acme", {.scan_time = kScanTime}),
               aws::sdk::ClientError);
  EXPECT_TRUE(capture.contains(spdlog::level::warn, "Failed to list S3 buckets: "));
}

// The script counts only rules whose ID differs from the tiering rule's, treats
// NoSuchLifecycleConfiguration as zero, and stops on any other read failure or non-numeric count.
const char* const kScript = R"txt(#!/bin/bash
# Corvane Remediation — AWS-S3-002
# Bucket: my-bucket.logs
# Est. Monthly Savings: $70.66
#
# Adds a lifecycle policy to transition objects to Intelligent-Tiering.
# Aborts if conflicting lifecycle rules already exist.
set -euo pipefail

BUCKET="my-bucket.logs"

# Check for existing lifecycle rules before overwriting
# Only NoSuchLifecycleConfiguration means "no rules"; any other failed read stops here.
if ! EXISTING=$(aws s3api get-bucket-lifecycle-configuration --bucket "$BUCKET" --query "length(Rules[?ID!='corvane-intelligent-tiering'])" --output text 2>&1); then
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
      "ID": "corvane-intelligent-tiering",
      "Status": "Enabled",
      "Filter": {"Prefix": ""},
      "Transitions": [
        {
          "Days": 30,
          "StorageClass": "INTELLIGENT_TIERING"
        }
      ]
    }
  ]
}
LIFECYCLE
)

echo "About to apply lifecycle policy to $BUCKET"
read -p "Type YES to confirm: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then
  echo "Aborted."
  exit 0
fi

aws s3api put-bucket-lifecycle-configuration --bucket "$BUCKET" --lifecycle-configuration "$LIFECYCLE"
echo "Lifecycle policy applied to $BUCKET"
)txt";

// The dotted bucket name becomes the Terraform resource name "corvane_my_bucket_logs"; a
// `bash_syntax_status` of 0 means bash parses the script.
TEST(UntieredBucket, ProposalForABucketWithoutLifecycleRules) {
  const Remediation r =
      rule()->generate_remediation(bucket_finding("my-bucket.logs", 70.66, state(false, false)));
  EXPECT_EQ(*r.cli_script, kScript);
  EXPECT_EQ(bash_syntax_status(*r.cli_script), 0);
  EXPECT_EQ(*r.terraform, R"txt(# Corvane Remediation — AWS-S3-002
# Bucket: my-bucket.logs

resource "aws_s3_bucket_lifecycle_configuration" "corvane_my_bucket_logs" {
  bucket = "my-bucket.logs"

  rule {
    id     = "corvane-intelligent-tiering"
    status = "Enabled"

    transition {
      days          = 30
      storage_class = "INTELLIGENT_TIERING"
    }
  }
}
)txt");
  EXPECT_EQ(*r.openops, R"txt(name: "optimise-my-bucket.logs"
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        S3 bucket my-bucket.logs (1000.0 GB)
        No lifecycle policy. Est. savings: $70.66/mo
  - approve:
      timeout: 48h
      approvers: [data-team]
  - execute:
      action: apply lifecycle configuration
)txt");
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_TRUE(r.reversible);
  EXPECT_EQ(r.estimated_effort_minutes, 15);
  EXPECT_EQ(r.rollback_steps, (std::vector<std::string>{"Remove the lifecycle rule from the bucket"}));
  EXPECT_EQ(r.risk_summary, "None — lifecycle rules can be removed at any time");
}

// A bucket with lifecycle rules (or a saved finding that does not say) gets
// no block that would replace them, and a workflow that says what it lacks.
TEST(UntieredBucket, ProposalNeverReplacesExistingLifecycleRules) {
  struct Case {
    const char* name;
    Json evidence;
    const char* says;
  };
  // Both a bucket with rules and a finding with no evidence must get only the commented-out rule
  // block.
  const Case cases[] = {
      {"rules, no tiering", state(true, false),
       "No Intelligent-Tiering configuration. Est. savings: $N/A/mo"},
      {"evidence lost", Json::object(), "Storage class not optimised. Est. savings: $N/A/mo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Remediation r =
        rule()->generate_remediation(bucket_finding("data-bucket", std::nullopt, c.evidence));
    EXPECT_EQ(r.terraform->find("\nresource "), std::string::npos) << *r.terraform;
    EXPECT_NE(
        r.terraform->find("merge this rule into the resource that manages the bucket's lifecycle rules."),
        std::string::npos);
    EXPECT_NE(
        r.terraform->find(
            "\n#   rule {\n#     id     = \"corvane-intelligent-tiering\"\n#     status = \"Enabled\"\n#\n"),
        std::string::npos)
        << *r.terraform;
    EXPECT_NE(r.openops->find(c.says), std::string::npos) << *r.openops;
    // The script still refuses to overwrite other rules, whatever the evidence says.
    EXPECT_NE(r.cli_script->find("if [ \"$EXISTING\" != \"0\" ]; then"), std::string::npos);
  }
}

// The name holds characters no bucket can have; the notice shows it with some characters removed
// and no command is written.
TEST(UntieredBucket, ANameAwsCouldNotHaveGivenGetsANoticeAlone) {
  const Remediation r =
      rule()->generate_remediation(bucket_finding("../x; rm -rf ~ $(id)", 5.0, state(false, false)));
  EXPECT_FALSE(r.cli_script.has_value());
  EXPECT_FALSE(r.terraform.has_value());
  EXPECT_EQ(*r.openops, R"txt(name: "review-storage-class"
steps:
  - notify:
      message: "Storage-class finding names no valid bucket (../x rm -rf  id); no command was written, check the bucket by hand"
)txt");
}

class UntieredBucketScript : public LifecycleScriptRun {
 protected:
  // Each run uses the script generated for a bucket lacking both configurations.
  void SetUp() override {
    LifecycleScriptRun::SetUp();
    write_script(
        *rule()->generate_remediation(bucket_finding("data-bucket", 1.0, state(false, false))).cli_script);
  }
};

TEST_F(UntieredBucketScript, PutsTheTieringRuleOnlyWhereNoOtherRuleWouldBeReplaced) {
  // The refused read and the run with two other rules both exit 1.
  const auto denied = run("denied");
  EXPECT_EQ(denied.status, 1) << denied.out << denied.err;
  const auto other = run("2");
  EXPECT_EQ(other.status, 1) << other.out << other.err;
  // Checked before the successful run, so it shows the failing runs made no put.
  EXPECT_EQ(aws_log().find("put-bucket-lifecycle-configuration"), std::string::npos) << aws_log();

  const auto none = run("none");
  EXPECT_EQ(none.status, 0) << none.out << none.err;
  EXPECT_NE(none.out.find("Lifecycle policy applied to data-bucket"), std::string::npos) << none.out;
  // The configuration that was put is the rule document's JSON, compared after parsing.
  EXPECT_EQ(parse_json(put_configuration()).dump(),
            R"({"Rules":[{"ID":"corvane-intelligent-tiering","Status":"Enabled","Filter":{"Prefix":""},)"
            R"("Transitions":[{"Days":30,"StorageClass":"INTELLIGENT_TIERING"}]}]})");
}

}  // namespace
}  // namespace corvane::rules::testing
