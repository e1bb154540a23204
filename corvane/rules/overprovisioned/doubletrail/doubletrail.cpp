// AWS-CT-001: CloudTrail trails that duplicate a multi-region trail's
// coverage. Account-wide: it runs once per account.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/log.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/confidence.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/rules/region_skips.h"
#include "corvane/rules/price_source.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::overprovisioned {
namespace {

// Built on first call and shared by every later call, so scan, its record loop and its error paths
// all log under one logger name.
spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.overprovisioned.doubletrail");
  return *instance;
}

// Flat monthly waste put on every finding, whatever the trail's size, events or region; no
// discounted figure is derived from it, so adjusted waste stays unset even when the scan has a
// cost estimator.
constexpr double _COST_PER_EXTRA_TRAIL_MONTHLY = 2.0;

// The two values of "redundancy_reason": the first for a multi-region trail beside another
// multi-region trail that is kept, the second for a single-region trail beside any multi-region
// trail. The value is also fed to the confidence engine.
constexpr std::string_view kDuplicateMultiRegion = "duplicate_multi_region";
constexpr std::string_view kCoveredByMultiRegion = "covered_by_multi_region";
// Stored under the blast-radius evidence key of each finding; the remediation's risk summary
// repeats it with a closing clause.
constexpr std::string_view kBlastRadiusReason =
    "Deleting a trail stops audit logging for its scope. Verify the retained trail provides equivalent "
    "coverage.";

// IsMultiRegionTrail: false when absent; TypeError when not a truth value.
bool is_multi_region(const Json& trail) {
  // A JSON null counts as absent, so such a trail is single-region; a string such as "true" throws
  // instead, which scan turns into a skipped record.
  const auto it = trail.find("IsMultiRegionTrail");
  if (it == trail.end() || it->is_null()) return false;
  if (!it->is_boolean()) throw TypeError("IsMultiRegionTrail must be true or false");
  return it->get<bool>();
}

// The account an ARN names ("arn:aws:cloudtrail:us-east-1:111111111111:trail/x"
// gives "111111111111"); empty when the text has no account field.
std::string arn_account(const std::string& arn) {
  // Steps past the first four colons, then takes the text up to the fifth: for
  // "arn:aws:cloudtrail:us-east-1:111111111111:trail/x" the colons after "arn", "aws",
  // "cloudtrail" and "us-east-1" leave start at "111111111111". Text with fewer than five colons
  // gives an empty string, which scan treats as the scanning account's own trail.
  std::size_t start = 0;
  for (int field = 0; field < 4; ++field) {
    start = arn.find(':', start);
    if (start == std::string::npos) return "";
    ++start;
  }
  const std::size_t end = arn.find(':', start);
  return end == std::string::npos ? "" : arn.substr(start, end - start);
}

class RedundantCloudTrail final : public DescribedRule<RedundantCloudTrail> {
 public:
  // Each API call is declared fixed at one call per run, whatever the number of trails.
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-CT-001",
        .resource_type = "cloudtrail:trail",
        .category = Category::OVERPROVISIONED,
        .cloud = Cloud::AWS,
        .required_permissions = RULE_PERMISSIONS.at("AWS-CT-001"),
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1, "Resolve account ID"),
                ApiCallDescriptor("cloudtrail", "describe_trails", kFixedCall, 1,
                                  "List all trails in account"),
            },
        .is_global = true,
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // MEDIUM for every trail; reads nothing.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::MEDIUM;
  }

 private:
  std::optional<Finding> _create_finding(const Json& trail, std::size_t trail_count,
                                         const std::string& region, const std::string& tenant_id,
                                         const std::string& account_id, TimePoint scan_time,
                                         const ExemptionCheckerInterface* checker,
                                         std::string_view reason) const;
};

// ---- scan -------------------------------------------------------------------

