// AWS-SECRETS-001 as loaded from its plug-in, scanning the fake AWS estate of
// fixtures/estate.json at a fixed scan time.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/log.h"
#include "corvane/core/skipped_resources.h"
#include "corvane/rules/testing/rule_harness.h"
#include "corvane/rules/testing/test_estimator.h"

namespace corvane::rules::testing {
namespace {

// The fixed scan time makes every day count in the fixture repeatable. For example, the text-date
// secret, last read on 2025-06-01, comes out as 228 days before 2026-01-15: 214 days to January 1
// plus 14.
const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");

// Each call loads the rule again from the plug-in file, so every test, and every call within a
// test, works on its own rule instance.
std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-SECRETS-001"); }

Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

// Builds the ARN the fixture gives each secret from its name: the fixture's region, account and
// suffix are fixed, so `resource_id` can be compared as a whole string.
std::string arn(const std::string& name) {
  return "arn:aws:secretsmanager:us-east-1:111111111111:secret:" + name + "-AbCdEf";
}

// Pins the descriptor the plug-in reports: the only permission is ListSecrets, and both calls are
// fixed-count, so no per-secret call is declared.
TEST(DormantSecret, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-SECRETS-001");
  EXPECT_EQ(r->resource_type(), "secretsmanager:secret");
  EXPECT_EQ(r->category(), Category::ORPHANED);
  EXPECT_FALSE(r->is_global());
  EXPECT_EQ(r->required_permissions(), std::vector<std::string>{"secretsmanager:ListSecrets"});
  EXPECT_EQ(r->api_calls(),
            (std::vector<ApiCallDescriptor>{{"sts", "get_caller_identity", "fixed", 1, "Resolve account ID"},
                                            {"secretsmanager", "list_secrets", "fixed", 1,
                                             "Paginated list of all secrets (includes LastAccessedDate)"}}));
}

// Eight secrets over two pages: never read, read 89.99, 90, 180 and 180 days
// and a second ago, a zone-less date, one deleted and one exempt.
TEST(DormantSecret, ScanReportsSecretsUnreadForNinetyDays) {
  // The fake account answers calls from the fixture estate and records each call made, which the
  // final assertion of this test reads back.
  FakeAccount aws(fixture_estate());
  TagExemptions exemptions;
  // With a 0.25 discount, the 0.4 monthly estimate becomes the 0.3 adjusted figure checked below:
  // 0.4 × (1 − 0.25) = 0.3.
  const auto cost = discounting_estimator(0.25);
  log::Capture capture;
  const auto findings =
      rule()->scan(*aws.session(), "us-east-1", "acme",
                   {.exemption_checker = &exemptions, .cost_estimator = cost.get(), .scan_time = kScanTime});

  // One row per expected finding, in the order the scan returns them, which is the order of the
  // two listing pages.
  struct Expected {
    const char* name;
    Confidence confidence;
    OwnershipSignal ownership;
    const char* days;
  };
  // Only five of the eight secrets appear. The one read 89.99 days ago is under the 90-day
  // lookback, and the deleted and exempt ones are dropped. The one read 180 days and a second ago
  // still prints as 180.0, so the day count is rounded.
  const Expected expected[] = {
      {"never-read", Confidence::HIGH, OwnershipSignal::UNOWNED, "null"},        // 1.0
      {"read-90", Confidence::MEDIUM, OwnershipSignal::OWNED, "90.0"},           // 0.50
      {"read-180", Confidence::HIGH, OwnershipSignal::UNOWNED, "180.0"},         // 0.85
      {"read-180-and-1s", Confidence::HIGH, OwnershipSignal::UNOWNED, "180.0"},  // 1.0
      {"text-date", Confidence::HIGH, OwnershipSignal::UNOWNED, "228.0"},
  };
  // ASSERT rather than EXPECT, so that the loop below never indexes past either array when the
  // counts differ.
  ASSERT_EQ(findings.size(), std::size(expected));
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(f.resource_id, arn(expected[i].name));
    EXPECT_EQ(f.confidence, expected[i].confidence);
    EXPECT_EQ(f.ownership_signal, expected[i].ownership);
    // The comparison is on the JSON text, so a never-read secret must give a JSON null rather than
    // a number, and whole day counts must carry their ".0".
    EXPECT_EQ(f.evidence["days_since_access"].dump(), expected[i].days);
    EXPECT_EQ(f.blast_radius, BlastRadiusLevel::HIGH);
    // These are exact double comparisons: every secret gets the same 0.4 estimate, and the
    // adjusted figure is that estimate after the estimator's discount.
    EXPECT_EQ(f.estimated_monthly_waste_usd, 0.4);
    EXPECT_EQ(f.adjusted_monthly_waste_usd, 0.3);
    EXPECT_EQ(f.finding_class, "hygiene");
    EXPECT_EQ(f.account_id, kAccount);
    EXPECT_EQ(f.resource_type, "secretsmanager:secret");
  }
  // Pins the whole evidence object of the first finding as text, so key order, the null date and
  // the price source line are all part of the contract.
  EXPECT_EQ(
      findings[0].evidence.dump(),
      R"({"secret_name":"never-read",)"
      R"("secret_arn":"arn:aws:secretsmanager:us-east-1:111111111111:secret:never-read-AbCdEf",)"
      R"("last_accessed_date":null,"days_since_access":null,"created_date":"2024-01-01T00:00:00+00:00",)"
      R"("rotation_enabled":false,"lookback_days":90,"blast_radius_reason":"Deleting a secret that is still )"
      R"(referenced by applications will cause authentication failures. Secret names cannot be reused for 7 )"
      R"(days after deletion.","cost_estimate_quality":"exact","price_source":"built-in table, us-east-1"})");
  // findings[1] is read-90, the one secret in the expected list whose fixture entry has rotation
  // on.
  EXPECT_EQ(findings[1].evidence["rotation_enabled"], true);
  // The zone-less text date is reported back with an explicit +00:00 offset.
  EXPECT_EQ(findings[4].evidence["last_accessed_date"], "2025-06-01T00:00:00+00:00");
  // The exempt secret leaves only a debug line, not a finding.
  EXPECT_TRUE(capture.contains(spdlog::level::debug, "Skipping exempt secret exempt"));

  // Metadata only: the listing and the caller, never a secret value.
  EXPECT_EQ(aws.calls(), (std::vector<std::string>{"sts.get_caller_identity", "secretsmanager.list_secrets",
                                                   "secretsmanager.list_secrets"}));
}

