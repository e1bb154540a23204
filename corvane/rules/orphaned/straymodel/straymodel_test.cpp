// AWS-BEDROCK-003 as loaded from its plug-in, scanning the fake AWS estate of
// fixtures/estate.json at a fixed scan time.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/log.h"
#include "corvane/core/skipped_resources.h"
#include "corvane/remediation/exact_names.h"
#include "corvane/rules/testing/rule_harness.h"

namespace corvane::rules::testing {
namespace {

// A fixed instant makes ages exact. A model created 2025-12-16T00:00:00Z is 30.0 days old here.
const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");
// Ends with "/" so each test appends a fixture id to form a full ARN.
constexpr const char* kCustomArn =
    "arn:aws:bedrock:us-east-1:111111111111:custom-model/amazon.titan-text-express-v1:0:8k/";
// Imported ids appended here must be 12 lowercase letters or digits to pass the rule's imported
// ARN pattern.
constexpr const char* kImportedArn = "arn:aws:bedrock:us-east-1:111111111111:imported-model/";

// Loads a fresh rule instance for each call, straight from the built plug-in.
std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-BEDROCK-003"); }

Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

// Returns a reference so tests can rewrite the fake's us-east-1 Bedrock replies in place before
// scanning.
Json& bedrock_of(Json& estate) { return estate["accounts"][kAccount]["regions"]["us-east-1"]["bedrock"]; }

TEST(StrayModel, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-BEDROCK-003");
  EXPECT_EQ(r->resource_type(), "bedrock:custom-model");
  EXPECT_EQ(r->category(), Category::ORPHANED);
  EXPECT_FALSE(r->is_global());
  // The list is compared in order, so the declared permissions must keep this sequence.
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{"bedrock:ListCustomModels", "bedrock:ListImportedModels",
                                      "bedrock:GetCustomModel", "bedrock:ListTagsForResource",
                                      "cloudwatch:GetMetricStatistics",
                                      "bedrock:ListProvisionedModelThroughputs"}));
  EXPECT_EQ(r->api_calls().size(), 4u);
  // The CloudWatch call must be the last of the four declared calls.
  EXPECT_EQ(r->api_calls()[3].operation(), "get_metric_statistics");
}

