// AWS-AMI-001 as loaded from its plug-in, scanning the fake AWS estate of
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
#include "corvane/rules/testing/rule_harness.h"

namespace corvane::rules::testing {
namespace {

// Fixed scan instant that every age in the fixture and in the cases below is measured against; an
// image created 2025-10-07 is exactly 100 days old here, which is the age_days 100.0 asserted in
// the evidence.
const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");

// Loads a fresh rule by its id from the plug-in file named by CORVANE_PLUGIN_FILE, so each call
// here and inside the loops gets its own instance.
std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-AMI-001"); }

// Each call reads the fixture again, so one test cannot see changes another made to the returned
// Json.
Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

// One image in us-east-1 with `snapshots` snapshot-backed mappings of 10 GB;
// `ec2` supplies further operations.
Json one_image(int snapshots, Json ec2 = Json::object()) {
  // Each mapping gets a device name whose last letter advances from 'f' (0 gives /dev/sdf, 1 gives
  // /dev/sdg), a snapshot id built from its index, and a size of 10 GB, so waste below scales as
  // 10 × snapshots × 0.05.
  Json mappings = Json::array();
  for (int i = 0; i < snapshots; ++i) {
    mappings.push_back({{"DeviceName", "/dev/sd" + std::string(1, static_cast<char>('f' + i))},
                        {"Ebs", {{"SnapshotId", "snap-" + std::to_string(i)}, {"VolumeSize", 10}}}});
  }
  // The creation date is the same instant as `created` in the age-gate test, and is 106 days
  // before kScanTime, so tests that scan at kScanTime always pass the 30-day gate.
  Json image = {{"ImageId", "ami-1"}, {"CreationDate", "2025-10-01T00:00:00.000Z"}};
  image["BlockDeviceMappings"] = mappings;
  // The fake account reads each operation as a list of scripted answers; this one has a single
  // "reply" entry. It is assigned after the caller's `ec2` is taken, so any describe_images the
  // caller passed is overwritten.
  ec2["describe_images"] = Json::array({Json{{"reply", Json{{"Images", Json::array({image})}}}}});
  Json regions = Json::object();
  regions["us-east-1"] = Json{{"ec2", ec2}};
  return estate_of(regions);
}

TEST(StrayImage, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-AMI-001");
  EXPECT_EQ(r->resource_type(), "ec2:image");
  EXPECT_EQ(r->category(), Category::ORPHANED);
  EXPECT_EQ(r->cloud(), Cloud::AWS);
  EXPECT_FALSE(r->is_global());
  // Vector equality, so both the order and the exact spelling of each permission are part of the
  // contract.
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{"ec2:DescribeImages", "ec2:DescribeInstances",
                                      "ec2:DescribeLaunchTemplates", "ec2:DescribeLaunchTemplateVersions",
                                      "ec2:DescribeSnapshots", "ec2:DescribeTags"}));
  // Compared as a whole vector, so each note string, each cost kind and the order of the five
  // descriptors must match exactly; only the template-versions call is conditional.
  EXPECT_EQ(r->api_calls(),
            (std::vector<ApiCallDescriptor>{
                {"sts", "get_caller_identity", "fixed", 1, ""},
                {"ec2", "describe_images", "fixed", 1, "Filtered to self-owned AMIs"},
                {"ec2", "describe_instances", "per_resource", 1,
                 "1 paginated call per AMI older than 30 days to count using instances"},
                {"ec2", "describe_launch_templates", "per_resource", 1,
                 "1 paginated call per AMI candidate to check launch template references (blast radius)"},
                {"ec2", "describe_launch_template_versions", "per_resource_conditional", 1,
                 "1 call per launch template when checking AMI reference"}}));
}

