// AWS-CWL-002: CloudWatch Logs log groups that hold data and keep it forever
// (no retention policy).
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/log.h"
#include "corvane/base/pyfloat.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/confidence.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/remediation/artifact_text.h"
#include "corvane/remediation/aws_names.h"
#include "corvane/rules/log_group_name.h"
#include "corvane/rules/region_skips.h"
#include "corvane/rules/price_source.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::overprovisioned {
namespace {

// The logger is looked up once, on the first call, and then reused. scan, _evaluate_log_group,
// RegionSkips and TagRead::for_finding all write to this one logger.
spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.overprovisioned.endlessretention");
  return *instance;
}

// This is the price of one GB-month of stored logs, and it is used for every region. The evidence
// marks it as coming from the built-in us-east-1 table and calls the estimate approximate.
// Example: a 10 GB group costs 10 × 0.03 = 0.30 USD a month.
constexpr double _CWL_STORAGE_PRICE_PER_GB = 0.03;
// This is 2^30, so "GB" in this rule is a binary gigabyte. A group reporting 1073741824 stored
// bytes comes out at exactly 1.0 GB.
constexpr double kBytesPerGb = 1073741824.0;

// Each finding carries this text in its evidence under BLAST_RADIUS_REASON.
constexpr std::string_view kBlastRadiusReason =
    "Setting retention deletes logs older than the period. Policy itself is removable, but deleted logs are "
    "unrecoverable.";

class NoRetentionLogGroup final : public DescribedRule<NoRetentionLogGroup> {
 public:
  // The tag call is per resource, but it happens only for groups that pass the retention and size
  // gates in _evaluate_log_group. Groups with retention, or with nothing stored, cost no call
  // beyond the paginated describe.
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-CWL-002",
        .resource_type = "logs:log-group",
        .category = Category::OVERPROVISIONED,
        .cloud = Cloud::AWS,
        .required_permissions = RULE_PERMISSIONS.at("AWS-CWL-002"),
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1, "Resolve account ID"),
                ApiCallDescriptor("logs", "describe_log_groups", kFixedCall, 1,
                                  "Paginated list of all log groups"),
                ApiCallDescriptor("logs", "list_tags_log_group", kPerResourceCall, 1,
                                  "Tag fetch per log group (best-effort)"),
            },
    };
  }

  // Lists every log group in the region and returns one finding per group that qualifies. Entries
  // that cannot be judged are recorded as skips and do not abort the scan.
  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  // Builds commands for exactly the group named in finding.resource_id. When the name or the
  // region is refused, it builds an advisory with no commands instead.
  Remediation generate_remediation(const Finding& finding) const override;
  // LOW for every log group; reads nothing.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::LOW;
  }

 private:
  // scan calls this once per listed entry, through examine_or. Anything it throws becomes a skip
  // entry for that entry alone.
  std::optional<Finding> _evaluate_log_group(const Json& lg, aws::sdk::Client& logs,
                                             const std::string& region, const std::string& tenant_id,
                                             const std::string& account_id, TimePoint scan_time,
                                             const ScanOptions& options) const;
};

// ---- scan -------------------------------------------------------------------

