// AWS-BEDROCK-002 as loaded from its plug-in and as made with a snapshot of
// the test's own, scanning fake AWS estates at a fixed scan time.
#include "corvane/rules/modernization/supersededmodel/supersededmodel.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/log.h"
#include "corvane/core/skipped_resources.h"
#include "corvane/rules/testing/rule_harness.h"
#include "corvane/rules/testing/snapshot_file.h"

namespace corvane::rules::testing {
namespace {

using modernization::_strip_model_arn;
using modernization::make_superseded_model;

const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");
const std::string kRegion = "us-west-2";
const std::string kArnPrefix = "arn:aws:bedrock:us-west-2:111111111111:provisioned-model/";
const std::string kSonnet3 = "anthropic.claude-3-sonnet-20240229-v1:0";
const std::string kSonnet35v1 = "anthropic.claude-3-5-sonnet-20240620-v1:0";
const std::string kSonnet35v2 = "anthropic.claude-3-5-sonnet-20241022-v2:0";

Json price(double hourly) { return {{kRegion, hourly}}; }

Json pt_summary(const std::string& id, const std::string& model, const std::string& status = "InService") {
  return {{"provisionedModelArn", kArnPrefix + id},
          {"modelArn", "arn:aws:bedrock:us-west-2::foundation-model/" + model},
          {"modelUnits", 1},
          {"commitmentDuration", "SixMonths"},
          {"status", status}};
}

// `models`: the region's foundation-model listing; absent: the listing is refused.
Json estate(const std::vector<Json>& summaries, const std::optional<std::vector<std::string>>& models,
            Json tags = Json::array()) {
  Json listing = Json::array();
  if (models) {
    Json summaries_of_models = Json::array();
    for (const auto& m : *models) summaries_of_models.push_back({{"modelId", m}});
    listing.push_back({{"reply", {{"modelSummaries", summaries_of_models}}}});
  } else {
    listing.push_back({{"error", {{"code", "AccessDeniedException"}, {"message", "no"}, {"status", 403}}}});
  }
  return estate_of({{kRegion,
                     {{"bedrock",
                       {{"list_provisioned_model_throughputs",
                         Json::array({{{"reply", {{"provisionedModelSummaries", summaries}}}}})},
                        {"list_foundation_models", listing},
                        {"list_tags_for_resource", Json::array({{{"reply", {{"tags", tags}}}}})}}}}}});
}

TEST(SupersededModel, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = load_rule(CORVANE_PLUGIN_FILE, "AWS-BEDROCK-002");
  EXPECT_EQ(r->resource_type(), "bedrock:provisioned-throughput");
  EXPECT_EQ(r->category(), Category::MODERNIZATION);
  EXPECT_FALSE(r->is_global());
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{"bedrock:ListProvisionedModelThroughputs",
                                      "bedrock:ListFoundationModels", "bedrock:ListTagsForResource"}));
  EXPECT_EQ(r->api_calls(),
            (std::vector<ApiCallDescriptor>{
                {"bedrock", "list_provisioned_model_throughputs", "fixed", 1,
                 "Enumerate PT reservations in the region"},
                {"bedrock", "list_foundation_models", "fixed", 1, "Enumerate models GA in the region"}}));
  EXPECT_EQ(r->assess_blast_radius(*FakeAccount(estate_of(Json::object())).session(), Json::object(), "x"),
            BlastRadiusLevel::HIGH);
  EXPECT_EQ(_strip_model_arn(""), "");
  EXPECT_EQ(_strip_model_arn("a/b/c:0"), "c:0");
  EXPECT_EQ(_strip_model_arn("a/"), "");
  EXPECT_EQ(_strip_model_arn("plain"), "plain");
}