// Eight images: two to report (one launched by a launch template's latest
// version), one each in use, exempt, parked, 29.99 days old and undated, and
// one whose instance lookup fails: skipped and named, never dropped in silence.
TEST(StrayImage, ScanReportsUnusedImagesAtLeastThirtyDaysOld) {
  // The fake records every call and its parameters, which the assertions at the end of this test
  // read back.
  FakeAccount aws(fixture_estate());
  TagExemptions exemptions;
  // The adjusted waste asserted below is half of the estimated figure: 1.9 becomes 0.95.
  const auto cost =
      std::make_shared<pricing::CostEstimator>(std::make_shared<pricing::PricingClient>(nullptr, true), 0.5);
  // Captures log output so the warning for the skipped image can be checked after the scan.
  log::Capture capture;
  SkippedResources skipped;
  const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme",
                                     {.exemption_checker = &exemptions,
                                      .cost_estimator = cost.get(),
                                      .scan_time = kScanTime,
                                      .skipped = &skipped});

  // Findings are checked by index, so their order is asserted too: the unused image first, the
  // templated one second.
  ASSERT_EQ(findings.size(), 2u);
  const Finding& unused = findings[0];
  EXPECT_EQ(unused.resource_id, "ami-0aaa000000000001");
  EXPECT_EQ(unused.confidence, Confidence::HIGH);
  EXPECT_EQ(unused.blast_radius, BlastRadiusLevel::LOW);
  EXPECT_EQ(unused.ownership_signal, OwnershipSignal::OWNED);
  // Two snapshots totalling 38 GB at 0.05 per GB gives 1.9. The double is compared exactly, so the
  // rule must compute the same unrounded product.
  EXPECT_EQ(unused.estimated_monthly_waste_usd, 38.0 * 0.05);  // unrounded
  EXPECT_EQ(unused.adjusted_monthly_waste_usd, 0.95);
  // Compared as a dumped string, so key order and number formatting (100.0, 38.0, 90) are part of
  // what is asserted.
  EXPECT_EQ(
      unused.evidence.dump(),
      R"({"ami_id":"ami-0aaa000000000001","name":"web-2025","creation_date":"2025-10-07T00:00:00.000Z",)"
      R"("age_days":100.0,"instance_count":0,"snapshot_count":2,"total_snapshot_gb":38.0,)"
      R"("snapshot_ids":["snap-0aaa0000000000a1","snap-0aaa0000000000a2"],"lookback_days":90,)"
      R"("blast_radius_reason":"No active instances or launch templates use this AMI",)"
      R"("cost_estimate_quality":"approximate"})");
  EXPECT_EQ(unused.tags.dump(), R"({"Owner":"web"})");

  // Reported even though a launch template's latest version uses it: the reference raises blast
  // radius to HIGH, while confidence is MEDIUM, it has no owner tag, and with no snapshots its
  // waste is 0.0.
  const Finding& templated = findings[1];
  EXPECT_EQ(templated.resource_id, "ami-0aaa000000000007");
  EXPECT_EQ(templated.confidence, Confidence::MEDIUM);
  EXPECT_EQ(templated.blast_radius, BlastRadiusLevel::HIGH);
  EXPECT_EQ(templated.ownership_signal, OwnershipSignal::UNOWNED);
  EXPECT_EQ(templated.estimated_monthly_waste_usd, 0.0);
  EXPECT_EQ(templated.evidence["blast_radius_reason"], "AMI referenced by launch templates");
  EXPECT_EQ(templated.evidence["snapshot_ids"], Json::array());

  // Fields every finding shares regardless of which image produced it; no cumulative waste and no
  // remediation are attached at scan time.
  for (const Finding& f : findings) {
    EXPECT_EQ(f.tenant_id, "acme");
    EXPECT_EQ(f.account_id, kAccount);
    EXPECT_EQ(f.resource_type, "ec2:image");
    EXPECT_EQ(f.rule_id, "AWS-AMI-001");
    EXPECT_EQ(f.category, Category::ORPHANED);
    // The scan time is rendered with an explicit +00:00 offset, not a Z.
    EXPECT_EQ(f.scanned_at, "2026-01-15T00:00:00+00:00");
    EXPECT_EQ(f.cumulative_waste_usd, std::nullopt);
    EXPECT_FALSE(f.remediation.has_value());
  }
  // The image whose DescribeInstances call was refused is neither reported nor dropped: it is the
  // single skipped item, and it shows up both in the summary and in a warn-level log line naming
  // the image and region.
  ASSERT_EQ(skipped.items().size(), 1u);
  EXPECT_EQ(skipped.items()[0].resource_id, "ami-0aaa000000000008");
  EXPECT_EQ(skipped.summary(), "1 resource(s) skipped: DescribeInstances failed (UnauthorizedOperation)");
  EXPECT_TRUE(capture.contains(spdlog::level::warn,
                               "AWS-AMI-001: skipped ami-0aaa000000000008 in us-east-1: DescribeInstances "
                               "failed (UnauthorizedOperation)"));

  // One image listing; instance lookups only for images past the tag and age
  // gates; launch templates (two pages) only for reported images.
  EXPECT_EQ(aws.calls(), (std::vector<std::string>{
                             "sts.get_caller_identity", "ec2.describe_images", "ec2.describe_instances",
                             "ec2.describe_launch_templates", "ec2.describe_launch_template_versions",
                             "ec2.describe_launch_templates", "ec2.describe_launch_template_versions",
                             "ec2.describe_instances", "ec2.describe_instances", "ec2.describe_instances",
                             "ec2.describe_launch_templates", "ec2.describe_launch_template_versions",
                             "ec2.describe_launch_templates", "ec2.describe_launch_template_versions",
                             "ec2.describe_instances"}));
  // The scan must issue no mutating call at all.
  EXPECT_TRUE(aws.only_reads());
  // The first image listing is filtered to images the account owns.
  EXPECT_EQ(aws.params_of("describe_images")[0].dump(), R"({"Owners":["self"]})");
  // Template versions are requested one template at a time and only for the $Latest version.
  EXPECT_EQ(aws.params_of("describe_launch_template_versions")[0].dump(),
            R"({"LaunchTemplateId":"lt-0aaa000000000001","Versions":["$Latest"]})");
}

