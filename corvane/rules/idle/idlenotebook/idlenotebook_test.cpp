// AWS-SM-001 as loaded from its plug-in, scanning the fake AWS estate of
// fixtures/estate.json at a fixed scan time.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/errors.h"
#include "corvane/base/log.h"
#include "corvane/core/skipped_resources.h"
#include "corvane/pricing/cost_estimator.h"
#include "corvane/rules/testing/rule_harness.h"

namespace corvane::rules::testing {
namespace {

// Fixed scan time: every window in these tests ends here, and the default read starts exactly
// seven days earlier.
const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");
// A notebook's expected ARN is this prefix followed by its name.
const std::string kArn = "arn:aws:sagemaker:us-east-1:111111111111:notebook-instance/";

// Loads a fresh instance from the built plug-in by rule id, so these tests reach the rule only
// through its registration.
std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-SM-001"); }

// Re-read on each call, so a test can edit its own copy without affecting others.
Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

TEST(IdleNotebook, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-SM-001");
  EXPECT_EQ(r->resource_type(), "sagemaker:notebook-instance");
  EXPECT_EQ(r->category(), Category::IDLE);
  EXPECT_FALSE(r->is_global());
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{"sagemaker:ListNotebookInstances", "sagemaker:ListTags",
                                      "cloudwatch:GetMetricStatistics"}));
  // The call list is compared exactly, kinds included: fixed per scan or per resource.
  EXPECT_EQ(r->api_calls(),
            (std::vector<ApiCallDescriptor>{
                {"sts", "get_caller_identity", "fixed", 1, "Resolve account ID"},
                {"sagemaker", "list_notebook_instances", "fixed", 1, "Paginated list of notebook instances"},
                {"sagemaker", "list_tags", "per_resource", 1, "Fetch tags per notebook"},
                {"cloudwatch", "get_metric_statistics", "per_resource", 1,
                 "CPUUtilization metric over 7-day lookback"}}));
  // Called with an empty estate and an empty resource: LOW comes back without any read.
  EXPECT_EQ(r->assess_blast_radius(*FakeAccount(estate_of(Json::object())).session(), Json::object(), "x"),
            BlastRadiusLevel::LOW);
}