// Custom models over two pages and two imported models: 30 and 60 days old
// without invocations, 61 days with 10, one busy through its provisioned
// throughput, one with 11, one exempt, one young; one whose tags cannot be
// read (reported untagged, the failed read named) and one whose invocations
// cannot be read (skipped by name).
TEST(StrayModel, ScanReportsUnusedModelsOnlyOnReadsThatSucceeded) {
  FakeAccount aws(fixture_estate());
  TagExemptions exemptions;
  SkippedResources skipped;
  log::Capture capture;
  // The exemption checker, scan time, account and skip recorder all feed the Context that
  // _evaluate reads.
  const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme",
                                     {.exemption_checker = &exemptions,
                                      .scan_time = kScanTime,
                                      .account_id = kAccount,
                                      .skipped = &skipped});

  struct Expected {
    std::string resource_id;
    Confidence confidence;
    const char* kind;
    std::int64_t invocations;
    double age;
    OwnershipSignal ownership;
  };
  // The order follows the scan: custom models first, then imported. 30.0 days is MEDIUM because
  // the minimum age is inclusive. 60.0 days custom is MEDIUM because HIGH needs more than 60. The
  // imported model shows 60.0 yet is HIGH, because its unrounded age exceeds 60.
  const Expected expected[] = {
      {"c30d00000000", Confidence::MEDIUM, "custom", 0, 30.0, OwnershipSignal::OWNED},
      {"c60d00000000", Confidence::MEDIUM, "custom", 0, 60.0, OwnershipSignal::UNOWNED},
      {"c61d00000000", Confidence::LOW, "custom", 10, 61.0, OwnershipSignal::UNOWNED},
      {"ctagsdenied0", Confidence::HIGH, "custom", 0, 106.0, OwnershipSignal::UNOWNED},
      {"i60d1s000000", Confidence::HIGH, "imported", 0, 60.0, OwnershipSignal::UNOWNED},
  };
  // Asserted before indexing so that a wrong count stops the loop from reading past the end.
  ASSERT_EQ(findings.size(), std::size(expected));
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    SCOPED_TRACE(expected[i].resource_id);
    EXPECT_EQ(f.resource_id, expected[i].resource_id);
    EXPECT_EQ(f.confidence, expected[i].confidence);
    EXPECT_EQ(f.evidence["model_kind"], expected[i].kind);
    EXPECT_EQ(f.evidence["invocations_last_30d"], expected[i].invocations);
    EXPECT_EQ(f.evidence["age_days"], expected[i].age);
    EXPECT_EQ(f.ownership_signal, expected[i].ownership);
    EXPECT_EQ(f.blast_radius, BlastRadiusLevel::HIGH);
    EXPECT_FALSE(f.estimated_monthly_waste_usd.has_value());
    EXPECT_EQ(f.pricing_basis, "bedrock-custom-model-storage");
    EXPECT_EQ(f.finding_class, "hygiene");
    EXPECT_EQ(f.account_id, kAccount);
    EXPECT_EQ(f.resource_type, "bedrock:custom-model");
    ASSERT_TRUE(f.remediation.has_value());
    ASSERT_TRUE(f.remediation->cli_script.has_value());
    // The script must open with the shebang followed straight by the stamped proposal header.
    EXPECT_TRUE(f.remediation->cli_script->starts_with(std::string("#!/bin/bash\n") +
                                                       std::string(PROPOSAL_HEADER_BASH)));
    // Each generated script must parse as bash.
    EXPECT_EQ(bash_syntax_status(*f.remediation->cli_script), 0);
  }
  // Compared as one exact string, so the key order from _evaluate and number forms such as 30.0
  // and 0 are part of the contract.
  EXPECT_EQ(
      findings[0].evidence.dump(),
      std::string(R"({"model_arn":")") + kCustomArn + R"(c30d00000000","model_id":"c30d00000000",)" +
          R"("model_name":"exactly-30-days","model_kind":"custom",)" +
          R"("base_model_arn":"arn:aws:bedrock:us-east-1::foundation-model/amazon.titan-text-express-v1:0:8k",)" +
          R"("creation_time":"2025-12-16T00:00:00+00:00","age_days":30.0,"invocations_last_30d":0,)" +
          R"("lookback_days":30,"blast_radius_reason":"Custom models represent sunk training cost — the )" +
          R"(fine-tuning job that produced them cannot be replayed without the original training data. )" +
          R"(Deletion is irreversible. Verify the original training artefacts (JSONL files, evaluation )" +
          R"(data) are archived and no downstream application references this model before deleting.",)" +
          R"("cost_estimate_quality":"rough"})");

  // Each unreadable model is named; the run is partial.
  EXPECT_EQ(findings[3].tags, Json::object());
  // Only the tag failure is a failed read. The throttled metric read instead appears in the
  // warning and in items().
  ASSERT_EQ(skipped.failed_reads().size(), 1u);
  EXPECT_EQ(skipped.failed_reads()[0].resource_id, "ctagsdenied0");
  EXPECT_EQ(skipped.failed_reads()[0].reason,
            "ListTagsForResource failed (AccessDeniedException), exemption not checked");
  EXPECT_TRUE(
      capture.contains(spdlog::level::warn, "AWS-BEDROCK-003: skipped " + std::string(kImportedArn) +
                                                "ithrottled00 in us-east-1: GetMetricStatistics failed "
                                                "(Throttling)"));
  // The one skipped item is the imported model whose invocations could not be read.
  EXPECT_EQ(skipped.items().size(), 1u);

  // Reads only; the young model costs no tag read, the exempt one no metric
  // read; the busy model is counted under its throughput's ARN too.
  EXPECT_TRUE(aws.only_reads());
  // The young model never reaches the tag read because the age check comes first.
  for (const Json& params : aws.params_of("list_tags_for_resource"))
    EXPECT_NE(params["resourceARN"], std::string(kCustomArn) + "c29d00000000");
  std::vector<std::string> read_ids;
  for (const Json& params : aws.params_of("get_metric_statistics"))
    read_ids.push_back(params["Dimensions"][0]["Value"].get<std::string>());
  EXPECT_EQ(std::count(read_ids.begin(), read_ids.end(), std::string(kCustomArn) + "cexempt00000"), 0);
  // The busy custom model's throughput is read exactly once, added to its ARN's total.
  EXPECT_EQ(std::count(read_ids.begin(), read_ids.end(),
                       std::string("arn:aws:bedrock:us-east-1:111111111111:provisioned-model/pt0000000001")),
            1);
  // Two listing calls prove that the custom listing followed its second page.
  EXPECT_EQ(aws.params_of("list_custom_models").size(), 2u);  // both pages
}

