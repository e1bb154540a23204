// AWS-ECR-001 as loaded from its plug-in, scanning the fake AWS estate of
// fixtures/estate.json at a fixed scan time.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/errors.h"
#include "corvane/base/log.h"
#include "corvane/core/skipped_resources.h"
#include "corvane/rules/testing/rule_harness.h"
#include "corvane/rules/testing/test_estimator.h"

namespace corvane::rules::testing {
namespace {

// A fixed scan time makes scanned_at and exemption checks repeatable; the findings echo it as
// "2026-01-15T00:00:00+00:00".
const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");
// Equal to the rule's bytes-per-GB divisor, so 5 × kGiB gives exactly 5.0 GB and 0.5 USD a month.
constexpr std::int64_t kGiB = 1073741824;

// Each test loads the rule through its plug-in file, so plug-in registration is exercised as well
// as the logic.
std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-ECR-001"); }

Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

// The descriptor strings "fixed", "per_resource" and "per_resource_conditional" are how the rule's
// call kinds read back, and the notes must match word for word.
TEST(UnprunedRepo, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-ECR-001");
  EXPECT_EQ(r->resource_type(), "ecr:repository");
  EXPECT_EQ(r->category(), Category::ORPHANED);
  // The rule scans per region, not once per account.
  EXPECT_FALSE(r->is_global());
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{"ecr:DescribeRepositories", "ecr:GetLifecyclePolicy",
                                      "ecr:DescribeImages", "ecr:ListTagsForResource"}));
  EXPECT_EQ(r->api_calls(),
            (std::vector<ApiCallDescriptor>{
                {"sts", "get_caller_identity", "fixed", 1, ""},
                {"ecr", "describe_repositories", "fixed", 1,
                 "Paginated; returns all ECR repositories in the region"},
                {"ecr", "list_tags_for_resource", "per_resource", 1,
                 "1 call per repository for exemption/ownership check"},
                {"ecr", "get_lifecycle_policy", "per_resource", 1,
                 "1 call per repository to check for lifecycle policy"},
                {"ecr", "describe_images", "per_resource_conditional", 1,
                 "Paginated; 1+ calls per repository without a lifecycle policy to calculate image count and "
                 "total size"}}));
}