// Notebooks idle, without datapoints, at 5.0 and 4.99 percent, stopped, in
// a wrongly cased status, exempt, parked, lapsed, with tags denied (reported
// untagged, the failed read recorded), CPU throttled and no name.
TEST(IdleNotebook, ScanReportsIdleNotebooksAndSkipsWhatItCannotJudge) {
  FakeAccount aws(fixture_estate());
  TagExemptions exemptions;
  SkippedResources skipped;
  const auto findings =
      rule()->scan(*aws.session(), "us-east-1", "acme",
                   {.exemption_checker = &exemptions, .scan_time = kScanTime, .skipped = &skipped});
  // Evidence text shared by every finding, placed right after lookback_days.
  const std::string blast =
      R"("blast_radius_reason":"Notebook can be stopped without data loss; EBS volume )"
      R"(persists independently and can be reattached when restarted","cost_estimate_quality":)"
      R"("approximate")";
  struct Expected {
    std::string name;
    Confidence confidence;
    OwnershipSignal ownership;
    std::optional<double> waste;
    // Only the tail from instance_type on; the name and ARN head is built in the loop.
    std::string evidence;  // from "instance_type"
  };
  // In listing order: nb-no-data is LOW though owned because its CPU is unknown; nb-almost at 4.99
  // is reported but scores LOW; nb-expired, owned and at 2.0, is LOW too.
  const Expected expected[] = {
      {"nb-idle", Confidence::HIGH, OwnershipSignal::UNOWNED, 36.5,
       R"("instance_type":"ml.t3.medium","status":"InService","avg_cpu_pct":1.0,"cpu_threshold_pct":5.0,)"
       R"("lookback_days":7,)" +
           blast + R"(,"price_source":"built-in table, us-east-1"})"},
      // No datapoints: CPU unknown, so LOW whatever the tags; a type without a price has no waste.
      {"nb-no-data", Confidence::LOW, OwnershipSignal::OWNED, std::nullopt,
       R"("instance_type":"ml.r5.large","status":"InService","avg_cpu_pct":null,"cpu_threshold_pct":5.0,)"
       R"("lookback_days":7,)" +
           blast +
           R"(,"confidence_downgrade_reason":"No CPUUtilization datapoints were found for this notebook instance )"
           R"(in the window; its CPU use is unknown, so it is reported at LOW confidence",)"
           R"("unpriced_type":"ml.r5.large"})"},
      {"nb-almost", Confidence::LOW, OwnershipSignal::UNOWNED, 83.95,
       R"("instance_type":"ml.m5.large","status":"InService","avg_cpu_pct":4.99,"cpu_threshold_pct":5.0,)"
       R"("lookback_days":7,)" +
           blast + R"(,"price_source":"built-in table, us-east-1"})"},
      // Its tags were refused: examined all the same, untagged and UNOWNED.
      {"nb-tags-denied", Confidence::LOW, OwnershipSignal::UNOWNED, 36.5,
       R"("instance_type":"ml.t3.medium","status":"InService","avg_cpu_pct":null,"cpu_threshold_pct":5.0,)"
       R"("lookback_days":7,)" +
           blast +
           R"(,"confidence_downgrade_reason":"No CPUUtilization datapoints were found for this notebook instance )"
           R"(in the window; its CPU use is unknown, so it is reported at LOW confidence",)"
           R"("price_source":"built-in table, us-east-1"})"},
      {"nb-expired", Confidence::LOW, OwnershipSignal::OWNED, 36.5,
       R"("instance_type":"ml.t3.medium","status":"InService","avg_cpu_pct":2.0,"cpu_threshold_pct":5.0,)"
       R"("lookback_days":7,)" +
           blast + R"(,"exempt_expired":true,"price_source":"built-in table, us-east-1"})"},
  };
  // Exactly these five; every other fixture notebook gives no finding.
  ASSERT_EQ(findings.size(), std::size(expected));
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(f.resource_id, expected[i].name);
    EXPECT_EQ(f.confidence, expected[i].confidence);
    EXPECT_EQ(f.ownership_signal, expected[i].ownership);
    EXPECT_EQ(f.estimated_monthly_waste_usd, expected[i].waste);
    // No cost estimator is passed, so nothing is discounted.
    EXPECT_EQ(f.adjusted_monthly_waste_usd, std::nullopt);
    EXPECT_EQ(f.evidence.dump(), R"({"notebook_name":")" + expected[i].name + R"(","notebook_arn":")" + kArn +
                                     expected[i].name + "\"," + expected[i].evidence);
    EXPECT_EQ(f.blast_radius, BlastRadiusLevel::LOW);
    EXPECT_EQ(f.account_id, kAccount);
  }
  // nb-tags-denied: its failed tag read leaves an empty tag object on the finding.
  EXPECT_EQ(findings[3].tags, Json::object());
  // Skips and failed reads are kept apart: the throttled and unnamed notebooks are skips, while
  // the denied tag read belongs to a notebook that was still reported.
  EXPECT_EQ(named_reasons(skipped.items()),
            (NamedReasons{
                {"nb-throttled", "GetMetricStatistics CPUUtilization failed (Throttling)"},
                {"#12", "missing field 'NotebookInstanceName'"},
            }));
  EXPECT_EQ(named_reasons(skipped.failed_reads()),
            (NamedReasons{
                {"nb-tags-denied", "ListTags failed (AccessDeniedException), exemption not checked"},
            }));

  // Collects which notebooks were measured, checking each read's namespace, hourly period,
  // statistic and seven-day start.
  std::vector<std::string> measured;
  for (const Json& p : aws.params_of("get_metric_statistics")) {
    measured.push_back(p["Dimensions"][0]["Value"]);
    EXPECT_EQ(p["Namespace"], "AWS/SageMaker");
    EXPECT_EQ(p["Period"], 3600);
    EXPECT_EQ(p["Statistics"], Json::array({"Average"}));
    EXPECT_EQ(p["StartTime"], "2026-01-08T00:00:00+00:00");
  }
  // The notebook whose tags were refused is measured like any other.
  EXPECT_EQ(measured, (std::vector<std::string>{"nb-idle", "nb-no-data", "nb-busy", "nb-almost",
                                                "nb-tags-denied", "nb-throttled", "nb-expired"}));
  // Nine tag reads: the seven measured notebooks plus the exempt and parked ones, which stop after
  // their tags.
  EXPECT_EQ(aws.params_of("list_tags").size(), 9u);
  // Scanning makes no call that changes the account.
  EXPECT_TRUE(aws.only_reads());
}

