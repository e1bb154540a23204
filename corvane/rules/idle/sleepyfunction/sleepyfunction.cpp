// AWS-LAMBDA-001: Lambda functions nobody invoked in 30 days, priced by the
// provisioned concurrency they hold.
#include <cmath>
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
#include "corvane/core/samplegauge.h"
#include "corvane/providers/aws/cloudwatch.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/remediation/artifact_text.h"
#include "corvane/rules/idle/fallback_price.h"
#include "corvane/rules/paged_reads.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::idle {
namespace {

// Registers a rule that lists every Lambda function in a region page by page; for each one it
// reads the tags, drops exempt or parked functions, sums Invocations over one 30-day period and
// reports functions with none. For a reported function it totals provisioned concurrency over
// every page of configurations and prices it by architecture, from a pricing snapshot or a fixed
// per-GB-second fallback, scaled by memory and the seconds in a month. Confidence weighs the
// missing invocations against an owner tag and drops from HIGH to MEDIUM when the function's last
// modification is too recent for the lookback. A failed read of invocations or concurrency skips
// the function and names it. Remediation fills a delete script, a Terraform removed block and an
// approval workflow from fixed templates.
spdlog::logger& logger() {
  // The logger is looked up once, on first use, and shared by every later call.
  static const auto instance = log::get("corvane.rules.idle.sleepyfunction");
  return *instance;
}

// One constant sets both the metric window and the age check.
constexpr int _LOOKBACK_DAYS = 30;
// US dollars per GB-second of provisioned concurrency, for regions the
// snapshot does not price.
constexpr double _PROVISIONED_CONCURRENCY_COST_PER_GB_SECOND = 4.646e-06;
// 30 days × 86400 seconds.
constexpr std::int64_t _SECONDS_PER_MONTH = 2592000;

constexpr std::string_view kBlastRadiusReason =
    "Function has not been invoked in 30+ days; likely safe to delete but verify no scheduled triggers";

// The loader is built on first use and shared by every price lookup.
const pricing::SnapshotLoader& _get_lambda_snapshot() {
  static const pricing::SnapshotLoader loader;
  return loader;
}

// Priced per architecture; the snapshot's "_default" is x86_64.
ListPrice provisioned_concurrency_price(const std::string& architecture, const std::string& region) {
  // The fallback warning names the rate through py_repr and names the region.
  return price_or_fallback(
      _get_lambda_snapshot,
      {.resource_type = "lambda_provisioned_concurrency",
       .variant = architecture,
       .fallback = _PROVISIONED_CONCURRENCY_COST_PER_GB_SECOND,
       .lookup = "Lambda provisioned concurrency",
       .fallback_warning = fmt::format(
           "Using hardcoded fallback price ${}/GB-second for Lambda provisioned concurrency in {}",
           py_repr(_PROVISIONED_CONCURRENCY_COST_PER_GB_SECOND), region)},
      region, logger());
}

// Describes the rule through describe(); scan walks the listing and hands each function to
// examine.
class IdleLambdaFunction final : public DescribedRule<IdleLambdaFunction> {
 public:
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-LAMBDA-001",
        .resource_type = "lambda:function",
        .category = Category::IDLE,
        .cloud = Cloud::AWS,
        .required_permissions = RULE_PERMISSIONS.at("AWS-LAMBDA-001"),
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1, "Resolve account ID"),
                ApiCallDescriptor("lambda", "list_functions", kFixedCall, 1,
                                  "Paginated list of all Lambda functions"),
                ApiCallDescriptor("lambda", "get_function", kPerResourceCall, 1, "Fetch tags per function"),
                ApiCallDescriptor("cloudwatch", "get_metric_statistics", kPerResourceCall, 1,
                                  "Invocations metric per function over 30-day lookback"),
                ApiCallDescriptor("lambda", "list_provisioned_concurrency_configs",
                                  kPerResourceConditionalCall, 1,
                                  "Check provisioned concurrency only for functions with zero invocations"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // LOW for every function; reads nothing.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::LOW;
  }

 private:
  // Holds references to scan's locals, so a Context is only valid while that scan call runs.
  struct Context {
    aws::sdk::Client& lambda;
    aws::CloudWatchMetricsCollector& metrics;
    const std::string& region;
    const std::string& tenant_id;
    const std::string& account_id;
    const ScanOptions& options;
    TimePoint scan_time;
  };
  std::optional<Finding> examine(const Json& function, const Context& context) const;
};