// Which throughputs are reported, and what is recommended, by the region's
// listing or, when it gave nothing, by the catalogue alone, the evidence then
// saying so. A listing refused, throttled or failing is a failed read of the
// run, named by the throughput it concerns; the finding stays.
TEST(SupersededModel, RecommendsTheNewestVersionTheRegionOffers) {
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> models;
    std::vector<std::string> newer;  // empty: no finding
    Json fault;                      // injected into list_foundation_models, or null
    Json source;                     // the evidence's newer_versions_source, or null when absent
    std::string failed_read;         // the recorded failure, or ""
  };
  const auto fault = [](const char* kind) {
    return Json{{"kind", kind}, {"service", "bedrock"}, {"operation", "list_foundation_models"}};
  };
  const Case cases[] = {
      {"refused listing: catalogue",
       std::nullopt,
       {kSonnet35v2, kSonnet35v1},
       nullptr,
       "built-in catalogue (ListFoundationModels failed (AccessDeniedException))",
       "ListFoundationModels failed (AccessDeniedException)"},
      {"throttled listing: catalogue",
       std::vector<std::string>{kSonnet35v1},
       {kSonnet35v2, kSonnet35v1},
       fault("throttle"),
       "built-in catalogue (ListFoundationModels failed (ThrottlingException))",
       "ListFoundationModels failed (ThrottlingException)"},
      {"listing answering 500: catalogue",
       std::vector<std::string>{kSonnet35v1},
       {kSonnet35v2, kSonnet35v1},
       fault("server_error"),
       "built-in catalogue (ListFoundationModels failed (InternalFailure))",
       "ListFoundationModels failed (InternalFailure)"},
      {"empty listing: catalogue",
       std::vector<std::string>{},
       {kSonnet35v2, kSonnet35v1},
       nullptr,
       "built-in catalogue (the region listed no foundation model)",
       ""},
      {"only the older 3.5",
       std::vector<std::string>{kSonnet35v1, "amazon.nova-pro-v1:0"},
       {kSonnet35v1},
       nullptr,
       nullptr,
       ""},
      {"neither newer", std::vector<std::string>{"amazon.nova-pro-v1:0", kSonnet3}, {}, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json state =
        estate({pt_summary("pt-s3", kSonnet3), pt_summary("pt-newest", kSonnet35v2),
                pt_summary("pt-custom", "my-custom-model"), pt_summary("pt-creating", kSonnet3, "Creating"),
                pt_summary("pt-case", kSonnet3, "inservice")},
               c.models);
    if (!c.fault.is_null()) state["faults"] = Json::array({c.fault});
    FakeAccount aws(state);
    log::Capture capture;
    SkippedResources skipped;
    const auto findings = make_superseded_model(nullptr)->scan(*aws.session(), kRegion, "acme",
                                                               {.scan_time = kScanTime, .skipped = &skipped});
    if (c.newer.empty()) {
      EXPECT_TRUE(findings.empty());
      EXPECT_TRUE(aws.params_of("list_tags_for_resource").empty());
      continue;
    }
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].resource_id, "pt-s3");
    EXPECT_EQ(findings[0].evidence["newer_versions_available"], Json(c.newer));
    EXPECT_EQ(findings[0].evidence["recommended_version"], c.newer.front());
    EXPECT_EQ(findings[0].evidence["foundation_models_probe_succeeded"], c.source.is_null());
    EXPECT_EQ(findings[0].evidence.value("newer_versions_source", Json()), c.source);
    EXPECT_TRUE(skipped.items().empty());
    EXPECT_EQ(skipped.summary(),
              c.failed_read.empty()
                  ? ""
                  : "1 reported resource(s) with a failed read: " + c.failed_read + " (pt-s3)");
    // Only the reported throughput costs a tag read.
    EXPECT_EQ(aws.params_of("list_tags_for_resource").size(), 1u);
    EXPECT_TRUE(aws.only_reads());
  }
}