// Tags are read over every page: a parked tag on the second page parks the
// notebook, and a second page that fails leaves it reported untagged, the
// failed read recorded.
TEST(IdleNotebook, TagsAreReadOverEveryPage) {
  const Json arn = kArn + "nb-idle";
  // Two tag pages for nb-idle, the parked tag only on the second.
  const Json parked_on_page_two = {
      {"match", {{"ResourceArn", arn}}},
      {"pages",
       {{{"Tags", Json::array()}}, {{"Tags", Json::array({{{"Key", "corvane:parked"}, {"Value", "true"}}})}}}}};
  // Matches only a request carrying the first page's token, so the first page is served and the
  // second refused.
  const Json second_page_refused = {{"match", {{"ResourceArn", arn}, {"NextToken", "fakeaws-page-1"}}},
                                    {"error", {{"code", "AccessDeniedException"}, {"message", "no"}}}};
  struct Case {
    const char* label;
    Json entries;
    bool refused;
  };
  // Refused: the parked tag is never seen, so nb-idle is reported untagged. Otherwise the parked
  // tag on page two suppresses it.
  const Case cases[] = {
      {"parked on the second page", Json::array({parked_on_page_two}), false},
      {"second page refused", Json::array({second_page_refused, parked_on_page_two}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Json estate = fixture_estate();
    Json& tags = estate["accounts"][kAccount]["regions"]["us-east-1"]["sagemaker"]["list_tags"];
    // The case's entries go ahead of the fixture's own list_tags entries.
    tags.insert(tags.begin(), c.entries.begin(), c.entries.end());
    FakeAccount aws(estate);
    TagExemptions exemptions;
    SkippedResources skipped;
    const auto findings =
        rule()->scan(*aws.session(), "us-east-1", "acme",
                     {.exemption_checker = &exemptions, .scan_time = kScanTime, .skipped = &skipped});
    const auto reported = std::find_if(findings.begin(), findings.end(),
                                       [](const Finding& f) { return f.resource_id == "nb-idle"; });
    EXPECT_EQ(reported != findings.end(), c.refused);
    if (reported != findings.end()) {
      EXPECT_EQ(reported->tags, Json::object());
    }
    // The fixture's two skips, the throttled and the unnamed notebook, stay the same in both
    // cases.
    EXPECT_EQ(skipped.items().size(), 2u);
    const auto failed_reads = skipped.failed_reads();
    // The fixture's denied tag read is always there; a refused second page adds nb-idle's, listed
    // first.
    ASSERT_EQ(failed_reads.size(), c.refused ? 2u : 1u);
    if (c.refused) {
      EXPECT_EQ(failed_reads[0].resource_id, "nb-idle");
      EXPECT_EQ(failed_reads[0].reason, "ListTags failed (AccessDeniedException), exemption not checked");
    }
    std::vector<Json> reads;
    for (const Json& p : aws.params_of("list_tags"))
      if (p["ResourceArn"] == arn) reads.push_back(p);
    // Both cases ask for the second page, with the token from the first.
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1]["NextToken"], "fakeaws-page-1");
  }
}