// The provisioned executions allocated to the function over every page of
// its configurations. Throws ResourceReadError when a page could not be
// read: the function's waste would rest on it, so it is skipped and named.
std::int64_t allocated_concurrency(aws::sdk::Client& lambda, const std::string& name) {
  // Adds up every configuration's allocation: configurations of 5 and 3 executions give 8.
  std::int64_t allocated = 0;
  for (const Json& config : paged_for_resource(lambda, "list_provisioned_concurrency_configs",
                                               Json{{"FunctionName", name}}, "ProvisionedConcurrencyConfigs",
                                               "ListProvisionedConcurrencyConfigs")) {
    allocated += optional_count(config, "AllocatedProvisionedConcurrentExecutions");
  }
  return allocated;
}

// ---- scan -------------------------------------------------------------------

std::vector<Finding> IdleLambdaFunction::scan(const AwsSessionInterface& session, const std::string& region,
                                              const std::string& tenant_id,
                                              const ScanOptions& options) const {
  // The effective scan time feeds the metric window, the age check and scanned_at, so one value is
  // used throughout.
  const TimePoint scan_time = options.effective_scan_time();
  auto lambda = session.client("lambda", in_region(region));
  aws::CloudWatchMetricsCollector metrics(session, region);
  auto sts = session.client("sts", in_region(region));
  // The account is resolved once per scan and copied into every finding.
  const std::string account_id = caller_account(*sts);
  const Context context{*lambda, metrics, region, tenant_id, account_id, options, scan_time};

  std::vector<Finding> findings;
  // Counted across all pages, never reset per page, and starting at 1, so each function has its
  // own position.
  std::size_t position = 0;
  for (const Json& page : lambda->paginate("list_functions", Json::object())) {
    for (const Json& function : optional_list(page, "Functions")) {
      ++position;
      // The name key and position are passed so a function that fails inside examine can still be
      // named when skipped.
      auto finding = examine_or_skip(options, logger(), rule_id(), region, function, "FunctionName", position,
                                     [&] { return examine(function, context); });
      if (finding) findings.push_back(std::move(*finding));
    }
  }
  return findings;
}