TEST(StrayImage, AgeGateAndConfidenceBoundaries) {
  const TimePoint created = parse_iso("2025-10-01T00:00:00Z");
  using std::chrono::hours;
  using std::chrono::microseconds;
  // Microseconds per day, so 69 * kDayUs + 85'536'000'000 is 69.99 days.
  constexpr long long kDayUs = 86'400'000'000;
  struct Case {
    const char* label;
    int snapshots;
    TimePoint scan_time;
    std::optional<Confidence> expected;  // absent: not reported
  };
  // Each case sits on one side of a boundary: nothing is reported below 30 days or before
  // creation, and HIGH confidence arrives at 30, 51, 70 and 90 days for 3, 2, 1 and 0 snapshots
  // respectively; just below each of those it is MEDIUM.
  const Case cases[] = {
      {"29.99 days", 3, created + microseconds(2'591'136'000'000), std::nullopt},
      {"30 days, 3 snapshots", 3, created + hours(24 * 30), Confidence::HIGH},
      // The weighted sum at 50 days and two snapshots is 0.7999999999999999.
      {"50 days, 2 snapshots", 2, created + hours(24 * 50), Confidence::MEDIUM},
      {"51 days, 2 snapshots", 2, created + hours(24 * 51), Confidence::HIGH},
      {"69.99 days, 1 snapshot", 1, created + microseconds(69 * kDayUs + 85'536'000'000), Confidence::MEDIUM},
      {"70 days, 1 snapshot", 1, created + hours(24 * 70), Confidence::HIGH},
      {"89.99 days, no snapshot", 0, created + microseconds(89 * kDayUs + 85'536'000'000),
       Confidence::MEDIUM},
      {"90 days, no snapshot", 0, created + hours(24 * 90), Confidence::HIGH},
      {"created after the scan", 0, created - hours(1), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh fake per case, so calls and parameters recorded in one case cannot leak into the
    // next.
    FakeAccount aws(one_image(c.snapshots));
    // Only the scan time is set; no cost estimator is passed, yet estimated waste is still
    // asserted below.
    const auto findings = rule()->scan(*aws.session(), "us-east-1", "default", {.scan_time = c.scan_time});
    ASSERT_EQ(findings.size(), c.expected ? 1u : 0u);
    if (c.expected) {
      EXPECT_EQ(findings[0].confidence, *c.expected);
      // For example, 3 snapshots of 10 GB at 0.05 per GB gives 1.5.
      EXPECT_EQ(findings[0].estimated_monthly_waste_usd, 10.0 * c.snapshots * 0.05);
    } else {
      // An image that fails the age gate must never reach the instance lookup, so no
      // describe_instances parameters are recorded.
      EXPECT_TRUE(aws.params_of("describe_instances").empty());
    }
  }
}

// A launch-template check that could not finish keeps the image at HIGH,
// with a reason that says so, and is recorded for the run, naming the image:
// the scan is partial, never complete.
TEST(StrayImage, FailedLaunchTemplateChecksNeverLowerTheBlastRadius) {
  // A 403 UnauthorizedOperation error, used both for the template listing and, through its "error"
  // member, for one template's versions.
  const Json denied =
      Json::array({Json{{"error", {{"status", 403}, {"code", "UnauthorizedOperation"}, {"message", "no"}}}}});
  // A single listing page naming two templates, lt-1 and lt-2.
  const Json two_templates = Json::array({Json{
      {"reply", {{"LaunchTemplates", {{{"LaunchTemplateId", "lt-1"}}, {{"LaunchTemplateId", "lt-2"}}}}}}}});
  // A versions reply that applies only to requests for lt-2, whose latest version launches the
  // given image.
  auto versions = [](const char* image_id) {
    return Json{
        {"match", {{"LaunchTemplateId", "lt-2"}}},
        {"reply",
         {{"LaunchTemplateVersions", Json::array({{{"LaunchTemplateData", {{"ImageId", image_id}}}}})}}}};
  };
  // Scripts lt-1 to be refused and lt-2 to answer, so one template is always unread while the
  // other may or may not reference the image.
  auto first_denied_then = [&](const char* image_id) {
    return Json::array(
        {Json{{"match", {{"LaunchTemplateId", "lt-1"}}}, {"error", denied[0]["error"]}}, versions(image_id)});
  };
  struct Case {
    const char* label;
    Json ec2;
    BlastRadiusLevel level;
    const char* reason;
    const char* failed_read;  // the recorded reason, or "" when nothing failed
  };
  const char* failed = "Launch template check failed; launch template references could not be ruled out";
  // The two "one template unread" cases differ only in the image lt-2 references: a confirmed
  // match settles the reason and records no failed read, while no match leaves the reference
  // unknown, keeps HIGH and records the refused call.
  const Case cases[] = {
      {"listing refused",
       {{"describe_launch_templates", denied}},
       BlastRadiusLevel::HIGH,
       failed,
       "DescribeLaunchTemplates failed (UnauthorizedOperation)"},
      {"one template unread, another matches",
       {{"describe_launch_templates", two_templates},
        {"describe_launch_template_versions", first_denied_then("ami-1")}},
       BlastRadiusLevel::HIGH,
       "AMI referenced by launch templates",
       ""},
      {"one template unread, none matches",
       {{"describe_launch_templates", two_templates},
        {"describe_launch_template_versions", first_denied_then("ami-9")}},
       BlastRadiusLevel::HIGH,
       failed,
       "DescribeLaunchTemplateVersions failed (UnauthorizedOperation)"},
      {"a template without an id",
       {{"describe_launch_templates",
         Json::array({Json{{"reply", {{"LaunchTemplates", {{{"LaunchTemplateName", "nameless"}}}}}}}})}},
       BlastRadiusLevel::HIGH,
       failed,
       "DescribeLaunchTemplates listed a template without LaunchTemplateId"},
      {"no templates", Json::object(), BlastRadiusLevel::LOW,
       "No active instances or launch templates use this AMI", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // One 10 GB snapshot, 106 days old at kScanTime, with the case's template answers layered on.
    FakeAccount aws(one_image(1, c.ec2));
    log::Capture capture;
    SkippedResources skipped;
    const auto findings =
        rule()->scan(*aws.session(), "us-east-1", "default", {.scan_time = kScanTime, .skipped = &skipped});
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].blast_radius, c.level);
    EXPECT_EQ(findings[0].evidence["blast_radius_reason"], c.reason);
    // Failed template reads never add skipped items, since the image is still reported; they
    // appear only in the summary as a failed read on a reported resource.
    EXPECT_TRUE(skipped.items().empty());
    // An empty failed_read marks the cases where nothing failed, so the whole record must be
    // empty.
    if (*c.failed_read == '\0') {
      EXPECT_TRUE(skipped.empty());
    } else {
      EXPECT_EQ(skipped.summary(),
                std::string("1 reported resource(s) with a failed read: ") + c.failed_read + " (ami-1)");
      EXPECT_TRUE(capture.contains(spdlog::level::warn,
                                   std::string("AWS-AMI-001: ") + c.failed_read + " for ami-1 in us-east-1"));
    }
    // Calls assess_blast_radius directly on a fresh rule against the same fake, after the scan,
    // and expects the same level the scan reported.
    EXPECT_EQ(rule()->assess_blast_radius(*aws.session(), Json{{"ImageId", "ami-1"}}, "us-east-1"), c.level);
  }
}

// Images and template versions are read over every page: an image on the
// second page is judged, a reference on a second page of versions counts,
// and a second page that fails leaves the reference unknown.
TEST(StrayImage, EveryPageOfImagesAndTemplateVersionsIsRead) {
  // A single template, lt-1, so every versions read is for that template.
  const Json templates =
      Json::array({Json{{"reply", {{"LaunchTemplates", Json::array({{{"LaunchTemplateId", "lt-1"}}})}}}}});
  // Body of one versions page whose latest template data launches the given image.
  auto version = [](const char* image_id) {
    return Json{{"LaunchTemplateVersions", Json::array({{{"LaunchTemplateData", {{"ImageId", image_id}}}}})}};
  };
  // A 503 that applies only to a request carrying the first page's token, so the first page is
  // served and the second is refused.
  const Json second_page_refused = {{"match", {{"NextToken", "fakeaws-page-1"}}},
                                    {"error", {{"status", 503}, {"code", "Unavailable"}, {"message", "no"}}}};
  struct Case {
    const char* label;
    Json versions;
    const char* reason;
  };
  // In both cases the reference to ami-1 is on the second page only; the first page names ami-9.
  const Case cases[] = {
      {"reference on the second page", Json::array({Json{{"pages", {version("ami-9"), version("ami-1")}}}}),
       "AMI referenced by launch templates"},
      {"second page refused",
       Json::array({second_page_refused, Json{{"pages", {version("ami-9"), version("ami-1")}}}}),
       "Launch template check failed; launch template references could not be ruled out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Json estate = one_image(
        1, {{"describe_launch_templates", templates}, {"describe_launch_template_versions", c.versions}});
    // Reference into the estate so the scripted image listing can be rewritten in place.
    Json& images = estate["accounts"][kAccount]["regions"]["us-east-1"]["ec2"]["describe_images"];
    const Json young = {{"ImageId", "ami-young"}, {"CreationDate", "2026-01-10T00:00:00.000Z"}};
    // Splits the listing into two pages: the first holds only an image 5 days old, which the age
    // gate drops, and the second is the original reply holding ami-1.
    images[0] = Json{{"pages", {{{"Images", {young}}}, images[0]["reply"]}}};
    FakeAccount aws(estate);
    const auto findings = rule()->scan(*aws.session(), "us-east-1", "default", {.scan_time = kScanTime});
    // Only ami-1 is reported, which can only happen if the second image page was read.
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].resource_id, "ami-1");
    EXPECT_EQ(findings[0].blast_radius, BlastRadiusLevel::HIGH);
    EXPECT_EQ(findings[0].evidence["blast_radius_reason"], c.reason);
    const auto image_reads = aws.params_of("describe_images");
    // The second image read must carry the page token and still keep the self-owned filter.
    ASSERT_EQ(image_reads.size(), 2u);
    EXPECT_EQ(image_reads[1]["NextToken"], "fakeaws-page-1");
    EXPECT_EQ(image_reads[1]["Owners"], Json::array({"self"}));
    const auto version_reads = aws.params_of("describe_launch_template_versions");
    // Two version reads for one template, the second continuing from the first page's token.
    ASSERT_EQ(version_reads.size(), 2u);
    EXPECT_EQ(version_reads[1]["NextToken"], "fakeaws-page-1");
  }
}

// An image record the rule cannot read is skipped and named (by id, or by
// position without one); the next image is still judged.
TEST(StrayImage, UnreadableImagesAreSkippedAndNamed) {
  struct Case {
    Json image;
    const char* label;
    const char* reason;
  };
  // An image without an id is named by its 1-based position; the other two have ids, so the id
  // names them while the reason text states which field failed to parse or was out of range.
  const Case cases[] = {
      {{{"Name", "no id"}}, "#1", "missing field 'ImageId'"},
      {{{"ImageId", "ami-1"}, {"CreationDate", "last tuesday"}},
       "ami-1",
       "Invalid isoformat string: 'last tuesday'"},
      {{{"ImageId", "ami-1"},
        {"CreationDate", "2025-01-01T00:00:00Z"},
        {"BlockDeviceMappings",
         Json::array({Json{{"Ebs", {{"SnapshotId", "snap-1"}, {"VolumeSize", -1}}}}})}},
       "ami-1",
       "VolumeSize -1 is not a size AWS returns"},
  };
  // Created 2025-01-01, so 379 days old at kScanTime, with no snapshots.
  const Json good = {{"ImageId", "ami-good"}, {"CreationDate", "2025-01-01T00:00:00Z"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Json regions = Json::object();
    // No reservations and no templates, so the good image counts as unused and is the only one
    // reported.
    regions["us-east-1"] = Json{
        {"ec2",
         {{"describe_images", Json::array({Json{{"reply", {{"Images", Json::array({c.image, good})}}}}})},
          {"describe_instances", Json::array({Json{{"reply", {{"Reservations", Json::array()}}}}})},
          {"describe_launch_templates",
           Json::array({Json{{"reply", {{"LaunchTemplates", Json::array()}}}}})}}}};
    FakeAccount aws(estate_of(regions));
    SkippedResources skipped;
    const auto findings =
        rule()->scan(*aws.session(), "us-east-1", "default", {.scan_time = kScanTime, .skipped = &skipped});
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].resource_id, "ami-good");
    ASSERT_EQ(skipped.items().size(), 1u);
    EXPECT_EQ(skipped.items()[0].resource_id, c.label);
    EXPECT_EQ(skipped.items()[0].reason, c.reason);
  }
}