// The account's own trails of the scanned region, each once, without shadow
// trails: a member account would otherwise see its organization's trail,
// which it neither owns nor pays for. A trail whose ARN names another account
// is left out altogether: never reported, never the one kept. Each redundant
// trail is reported in its home region.
std::vector<Finding> RedundantCloudTrail::scan(const AwsSessionInterface& session, const std::string& region,
                                               const std::string& tenant_id,
                                               const ScanOptions& options) const {
  // Read once, so the exemption checks and every finding's scanned_at share one instant.
  const TimePoint scan_time = options.effective_scan_time();
  auto cloudtrail = session.client("cloudtrail", in_region(region));
  auto sts = session.client("sts", in_region(region));
  // The STS account is both the owner that trail ARNs are compared with and the account every
  // finding carries.
  const std::string account_id = caller_account(*sts);

  Json reply;
  try {
    // Without shadow trails, a region lists only the trails homed there, so a trail is not also
    // seen through its copies in other regions.
    reply = cloudtrail->call("describe_trails", Json{{"includeShadowTrails", false}});
  } catch (const aws::sdk::ClientError& error) {
    // A refused listing is no evidence of "no trails": the run is partial.
    logger().warn("CloudTrail describe_trails failed: {}", error.what());
    // The skipped sink is optional; without it only the warning records the failure, and the empty
    // result stands.
    if (options.skipped != nullptr) options.skipped->add("trails", failure_text("DescribeTrails", error));
    return {};
  }

  // Malformed records are gathered here and reported together by report() after the loop.
  RegionSkips skips(options, logger(), rule_id(), region, "trails");
  std::vector<Json> trails;
  std::set<std::string> seen;
  // One-based position in the listing, used to label a record that has no usable name.
  std::size_t position = 0;
  for (const Json& trail : optional_list(reply, "trailList")) {
    ++position;
    try {
      // The field reads below keep no values: they run only so that a malformed field throws here,
      // where the record is skipped, rather than later in the sort or in _create_finding.
      if (!trail.is_object()) throw TypeError("trailList must be a list of trail records");
      const std::string arn = required_text(trail, "TrailARN");
      if (arn.empty()) throw ValueError("TrailARN is empty");
      optional_text(trail, "Name");
      optional_text(trail, "HomeRegion");
      optional_text(trail, "S3BucketName");
      is_multi_region(trail);
      // An empty owner, from an ARN with no account field, is kept as the account's own trail.
      if (const std::string owner = arn_account(arn); !owner.empty() && owner != account_id) {
        logger().debug("trail {} belongs to account {}, not {}", arn, owner, account_id);
        continue;
      }
      // A repeated ARN keeps its first listing and adds nothing more.
      if (seen.insert(arn).second) trails.push_back(trail);
    } catch (const std::exception& error) {
      // Errors other than malformed records propagate and fail the scan.
      if (!is_malformed_record(error)) throw;
      skips.add(record_label(trail, "Name", position), malformed_text(error));
    }
  }
  skips.report();
  // Only the account's own unique trails count here; fewer than two leaves nothing to be
  // redundant. The same count becomes trail_count in every finding.
  if (trails.size() < 2) return {};

  // Partitioning keeps listing order within each group, so single-region findings follow the
  // listing.
  std::vector<Json> multi, single;
  for (const Json& trail : trails) (is_multi_region(trail) ? multi : single).push_back(trail);

  std::vector<Finding> findings;
  const auto add = [&](const Json& trail, std::string_view reason) {
    auto finding = _create_finding(trail, trails.size(), region, tenant_id, account_id, scan_time,
                                   options.exemption_checker, reason);
    if (finding) findings.push_back(std::move(*finding));
  };
  // The first multi-region trail by name is kept and the rest are reported: multi-region trails
  // "b", "a", "c" sort to "a", "b", "c", so "b" and "c" are findings.
  if (multi.size() >= 2) {
    // Code-point order of names; equal names keep their listing order.
    std::stable_sort(multi.begin(), multi.end(), [](const Json& a, const Json& b) {
      return optional_text(a, "Name") < optional_text(b, "Name");
    });
    for (std::size_t i = 1; i < multi.size(); ++i) add(multi[i], kDuplicateMultiRegion);
  }
  // Single-region trails are redundant only beside a multi-region trail; two single-region trails
  // alone give no finding.
  if (!multi.empty()) {
    for (const Json& trail : single) add(trail, kCoveredByMultiRegion);
  }
  return findings;
}

