// AWS-SM-003 as loaded from its plug-in, scanning the fake AWS estate of
// fixtures/estate.json at a fixed scan time.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/log.h"
#include "corvane/core/skipped_resources.h"
#include "corvane/rules/testing/rule_harness.h"
#include "corvane/rules/testing/test_estimator.h"

namespace corvane::rules::testing {
namespace {

const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");

std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-SM-003"); }

Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

TEST(StaleApp, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-SM-003");
  EXPECT_EQ(r->resource_type(), "sagemaker:app");
  EXPECT_EQ(r->category(), Category::ORPHANED);
  EXPECT_FALSE(r->is_global());
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{"sagemaker:ListApps", "sagemaker:DescribeApp"}));
  EXPECT_EQ(
      r->api_calls(),
      (std::vector<ApiCallDescriptor>{
          {"sts", "get_caller_identity", "fixed", 1, "Resolve account ID"},
          {"sagemaker", "list_apps", "fixed", 1, "Paginated list of all Studio apps"},
          {"sagemaker", "describe_app", "per_resource", 1, "Fetch ResourceSpec (instance type) per app"}}));
}

// Ten apps over three pages: in service for 24, 27, 48, 54 and 120 hours
// (reported), 23.99 hours and in the future (not), deleted, of a type that
// bills nothing, and one without CreationTime (skipped and named).
TEST(StaleApp, ScanReportsAppsInServicePastTheThreshold) {
  FakeAccount aws(fixture_estate());
  const auto cost = discounting_estimator(0.25);
  SkippedResources skipped;
  log::Capture capture;
  const auto findings =
      rule()->scan(*aws.session(), "us-east-1", "acme",
                   {.cost_estimator = cost.get(), .scan_time = kScanTime, .skipped = &skipped});

  struct Expected {
    const char* resource_id;
    Confidence confidence;
    const char* instance_type;  // evidence, as JSON
    std::optional<double> waste;
    std::optional<double> adjusted;
    const char* owner_kind;
  };
  const Expected expected[] = {
      {"d-abc123def456/alice/KernelGateway/kg-24h", Confidence::LOW, R"("ml.g4dn.xlarge")", 537.28, 402.96,
       "user_profile"},
      {"d-abc123def456/team-space/JupyterLab/lab-27h", Confidence::MEDIUM, R"("ml.t3.medium")", 36.5, 27.375,
       "space"},
      // DescribeApp refused: the type is unknown, so no waste is claimed.
      {"d-abc123def456/bob/CodeEditor/code-54h", Confidence::HIGH, "null", std::nullopt, std::nullopt,
       "user_profile"},
      // The free "system" instance of a classic JupyterServer.
      {"d-abc123def456/alice/JupyterServer/default", Confidence::HIGH, R"("system")", 0.0, 0.0,
       "user_profile"},
      // A type neither the snapshot nor the table prices.
      {"d-abc123def456/carol/KernelGateway/kg-r5", Confidence::MEDIUM, R"("ml.r5.large")", std::nullopt,
       std::nullopt, "user_profile"},
  };
  ASSERT_EQ(findings.size(), std::size(expected));
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    SCOPED_TRACE(expected[i].resource_id);
    EXPECT_EQ(f.resource_id, expected[i].resource_id);
    EXPECT_EQ(f.confidence, expected[i].confidence);
    EXPECT_EQ(f.evidence["instance_type"].dump(), expected[i].instance_type);
    EXPECT_EQ(f.estimated_monthly_waste_usd, expected[i].waste);
    EXPECT_EQ(f.adjusted_monthly_waste_usd, expected[i].adjusted);
    EXPECT_EQ(f.evidence["owner_kind"], expected[i].owner_kind);
    EXPECT_EQ(f.blast_radius, BlastRadiusLevel::LOW);
    EXPECT_EQ(f.ownership_signal, OwnershipSignal::UNKNOWN);
    EXPECT_EQ(f.tags, Json::object());
    EXPECT_EQ(f.account_id, kAccount);
    EXPECT_FALSE(f.remediation.has_value());
  }
  EXPECT_EQ(
      findings[0].evidence.dump(),
      R"({"app_type":"KernelGateway","app_name":"kg-24h","domain_id":"d-abc123def456",)"
      R"("user_profile_or_space":"alice","instance_type":"ml.g4dn.xlarge","hours_running":24.0,)"
      R"("stale_hours_threshold":24,"creation_time":"2026-01-14T00:00:00+00:00","lookback_days":0,)"
      R"("blast_radius_reason":"Deleting a running app closes the user's notebook session; unsaved work )"
      R"(in the kernel is lost but persistent files remain","cost_estimate_quality":"approximate",)"
      R"("owner_kind":"user_profile","price_source":"built-in table, us-east-1"})");
  EXPECT_EQ(findings[4].evidence["unpriced_type"], "ml.r5.large");
  EXPECT_FALSE(findings[3].evidence.contains("price_source"));
  EXPECT_TRUE(
      capture.contains(spdlog::level::debug,
                       "No snapshot price for SageMaker Studio ml.g4dn.xlarge in us-east-1; using the "
                       "fallback list price 0.736"));

  // The app without CreationTime is named, and so is the app whose DescribeApp
  // was refused: the run is partial.
  EXPECT_TRUE(capture.contains(spdlog::level::warn,
                               "AWS-SM-003: skipped no-created in us-east-1: missing field 'CreationTime'"));
  EXPECT_EQ(skipped.items().size(), 1u);
  EXPECT_EQ(skipped.summary(),
            "1 resource(s) skipped: missing field 'CreationTime'; 1 reported resource(s) with a failed read: "
            "DescribeApp failed (AccessDeniedException) (d-abc123def456/bob/CodeEditor/code-54h)");

  // Reads only; DescribeApp only for apps past every gate, a space's app
  // described by its space.
  EXPECT_TRUE(aws.only_reads());
  const auto described = aws.params_of("describe_app");
  ASSERT_EQ(described.size(), 5u);
  EXPECT_EQ(described[1]["SpaceName"], "team-space");
  EXPECT_FALSE(described[1].contains("UserProfileName"));
}