TEST(SupersededModel, PricesSetTheConfidence) {
  struct Case {
    std::optional<double> current, recommended;
    Confidence confidence;
    const char* prices;
  };
  const Case cases[] = {
      {12.5, 10.0, Confidence::MEDIUM,
       R"("current_hourly_price_usd":12.5,"recommended_hourly_price_usd":10.0,"cheaper_available":true)"},
      {10.0, 10.0, Confidence::LOW,
       R"("current_hourly_price_usd":10.0,"recommended_hourly_price_usd":10.0,"cheaper_available":false)"},
      {12.5, std::nullopt, Confidence::LOW,
       R"("current_hourly_price_usd":12.5,"recommended_hourly_price_usd":null,"cheaper_available":false)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prices);
    Json section = Json::object();
    if (c.current) section[kSonnet3 + "|SixMonths"] = price(*c.current);
    if (c.recommended) section[kSonnet35v2 + "|SixMonths"] = price(*c.recommended);
    const SnapshotFile snapshot(Json{{"prices", {{"bedrock_provisioned_throughput", section}}}});
    FakeAccount aws(estate({pt_summary("pt-s3", kSonnet3)}, std::vector<std::string>{kSonnet35v2},
                           Json::array({{{"key", "CostCentre"}, {"value", ""}}})));
    const auto findings =
        make_superseded_model(snapshot.loader())
            ->scan(*aws.session(), kRegion, "acme", {.scan_time = kScanTime, .account_id = "222222222222"});
    ASSERT_EQ(findings.size(), 1u);
    const Finding& f = findings[0];
    EXPECT_EQ(f.confidence, c.confidence);
    EXPECT_EQ(
        f.evidence.dump(),
        R"({"provisioned_model_arn":")" + kArnPrefix +
            R"(pt-s3","provisioned_model_id":"pt-s3","model_id":")" + kSonnet3 +
            R"(","family":"claude-sonnet","commitment_duration":"SixMonths","model_units":1,)"
            R"("newer_versions_available":[")" +
            kSonnet35v2 + R"("],"recommended_version":")" + kSonnet35v2 + R"(",)" + c.prices +
            R"(,"foundation_models_probe_succeeded":true,"lookback_days":0,"blast_radius_reason":"Switching )"
            R"(to a newer model version is a behavioural change: output characteristics, prompt )"
            R"(compatibility, and evaluation metrics must be re-validated before cutover. A parallel PT )"
            R"(reservation is typically maintained during the validation window. No customer data is )"
            R"(destroyed by this advisory.","cost_estimate_quality":"rough"})");
    EXPECT_EQ(f.ownership_signal, OwnershipSignal::OWNED);
    EXPECT_EQ(f.blast_radius, BlastRadiusLevel::HIGH);
    EXPECT_EQ(f.estimated_monthly_waste_usd, std::nullopt);
    EXPECT_EQ(f.pricing_basis, "bedrock-pt-snapshot");
    EXPECT_EQ(f.account_id, "222222222222");
    EXPECT_EQ(f.scanned_at, "2026-01-15T00:00:00+00:00");
    ASSERT_TRUE(f.remediation.has_value());
    EXPECT_EQ(*f.remediation->openops, R"txt(# Bedrock Model Version Advisory
# PT: pt-s3
# Current model: anthropic.claude-3-sonnet-20240229-v1:0 (family: claude-sonnet)
# Recommended:   anthropic.claude-3-5-sonnet-20241022-v2:0
# Actions to evaluate:
#   1. Run regression tests against the newer model version
#   2. Compare prompt compatibility and output quality
#   3. Confirm MU pricing for the newer version in your region
#   4. Plan a parallel PT reservation during cutover
#   5. Only after validation, let the current PT lapse at term end
)txt");
    EXPECT_EQ(f.remediation->cli_script, std::nullopt);
    EXPECT_EQ(f.remediation->terraform, std::nullopt);
    EXPECT_EQ(f.remediation->estimated_effort_minutes, 60);
  }
}

TEST(SupersededModel, AdvisoryOfATamperedFindingStaysInert) {
  const auto r = make_superseded_model(nullptr);
  Finding f({.tenant_id = "t",
             .cloud = Cloud::AWS,
             .account_id = kAccount,
             .region = kRegion,
             .resource_id = "pt;$(x)",
             .resource_type = "bedrock:provisioned-throughput",
             .rule_id = "AWS-BEDROCK-002",
             .category = Category::MODERNIZATION,
             .confidence = Confidence::LOW,
             .evidence = Json::object(),
             .blast_radius = BlastRadiusLevel::HIGH});
  EXPECT_EQ(r->generate_remediation(f).openops->rfind(
                "# Bedrock Model Version Advisory\n# PT: ptx\n# Current model: unknown (family: unknown)\n"
                "# Recommended:   unknown\n# Actions to evaluate:\n#   1. Run",
                0),
            0u);
  f.evidence = {{"provisioned_model_id", "a\n#b"},
                {"model_id", nullptr},
                {"recommended_version", "v;1"},
                {"family", std::string(300, 'f')}};
  const std::string advisory = *r->generate_remediation(f).openops;
  EXPECT_NE(advisory.find("# PT: ab\n# Current model:  (family: " + std::string(256, 'f') +
                          ")\n# Recommended:   v1\n"),
            std::string::npos);
}