// One finding for a function without invocations; none when it is exempt,
// parked or invoked, or when its invocations or provisioned concurrency
// could not be read (then it is skipped and named). Tags that could not be
// read exempt and park nothing.
std::optional<Finding> IdleLambdaFunction::examine(const Json& function, const Context& context) const {
  // A missing name or ARN throws here, before any call is made for the function.
  const std::string name = required_text(function, "FunctionName");
  const std::string arn = required_text(function, "FunctionArn");
  const std::string runtime = optional_text(function, "Runtime", "unknown");
  // The 128 MB default applies only when the key is absent.
  const std::int64_t memory_mb =
      function.contains("MemorySize") ? optional_count(function, "MemorySize") : 128;
  const std::int64_t code_size = optional_count(function, "CodeSize");
  const std::string last_modified = optional_text(function, "LastModified");
  const Json architectures = optional_list(function, "Architectures");
  // Falls back to x86_64 when the list is empty or its first entry is not text.
  const std::string architecture =
      !architectures.empty() && architectures[0].is_string() ? architectures[0].get<std::string>() : "x86_64";

  const TagRead tag_read = read_tags("GetFunction", [&] {
    const Json reply = context.lambda.call("get_function", Json{{"FunctionName", name}});
    Json read = Json::object();
    const auto listed = reply.find("Tags");
    // A missing or null Tags entry gives an empty map; any other non-map throws TypeError.
    if (listed != reply.end() && !listed->is_null()) {
      if (!listed->is_object()) throw TypeError("Tags must be a map");
      for (const auto& [key, value] : listed->items()) read[key] = value.get<std::string>();
    }
    return read;
  });
  const ExemptionCheckerInterface* checker = context.options.exemption_checker;
  // Exempt and parked functions return before the metrics call, so they cost no CloudWatch
  // request.
  if (exempt_or_parked(checker, tag_read, context.scan_time)) return std::nullopt;

  aws::MetricQuery query;
  query.statistics = std::vector<std::string>{"Sum"};
  // The period equals the whole lookback, so the window is covered by at most one datapoint.
  query.period_seconds = static_cast<long long>(_LOOKBACK_DAYS) * 86400;
  query.lookback_days = _LOOKBACK_DAYS;
  query.scan_time = context.scan_time;
  const aws::MetricSeries invocations =
      context.metrics.fetch_metric_statistics("AWS/Lambda", "Invocations", {{"FunctionName", name}}, query);
  // Without an invocation count the function cannot be judged, so it is skipped and named rather
  // than reported.
  if (!invocations.ok()) {
    skip_resource(context.options, logger(), rule_id(), context.region, name,
                  failure_text("GetMetricStatistics Invocations", *invocations.error));
    return std::nullopt;
  }
  // The sum is truncated first: a total of 0.5 counts as no invocations, and 1.0 counts as
  // invoked.
  if (std::trunc(sum_of(invocations.datapoints, "Sum")) > 0) return std::nullopt;

  // Only functions with no invocations reach this call, which matches its conditional descriptor;
  // a failed page throws and skips the function.
  const std::int64_t allocated = allocated_concurrency(context.lambda, name);
  // Tags are resolved for the finding only after the function has proved idle and its concurrency
  // was read.
  const Json& tags = tag_read.for_finding(context.options, logger(), rule_id(), context.region, arn);

  const bool untagged = !has_owner_key(tags);
  // Invocations weigh 0.7 and the owner tag 0.3; an owner tag lowers that signal's score to 0.3.
  Confidence confidence = ConfidenceEngine().evaluate({
      {.name = "no_invocations", .value = true, .weight = 0.7, .score = 1.0},
      {.name = "ownership", .value = untagged, .weight = 0.3, .score = untagged ? 1.0 : 0.3},
  });

  std::optional<TimePoint> modified;
  if (!last_modified.empty()) {
    std::string text = last_modified;
    // Rewrites each "+0000" offset as "+00:00" so parse_iso can read it. Searching again from at +
    // 6 steps past the replacement just made.
    for (std::size_t at = text.find("+0000"); at != std::string::npos; at = text.find("+0000", at + 6))
      text.replace(at, 5, "+00:00");
    try {
      modified = parse_iso(text);
    } catch (const std::invalid_argument&) {
      // An unreadable date leaves the age unknown for assess_resource_age instead of failing the
      // function.
      modified = std::nullopt;
    }
  }
  const SignalQualityResult age = assess_resource_age(modified, context.scan_time, _LOOKBACK_DAYS);
  // Only HIGH is lowered; a confidence already below HIGH is kept.
  if (confidence == Confidence::HIGH && !age.is_sufficient) confidence = Confidence::MEDIUM;

  // Each allocated execution keeps one instance of the function's memory warm.
  double monthly = 0.0;
  std::optional<double> adjusted;
  std::optional<ListPrice> price;
  // With no allocation the waste stays 0. Example: 2 executions at 1024 MB and the fallback rate
  // give 2 × 1 × 4.646e-06 × 2592000 = 24.084864, rounded to 24.0849.
  if (allocated > 0) {
    price = provisioned_concurrency_price(architecture, context.region);
    const double cost = static_cast<double>(allocated) * (static_cast<double>(memory_mb) / 1024.0) *
                        price->usd * _SECONDS_PER_MONTH;
    monthly = py_round(cost, 4);
  }
  // The discount applies only when there is an estimator and a waste above 0, so a 0 leaves
  // adjusted at nullopt.
  if (context.options.cost_estimator != nullptr && monthly > 0) {
    adjusted = context.options.cost_estimator->apply_discount(monthly);
  }

  Json evidence = Json::object();
  evidence["function_name"] = name;
  evidence["function_arn"] = arn;
  evidence["runtime"] = runtime;
  evidence["memory_mb"] = memory_mb;
  evidence["code_size_bytes"] = code_size;
  evidence["last_modified"] = last_modified;
  // Always 0, since only functions without invocations get this far.
  evidence["total_invocations_30d"] = 0;
  evidence["age_days_since_last_modified"] = py_round(age.observed, 1);
  evidence["age_coverage_ratio"] = py_round(age.coverage_ratio, 3);
  evidence["age_coverage_sufficient"] = age.is_sufficient;
  evidence["lookback_days"] = _LOOKBACK_DAYS;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = kBlastRadiusReason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_APPROXIMATE;
  if (!age.reason.empty()) evidence["confidence_downgrade_reason"] = age.reason;
  // The concurrency keys are written only when there is an allocation.
  if (allocated > 0) {
    evidence["has_provisioned_concurrency"] = true;
    evidence["provisioned_concurrent_executions"] = allocated;
  }
  note_expired_exemption(evidence, checker, tags, context.scan_time);
  // The price source is noted only when a price was looked up, that is, only with an allocation.
  if (price) price->note_source(evidence);

  // The finding is keyed by the ARN, not the function name.
  return Finding({
      .tenant_id = context.tenant_id,
      .cloud = Cloud::AWS,
      .account_id = context.account_id,
      .region = context.region,
      .resource_id = arn,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .blast_radius = BlastRadiusLevel::LOW,
      .estimated_monthly_waste_usd = monthly,
      .adjusted_monthly_waste_usd = adjusted,
      .ownership_signal = untagged ? OwnershipSignal::UNOWNED : OwnershipSignal::OWNED,
      .scanned_at = iso_format(context.scan_time),
  });
}