// A region without Bedrock is clean and quiet; a refused listing or
// throughput listing leaves its models unjudged and the run partial.
TEST(StrayModel, ListingFailuresNeverLookLikeACleanRegion) {
  // The capture argument is unused inside. Each caller's Capture stays alive across the scan so
  // its log lines are recorded.
  const auto run = [](Json estate, SkippedResources& skipped, log::Capture&) {
    FakeAccount aws(estate);
    return rule()->scan(*aws.session(), "us-east-1", "acme", {.scan_time = kScanTime, .skipped = &skipped});
  };
  {
    Json estate = fixture_estate();
    // Both listings answer with this error, so the region must look unavailable rather than
    // failed.
    const Json unavailable = Json::array(
        {Json{{"error",
               {{"code", "ValidationException"}, {"message", "Bedrock is not available in this region"}}}}});
    bedrock_of(estate)["list_custom_models"] = unavailable;
    bedrock_of(estate)["list_imported_models"] = unavailable;
    SkippedResources skipped;
    log::Capture capture;
    EXPECT_TRUE(run(estate, skipped, capture).empty());
    // An unavailable region leaves no skip record and no findings, only the debug line.
    EXPECT_TRUE(skipped.empty());
    EXPECT_TRUE(
        capture.contains(spdlog::level::debug, "AWS-BEDROCK-003: Skipping us-east-1: Bedrock unavailable"));
  }
  {
    Json estate = fixture_estate();
    bedrock_of(estate)["list_custom_models"] = Json::array(
        {Json{{"error", {{"code", "AccessDeniedException"}, {"message", "denied"}, {"status", 403}}}}});
    SkippedResources skipped;
    log::Capture capture;
    const auto findings = run(estate, skipped, capture);
    ASSERT_EQ(findings.size(), 1u);  // the imported model is still judged
    EXPECT_EQ(findings[0].evidence["model_kind"], "imported");
    EXPECT_TRUE(
        capture.contains(spdlog::level::warn, "AWS-BEDROCK-003: list_custom_models failed in us-east-1"));
    // Two items: the region entry from the refused custom listing, and the imported model whose
    // metric read is throttled in the fixture.
    EXPECT_EQ(skipped.items().size(), 2u);  // the region's custom listing, the throttled import
  }
  {
    Json estate = fixture_estate();
    bedrock_of(estate)["list_provisioned_model_throughputs"] = Json::array(
        {Json{{"error", {{"code", "AccessDeniedException"}, {"message", "denied"}, {"status", 403}}}}});
    SkippedResources skipped;
    log::Capture capture;
    const auto findings = run(estate, skipped, capture);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].evidence["model_kind"], "imported");
    // With throughputs unreadable, each custom model is skipped by name and only the imported
    // model is judged.
    EXPECT_EQ(skipped.items().size(), 9u);  // eight custom models, the throttled import
  }
}