// The finding for one redundant trail, in its home region; none when the
// exemption checker exempts it (trails carry no tags here).
std::optional<Finding> RedundantCloudTrail::_create_finding(
    const Json& trail, std::size_t trail_count, const std::string& region, const std::string& tenant_id,
    const std::string& account_id, TimePoint scan_time, const ExemptionCheckerInterface* checker,
    std::string_view reason) const {
  // A missing name becomes "unknown" and a missing home region falls back to the scanned region,
  // which then becomes the finding's region.
  const std::string name = optional_text(trail, "Name", "unknown");
  const std::string home_region = optional_text(trail, "HomeRegion", region);
  // The checker sees an empty tag map, so its decision cannot depend on the trail's tags; the same
  // empty object is the finding's tags.
  const Json tags = Json::object();
  if (checker != nullptr && checker->is_exempt(to_tag_map(tags), scan_time)) return std::nullopt;

  // trail_count weighs 0.7 and scores 0.6 below three trails, else 1.0; redundancy_type weighs 0.3
  // at 0.8. The tests see MEDIUM with two trails and HIGH with three or more.
  const auto count = static_cast<std::int64_t>(trail_count);
  const Confidence confidence = ConfidenceEngine().evaluate({
      {.name = "trail_count", .value = count, .weight = 0.7, .score = count < 3 ? 0.6 : 1.0},
      {.name = "redundancy_type", .value = std::string(reason), .weight = 0.3, .score = 0.8},
  });

  Json evidence = Json::object();
  evidence["trail_name"] = name;
  evidence["trail_arn"] = optional_text(trail, "TrailARN");
  // Cannot throw here: scan has already checked this field for every trail it keeps.
  evidence["is_multi_region"] = is_multi_region(trail);
  evidence["home_region"] = home_region;
  evidence["s3_bucket"] = optional_text(trail, "S3BucketName", "unknown");
  evidence["total_trails_in_account"] = count;
  evidence["redundancy_reason"] = std::string(reason);
  // Zero because the rule reads no metrics window; its evidence is the trail listing alone.
  evidence["lookback_days"] = 0;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = kBlastRadiusReason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_APPROXIMATE;
  // The price is recorded as the built-in us-east-1 table's for every home region.
  note_price_source(evidence, kBuiltInTableUsEast1);

  // Every finding is placed in the trail's home region rather than the scanned region.
  return Finding({
      .tenant_id = tenant_id,
      .cloud = Cloud::AWS,
      .account_id = account_id,
      .region = home_region,
      .resource_id = name,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .blast_radius = BlastRadiusLevel::MEDIUM,
      .estimated_monthly_waste_usd = _COST_PER_EXTRA_TRAIL_MONTHLY,
      .ownership_signal = OwnershipSignal::UNKNOWN,
      .scanned_at = iso_format(scan_time),
  });
}

// ---- remediation ------------------------------------------------------------

// Advisory: the same checks and the way back for every trail; no artifact.
Remediation RedundantCloudTrail::generate_remediation(const Finding&) const {
  // Built without reading the finding, so every trail gets the same checks and no script,
  // Terraform or workflow artifact.
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .preconditions = {"Verify trail is not required by a separate compliance mandate",
                        "Check if trail feeds a distinct SIEM or log analysis pipeline",
                        "Confirm the retained trail covers all required regions and management events"},
      .estimated_effort_minutes = 15,
      .rollback_steps = {"Recreate trail with same configuration (historical events remain in S3)"},
      .reversible = true,
      .risk_summary =
          "Deleting a trail stops audit logging for its scope. Verify the retained trail provides "
          "equivalent coverage before removing duplicates.",
  };
}

}  // namespace
}  // namespace corvane::rules::overprovisioned

// Registers the class so the plug-in loader can find it by rule ID.
CORVANE_RULE_PLUGIN(corvane::rules::overprovisioned::RedundantCloudTrail)