// A listing that fails on its second page fails the run, with the warning:
// the first page's findings would make the region look judged.
TEST(DormantSecret, AListingFailingOnALaterPageFailsTheRun) {
  // Builds a copy of the estate that has an extra error reply for the follow-up page request.
  Json estate = fixture_estate();
  // The reference edits the us-east-1 ListSecrets reply list of the fixture account in place,
  // before the fake account is built from it.
  Json& entries = estate["accounts"][kAccount]["regions"]["us-east-1"]["secretsmanager"]["list_secrets"];
  // The error entry is inserted at the front and matches only a request carrying that NextToken,
  // so the first page still succeeds and the later page gets a throttling error.
  entries.insert(entries.begin(),
                 Json{{"match", {{"NextToken", "fakeaws-page-4"}}},
                      {"error", {{"code", "ThrottlingException"}, {"message", "Rate exceeded"}}}});
  FakeAccount aws(estate);
  log::Capture capture;
  // Any exception type passes; only the failure of the whole scan and the warning line below are
  // pinned.
  EXPECT_THROW(rule()->scan(*aws.session(), "us-east-1", "default", {.scan_time = kScanTime}),
               std::exception);
  EXPECT_TRUE(capture.contains(spdlog::level::warn,
                               "AWS-SECRETS-001: Could not list Secrets Manager secrets — skipping"));
}

// The lambda builds the same finding each time and varies only its evidence, so the three
// proposals differ only in how `secret_name` is handled.
TEST(DormantSecret, ProposalIsAdvisoryAndQuotesOnlyAValidName) {
  const auto finding = [](Json evidence) {
    return Finding({.tenant_id = "default",
                    .cloud = Cloud::AWS,
                    .account_id = kAccount,
                    .region = "us-east-1",
                    .resource_id = arn("prod/db"),
                    .resource_type = "secretsmanager:secret",
                    .rule_id = "AWS-SECRETS-001",
                    .category = Category::ORPHANED,
                    .confidence = Confidence::HIGH,
                    .evidence = std::move(evidence),
                    .blast_radius = BlastRadiusLevel::HIGH,
                    .estimated_monthly_waste_usd = 0.4});
  };
  // The characters / + = @ can appear in a Secrets Manager name, so this name is quoted into the
  // rollback command as it stands.
  const Remediation r = rule()->generate_remediation(finding({{"secret_name", "prod/db+key=v@1"}}));
  // Deletion is only proposed: no script, Terraform or OpenOps artifact is produced, and approval
  // is required.
  EXPECT_FALSE(r.cli_script.has_value());
  EXPECT_FALSE(r.terraform.has_value());
  EXPECT_FALSE(r.openops.has_value());
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(r.preconditions,
            (std::vector<std::string>{"Search codebase for references to this secret name/ARN",
                                      "Verify no Lambda functions or ECS tasks reference this secret",
                                      "Check CloudTrail for recent GetSecretValue API calls"}));
  EXPECT_EQ(r.estimated_effort_minutes, 20);
  EXPECT_EQ(r.rollback_steps,
            std::vector<std::string>{"Restore the secret within the 7-30 day recovery window using: aws "
                                     "secretsmanager restore-secret --secret-id \"prod/db+key=v@1\""});
  EXPECT_EQ(r.risk_summary,
            "Secret deletion breaks any application referencing it. AWS has a 7-30 day recovery window.");

  // Evidence without `secret_name` quotes the placeholder "unknown" in the restore command.
  EXPECT_EQ(rule()->generate_remediation(finding(Json::object())).rollback_steps[0],
            "Restore the secret within the 7-30 day recovery window using: aws secretsmanager restore-secret "
            "--secret-id \"unknown\"");
  // A name no secret can have ($, quotes, spaces) never reaches the command.
  EXPECT_EQ(
      rule()->generate_remediation(finding({{"secret_name", "x\"; rm -rf ~; \"$(id)"}})).rollback_steps[0],
      "Restore the secret within the 7-30 day recovery window with aws secretsmanager restore-secret (the "
      "finding names no valid secret)");
}

}  // namespace
}  // namespace corvane::rules::testing
