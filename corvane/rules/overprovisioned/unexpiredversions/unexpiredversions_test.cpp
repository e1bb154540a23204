// AWS-S3-004 as loaded from its plug-in, scanning the fake AWS estate of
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

const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");

std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-S3-004"); }

Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

Finding bucket_finding(const std::string& bucket, std::optional<double> waste, Json evidence) {
  return Finding({.tenant_id = "default",
                  .cloud = Cloud::AWS,
                  .account_id = kAccount,
                  .region = "us-east-1",
                  .resource_id = bucket,
                  .resource_type = "s3:bucket",
                  .rule_id = "AWS-S3-004",
                  .category = Category::OVERPROVISIONED,
                  .confidence = Confidence::HIGH,
                  .evidence = std::move(evidence),
                  .blast_radius = BlastRadiusLevel::LOW,
                  .estimated_monthly_waste_usd = waste});
}

Json evidence(bool other_rules) {
  return {{"bucket_name", "x"}, {"bucket_size_gb", 1024.0}, {"has_other_lifecycle_rules", other_rules}};
}

TEST(UnexpiredVersions, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-S3-004");
  EXPECT_EQ(r->resource_type(), "s3:bucket");
  EXPECT_EQ(r->category(), Category::OVERPROVISIONED);
  EXPECT_FALSE(r->is_global());
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{"s3:ListAllMyBuckets", "s3:GetBucketLocation", "s3:GetBucketVersioning",
                                      "s3:GetLifecycleConfiguration", "s3:GetBucketTagging",
                                      "cloudwatch:GetMetricStatistics"}));
  EXPECT_EQ(r->api_calls(),
            (std::vector<ApiCallDescriptor>{
                {"sts", "get_caller_identity", "fixed", 1, "Resolve account ID"},
                {"s3", "list_buckets", "fixed", 1, "List all buckets (global)"},
                {"s3", "get_bucket_location", "per_resource", 1, "Region filter per bucket"},
                {"s3", "get_bucket_tagging", "per_resource", 1, "Tag fetch per bucket"},
                {"s3", "get_bucket_versioning", "per_resource", 1, "Check versioning status per bucket"},
                {"s3", "get_bucket_lifecycle_configuration", "per_resource_conditional", 1,
                 "Only for versioned buckets"},
                {"cloudwatch", "get_metric_statistics", "per_resource_conditional", 1,
                 "BucketSizeBytes for versioned buckets without noncurrent expiration (3-day window)"}}));
  EXPECT_EQ(r->assess_blast_radius(*FakeAccount(estate_of(Json::object())).session(), Json::object(), "x"),
            BlastRadiusLevel::LOW);
}

