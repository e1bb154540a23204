// AWS-CWL-001: CloudWatch log groups without streams, or whose newest event
// is more than 30 days old.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/base/log.h"
#include "corvane/base/pyfloat.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/confidence.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/remediation/artifact_text.h"
#include "corvane/remediation/aws_names.h"
#include "corvane/rules/listed_price.h"
#include "corvane/rules/log_group_name.h"
#include "corvane/rules/paged_reads.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::idle {
namespace {

// Function-local static, so the logger is fetched once on first use and then shared by scan,
// examine and skip.
spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.idle.idleloggroup");
  return *instance;
}

// A group is idle when its newest event is more than 30 days older than the scan time. Exactly
// 30.0 days is not idle, but 30.04 is. The value is also written to the evidence as lookback_days.
constexpr int kIdleDays = 30;
// Age at which the last_event_age signal reaches its full score. For example, 45 days scores 45/60
// = 0.75, and 90 days is capped at 1.0.
constexpr double kFullStalenessDays = 60.0;
// 2^30, so storedBytes 2147483648 is passed to the estimator as 2.0 GiB.
constexpr double kBytesPerGib = 1073741824.0;
// The last millisecond of year 9999: a later event time is no time AWS returns.
constexpr std::int64_t kLastMillisecond = 253402300799999;

// Copied into the evidence of every finding, next to the LOW blast radius.
constexpr std::string_view kBlastRadiusReason = "Log groups have no downstream resource dependencies";

// Loaded as a plug-in through the macro at the end of the file. scan lists every group and hands
// each one to examine. generate_remediation works only from a finding's resource_id and region.
class IdleCloudWatchLogGroup final : public DescribedRule<IdleCloudWatchLogGroup> {
 public:
  // list_tags_log_group is marked as a conditional per-resource call because examine reads tags
  // only after a group has been judged idle.
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-CWL-001",
        .resource_type = "logs:log-group",
        .category = Category::IDLE,
        .cloud = Cloud::AWS,
        .required_permissions = RULE_PERMISSIONS.at("AWS-CWL-001"),
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1, "Resolve account ID"),
                ApiCallDescriptor("logs", "describe_log_groups", kFixedCall, 1,
                                  "Paginated list of all log groups"),
                ApiCallDescriptor("logs", "describe_log_streams", kPerResourceCall, 1,
                                  "Check last event timestamp per log group"),
                ApiCallDescriptor("logs", "list_tags_log_group", kPerResourceConditionalCall, 1,
                                  "Fetch tags only for log groups identified as idle"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // LOW for every log group; reads nothing.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::LOW;
  }

 private:
  // Bundles the per-scan values so that examine takes a single argument. Most members are
  // references to scan's locals and arguments, so a Context must not outlive the scan call that
  // built it.
  struct Context {
    aws::sdk::Client& logs;
    const std::string& region;
    const std::string& tenant_id;
    const std::string& account_id;
    const ScanOptions& options;
    // Held by value. Every age, exemption-expiry check and scanned_at in one scan uses this same
    // instant.
    TimePoint scan_time;
  };
  std::optional<Finding> examine(const Json& group, const Context& context) const;
  // Records the group as skipped and returns nullopt, so examine can end with "return skip(...)".
  std::nullopt_t skip(const Context& context, const std::string& name, const std::string& reason) const {
    skip_resource(context.options, logger(), rule_id(), context.region, name, reason);
    return std::nullopt;
  }
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> IdleCloudWatchLogGroup::scan(const AwsSessionInterface& session,
                                                  const std::string& region, const std::string& tenant_id,
                                                  const ScanOptions& options) const {
  // Taken once before any call, so groups examined late in a long scan are aged against the same
  // time as the first.
  const TimePoint scan_time = options.effective_scan_time();
  auto logs = session.client("logs", in_region(region));
  auto sts = session.client("sts", in_region(region));
  // Resolved once through STS and reused in every finding of this region.
  const std::string account_id = caller_account(*sts);
  const Context context{*logs, region, tenant_id, account_id, options, scan_time};

  std::vector<Finding> findings;
  // One-based count of groups across all pages. In the test, the 13th group has no logGroupName
  // and is reported as skipped under the name "#13".
  std::size_t position = 0;
  for (const Json& page : logs->paginate("describe_log_groups", Json::object())) {
    for (const Json& group : optional_list(page, "logGroups")) {
      ++position;
      // In the test, a group that examine rejects for a missing logGroupName is recorded in the
      // skipped list, and the scan goes on to the next group.
      auto finding = examine_or_skip(options, logger(), rule_id(), region, group, "logGroupName", position,
                                     [&] { return examine(group, context); });
      if (finding) findings.push_back(std::move(*finding));
    }
  }
  return findings;
}