// A configured threshold moves the gate and the confidence ladder; one that
// is not a positive number of hours is refused for the default.
TEST(StaleApp, StaleHoursThresholdMovesTheGate) {
  FakeAccount aws(fixture_estate());
  const auto ids = [&](double hours) {
    std::vector<std::string> out;
    log::Capture capture;
    for (const Finding& f :
         rule()->scan(*aws.session(), "us-east-1", "acme",
                      {.scan_time = kScanTime, .thresholds = {{"AWS-SM-003", {{"stale_hours", hours}}}}}))
      out.push_back(f.evidence["app_name"].get<std::string>() + ":" + f.confidence.text() + ":" +
                    f.evidence["stale_hours_threshold"].dump());
    return out;
  };
  // 54 hours is exactly 1.125 times 48: MEDIUM; 48 hours is the gate itself.
  EXPECT_EQ(ids(48), (std::vector<std::string>{"code-54h:MEDIUM:48", "default:HIGH:48", "kg-r5:LOW:48"}));
  EXPECT_EQ(ids(0).size(), 5u);
  EXPECT_EQ(ids(-3)[0], "kg-24h:LOW:24");
}

Finding studio_finding(Json evidence, std::string region = "us-east-1") {
  return Finding({.tenant_id = "default",
                  .cloud = Cloud::AWS,
                  .account_id = kAccount,
                  .region = std::move(region),
                  .resource_id = "d-abc123def456/team-space/JupyterLab/lab-27h",
                  .resource_type = "sagemaker:app",
                  .rule_id = "AWS-SM-003",
                  .category = Category::ORPHANED,
                  .confidence = Confidence::MEDIUM,
                  .evidence = std::move(evidence),
                  .blast_radius = BlastRadiusLevel::LOW,
                  .estimated_monthly_waste_usd = 36.5});
}

Json space_evidence() {
  return Json{{"app_type", "JupyterLab"},
              {"app_name", "lab-27h"},
              {"domain_id", "d-abc123def456"},
              {"user_profile_or_space", "team-space"},
              {"instance_type", "ml.t3.medium"},
              {"hours_running", 27.0},
              {"owner_kind", "space"}};
}