// Sizes at the threshold, a byte below and around the HIGH boundary;
// versioning enabled, suspended and never set; noncurrent versions expired,
// moved, or handled only by disabled rules beside rules for current
// versions; reads denied or throttled; an exempt bucket; "EU".
TEST(UnexpiredVersions, ScanReportsVersionedBucketsThatKeepOldVersionsForever) {
  FakeAccount aws(fixture_estate());
  TagExemptions exemptions;
  SkippedResources skipped;
  const auto cost =
      std::make_shared<pricing::CostEstimator>(std::make_shared<pricing::PricingClient>(nullptr, true), 0.2);
  const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme",
                                     {.exemption_checker = &exemptions,
                                      .cost_estimator = cost.get(),
                                      .scan_time = kScanTime,
                                      .skipped = &skipped});

  struct Expected {
    std::string bucket;
    const char* gb;
    double monthly, adjusted;
    Confidence confidence;
    OwnershipSignal ownership;
    bool other_rules;
  };
  const Expected expected[] = {
      {"versioned-10", "10.0", 0.05, 0.04, Confidence::MEDIUM, OwnershipSignal::UNOWNED, false},
      {"versioned-33", "33.0", 0.15, 0.12, Confidence::MEDIUM, OwnershipSignal::UNOWNED, false},
      {"versioned-34", "34.0", 0.16, 0.128, Confidence::HIGH, OwnershipSignal::UNOWNED, false},
      // A team tag of a tab, a name and a line break names a team.
      {"big-with-current-rules", "1024.0", 4.71, 3.768, Confidence::HIGH, OwnershipSignal::OWNED, true},
      // Its only rule is the proposal's own, disabled.
      {"own-rule-only", "50.0", 0.23, 0.184, Confidence::HIGH, OwnershipSignal::UNOWNED, false},
  };
  ASSERT_EQ(findings.size(), std::size(expected));
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    const Expected& e = expected[i];
    SCOPED_TRACE(e.bucket);
    EXPECT_EQ(f.resource_id, e.bucket);
    EXPECT_EQ(f.region, "us-east-1");
    EXPECT_EQ(f.confidence, e.confidence);
    EXPECT_EQ(f.blast_radius, BlastRadiusLevel::LOW);
    EXPECT_EQ(f.estimated_monthly_waste_usd, e.monthly);
    EXPECT_EQ(f.adjusted_monthly_waste_usd, e.adjusted);
    EXPECT_EQ(f.ownership_signal, e.ownership);
    EXPECT_EQ(
        f.evidence.dump(),
        R"({"bucket_name":")" + e.bucket + R"(","bucket_size_gb":)" + e.gb +
            R"(,"versioning_status":"Enabled","has_noncurrent_expiration":false,)"
            R"("estimated_noncurrent_overhead_pct":20,)"
            R"("blast_radius_reason":"Adding noncurrent version expiration does not affect current objects",)"
            R"("cost_estimate_quality":"rough","lookback_days":3,"has_other_lifecycle_rules":)" +
            (e.other_rules ? "true" : "false") + R"(,"price_source":"built-in table, us-east-1"})");
  }

  std::vector<std::pair<std::string, std::string>> skips;
  for (const auto& item : skipped.items()) skips.emplace_back(item.resource_id, item.reason);
  EXPECT_EQ(skips, (std::vector<std::pair<std::string, std::string>>{
                       {"versioning-denied", "GetBucketVersioning failed (AccessDenied)"},
                       {"lifecycle-denied", "GetBucketLifecycleConfiguration failed (AccessDenied)"},
                       {"metrics-throttled", "GetMetricStatistics BucketSizeBytes failed (Throttling)"},
                   }));

  // Each probe only for the buckets that passed the one before it.
  const auto buckets_of = [&](const std::string& operation) {
    std::vector<std::string> out;
    for (const Json& p : aws.params_of(operation)) out.push_back(p["Bucket"]);
    return out;
  };
  const auto versioning = buckets_of("get_bucket_versioning");
  // The bucket whose tags were refused is judged without them; nothing
  // would report it, so nothing records it.
  EXPECT_EQ(std::count(versioning.begin(), versioning.end(), "tags-denied"), 1);
  EXPECT_TRUE(skipped.failed_reads().empty());
  for (const char* skipped_before : {"exempt-bucket", "eu-legacy"})
    EXPECT_EQ(std::count(versioning.begin(), versioning.end(), skipped_before), 0) << skipped_before;
  const auto lifecycle = buckets_of("get_bucket_lifecycle_configuration");
  for (const char* unversioned : {"suspended", "never-versioned", "versioning-denied"})
    EXPECT_EQ(std::count(lifecycle.begin(), lifecycle.end(), unversioned), 0) << unversioned;
  std::vector<std::string> measured;
  for (const Json& p : aws.params_of("get_metric_statistics"))
    measured.push_back(p["Dimensions"][0]["Value"]);
  for (const char* handled : {"expires-noncurrent", "transitions-noncurrent", "lifecycle-denied"})
    EXPECT_EQ(std::count(measured.begin(), measured.end(), handled), 0) << handled;
  EXPECT_TRUE(aws.only_reads());
}

const char* const kScript = R"txt(#!/bin/bash
# Corvane Remediation — AWS-S3-004
# Bucket: my-bucket.logs
# Est. Monthly Savings: $7.0
#
# Adds a NoncurrentVersionExpiration lifecycle rule (30 days).
set -euo pipefail

BUCKET="my-bucket.logs"

# Check for existing lifecycle rules before overwriting
# Only NoSuchLifecycleConfiguration means "no rules"; any other failed read stops here.
if ! EXISTING=$(aws s3api get-bucket-lifecycle-configuration --bucket "$BUCKET" --query "length(Rules[?ID!='corvane-noncurrent-expiration'])" --output text 2>&1); then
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
      "ID": "corvane-noncurrent-expiration",
      "Status": "Enabled",
      "Filter": {"Prefix": ""},
      "NoncurrentVersionExpiration": {
        "NoncurrentDays": 30
      }
    }
  ]
}
LIFECYCLE
)

echo "About to add noncurrent-version-expiration lifecycle rule to $BUCKET"
read -p "Type YES to confirm: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then
  echo "Aborted."
  exit 0
fi

aws s3api put-bucket-lifecycle-configuration --bucket "$BUCKET" --lifecycle-configuration "$LIFECYCLE"
echo "Lifecycle rule applied to $BUCKET"
)txt";