// Overrides are used as given: a threshold of 0 or below reports no
// notebook (and reads no metric), one above 100 every notebook with data
// (the one without datapoints, and the one whose tags were refused, always);
// a fractional look-back asks CloudWatch for exactly that window. Only a
// look-back of 0 or less, or past ten years, is refused. A window with more
// hours than one reply holds (1,440) is read with a wider period.
TEST(IdleNotebook, OverridesAreUsedAsGivenAndBadLookbacksAreRefused) {
  struct Case {
    std::map<std::string, double> overrides;
    const char* start;  // of the first metric read, "" when none is made
    long long period;
    const char* threshold;
    const char* lookback;
    std::size_t findings;
    bool warned;
  };
  // Defaults give five findings; 10 over 14 days and 150 each give six; 0 and -1 give none and
  // read no metric; 2.5 days starts the read 2.5 days back; 0, -3 and 5000 fall back to 7 with a
  // warning.
  const Case cases[] = {
      {{}, "2026-01-08T00:00:00+00:00", 3600, "5.0", "7", 5, false},
      {{{"cpu_threshold_pct", 10}, {"lookback_days", 14}},
       "2026-01-01T00:00:00+00:00",
       3600,
       "10.0",
       "14",
       6,
       false},
      {{{"cpu_threshold_pct", 0}}, "", 0, "", "", 0, false},
      {{{"cpu_threshold_pct", -1}}, "", 0, "", "", 0, false},
      {{{"cpu_threshold_pct", 150}}, "2026-01-08T00:00:00+00:00", 3600, "150.0", "7", 6, false},
      {{{"lookback_days", 2.5}}, "2026-01-12T12:00:00+00:00", 3600, "5.0", "2.5", 5, false},
      {{{"lookback_days", 0}}, "2026-01-08T00:00:00+00:00", 3600, "5.0", "7", 5, true},
      {{{"lookback_days", -3}}, "2026-01-08T00:00:00+00:00", 3600, "5.0", "7", 5, true},
      {{{"lookback_days", 5000}}, "2026-01-08T00:00:00+00:00", 3600, "5.0", "7", 5, true},
      // 100 days of hours are 2,400 datapoints: 100-minute periods give 1,440.
      {{{"lookback_days", 100}}, "2025-10-07T00:00:00+00:00", 6000, "5.0", "100", 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Json(c.overrides).dump());
    FakeAccount aws(fixture_estate());
    TagExemptions exemptions;
    // The general lookback_days of 90 and the other rule's override of 30 show that neither
    // reaches this rule: evidence keeps each case's own value.
    ScanOptions options{.exemption_checker = &exemptions, .scan_time = kScanTime, .lookback_days = 90};
    options.thresholds["AWS-SM-001"] = c.overrides;
    options.thresholds["AWS-SM-002"] = {{"lookback_days", 30}};
    log::Capture capture;
    const auto findings = rule()->scan(*aws.session(), "us-east-1", "default", options);
    ASSERT_EQ(findings.size(), c.findings);
    // Only a refused lookback warns; no threshold value, however far out, does.
    EXPECT_EQ(capture.contains(spdlog::level::warn, "lookback_days threshold must be above 0"), c.warned);
    EXPECT_FALSE(capture.contains(spdlog::level::warn, "cpu_threshold_pct"));
    const auto reads = aws.params_of("get_metric_statistics");
    // A threshold of 0 or below returns before any metric read, so there is nothing further to
    // check.
    if (c.findings == 0) {
      EXPECT_TRUE(reads.empty());
      continue;
    }
    // The evidence shows the values actually used, e.g. 150.0 for 150 and 7 for a refused 5000.
    EXPECT_EQ(findings[0].evidence["cpu_threshold_pct"].dump(), c.threshold);
    EXPECT_EQ(findings[0].evidence["lookback_days"].dump(), c.lookback);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads[0]["StartTime"], c.start);
    // Every window ends at the scan time, whatever its length.
    EXPECT_EQ(reads[0]["EndTime"], "2026-01-15T00:00:00+00:00");
    EXPECT_EQ(reads[0]["Period"], c.period);
  }
}

TEST(IdleNotebook, SnapshotPricesComeThroughTheEstimator) {
  FakeAccount aws(fixture_estate());
  // An estimator with 0.2 as its discount argument; the 36.5 monthly figure comes back adjusted to
  // 29.2.
  const auto cost =
      std::make_shared<pricing::CostEstimator>(std::make_shared<pricing::PricingClient>(nullptr, true), 0.2);
  const auto findings = rule()->scan(*aws.session(), "us-east-1", "default",
                                     {.cost_estimator = cost.get(), .scan_time = kScanTime});
  ASSERT_EQ(findings.size(), 7u);  // without an exemption checker, exempt and parked ones too
  // nb-idle, ml.t3.medium: 0.05 × 730.
  EXPECT_EQ(findings[0].estimated_monthly_waste_usd, 36.5);
  EXPECT_EQ(findings[0].adjusted_monthly_waste_usd, 29.2);
  // A price given by the estimator leaves no price_source note.
  EXPECT_FALSE(findings[0].evidence.contains("price_source"));
}

// ---- remediation ----------------------------------------------------------

Finding notebook_finding(const std::string& name, Json evidence) {
  // Built by hand with another rule id and eu-west-1: the artifacts show this rule's own id and
  // the finding's region.
  return Finding({.tenant_id = "default",
                  .cloud = Cloud::AWS,
                  .account_id = kAccount,
                  .region = "eu-west-1",
                  .resource_id = name,
                  .resource_type = "sagemaker:notebook-instance",
                  .rule_id = "AWS-OTHER-001",
                  .category = Category::IDLE,
                  .confidence = Confidence::HIGH,
                  .evidence = std::move(evidence),
                  .blast_radius = BlastRadiusLevel::LOW});
}