// One finding for an idle group that is not exempt; none for a group with a
// recent (or unknown) last event. A group whose streams could not be read is
// skipped and named: a failed read shows no "no streams".
std::optional<Finding> IdleCloudWatchLogGroup::examine(const Json& group, const Context& context) const {
  // Throws when the field is absent. That throw is how the unnamed group in the test ends up
  // skipped with "missing field 'logGroupName'".
  const std::string name = required_text(group, "logGroupName");
  const std::int64_t stored_bytes = optional_count(group, "storedBytes");
  if (stored_bytes < 0)
    throw ValueError("storedBytes " + std::to_string(stored_bytes) + " is not a size AWS returns");
  // Kept as raw Json, so "no policy" (null) stays distinct from a number and is copied unchanged
  // into the evidence.
  const Json retention = group.value("retentionInDays", Json());
  if (!retention.is_null() && !retention.is_number_integer())
    throw TypeError("retentionInDays must be a whole number");

  // The newest stream; an empty page with a token is not "no streams".
  Json streams;
  // Ordered by LastEventTime, descending, with a limit of 1, so the first stream found is the
  // newest. Pages are read until one holds a stream or no token is left. A token returned twice
  // fails the read as a PaginationError.
  try {
    streams = optional_list(
        first_page_that(
            context.logs, "describe_log_streams",
            Json{{"logGroupName", name}, {"orderBy", "LastEventTime"}, {"descending", true}, {"limit", 1}},
            [](const Json& page) { return !optional_list(page, "logStreams").empty(); }),
        "logStreams");
  } catch (const aws::sdk::SdkError& error) {
    // Only SDK errors are caught. For example, a denied call skips the group with
    // "DescribeLogStreams failed (AccessDeniedException)". Treating the failure as "no streams"
    // would report a group that may be in use.
    return skip(context, name, failure_text("DescribeLogStreams", error));
  }
  const bool has_streams = !streams.empty();
  std::optional<double> last_event_age_days;
  if (has_streams) {
    // Milliseconds since the epoch.
    const std::int64_t last_event_ms = optional_count(streams[0], "lastEventTimestamp");
    // The upper bound also keeps the multiplication by 1000 below within int64 (about 2.5e17).
    if (last_event_ms < 0 || last_event_ms > kLastMillisecond)
      throw ValueError("lastEventTimestamp " + std::to_string(last_event_ms) + " is not a time AWS returns");
    // A stream with timestamp 0 leaves the age empty, so a group whose newest stream has no time
    // is never idle.
    if (last_event_ms != 0) {
      const auto last_event = TimePoint(std::chrono::microseconds(last_event_ms * 1000));
      // A future event gives a negative age, which is not above 30, so that group is not reported.
      last_event_age_days = age_days(last_event, context.scan_time);
    }
  }
  // Idle when there are no streams, or when a known age exceeds 30. For example, 30.04 days is
  // idle, while 30.0 days, an empty age or a negative age is not.
  const bool idle = !has_streams || (last_event_age_days && *last_event_age_days > kIdleDays);
  if (!idle) return std::nullopt;

  // Tags that could not be read exempt nothing: the group is reported
  // with ownership UNKNOWN.
  const TagRead tag_read = read_tags("ListTagsLogGroup", [&] {
    const Json reply = context.logs.call("list_tags_log_group", Json{{"logGroupName", name}});
    return checked_tag_map(reply.value("tags", Json::object()), "tags");
  });
  const ExemptionCheckerInterface* checker = context.options.exemption_checker;
  // An exempt group yields no finding even though its tags were read, as /app/exempt shows in the
  // test.
  if (checker != nullptr && checker->is_exempt(to_tag_map(tag_read.tags()), context.scan_time))
    return std::nullopt;
  // In the test, a failed tag read gives the finding an empty tag object and names the failure
  // among the failed reads.
  const Json& tags = tag_read.for_finding(context.options, logger(), rule_id(), context.region, name);
  const bool tag_fetch_failed = !tag_read.ok();

  // In the test, "OWNER" and "CreatedBy" do not count as owner keys.
  const bool owner_key = has_owner_key(tags);
  // Weights are 0.4, 0.3 and 0.3. Dereferencing the age is valid here because an idle group with
  // streams always has an age. For example, /app/30-04 scores about 0.5, 0.2 (retention 7) and 0.2
  // (tagged), and is rated LOW. A group with no streams, no retention and no tags scores 1.0 on
  // all three and is rated HIGH.
  const Confidence confidence = ConfidenceEngine().evaluate({
      has_streams ? ConfidenceSignal{.name = "last_event_age",
                                     .value = *last_event_age_days,
                                     .weight = 0.4,
                                     .score = std::min(*last_event_age_days / kFullStalenessDays, 1.0)}
                  : ConfidenceSignal{.name = "no_streams", .value = true, .weight = 0.4, .score = 1.0},
      retention.is_null()
          ? ConfidenceSignal{.name = "no_retention", .value = true, .weight = 0.3, .score = 1.0}
          : ConfidenceSignal{.name = "has_retention", .value = false, .weight = 0.3, .score = 0.2},
      tag_fetch_failed
          ? ConfidenceSignal{.name = "tag_fetch_failed", .value = true, .weight = 0.3, .score = 0.5}
      : owner_key ? ConfidenceSignal{.name = "tagged", .value = false, .weight = 0.3, .score = 0.2}
                  : ConfidenceSignal{.name = "untagged", .value = true, .weight = 0.3, .score = 1.0},
  });

  // Stored data priced through the estimator, never from a guess.
  std::optional<double> monthly, adjusted;
  // Empty groups are priced at 0.0 without an estimator, and adjusted stays empty. A non-empty
  // group without an estimator keeps both values empty; for example, 4096 bytes gives null.
  if (stored_bytes == 0) {
    monthly = 0.0;
  } else if (context.options.cost_estimator != nullptr) {
    monthly = context.options.cost_estimator->estimate_monthly_waste(
        "cloudwatch_log_group", context.region, "storage_per_gb_month",
        static_cast<double>(stored_bytes) / kBytesPerGib);
    if (monthly) adjusted = context.options.cost_estimator->apply_discount(*monthly);
  }

  // The test compares the dumped text, whose key order follows these assignments, so reordering
  // them changes the output.
  Json evidence = Json::object();
  evidence["has_streams"] = has_streams;
  evidence["tag_fetch_failed"] = tag_fetch_failed;
  // Rounded to one decimal, so 30.04 days is shown as 30.0. It is null when there are no streams
  // or no timestamp.
  evidence["last_event_age_days"] = last_event_age_days ? Json(py_round(*last_event_age_days, 1)) : Json();
  evidence["retention_days"] = retention;
  evidence["stored_bytes"] = stored_bytes;
  evidence["lookback_days"] = kIdleDays;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = kBlastRadiusReason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_APPROXIMATE;
  // In the test, a lapsed exemption appends "exempt_expired": true after cost_estimate_quality.
  note_expired_exemption(evidence, checker, tags, context.scan_time);

  return Finding({
      .tenant_id = context.tenant_id,
      .cloud = Cloud::AWS,
      .account_id = context.account_id,
      .region = context.region,
      .resource_id = name,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .blast_radius = BlastRadiusLevel::LOW,
      .estimated_monthly_waste_usd = monthly,
      .adjusted_monthly_waste_usd = adjusted,
      .ownership_signal = tag_fetch_failed ? OwnershipSignal::UNKNOWN
                          : owner_key      ? OwnershipSignal::OWNED
                                           : OwnershipSignal::UNOWNED,
      .scanned_at = iso_format(context.scan_time),
  });
}