// Page by page: each page's log groups are judged before the next is read.
std::vector<Finding> NoRetentionLogGroup::scan(const AwsSessionInterface& session, const std::string& region,
                                               const std::string& tenant_id,
                                               const ScanOptions& options) const {
  // The scan time is taken once. As a result, every finding from this scan has the same
  // scanned_at, and every exemption check is made against the same instant.
  const TimePoint scan_time = options.effective_scan_time();
  auto logs = session.client("logs", in_region(region));
  auto sts = session.client("sts", in_region(region));
  // The account ID is resolved through STS once, before any log group is read. It is then stamped
  // on each finding.
  const std::string account_id = caller_account(*sts);

  // RegionSkips gathers the entries that could not be judged. It reports them once, in
  // skips.report() after the last page.
  RegionSkips skips(options, logger(), rule_id(), region, "log groups");
  std::vector<Finding> findings;
  // The position counts entries across all pages, starting at 1. An entry without a usable name is
  // labelled by its place, for example "#11" for the eleventh entry.
  std::size_t position = 0;
  // describe_log_groups is paginated with no filter, so this is one call per page. Each page's
  // groups are judged before the next page is fetched.
  for (const Json& page : logs->paginate("describe_log_groups", Json::object())) {
    // A page that lacks "logGroups" contributes nothing, and the loop moves on to the next page.
    for (const Json& lg : optional_list(page, "logGroups")) {
      ++position;
      // examine_or runs the evaluation. If the evaluation throws, examine_or hands a label (the
      // logGroupName, or failing that the position) and the reason to skips.add.
      auto finding = examine_or(
          lg, "logGroupName", position,
          [&] { return _evaluate_log_group(lg, *logs, region, tenant_id, account_id, scan_time, options); },
          [&](const std::string& label, const std::string& reason) { skips.add(label, reason); });
      if (finding) findings.push_back(std::move(*finding));
    }
  }
  skips.report();
  return findings;
}

// One finding for a log group without retention that stores data; none when
// it has a retention policy (any value), stores nothing, or is exempt.
// Tags that could not be read exempt nothing. Throws the
// malformed-record errors for an entry without a name or with a byte count
// that is not a whole number from 0 up.
std::optional<Finding> NoRetentionLogGroup::_evaluate_log_group(
    const Json& lg, aws::sdk::Client& logs, const std::string& region, const std::string& tenant_id,
    const std::string& account_id, TimePoint scan_time, const ScanOptions& options) const {
  // A non-object entry is rejected before any of its fields is read.
  if (!lg.is_object()) throw TypeError("logGroups must be a list of log group records");
  // required_text throws when the name is missing, and the skip reason then reads "missing field
  // 'logGroupName'". An empty name passes that check and is rejected on the next line.
  const std::string name = required_text(lg, "logGroupName");
  if (name.empty()) throw ValueError("logGroupName is empty");
  // Any retention value that is present and not null counts as a policy, including 0. An explicit
  // JSON null is treated the same as no retention.
  if (lg.contains("retentionInDays") && !lg["retentionInDays"].is_null()) return std::nullopt;
  // optional_count does the whole-number check. The two lines below reject negative counts and
  // drop zero counts. Example: -5 is skipped with the reason "storedBytes -5 is not a size AWS
  // returns".
  const std::int64_t stored_bytes = optional_count(lg, "storedBytes");
  if (stored_bytes < 0)
    throw ValueError("storedBytes " + std::to_string(stored_bytes) + " is not a size AWS returns");
  // A group storing nothing returns here, before the tag call, so it costs no ListTagsLogGroup
  // request.
  if (stored_bytes == 0) return std::nullopt;

  // read_tags runs the fetch and captures a failure instead of throwing, so a group whose tags
  // were denied is still reported. A reply without "tags" counts as an empty tag map.
  const TagRead tag_read = read_tags("ListTagsLogGroup", [&] {
    const Json reply = logs.call("list_tags_log_group", Json{{"logGroupName", name}});
    return checked_tag_map(reply.value("tags", Json::object()), "tags");
  });
  const ExemptionCheckerInterface* checker = options.exemption_checker;
  // Exempt groups are still tag-read, because the exemption is decided from those tags. The
  // exemption check runs before for_finding, so an exempt group leaves no failed-read note.
  if (checker != nullptr && checker->is_exempt(to_tag_map(tag_read.tags()), scan_time)) return std::nullopt;
  // When the tag read failed, the finding's tags are empty. The failure is then recorded as a
  // failed read, for example "ListTagsLogGroup failed (AccessDeniedException), exemption not
  // checked".
  const Json& tags = tag_read.for_finding(options, logger(), rule_id(), region, name);

  // Example: 10737418240 bytes / 2^30 = 10.0 GB, which gives a monthly cost of 0.30. A group of
  // 1000 bytes is about 9.3e-7 GB, and its cost rounds to 0.0.
  const double stored_gb = static_cast<double>(stored_bytes) / kBytesPerGb;
  const double monthly_cost = stored_gb * _CWL_STORAGE_PRICE_PER_GB;
  // Ownership is judged from the tags that go into the finding. A failed read leaves those tags
  // empty, which makes the group UNOWNED.
  const bool owned = has_owner_key(tags);
  // The no_retention signal always scores 1.0. stored_bytes scores 1.0 only above 1 GB; otherwise
  // it scores 0.6. Example: exactly 1.0 GB gives 0.5 × 1.0 + 0.5 × 0.6 = 0.8, and that still maps
  // to HIGH.
  const Confidence confidence = ConfidenceEngine().evaluate({
      {.name = "no_retention", .value = true, .weight = 0.5, .score = 1.0},
      {.name = "stored_bytes", .value = stored_gb, .weight = 0.5, .score = stored_gb > 1.0 ? 1.0 : 0.6},
  });

  // Keys keep their insertion order when the evidence is dumped. Reordering these assignments
  // changes the serialized evidence text that callers compare.
  Json evidence = Json::object();
  evidence["log_group_name"] = name;
  // This is always null, because any group that had retention returned before this point.
  evidence["retention_days"] = nullptr;
  evidence["stored_bytes"] = stored_bytes;
  // The value is rounded to 2 places, so any group under 0.005 GB records 0.0.
  evidence["stored_gb"] = py_round(stored_gb, 2);
  // The verdict rests only on the current describe record, and no history is read.
  evidence["lookback_days"] = 0;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = kBlastRadiusReason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_APPROXIMATE;
  // This records "built-in table, us-east-1" as the source of the 0.03 price.
  note_price_source(evidence, kBuiltInTableUsEast1);

  // The group name becomes resource_id. generate_remediation reads that field back as the exact
  // group to target.
  return Finding({
      .tenant_id = tenant_id,
      .cloud = Cloud::AWS,
      .account_id = account_id,
      .region = region,
      .resource_id = name,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .blast_radius = BlastRadiusLevel::LOW,
      .estimated_monthly_waste_usd = py_round(monthly_cost, 2),
      .ownership_signal = owned ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED,
      .scanned_at = iso_format(scan_time),
  });
}