// ---- remediation ----------------------------------------------------------

Finding image_finding(const std::string& ami_id, std::optional<double> waste, Json evidence) {
  // Builds a HIGH-confidence, LOW-blast-radius finding with only the fields remediation reads; the
  // evidence is whatever the caller supplies.
  return Finding({.tenant_id = "default",
                  .cloud = Cloud::AWS,
                  .account_id = kAccount,
                  .region = "us-east-1",
                  .resource_id = ami_id,
                  .resource_type = "ec2:image",
                  .rule_id = "AWS-AMI-001",
                  .category = Category::ORPHANED,
                  .confidence = Confidence::HIGH,
                  .evidence = std::move(evidence),
                  .blast_radius = BlastRadiusLevel::LOW,
                  .estimated_monthly_waste_usd = waste});
}

TEST(StrayImage, RemediationTextsAreExact) {
  // Two snapshot ids but a recorded count of 3: the script deletes and announces the listed ids,
  // two.
  const Remediation r = rule()->generate_remediation(image_finding(
      "ami-0abc123", 4.0, {{"snapshot_ids", {"snap-0aa1", "snap-0aa2"}}, {"snapshot_count", 3}}));
  // The waste 4.0 is printed as $4.0, and each snapshot id gets its own delete-snapshot line after
  // the image is deregistered.
  EXPECT_EQ(*r.cli_script, R"txt(#!/bin/bash
# Corvane Remediation — AWS-AMI-001
# Resource: ami-0abc123
# Est. Monthly Waste: $4.0
#
set -euo pipefail

AMI_ID="ami-0abc123"
REGION="us-east-1"

# Approval gate
echo "About to DEREGISTER AMI $AMI_ID and delete 2 backing snapshots"
read -p "Type YES to confirm: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then
  echo "Aborted."
  exit 0
fi

aws ec2 deregister-image --image-id="$AMI_ID" --region="$REGION"
echo "Deregistered AMI $AMI_ID"

# Delete backing snapshots
aws ec2 delete-snapshot --snapshot-id="snap-0aa1" --region="$REGION"
aws ec2 delete-snapshot --snapshot-id="snap-0aa2" --region="$REGION"
echo "Cleanup complete at $(date -u +%Y-%m-%dT%H:%M:%SZ)"
)txt");
  // The resource address is the image id with dashes turned into underscores, prefixed with
  // orphaned_.
  EXPECT_EQ(*r.terraform, R"txt(# Corvane Remediation — AWS-AMI-001
# Resource: ami-0abc123

removed {
  from = aws_ami.orphaned_ami_0abc123

  lifecycle {
    destroy = true
  }
}
)txt");
  // The workflow states the recorded count, 3, not the list's length.
  EXPECT_EQ(*r.openops, R"txt(name: "remediate-ami-0abc123"
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        Orphaned AMI ami-0abc123 in us-east-1
        3 backing snapshots
        Monthly waste: $4.0
  - approve:
      timeout: 48h
      approvers: [resource-owner]
  - execute:
      action: "aws ec2 deregister-image --image-id=\"ami-0abc123\" --region=\"us-east-1\""
)txt");
  // A zero status means bash accepted the generated script's syntax.
  EXPECT_EQ(bash_syntax_status(*r.cli_script), 0);
  // Not automatable and approval required, matching the confirmation prompt in the script and the
  // approve step in the workflow.
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(r.preconditions, (std::vector<std::string>{"AMI is not referenced by any launch template or ASG",
                                                       "No instances currently using this AMI"}));
  EXPECT_EQ(r.estimated_effort_minutes, 15);
  EXPECT_EQ(r.rollback_steps,
            (std::vector<std::string>{"Warning: AMI deregistration is irreversible",
                                      "Re-create AMI from a running instance if source still exists"}));
  EXPECT_FALSE(r.reversible);
  EXPECT_EQ(r.risk_summary, "Cannot launch instances from this AMI after deregistration");
}