// Builds a finding directly, bypassing scan, so generate_remediation can be fed any evidence. The
// resource id defaults to a custom fixture id.
Finding model_finding(Json evidence, const std::string& model_id = "c30d00000000") {
  return Finding({.tenant_id = "default",
                  .cloud = Cloud::AWS,
                  .account_id = kAccount,
                  .region = "us-east-1",
                  .resource_id = model_id,
                  .resource_type = "bedrock:custom-model",
                  .rule_id = "AWS-BEDROCK-003",
                  .category = Category::ORPHANED,
                  .confidence = Confidence::HIGH,
                  .evidence = std::move(evidence),
                  .blast_radius = BlastRadiusLevel::HIGH,
                  .pricing_basis = "bedrock-custom-model-storage"});
}

TEST(StrayModel, ProposalDeletesByArnAfterTypedConfirmation) {
  // The name carries "$(x)" to show shell characters dropped from comment lines.
  const Remediation r =
      rule()->generate_remediation(model_finding({{"model_arn", std::string(kCustomArn) + "c30d00000000"},
                                                  {"model_name", "my-model$(x)"},
                                                  {"model_kind", "custom"},
                                                  {"age_days", 75.0},
                                                  {"invocations_last_30d", 0}}));
  ASSERT_TRUE(r.cli_script.has_value());
  EXPECT_EQ(
      *r.cli_script,
      "#!/bin/bash\n"
      "# Corvane — AWS-BEDROCK-003: Delete custom Bedrock model\n"
      "# Model: my-modelx (c30d00000000)\n"
      "# Age: 75.0 days | Invocations (30d): 0\n"
      "#\n"
      "# WARNING: Deletion is effectively irreversible. The fine-tuning job\n"
      "# that produced this model cannot be replayed without the original\n"
      "# training data. Re-creating the model requires re-training and\n"
      "# re-validating from scratch. Confirm evaluation artefacts,\n"
      "# training JSONL, and downstream application references before\n"
      "# proceeding.\n"
      "set -euo pipefail\n"
      "\n"
      "MODEL_ID=\"arn:aws:bedrock:us-east-1:111111111111:custom-model/amazon.titan-text-express-v1:0:8k/"
      "c30d00000000\"\n"
      "REGION=\"us-east-1\"\n"
      "\n"
      "read -p \"Delete custom model $MODEL_ID (IRREVERSIBLE)? Type DELETE: \" CONFIRM\n"
      "if [ \"$CONFIRM\" != \"DELETE\" ]; then echo \"Aborted.\"; exit 0; fi\n"
      "\n"
      "aws bedrock delete-custom-model \\\n"
      "    --model-identifier \"$MODEL_ID\" --region \"$REGION\"\n"
      "echo \"Deleted custom model $MODEL_ID.\"\n");
  EXPECT_EQ(bash_syntax_status(*r.cli_script), 0);
  // This rule never writes terraform.
  EXPECT_FALSE(r.terraform.has_value());
  // With a script written, openops is just the four-line note with no extra line.
  EXPECT_EQ(*r.openops,
            "# Unused Bedrock custom model\n"
            "# Model: my-modelx (c30d00000000)\n"
            "# Age: 75.0 days, Invocations (30d): 0\n"
            "# Action: Archive training artefacts, then delete.\n");
  EXPECT_FALSE(r.reversible);
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_EQ(r.estimated_effort_minutes, 30);
  EXPECT_EQ(r.preconditions.size(), 5u);

  // Minimal evidence: the name falls back to "unknown" and age to the integer 0, which renders as
  // "0" rather than "0.0".
  const Remediation imported = rule()->generate_remediation(
      model_finding({{"model_arn", std::string(kImportedArn) + "i60d1s000000"}, {"model_kind", "imported"}}));
  ASSERT_TRUE(imported.cli_script.has_value());
  EXPECT_NE(imported.cli_script->find("aws bedrock delete-imported-model \\\n"), std::string::npos);
  EXPECT_NE(
      imported.cli_script->find("# Model: unknown (c30d00000000)\n# Age: 0 days | Invocations (30d): 0\n"),
      std::string::npos);
}