// ---- remediation ------------------------------------------------------------

// The name is one AWS accepts and the sanitiser leaves unchanged, so it is
// the group that was found; values stand inside double quotes, and the check
// reads the retention of that exact group, not the first one sharing its prefix.
constexpr std::string_view kBashScript = R"txt(#!/bin/bash
# Corvane — {{rule_id}}: Set retention on {{name}}
set -euo pipefail

# Check current retention
CURRENT=$(aws logs describe-log-groups --log-group-name-prefix "{{name}}" --region "{{region}}" --query "logGroups[?logGroupName=='{{name}}'].retentionInDays | [0]" --output text)
if [ "$CURRENT" != "None" ] && [ "$CURRENT" != "null" ]; then
  echo "Log group {{name}} already has retention: $CURRENT days. Aborting."
  exit 0
fi

aws logs put-retention-policy --log-group-name "{{name}}" --retention-in-days 90 --region "{{region}}"
echo "Retention set to 90 days on {{name}}"
)txt";

// Every line is a Terraform comment. It is a hint to set retention_in_days on the group's own
// resource, not a resource block that could be applied.
constexpr std::string_view kTerraform = R"txt(# Corvane — {{rule_id}}: {{name}}
# Set retention policy on log group
# resource "aws_cloudwatch_log_group" "..." {
#   retention_in_days = 90
# }
)txt";