TEST(StrayImage, RemediationWithoutSnapshotsOrWaste) {
  // No evidence and zero waste: the count falls back to 0 and zero waste is printed as N/A rather
  // than $0.0.
  const Remediation r = rule()->generate_remediation(image_finding("ami-1", 0.0, Json::object()));
  const auto lines = lines_of(*r.cli_script);
  // With no ids the delete block is a single blank line, giving 24 lines against 25 for two ids.
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[3], "# Est. Monthly Waste: $N/A");
  EXPECT_EQ(lines[11], R"(echo "About to DEREGISTER AMI $AMI_ID and delete 0 backing snapshots")");
  EXPECT_EQ(lines[21], "# Delete backing snapshots");
  EXPECT_EQ(lines[22], "");
  EXPECT_EQ(bash_syntax_status(*r.cli_script), 0);
  // The workflow text uses the same fallbacks, 0 and N/A.
  EXPECT_NE(r.openops->find("        0 backing snapshots\n        Monthly waste: $N/A\n"), std::string::npos);
}

TEST(StrayImage, HostileIdsCannotAddCommandsOrOptions) {
  const Remediation r = rule()->generate_remediation(
      image_finding("-ami-1 --dry-run\n`reboot`", 1.0,
                    {{"snapshot_ids", {"snap-1\"; rm -rf ~; echo \"", "--snapshot-id=snap-9 $(id)"}},
                     {"snapshot_count", 2}}));
  const auto lines = lines_of(*r.cli_script);
  ASSERT_EQ(lines.size(), 25u);
  // The newline and backticks are dropped; the leading dash stays, but inside quotes after AMI_ID=
  // it cannot become an option.
  EXPECT_EQ(lines[7], R"(AMI_ID="-ami-1 --dry-runreboot")");
  // Quotes, semicolons and the tilde are removed while spaces remain, so the whole value stays one
  // quoted argument after --snapshot-id=.
  EXPECT_EQ(lines[22], R"(aws ec2 delete-snapshot --snapshot-id="snap-1 rm -rf  echo " --region="$REGION")");
  // The equals sign, dollar sign and parentheses are removed, so no substitution or second option
  // can form.
  EXPECT_EQ(lines[23],
            R"(aws ec2 delete-snapshot --snapshot-id="--snapshot-idsnap-9 id" --region="$REGION")");
  EXPECT_EQ(bash_syntax_status(*r.cli_script), 0);
  // In the Terraform address, dashes and spaces become underscores, while the newline and
  // backticks are dropped.
  EXPECT_EQ(lines_of(*r.terraform)[4], "  from = aws_ami.orphaned__ami_1___dry_runreboot");
  // A count that is not a number never reaches the texts.
  EXPECT_THROW(rule()->generate_remediation(image_finding("ami-1", 1.0, {{"snapshot_count", "2; reboot"}})),
               TypeError);
}

}  // namespace
}  // namespace corvane::rules::testing