// ---- remediation ------------------------------------------------------------

// Values stand inside double quotes and as "--opt=value", so a value starting
// with "-" can never read as an option. The name is one AWS accepts and the
// sanitiser leaves unchanged, so it is the group that was found.
constexpr std::string_view kBashScript = R"txt(#!/bin/bash
# Corvane — {{rule_id}}: {{name}}
set -euo pipefail

# Option 1: Set retention (less destructive)
# aws logs put-retention-policy --log-group-name="{{name}}" --retention-in-days=1 --region="{{region}}"

# Option 2: Delete log group
read -p "Delete log group {{name}}? Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

aws logs delete-log-group --log-group-name="{{name}}" --region="{{region}}"
echo "Deleted log group {{name}}"
)txt";

// Terraform "removed" block with destroy = true. The resource address is idle_ followed by the
// label from terraform_label.
constexpr std::string_view kTerraform = R"txt(# Corvane — {{rule_id}}: {{name}}
removed {
  from = aws_cloudwatch_log_group.idle_{{label}}
  lifecycle { destroy = true }
}
)txt";

// Notifies, waits up to 48h for approval, then runs the same delete command as the script. The
// inner quotes are escaped for the YAML double-quoted string.
constexpr std::string_view kOpenOps = R"txt(name: remediate-loggroup
steps:
  - notify:
      message: "Idle log group {{name}}"
  - approve:
      timeout: 48h
  - execute:
      action: "aws logs delete-log-group --log-group-name=\"{{name}}\" --region=\"{{region}}\""
)txt";