// A failed tag read leaves the throughput reported untagged and names it: its
// exemption could not be checked. A refused listing is a failed run; Bedrock
// not offered is clean.
TEST(SupersededModel, FailedReadsAreNamedAndNeverClean) {
  {
    FakeAccount aws(
        estate({pt_summary("pt-a", kSonnet3), pt_summary("pt-b", kSonnet3)}, std::vector<std::string>{}));
    aws.fake().add_fault({.kind = fakeaws::FaultKind::kThrottle,
                          .service = "bedrock",
                          .operation = "list_tags_for_resource",
                          .remaining = 1});
    SkippedResources skipped;
    const auto findings = make_superseded_model(nullptr)->scan(*aws.session(), kRegion, "acme",
                                                               {.scan_time = kScanTime, .skipped = &skipped});
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0].resource_id, "pt-a");
    EXPECT_EQ(findings[0].tags, Json::object());
    EXPECT_EQ(findings[0].ownership_signal, OwnershipSignal::UNOWNED);
    EXPECT_EQ(findings[1].resource_id, "pt-b");
    EXPECT_EQ(skipped.summary(),
              "1 reported resource(s) with a failed read: ListTagsForResource failed (ThrottlingException), "
              "exemption not checked (pt-a)");
  }
  for (const char* code : {"AccessDeniedException", "ThrottlingException"}) {
    FakeAccount aws(estate_of(
        {{kRegion,
          {{"bedrock",
            {{"list_provisioned_model_throughputs",
              Json::array({{{"error", {{"code", code}, {"message", "no"}, {"status", 400}}}}})}}}}}}));
    SkippedResources skipped;
    log::Capture capture;
    EXPECT_TRUE(
        make_superseded_model(nullptr)->scan(*aws.session(), kRegion, "acme", {.skipped = &skipped}).empty());
    EXPECT_FALSE(skipped.empty()) << code;
    EXPECT_TRUE(
        capture.contains(spdlog::level::warn,
                         "AWS-BEDROCK-002: list_provisioned_model_throughputs failed in us-west-2. Required "
                         "IAM: bedrock:ListProvisionedModelThroughputs. (ClientError)"));
  }
  {
    FakeAccount aws(estate_of({{kRegion,
                                {{"bedrock",
                                  {{"list_provisioned_model_throughputs",
                                    Json::array({{{"error",
                                                   {{"code", "ValidationException"},
                                                    {"message", "This region is not supported"},
                                                    {"status", 400}}}}})}}}}}}));
    SkippedResources skipped;
    EXPECT_TRUE(
        make_superseded_model(nullptr)->scan(*aws.session(), kRegion, "acme", {.skipped = &skipped}).empty());
    EXPECT_TRUE(skipped.empty());
    EXPECT_EQ(aws.params_of("list_foundation_models").size(), 0u);
  }
  {
    // A listing that never answers is a failed run, not a region without Bedrock.
    const corvane::testing::SilentEndpoint silent;
    FakeAccount aws(estate_of(Json::object()));
    const auto session =
        corvane::testing::fake_endpoint_session_with(aws.fake().endpoint_url(), kAccessKey, kSecretKey,
                                                     "bedrock", silent.url(), std::chrono::milliseconds(200));
    SkippedResources skipped;
    EXPECT_TRUE(
        make_superseded_model(nullptr)->scan(*session, kRegion, "acme", {.skipped = &skipped}).empty());
    EXPECT_EQ(skipped.summary(),
              "1 resource(s) skipped: ListProvisionedModelThroughputs failed (ReadTimeoutError)");
  }
}

}  // namespace
}  // namespace corvane::rules::testing