// Eight repositories over three pages: one with a policy, one exempt, two
// whose policy or second image page cannot be read, one whose tags cannot be
// (reported untagged, the failed read recorded), and three more reported.
TEST(UnprunedRepo, ScanReportsRepositoriesWithoutLifecyclePolicy) {
  FakeAccount aws(fixture_estate());
  TagExemptions exemptions;
  // A 0.2 discount, which turns web-app's 0.5 into an adjusted 0.4.
  const auto cost = discounting_estimator(0.2);
  SkippedResources skipped;
  const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme",
                                     {.exemption_checker = &exemptions,
                                      .cost_estimator = cost.get(),
                                      .scan_time = kScanTime,
                                      .skipped = &skipped});

  // Only four of the eight repositories yield findings: with-policy, the exempt repository,
  // images-fail and policy-denied do not.
  ASSERT_EQ(findings.size(), 4u);
  const Finding& web = findings[0];
  EXPECT_EQ(web.resource_id, "team/web-app");
  // Scores are 1.0 for no policy, 1.0 for 5 GiB and 2/50 for the images, weighted 0.5/0.3/0.2.
  EXPECT_EQ(web.confidence, Confidence::HIGH);              // 5 GiB, 2 images: 0.808
  EXPECT_EQ(web.ownership_signal, OwnershipSignal::OWNED);  // "team", empty
  EXPECT_EQ(web.estimated_monthly_waste_usd, 0.5);
  EXPECT_EQ(web.adjusted_monthly_waste_usd, 0.4);
  EXPECT_EQ(web.blast_radius, BlastRadiusLevel::LOW);
  EXPECT_EQ(web.account_id, kAccount);
  EXPECT_EQ(web.resource_type, "ecr:repository");
  EXPECT_EQ(web.rule_id, "AWS-ECR-001");
  EXPECT_EQ(web.scanned_at, "2026-01-15T00:00:00+00:00");
  // An exact dump pins the key order, the rounded 5.0, the normalised creation time and the
  // price-source note.
  EXPECT_EQ(
      web.evidence.dump(),
      R"({"repository_name":"team/web-app",)"
      R"("repository_uri":"111111111111.dkr.ecr.us-east-1.amazonaws.com/team/web-app",)"
      R"("image_count":2,"total_size_gb":5.0,"created_at":"2024-03-01T12:00:00+00:00",)"
      R"("has_lifecycle_policy":false,"lookback_days":0,)"
      R"("blast_radius_reason":"Adding a lifecycle policy prunes old images; active images referenced by )"
      R"(running containers are not affected","cost_estimate_quality":"approximate","price_source":"built-in table, us-east-1"})");

  // An empty repository still has no policy: MEDIUM, no waste figures. A tag
  // without "Value" counts with the empty text.
  const Finding& empty = findings[2];
  EXPECT_EQ(empty.resource_id, "empty-repo");
  // With no images, only the 0.5 no-policy signal scores, which gives MEDIUM.
  EXPECT_EQ(empty.confidence, Confidence::MEDIUM);
  EXPECT_EQ(empty.estimated_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(empty.adjusted_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(empty.evidence["image_count"], 0);
  // A dump of "0.0" shows a double, not an integer zero.
  EXPECT_EQ(empty.evidence["total_size_gb"].dump(), "0.0");
  EXPECT_FALSE(empty.evidence.contains("price_source"));  // no figure, so no price
  EXPECT_EQ(empty.tags.dump(), R"({"Owner":"","TeamName":"x"})");
  EXPECT_EQ(empty.ownership_signal, OwnershipSignal::OWNED);

  // A record without a name is "unknown", and probed under that name.
  const Finding& nameless = findings[3];
  // Probed under the fallback name, so its policy and image reads in the fake estate are keyed on
  // "unknown".
  EXPECT_EQ(nameless.resource_id, "unknown");
  EXPECT_EQ(nameless.evidence["repository_uri"], "");
  // No createdAt leaves the creation text null.
  EXPECT_EQ(nameless.evidence["created_at"], nullptr);
  EXPECT_EQ(nameless.ownership_signal, OwnershipSignal::UNOWNED);

  // Its tags were refused: never exempt, UNOWNED, and named as such.
  const Finding& untagged = findings[1];
  EXPECT_EQ(untagged.resource_id, "tags-denied");
  EXPECT_EQ(untagged.tags, Json::object());
  EXPECT_EQ(untagged.ownership_signal, OwnershipSignal::UNOWNED);
  // A refused tag read goes to failed_reads and still gives a finding; refused policy or image
  // reads go to items and give none.
  ASSERT_EQ(skipped.failed_reads().size(), 1u);
  EXPECT_EQ(skipped.failed_reads()[0].resource_id, "tags-denied");
  EXPECT_EQ(skipped.failed_reads()[0].reason,
            "ListTagsForResource failed (AccessDeniedException), exemption not checked");

  // Expected skipped items, in the order the scan meets their repositories.
  struct Skip {
    const char* repository;
    const char* reason;
  };
  const Skip skips[] = {
      // Priced from the first page only, the waste would be understated.
      {"images-fail", "DescribeImages failed (ThrottlingException)"},
      {"policy-denied", "GetLifecyclePolicy failed (AccessDeniedException)"},
  };
  ASSERT_EQ(skipped.items().size(), std::size(skips));
  for (std::size_t i = 0; i < std::size(skips); ++i) {
    EXPECT_EQ(skipped.items()[i].resource_id, skips[i].repository);
    EXPECT_EQ(skipped.items()[i].reason, skips[i].reason);
  }

  // The scan made only read calls against the fake account.
  EXPECT_TRUE(aws.only_reads());
  // Three calls mean all three pages of repositories were fetched.
  EXPECT_EQ(aws.params_of("describe_repositories").size(), 3u);
  // The exempt repository costs no policy read; only those without a policy
  // cost image listings.
  std::vector<std::string> policy_reads, image_reads;
  // Collects the name each policy read and each image read was made under, in call order.
  for (const Json& p : aws.params_of("get_lifecycle_policy")) policy_reads.push_back(p["repositoryName"]);
  for (const Json& p : aws.params_of("describe_images")) image_reads.push_back(p["repositoryName"]);
  // The repository whose tags were refused is judged without them.
  EXPECT_EQ(policy_reads,
            (std::vector<std::string>{"team/web-app", "with-policy", "images-fail", "policy-denied",
                                      "tags-denied", "empty-repo", "unknown"}));
  // web-app appears twice because its images span two pages; images-fail too, since its second
  // page is the one that fails; with-policy and policy-denied never reach the image listing.
  EXPECT_EQ(image_reads, (std::vector<std::string>{"team/web-app", "team/web-app", "images-fail",
                                                   "images-fail", "tags-denied", "empty-repo", "unknown"}));
  // The eighth tag call, for the nameless record, uses its ARN even though its name fell back to
  // "unknown".
  EXPECT_EQ(aws.params_of("list_tags_for_resource")[7].dump(),
            R"({"resourceArn":"arn:aws:ecr:us-east-1:111111111111:repository/nameless"})");
}

// Checks the rounding boundary for waste and the confidence weights with one repository per case.
TEST(UnprunedRepo, WasteAndConfidenceFollowTheImages) {
  struct Case {
    const char* label;
    int images;
    std::int64_t total_bytes;
    std::optional<double> monthly;
    Confidence confidence;
  };
  // 53687091 bytes is about 0.04999999 GB, giving 0.004999 USD, which rounds to 0.0 and no figure;
  // one byte more rounds up to 0.01; 25 images of 2.5 GiB score 0.5 + 0.15 + 0.1.
  const Case cases[] = {
      {"just under 0.05 GB", 1, 53687091, std::nullopt, Confidence::MEDIUM},
      {"just over 0.05 GB", 1, 53687092, 0.01, Confidence::MEDIUM},
      {"one 5 GiB image", 1, 5 * kGiB, 0.5, Confidence::HIGH},             // 0.804
      {"25 images, 2.5 GiB", 25, 5 * kGiB / 2, 0.25, Confidence::MEDIUM},  // 0.75
      {"50 images, 2.5 GiB", 50, 5 * kGiB / 2, 0.25, Confidence::HIGH},    // 0.85
  };
  // An estimator without a discount factor, so the adjusted figure stays null while the estimate
  // is set.
  const auto cost = discounting_estimator(std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Json images = Json::array();
    for (int i = 0; i < c.images; ++i) {
      // The first image takes the remainder, so the sizes always add up to total_bytes exactly.
      const std::int64_t size = c.total_bytes / c.images + (i == 0 ? c.total_bytes % c.images : 0);
      images.push_back(Json{{"imageDigest", "sha256:" + std::to_string(i)}, {"imageSizeInBytes", size}});
    }
    // A single repository with no ARN or tags, whose policy read reports no policy.
    Json ecr = parse_json(R"({
        "describe_repositories": [{"reply": {"repositories": [{"repositoryName": "solo"}]}}],
        "get_lifecycle_policy": [{"error": {"code": "LifecyclePolicyNotFoundException"}}]})");
    ecr["describe_images"] = Json::array({Json{{"reply", {{"imageDetails", images}}}}});
    FakeAccount aws(estate_of(Json{{"us-east-1", {{"ecr", ecr}}}}));
    const auto findings = rule()->scan(*aws.session(), "us-east-1", "default",
                                       {.cost_estimator = cost.get(), .scan_time = kScanTime});
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.monthly);
    EXPECT_EQ(findings[0].adjusted_monthly_waste_usd, std::nullopt);  // no discount factor
    EXPECT_EQ(findings[0].confidence, c.confidence);
    EXPECT_EQ(findings[0].evidence["image_count"], c.images);
  }
}