// ---- remediation ------------------------------------------------------------

// Values stand inside double quotes and as "--opt=value", so a value starting
// with "-" can never read as an option.
constexpr std::string_view kBashScript = R"txt(#!/bin/bash
# Corvane — {{rule_id}}: {{function_name}}
set -euo pipefail

read -p "Delete Lambda function {{function_name}}? Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

aws lambda delete-function --function-name="{{function_name}}" --region="{{region}}"
echo "Deleted Lambda function {{function_name}}"
)txt";

// The function name goes into the resource address through the address value.
constexpr std::string_view kTerraform = R"txt(# Corvane — {{rule_id}}: {{function_name}}
# Import the function into state before destroying:
# terraform import aws_lambda_function.idle_{{function_address}} "{{function_name}}"
removed {
  from = aws_lambda_function.idle_{{function_address}}
  lifecycle { destroy = true }
}
)txt";

// The delete command keeps the quoted "--opt=value" form of the script, escaped for the YAML
// string.
constexpr std::string_view kOpenOps = R"txt(name: "remediate-{{function_name}}"
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        Idle Lambda function {{function_name}} in {{region}}
        Zero invocations in last 30 days
  - approve:
      timeout: 48h
      approvers: [resource-owner]
  - execute:
      action: "aws lambda delete-function --function-name=\"{{function_name}}\" --region=\"{{region}}\""
)txt";

// The function name from the evidence, else (key missing) the resource id.
// Throws ValueError for a name that would have to be cut, TypeError for a
// `function_name` that is not text.
Remediation IdleLambdaFunction::generate_remediation(const Finding& finding) const {
  // The key's presence decides, so a present but empty function_name is still used and the
  // resource id is not.
  const std::string name = finding.evidence.contains("function_name")
                               ? optional_text(finding.evidence, "function_name")
                               : finding.resource_id;
  // The name goes in as an identifier and as an address, so each template slot gets its own form.
  const ArtifactValues values = {
      {"rule_id", ArtifactValue::text(rule_id())},
      {"function_name", ArtifactValue::identifier(name)},
      {"function_address", ArtifactValue::address(name)},
      {"region", ArtifactValue::text(finding.region)},
  };
  // Deletion is not reversible, so automation is off and approval is required.
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = render_artifact(kBashScript, values),
      .terraform = render_artifact(kTerraform, values),
      .openops = render_artifact(kOpenOps, values),
      .preconditions = {"Verify function is not triggered by CloudWatch Events/EventBridge rules",
                        "Check for API Gateway integrations",
                        "Export function code if not in source control"},
      .estimated_effort_minutes = 20,
      .rollback_steps = {"Warning: function deletion is permanent",
                         "Recreate from source code if available in version control"},
      .reversible = false,
      .risk_summary = "Function deletion is permanent. Verify no scheduled triggers or API integrations.",
  };
}

}  // namespace
}  // namespace corvane::rules::idle

// Exports the rule from its plug-in, so load_rule can find it by rule id.
CORVANE_RULE_PLUGIN(corvane::rules::idle::IdleLambdaFunction)