// A name that the sanitiser would change names another group: no command.
constexpr std::string_view kAdvisoryOpenOps = R"txt(name: remediate-loggroup
steps:
  - notify:
      message: "Idle log group found by {{rule_id}}; no command is proposed: {{why}}. Review it and delete it by its exact name."
  - approve:
      timeout: 48h
)txt";

// The Terraform label: the name with every character outside [A-Za-z0-9_]
// as "_", leading underscores removed.
std::string terraform_label(std::string_view name) {
  // For example, "/aws/lambda/my-fn" becomes "_aws_lambda_my_fn" here, and "aws_lambda_my_fn"
  // after the trim below.
  std::string label = ArtifactValue::address(name).str();
  // Erases everything up to the first non-underscore. A label made only of underscores becomes
  // empty. "___x" gives "x", and "//--svc.v2" gives "svc_v2".
  label.erase(
      0, label.find_first_not_of('_') == std::string::npos ? label.size() : label.find_first_not_of('_'));
  return label;
}

// The rule id in the texts is this rule's own, not the finding's. The test passes a finding marked
// AWS-OTHER-999 and gets AWS-CWL-001.
Remediation IdleCloudWatchLogGroup::generate_remediation(const Finding& finding) const {
  // Never automatable and always gated by approval. Commands are added below only when the name
  // passes the refusal check.
  Remediation proposal{
      .safe_to_automate = false,
      .requires_approval = true,
      .preconditions = {"Log group has no active log streams",
                        "No application is configured to write to this log group"},
      .estimated_effort_minutes = 10,
      .rollback_steps = {"Warning: log group deletion is irreversible",
                         "Export logs to S3 before deletion if needed for compliance"},
      .reversible = false,
      .risk_summary = "Permanent log data loss if not exported before deletion",
  };
  // Non-empty for names the tests list as refused: a "#", 300 characters, quotes with ";", or a
  // newline.
  const std::string refusal = log_group_command_refusal(finding.resource_id);
  if (!refusal.empty()) {
    // In the test, this leaves cli_script and terraform empty. The six-line advisory holds the
    // reason but not the name and has no execute step.
    return without_commands(std::move(proposal),
                            render_artifact(kAdvisoryOpenOps, {{"rule_id", ArtifactValue::text(rule_id())},
                                                               {"why", ArtifactValue::rendered(refusal)}}));
  }
  // The name goes in as an identifier and the label as already-rendered text, since
  // terraform_label has reduced it to [A-Za-z0-9_].
  const ArtifactValues values = {
      {"rule_id", ArtifactValue::text(rule_id())},
      {"name", ArtifactValue::identifier(finding.resource_id)},
      {"label", ArtifactValue::rendered(terraform_label(finding.resource_id))},
      {"region", ArtifactValue::text(finding.region)},
  };
  proposal.cli_script = render_artifact(kBashScript, values);
  proposal.terraform = render_artifact(kTerraform, values);
  proposal.openops = render_artifact(kOpenOps, values);
  return proposal;
}

}  // namespace
}  // namespace corvane::rules::idle

// Registers the rule in the plug-in, which is how load_rule finds it by "AWS-CWL-001".
CORVANE_RULE_PLUGIN(corvane::rules::idle::IdleCloudWatchLogGroup)