// A page of repositories that cannot be read ends the run: the region's
// findings so far are not returned.
TEST(UnprunedRepo, AFailedRepositoryPageFailsTheRun) {
  // The very first repository listing call is refused.
  FakeAccount aws(estate_of(parse_json(R"({"us-east-1": {"ecr": {"describe_repositories": [
      {"error": {"code": "AccessDeniedException", "message": "not authorized"}}]}}})")));
  // The scan throws instead of returning an empty list for the region.
  EXPECT_THROW(rule()->scan(*aws.session(), "us-east-1", "default", {.scan_time = kScanTime}),
               std::exception);
}

// ---- remediation ----------------------------------------------------------

Finding repo_finding(Json evidence, const std::string& region = "us-east-1") {
  // Built by hand rather than by a scan: remediation reads only the evidence repository_name and
  // the region, never resource_id.
  return Finding({.tenant_id = "default",
                  .cloud = Cloud::AWS,
                  .account_id = kAccount,
                  .region = region,
                  .resource_id = "not-read",
                  .resource_type = "ecr:repository",
                  .rule_id = "AWS-ECR-999",  // the headers name the rule's own id
                  .category = Category::ORPHANED,
                  .confidence = Confidence::HIGH,
                  .evidence = std::move(evidence),
                  .blast_radius = BlastRadiusLevel::LOW,
                  .estimated_monthly_waste_usd = 0.5});
}