TEST(IdleNotebook, RemediationTextsAreExact) {
  const auto r = rule();
  // Evidence numbers render as given: 1.25 and 7.
  const Remediation p =
      r->generate_remediation(notebook_finding("nb-01", {{"avg_cpu_pct", 1.25}, {"lookback_days", 7}}));
  EXPECT_EQ(*p.cli_script, R"txt(#!/bin/bash
# Corvane — AWS-SM-001: nb-01
set -euo pipefail

STATUS=$(aws sagemaker describe-notebook-instance --notebook-instance-name="nb-01" --region="eu-west-1" --query 'NotebookInstanceStatus' --output text)
if [ "$STATUS" != "InService" ]; then
  echo "Notebook nb-01 is $STATUS, not InService. Aborting."
  exit 1
fi

read -p "Stop notebook instance nb-01? Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

aws sagemaker stop-notebook-instance --notebook-instance-name="nb-01" --region="eu-west-1"
echo "Stop requested for nb-01. Poll describe-notebook-instance for Status=Stopped."
)txt");
  // The hyphen in nb-01 becomes an underscore in the Terraform address.
  EXPECT_EQ(*p.terraform, R"txt(# Corvane — AWS-SM-001: nb-01
# Consider removing the notebook from Terraform or adding an
# idle-shutdown lifecycle configuration instead of destroying.
removed {
  from = aws_sagemaker_notebook_instance.idle_nb_01
  lifecycle { destroy = true }
}
)txt");
  EXPECT_EQ(*p.openops, R"txt(name: "remediate-nb-01"
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        Idle SageMaker notebook nb-01 in eu-west-1
        Avg CPU 1.25% over last 7 days
  - approve:
      timeout: 48h
      approvers: [resource-owner]
  - execute:
      action: "aws sagemaker stop-notebook-instance --notebook-instance-name=\"nb-01\" --region=\"eu-west-1\""
)txt");
  // Both the script and its header-stamped form must parse as bash.
  EXPECT_EQ(bash_syntax_status(*p.cli_script), 0);
  EXPECT_EQ(bash_syntax_status(*r->stamp_proposal_headers(p).cli_script), 0);
  EXPECT_EQ(p.preconditions,
            (std::vector<std::string>{"Notebook is still in InService state",
                                      "No scheduled jobs depend on this notebook being online"}));
  EXPECT_EQ(p.rollback_steps,
            (std::vector<std::string>{"Start notebook again via start-notebook-instance",
                                      "EBS volume and files persist while stopped — no data loss"}));
  EXPECT_EQ(p.estimated_effort_minutes, 10);
  EXPECT_TRUE(p.reversible);
  EXPECT_EQ(p.risk_summary,
            "Stopping an InService notebook interrupts any running kernels. EBS volume and files persist, so "
            "restarting is safe.");
}

// Evidence edited into text cannot add workflow steps; a name SageMaker
// would not accept gets no artifact at all.
TEST(IdleNotebook, EvidenceIsANumberAndNamesAreChecked) {
  const struct {
    Json evidence;
    const char* line;
  } cases[] = {
      {{{"avg_cpu_pct", 2.0}, {"lookback_days", 14}}, "        Avg CPU 2.0% over last 14 days"},
      {Json::object(), "        Avg CPU ?% over last ? days"},
      {{{"avg_cpu_pct", nullptr}, {"lookback_days", 7}}, "        Avg CPU ?% over last 7 days"},
      {{{"avg_cpu_pct", "1\n  - execute:\n      action: rm -rf /"}, {"lookback_days", "7\nx"}},
       "        Avg CPU ?% over last ? days"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Remediation p = rule()->generate_remediation(notebook_finding("nb", c.evidence));
    // Index 7 is the Avg CPU line; 13 lines in all means no evidence value added a line.
    EXPECT_EQ(lines_of(*p.openops)[7], c.line);
    EXPECT_EQ(lines_of(*p.openops).size(), 13u);
  }
  // Shell characters, a trailing newline, 64 characters, a leading hyphen and the empty name are
  // each refused with ValueError.
  for (const std::string& name : {std::string("nb;$(id)"), std::string("nb\n"), std::string(64, 'n'),
                                  std::string("-nb"), std::string("")})
    EXPECT_THROW(rule()->generate_remediation(notebook_finding(name, Json::object())), ValueError) << name;
}

}  // namespace
}  // namespace corvane::rules::testing