// Notify, then approve with a 48-hour timeout, then run the same put-retention-policy as the bash
// script. Unlike the script, it has no prior check for existing retention.
constexpr std::string_view kOpenOps = R"txt(name: "set-retention-{{name}}"
steps:
  - notify:
      message: "Log group {{name}} has no retention policy — storage growing indefinitely"
  - approve:
      timeout: 48h
  - execute:
      action: |
        aws logs put-retention-policy --log-group-name "{{name}}" --retention-in-days 90 --region "{{region}}"
)txt";

// A name the sanitiser would change names another group: no command at all.
constexpr std::string_view kAdvisoryOpenOps = R"txt(name: "set-retention"
steps:
  - notify:
      message: "Log group without retention found by {{rule_id}}; no command is proposed: {{why}}. Set a retention policy on it by its exact name."
  - approve:
      timeout: 48h
)txt";

// This removes the policy again. It is inserted as the first rollback step, ahead of the note that
// deleted logs stay lost.
constexpr std::string_view kRollback =
    R"txt(aws logs delete-retention-policy --log-group-name "{{name}}" --region "{{region}}")txt";

// Only resource_id and region are read from the finding. The evidence plays no part in this rule's
// proposal.
Remediation NoRetentionLogGroup::generate_remediation(const Finding& finding) const {
  // Both paths share this base: no automation, approval required, and marked irreversible, because
  // logs deleted under the new retention cannot be restored.
  Remediation proposal{
      .safe_to_automate = false,
      .requires_approval = true,
      .preconditions = {"Verify retention period meets compliance/audit requirements",
                        "Check if logs are shipped to a separate archive (e.g., S3, SIEM)",
                        "Confirm with security team if log group is in compliance scope"},
      .estimated_effort_minutes = 5,
      .rollback_steps = {"Note: Restores infinite retention but does NOT recover deleted logs"},
      .reversible = false,
      .risk_summary =
          "Setting retention deletes logs older than the period. This is irreversible. Verify "
          "compliance requirements before applying.",
  };
  // An empty result means the name may be placed into commands. Otherwise the result is the reason
  // it may not, which is shown later in the advisory.
  std::string refusal = log_group_command_refusal(finding.resource_id);
  // The region is checked only when the name passed, so the name's reason takes precedence.
  // Example: the name "ok" with the region "us-east-1 --profile prod" is refused for its region.
  if (refusal.empty() && !is_region_name(finding.region))
    refusal = "the region is not a valid AWS region name";
  if (!refusal.empty()) {
    // On this path the rollback step describes the removal in words and never contains the refused
    // name. It goes in front of the note.
    proposal.rollback_steps.insert(
        proposal.rollback_steps.begin(),
        "Remove the retention policy with aws logs delete-retention-policy, naming the "
        "log group exactly");
    // The refused path gets no bash script and no Terraform, only the advisory OpenOps text. That
    // text carries the rule ID and the refusal reason, but not the group name.
    return without_commands(std::move(proposal),
                            render_artifact(kAdvisoryOpenOps, {{"rule_id", ArtifactValue::text(rule_id())},
                                                               {"why", ArtifactValue::rendered(refusal)}}));
  }
  // Each command template fills in these three values; the name and region sit inside double
  // quotes in the text.
  const ArtifactValues values = {
      {"rule_id", ArtifactValue::text(rule_id())},
      {"name", ArtifactValue::text(finding.resource_id)},
      {"region", ArtifactValue::text(finding.region)},
  };
  proposal.cli_script = render_artifact(kBashScript, values);
  proposal.terraform = render_artifact(kTerraform, values);
  proposal.openops = render_artifact(kOpenOps, values);
  // The concrete delete-retention-policy command goes first. The irreversibility note follows it.
  proposal.rollback_steps.insert(proposal.rollback_steps.begin(), render_artifact(kRollback, values));
  return proposal;
}

}  // namespace
}  // namespace corvane::rules::overprovisioned

// The tests load the rule from the plug-in by its rule ID, through this entry point.
CORVANE_RULE_PLUGIN(corvane::rules::overprovisioned::NoRetentionLogGroup)