// team/web.app-2 passes the name check, so all three artifacts are written, with the Terraform
// label team_web_app_2.
TEST(UnprunedRepo, RemediationTextsAreExact) {
  const Remediation r = rule()->generate_remediation(repo_finding({{"repository_name", "team/web.app-2"}}));
  // The rule's own id appears in the headers, not the finding's AWS-ECR-999.
  EXPECT_EQ(*r.cli_script, R"txt(#!/bin/bash
# Corvane — AWS-ECR-001: Add lifecycle policy to team/web.app-2
set -euo pipefail

POLICY='{"rules":[{"rulePriority":1,"description":"Expire untagged images after 14 days","selection":{"tagStatus":"untagged","countType":"sinceImagePushed","countUnit":"days","countNumber":14},"action":{"type":"expire"}}]}'

read -p "Add lifecycle policy to team/web.app-2? Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

aws ecr put-lifecycle-policy --repository-name "team/web.app-2" --lifecycle-policy-text "$POLICY" --region "us-east-1"
echo "Lifecycle policy added to team/web.app-2"
)txt");
  EXPECT_EQ(*r.terraform, R"txt(# Corvane — AWS-ECR-001: team/web.app-2
# Add lifecycle policy to ECR repository:
# resource "aws_ecr_lifecycle_policy" "team_web_app_2" {
#   repository = "team/web.app-2"
#   policy     = jsonencode({
#     rules = [{
#       rulePriority = 1
#       description  = "Expire untagged images after 14 days"
#       selection = {
#         tagStatus   = "untagged"
#         countType   = "sinceImagePushed"
#         countUnit   = "days"
#         countNumber = 14
#       }
#       action = { type = "expire" }
#     }]
#   })
# }
)txt");
  EXPECT_EQ(*r.openops, R"txt(name: "add-lifecycle-team/web.app-2"
steps:
  - notify:
      message: "ECR repository team/web.app-2 has no lifecycle policy"
  - approve:
      timeout: 48h
  - execute:
      action: 'aws ecr put-lifecycle-policy --repository-name "team/web.app-2" --region "us-east-1" --lifecycle-policy-text ''...'''
)txt");
  // A status of 0 means the generated script passes a bash syntax check.
  EXPECT_EQ(bash_syntax_status(*r.cli_script), 0);
  EXPECT_TRUE(r.safe_to_automate);
  EXPECT_FALSE(r.requires_approval);
  EXPECT_EQ(r.preconditions,
            (std::vector<std::string>{"Review which images are still in use before applying policy",
                                      "Ensure CI/CD pipelines tag images appropriately"}));
  EXPECT_EQ(r.estimated_effort_minutes, 10);
  EXPECT_EQ(r.rollback_steps,
            std::vector<std::string>{"Delete the lifecycle policy with aws ecr delete-lifecycle-policy"});
  EXPECT_EQ(r.risk_summary, "Low risk — only prunes untagged images older than 14 days");
}

TEST(UnprunedRepo, RemediationNamesTheEvidenceRepositoryOrUnknown) {
  // Evidence without repository_name falls back to "unknown", which still yields the add-lifecycle
  // proposal.
  const Remediation unknown = rule()->generate_remediation(repo_finding(Json::object()));
  EXPECT_EQ(lines_of(*unknown.openops)[0], R"(name: "add-lifecycle-unknown")");
  // A numeric name is a type error, not a fallback to "unknown".
  EXPECT_THROW(rule()->generate_remediation(repo_finding({{"repository_name", 7}})), TypeError);

  struct Case {
    const char* repository;
    const char* region;
  };
  // Option-like text, upper case, a space, and a region with extra shell text are each refused.
  const Case refused[] = {
      {"--endpoint-url=http://evil", "us-east-1"},
      {"Team/Web", "us-east-1"},
      {"a b", "us-east-1"},
      {"web", "us-east-1; reboot"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.repository);
    const Remediation r =
        rule()->generate_remediation(repo_finding({{"repository_name", c.repository}}, c.region));
    EXPECT_FALSE(r.cli_script.has_value());
    EXPECT_FALSE(r.terraform.has_value());
    EXPECT_FALSE(r.safe_to_automate);
    EXPECT_TRUE(r.requires_approval);
    // With no execute step, the notice proposes nothing to run.
    EXPECT_EQ(r.openops->find("execute"), std::string::npos);
    EXPECT_EQ(lines_of(*r.openops)[0], R"(name: "review-lifecycle-policy")");
  }
}

}  // namespace
}  // namespace corvane::rules::testing