TEST(UnexpiredVersions, ProposalForABucketWithoutOtherLifecycleRules) {
  const Remediation r = rule()->generate_remediation(bucket_finding("my-bucket.logs", 7.0, evidence(false)));
  EXPECT_EQ(*r.cli_script, kScript);
  EXPECT_EQ(bash_syntax_status(*r.cli_script), 0);
  EXPECT_EQ(*r.terraform, R"txt(# Corvane Remediation — AWS-S3-004
# Bucket: my-bucket.logs

resource "aws_s3_bucket_lifecycle_configuration" "corvane_noncurrent_my_bucket_logs" {
  bucket = "my-bucket.logs"

  rule {
    id     = "corvane-noncurrent-expiration"
    status = "Enabled"

    noncurrent_version_expiration {
      noncurrent_days = 30
    }
  }
}
)txt");
  EXPECT_EQ(*r.openops, R"txt(name: "noncurrent-expiry-my-bucket.logs"
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        S3 bucket my-bucket.logs (1024.0 GB) has versioning
        enabled without noncurrent version expiration.
        Est. savings: $7.0/mo
  - approve:
      timeout: 48h
      approvers: [data-team]
  - execute:
      action: apply noncurrent-version-expiration lifecycle rule
)txt");
  EXPECT_FALSE(r.reversible);  // expired versions are gone for good
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(r.estimated_effort_minutes, 15);
  EXPECT_EQ(r.preconditions,
            (std::vector<std::string>{"No existing lifecycle rules that would conflict",
                                      "Team accepts 30-day noncurrent version retention period"}));
  EXPECT_EQ(r.rollback_steps,
            (std::vector<std::string>{"Remove the noncurrent-version-expiration lifecycle rule"}));
  EXPECT_EQ(r.risk_summary, "Noncurrent object versions older than 30 days will be permanently deleted");
}

// The scanned bucket with two lifecycle rules, and saved findings that do not
// say or whose numbers are not numbers: no artifact replaces the rules.
TEST(UnexpiredVersions, NoArtifactReplacesExistingLifecycleRules) {
  FakeAccount aws(fixture_estate());
  const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme", {.scan_time = kScanTime});
  const auto scanned = std::find_if(findings.begin(), findings.end(), [](const Finding& f) {
    return f.resource_id == "big-with-current-rules";
  });
  ASSERT_NE(scanned, findings.end());
  const Json tampered = {{"bucket_size_gb", "12; rm -rf ~"}, {"has_other_lifecycle_rules", "false"}};
  for (const Finding& finding : {*scanned, bucket_finding("data-bucket", std::nullopt, Json::object()),
                                 bucket_finding("data-bucket", std::nullopt, tampered)}) {
    SCOPED_TRACE(finding.evidence.dump());
    const Remediation r = rule()->generate_remediation(finding);
    EXPECT_EQ(r.terraform->find("\nresource "), std::string::npos) << *r.terraform;
    EXPECT_NE(r.terraform->find("#   rule {\n#     id     = \"corvane-noncurrent-expiration\"\n"),
              std::string::npos)
        << *r.terraform;
    EXPECT_NE(r.cli_script->find("if [ \"$EXISTING\" != \"0\" ]; then\n  echo \"ERROR: Bucket $BUCKET has "),
              std::string::npos);
    EXPECT_EQ(r.openops->find("rm -rf"), std::string::npos) << *r.openops;
  }
  EXPECT_NE(
      rule()->generate_remediation(bucket_finding("data-bucket", 0.0, tampered)).openops->find("(N/A GB)"),
      std::string::npos);
}

TEST(UnexpiredVersions, ANameAwsCouldNotHaveGivenGetsANoticeAlone) {
  const Remediation r = rule()->generate_remediation(bucket_finding("x/../../etc y", 5.0, evidence(false)));
  EXPECT_FALSE(r.cli_script.has_value());
  EXPECT_FALSE(r.terraform.has_value());
  EXPECT_EQ(*r.openops, R"txt(name: "review-noncurrent-versions"
steps:
  - notify:
      message: "Noncurrent-version finding names no valid bucket (x/../../etc y); no command was written, check the bucket by hand"
)txt");
}

class UnexpiredVersionsScript : public LifecycleScriptRun {
 protected:
  void SetUp() override {
    LifecycleScriptRun::SetUp();
    write_script(
        *rule()->generate_remediation(bucket_finding("data-bucket", 1.0, evidence(false))).cli_script);
  }
};

TEST_F(UnexpiredVersionsScript, ADeniedLifecycleReadStopsBeforeAnyPut) {
  const auto run = this->run("denied");
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(
      run.err.find("ERROR: Could not read the lifecycle configuration of data-bucket: An error occurred "
                   "(AccessDenied)"),
      std::string::npos)
      << run.err;
  EXPECT_EQ(aws_log().find("put-bucket-lifecycle-configuration"), std::string::npos) << aws_log();
}

TEST_F(UnexpiredVersionsScript, PutsTheRuleOnlyWhereNoOtherRuleWouldBeReplaced) {
  const auto other = run("2");
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(aws_log().find("put-bucket-lifecycle-configuration"), std::string::npos) << aws_log();
  const auto none = run("none");
  EXPECT_EQ(none.status, 0) << none.out << none.err;
  EXPECT_NE(none.out.find("Lifecycle rule applied to data-bucket"), std::string::npos) << none.out;
  EXPECT_EQ(parse_json(put_configuration()).dump(),
            R"({"Rules":[{"ID":"corvane-noncurrent-expiration","Status":"Enabled","Filter":{"Prefix":""},)"
            R"("NoncurrentVersionExpiration":{"NoncurrentDays":30}}]})");
}

}  // namespace
}  // namespace corvane::rules::testing