// A space's app is deleted with --space-name; every value stands quoted.
TEST(StaleApp, ProposalOfASpaceAppNamesTheSpace) {
  const Remediation r = rule()->generate_remediation(studio_finding(space_evidence()));
  ASSERT_TRUE(r.cli_script.has_value());
  EXPECT_EQ(*r.cli_script,
            "#!/bin/bash\n"
            "# Corvane — AWS-SM-003: lab-27h\n"
            "set -euo pipefail\n"
            "\n"
            "read -p \"Delete SageMaker Studio app lab-27h (JupyterLab)? Type YES: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
            "\n"
            "aws sagemaker delete-app --domain-id \"d-abc123def456\" --space-name \"team-space\" --app-type "
            "\"JupyterLab\" --app-name \"lab-27h\" --region \"us-east-1\"\n"
            "echo \"Delete requested for lab-27h. User will need to relaunch to resume work.\"\n");
  EXPECT_EQ(bash_syntax_status(*r.cli_script), 0);
  EXPECT_EQ(*r.terraform,
            "# Corvane — AWS-SM-003: lab-27h\n"
            "# SageMaker Studio apps are ephemeral session resources and typically\n"
            "# not managed in Terraform. Prefer the AWS CLI for cleanup.\n");
  EXPECT_EQ(
      *r.openops,
      "name: \"remediate-lab-27h\"\n"
      "trigger: manual\n"
      "steps:\n"
      "  - notify:\n"
      "      channel: slack\n"
      "      message: |\n"
      "        Stale SageMaker Studio app lab-27h (JupyterLab) in us-east-1\n"
      "        Running for 27.0 hours\n"
      "  - approve:\n"
      "      timeout: 24h\n"
      "      approvers: [resource-owner]\n"
      "  - execute:\n"
      "      action: 'aws sagemaker delete-app --domain-id \"d-abc123def456\" --space-name \"team-space\" "
      "--app-type \"JupyterLab\" --app-name \"lab-27h\" --region \"us-east-1\"'\n");
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_TRUE(r.reversible);
  EXPECT_EQ(r.estimated_effort_minutes, 5);
  EXPECT_EQ(r.preconditions,
            (std::vector<std::string>{"User is not actively running notebooks in this app",
                                      "Unsaved kernel state has been checkpointed or discarded"}));
  EXPECT_EQ(r.rollback_steps,
            (std::vector<std::string>{"User can re-open their Studio workspace and launch a new app",
                                      "Persistent files in EFS/S3 are unaffected"}));

  Json profile = space_evidence();
  profile["owner_kind"] = "user_profile";
  profile["user_profile_or_space"] = "alice";
  profile.erase("hours_running");
  const Remediation p = rule()->generate_remediation(studio_finding(profile));
  EXPECT_NE(p.cli_script->find("--user-profile-name \"alice\" --app-type"), std::string::npos);
  EXPECT_NE(p.openops->find("Running for ? hours"), std::string::npos);
}

// Names SageMaker could not have given, an owner of unknown kind, or a
// number that is text: a notice without commands.
TEST(StaleApp, HostileOrIncompleteFindingsGetANoticeWithoutCommands) {
  const auto with = [](const char* key, Json value) {
    Json evidence = space_evidence();
    if (value.is_null())
      evidence.erase(key);
    else
      evidence[key] = std::move(value);
    return evidence;
  };
  const Json cases[] = {
      with("app_name", "lab\"; rm -rf ~; \""),     with("domain_id", "d-x$(id)"),
      with("user_profile_or_space", "team space"), with("owner_kind", nullptr),
      with("user_profile_or_space", ""),           with("app_type", "KernelGateway --profile x"),
  };
  for (const Json& evidence : cases) {
    SCOPED_TRACE(evidence.dump());
    const Remediation r = rule()->generate_remediation(studio_finding(evidence));
    EXPECT_FALSE(r.cli_script.has_value());
    EXPECT_FALSE(r.terraform.has_value());
    ASSERT_TRUE(r.openops.has_value());
    EXPECT_EQ(r.openops->find("delete-app"), std::string::npos);
  }
  EXPECT_FALSE(
      rule()->generate_remediation(studio_finding(space_evidence(), "us-east-1 --debug")).cli_script);
  // Hours written as text never reach the workflow.
  const Remediation r =
      rule()->generate_remediation(studio_finding(with("hours_running", "1\n  - execute: x")));
  EXPECT_NE(r.openops->find("Running for ? hours"), std::string::npos);
}

}  // namespace
}  // namespace corvane::rules::testing