// A kind other than "custom" or "imported", an ARN not of AWS's form for the
// kind, or numbers given as text: no script, and nothing outside stands
// where a word or number goes.
TEST(StrayModel, HostileFindingsGetNoScript) {
  const std::string arn = std::string(kCustomArn) + "c30d00000000";
  // A capitalised kind and a kind carrying shell text are unknown kinds. An ARN with a trailing
  // quote fails the whole-string match. An imported ARN under kind "custom" fails the custom
  // pattern. A missing ARN gives "".
  const Json cases[] = {
      {{"model_arn", arn}, {"model_kind", "Custom"}},
      {{"model_arn", arn}, {"model_kind", "custom\" ; rm -rf ~ ; \""}},
      {{"model_arn", arn + "\"; id; \""}, {"model_kind", "custom"}},
      {{"model_arn", std::string(kImportedArn) + "i60d1s000000"}, {"model_kind", "custom"}},
      {{"model_kind", "custom"}},
  };
  for (const Json& evidence : cases) {
    SCOPED_TRACE(evidence.dump());
    const Remediation r = rule()->generate_remediation(model_finding(evidence));
    EXPECT_FALSE(r.cli_script.has_value());
    ASSERT_TRUE(r.openops.has_value());
    EXPECT_NE(r.openops->find("No deletion script was written"), std::string::npos);
    // Unknown kinds render as "unknown", so the note never holds the kind's text.
    EXPECT_EQ(r.openops->find("rm -rf"), std::string::npos);
  }
  const Remediation r = rule()->generate_remediation(model_finding({{"model_arn", arn},
                                                                    {"model_kind", "custom"},
                                                                    {"age_days", "1\nrm -rf ~"},
                                                                    {"invocations_last_30d", "x"}}));
  // The ARN and kind are valid, so a script exists here. Its numbers given as text render as "?".
  EXPECT_NE(r.cli_script->find("# Age: ? days | Invocations (30d): ?\n"), std::string::npos);
}

// A model id the sanitiser changes names another model or none: no script,
// and the note stands as it is, ids as the sanitiser leaves them, saying why
// no command is written; the proposal leaves the scan as the rule made it.
TEST(StrayModel, AnIdTheSanitiserChangesKeepsTheNoteInCommentsWithoutAScript) {
  // At 300 characters the ARN still fits the custom pattern, yet the sanitiser shortens the id to
  // 256, so the changed-id branch applies first.
  const std::string long_id = std::string(300, 'a');
  const struct {
    const char* what;
    std::string model_id;
    std::string shown;  // the id on the note's second line
  } cases[] = {
      {"shell characters, an ARN of no AWS form", "support$(reboot)`id`", "supportrebootid"},
      {"too long for the sanitiser, an ARN of AWS's form", long_id, std::string(256, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Finding finding = model_finding({{"model_arn", std::string(kCustomArn) + c.model_id},
                                           {"model_name", "support-bot-ft-2025"},
                                           {"model_kind", "custom"},
                                           {"age_days", 290.0},
                                           {"invocations_last_30d", 0}},
                                          c.model_id);
    const Remediation made = rule()->generate_remediation(finding);
    EXPECT_FALSE(made.cli_script.has_value());
    EXPECT_FALSE(made.terraform.has_value());
    ASSERT_TRUE(made.openops.has_value());
    EXPECT_EQ(*made.openops,
              "# Unused Bedrock custom model\n"
              "# Model: support-bot-ft-2025 (" +
                  c.shown +
                  ")\n"
                  "# Age: 290.0 days, Invocations (30d): 0\n"
                  "# Action: Archive training artefacts, then delete.\n"
                  "# No command is written: the resource id holds characters that cannot be used safely.\n");
    EXPECT_FALSE(made.safe_to_automate);
    EXPECT_TRUE(made.requires_approval);
    // Passing the proposal through keep_to_exact_names must give the same result as stamping it
    // directly, so the scan's output is left as the rule made it.
    EXPECT_EQ(keep_to_exact_names(finding, made), stamp_proposal_headers(made));
  }
}

}  // namespace
}  // namespace corvane::rules::testing
