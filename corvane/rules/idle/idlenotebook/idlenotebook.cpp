// AWS-SM-001: SageMaker notebook instances in service whose average CPU
// stayed below a threshold over the look-back window.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/log.h"
#include "corvane/base/pyfloat.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/confidence.h"
#include "corvane/providers/aws/cloudwatch.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/remediation/artifact_text.h"
#include "corvane/rules/listed_price.h"
#include "corvane/rules/paged_reads.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::idle {
namespace {

spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.idle.idlenotebook");
  return *instance;
}

// Default window in days, used when no lookback_days override is set and when an override is
// refused; describe() names the same seven days as fixed text.
constexpr double _LOOKBACK_DAYS = 7;
// Default CPU threshold in percent; an average at or above it marks the notebook busy.
constexpr double _CPU_IDLE_THRESHOLD_PCT = 5.0;
constexpr double kMaxLookbackDays = 3650.0;
// Hours billed per month: a listed hourly price times 730 gives the monthly waste, e.g.
// ml.t3.medium at 0.05 gives 36.5 and ml.m5.large at 0.115 gives 83.95.
constexpr int _HOURS_PER_MONTH = 730;
// US dollars per hour (us-east-1), for types and regions the snapshot does
// not price. A type outside the table has no price.
const std::map<std::string, double>& notebook_hourly_prices() {
  // Built once on first call; lookups match the instance type string exactly, case included.
  static const std::map<std::string, double> prices = {
      {"ml.t3.medium", 0.05},    {"ml.t3.large", 0.10},     {"ml.t3.xlarge", 0.20},
      {"ml.t3.2xlarge", 0.40},   {"ml.m5.large", 0.115},    {"ml.m5.xlarge", 0.23},
      {"ml.m5.2xlarge", 0.461},  {"ml.m5.4xlarge", 0.922},  {"ml.c5.large", 0.102},
      {"ml.c5.xlarge", 0.204},   {"ml.p3.2xlarge", 3.825},  {"ml.p3.8xlarge", 15.3},
      {"ml.g4dn.xlarge", 0.736}, {"ml.g4dn.2xlarge", 0.94},
  };
  return prices;
}

// Fallback price handed to listed_unit_price: the table's hourly rate, or nullopt for an unlisted
// type such as ml.r5.large, which then gets no monthly waste.
std::optional<double> table_price(const std::string& instance_type) {
  const auto it = notebook_hourly_prices().find(instance_type);
  if (it == notebook_hourly_prices().end()) return std::nullopt;
  return it->second;
}

// Written into every finding's evidence under the blast-radius reason key, alongside the LOW blast
// radius set on each finding.
constexpr std::string_view kBlastRadiusReason =
    "Notebook can be stopped without data loss; EBS volume persists independently and can be reattached "
    "when restarted";
// SageMaker publishes no CloudWatch CPU metric for notebook instances (its
// namespaces cover endpoints and jobs), so an empty window is the usual case.
constexpr std::string_view kNoCpuDataReason =
    "No CPUUtilization datapoints were found for this notebook instance in the window; its CPU use is "
    "unknown, so it is reported at LOW confidence";

// scan lists every notebook page by page and hands each to examine, which filters it, reads tags
// and CPU, prices it and builds the finding; generate_remediation turns a finding back into
// scripts.
class IdleSageMakerNotebook final : public DescribedRule<IdleSageMakerNotebook> {
 public:
  // Static metadata that the tests compare field by field; list_tags and get_metric_statistics are
  // per resource because examine issues them once per notebook that gets that far, while the STS
  // and listing calls happen once per scan.
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-SM-001",
        .resource_type = "sagemaker:notebook-instance",
        .category = Category::IDLE,
        .cloud = Cloud::AWS,
        .required_permissions = RULE_PERMISSIONS.at("AWS-SM-001"),
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1, "Resolve account ID"),
                ApiCallDescriptor("sagemaker", "list_notebook_instances", kFixedCall, 1,
                                  "Paginated list of notebook instances"),
                ApiCallDescriptor("sagemaker", "list_tags", kPerResourceCall, 1, "Fetch tags per notebook"),
                ApiCallDescriptor("cloudwatch", "get_metric_statistics", kPerResourceCall, 1,
                                  "CPUUtilization metric over 7-day lookback"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // LOW for every notebook: stopping one keeps its volume. Reads nothing.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::LOW;
  }

 private:
  // Per-scan values bundled so examine takes one argument. The reference members borrow objects
  // owned by scan's locals and arguments, so a Context must not outlive the scan call that built
  // it.
  struct Context {
    aws::sdk::Client& sagemaker;
    aws::CloudWatchMetricsCollector& metrics;
    const std::string& region;
    const std::string& tenant_id;
    const std::string& account_id;
    const ScanOptions& options;
    // Taken once per scan so every notebook's window, exemption check and timestamp use the same
    // instant.
    TimePoint scan_time;
    // Already checked by lookback(), so examine never sees a value outside (0, 3650].
    double lookback_days;
    double cpu_threshold_pct;
  };
  double cpu_threshold(const ScanOptions& options) const;
  double lookback(const ScanOptions& options) const;
  std::optional<Finding> examine(const Json& notebook, const Context& context) const;
  // Records the skip under the rule, region and notebook name, and returns nullopt so examine can
  // end with return skip(...).
  std::nullopt_t skip(const Context& context, const std::string& name, const std::string& reason) const {
    skip_resource(context.options, logger(), rule_id(), context.region, name, reason);
    return std::nullopt;
  }
};

// ---- scan -------------------------------------------------------------------

// The "cpu_threshold_pct" override, else 5.0, used as given: one of 0 or
// below leaves no notebook under it, one above 100 every notebook.
double IdleSageMakerNotebook::cpu_threshold(const ScanOptions& options) const {
  // Looked up under this rule's own id, so a threshold set for another rule is not used here.
  return options.threshold(rule_id(), "cpu_threshold_pct", _CPU_IDLE_THRESHOLD_PCT);
}

// The "lookback_days" override, else 7, whole or fractional (2.5 days asks
// CloudWatch for 2.5 days). A window of 0 days or less has nothing to count
// and would call every notebook idle, and one past ten years is none
// CloudWatch keeps: both are refused with a warning and the default used.
double IdleSageMakerNotebook::lookback(const ScanOptions& options) const {
  const double configured = options.threshold(rule_id(), "lookback_days", _LOOKBACK_DAYS);
  // isfinite turns away NaN and infinities before the range test; e.g. 2.5 passes unchanged, while
  // 0, -3 and 5000 all fall through to the warning and 7.
  if (std::isfinite(configured) && configured > 0.0 && configured <= kMaxLookbackDays) return configured;
  logger().warn("{}: lookback_days threshold must be above 0 and at most {} days, got {}; using {}",
                rule_id(), day_count(kMaxLookbackDays).dump(), py_repr(configured),
                day_count(_LOOKBACK_DAYS).dump());
  return _LOOKBACK_DAYS;
}

std::vector<Finding> IdleSageMakerNotebook::scan(const AwsSessionInterface& session,
                                                 const std::string& region, const std::string& tenant_id,
                                                 const ScanOptions& options) const {
  const TimePoint scan_time = options.effective_scan_time();
  const double lookback_days = lookback(options);
  const double threshold = cpu_threshold(options);
  // The account is resolved through STS once, before any listing, and copied into every finding.
  auto sagemaker = session.client("sagemaker", in_region(region));
  aws::CloudWatchMetricsCollector metrics(session, region);
  auto sts = session.client("sts", in_region(region));
  const std::string account_id = caller_account(*sts);
  const Context context{*sagemaker, metrics,   region,        tenant_id, account_id,
                        options,    scan_time, lookback_days, threshold};

  std::vector<Finding> findings;
  // Counts every listed entry across all pages, starting at 1, so an entry that cannot be named is
  // still identified by its place, e.g. "#12".
  std::size_t position = 0;
  for (const Json& page : sagemaker->paginate("list_notebook_instances", Json::object())) {
    for (const Json& notebook : optional_list(page, "NotebookInstances")) {
      ++position;
      // Errors thrown inside examine, such as a missing NotebookInstanceName, are recorded as
      // skipped under the name or the position instead of ending the scan.
      auto finding = examine_or_skip(options, logger(), rule_id(), region, notebook, "NotebookInstanceName",
                                     position, [&] { return examine(notebook, context); });
      if (finding) findings.push_back(std::move(*finding));
    }
  }
  return findings;
}

// One finding for an in-service notebook below the CPU threshold; none when
// it is not in service, exempt, parked or busy. A notebook whose tags or CPU
// could not be read is skipped and named.
std::optional<Finding> IdleSageMakerNotebook::examine(const Json& notebook, const Context& context) const {
  // required_text throws for a missing field, ending only this notebook; the optional reads fall
  // back to an empty status and, for the type, ml.t3.medium, which is then priced from the table.
  const std::string name = required_text(notebook, "NotebookInstanceName");
  const std::string arn = required_text(notebook, "NotebookInstanceArn");
  const std::string status = optional_text(notebook, "NotebookInstanceStatus");
  const std::string instance_type = optional_text(notebook, "InstanceType", "ml.t3.medium");
  // Exact comparison: any other status, including a differently cased InService, is not reported
  // and costs no further API call.
  if (status != "InService") return std::nullopt;
  // No average is below a threshold of 0 or less: no read is needed.
  if (!(context.cpu_threshold_pct > 0.0)) return std::nullopt;
  // Checked before any per-notebook read, so a notebook this rejects for its CreationTime, scan
  // time and window is neither tag-read nor measured.
  if (!lived_through_window(optional_time(notebook, "CreationTime"), context.scan_time,
                            context.lookback_days))
    return std::nullopt;

  // Tags are gathered over every ListTags page for the ARN; a failed read does not end the
  // examination and is recorded later through for_finding.
  const TagRead tag_read = read_tags("ListTags", [&] {
    return _extract_tags(paged_list(context.sagemaker, "list_tags", Json{{"ResourceArn", arn}}, "Tags"));
  });
  const ExemptionCheckerInterface* checker = context.options.exemption_checker;
  // Exempt and parked notebooks leave here, after their tag read and before any metric read.
  if (exempt_or_parked(checker, tag_read, context.scan_time)) return std::nullopt;

  // Hourly Average periods over the whole window; for a window holding more than 1,440 hourly
  // points the collector asks for wider periods, e.g. 6000 seconds for 100 days.
  aws::MetricQuery query;
  query.statistics = std::vector<std::string>{"Average"};
  query.period_seconds = 3600;
  query.lookback_days = context.lookback_days;
  query.scan_time = context.scan_time;
  const aws::MetricSeries cpu = context.metrics.fetch_metric_statistics(
      "AWS/SageMaker", "CPUUtilization", {{"NotebookInstanceName", name}}, query);
  // A failed metric read skips the notebook with a reason such as "GetMetricStatistics
  // CPUUtilization failed (Throttling)".
  if (!cpu.ok()) return skip(context, name, failure_text("GetMetricStatistics CPUUtilization", *cpu.error));

  // No datapoint is no evidence of idleness: the notebook is reported, at
  // LOW, with its CPU unknown.
  std::optional<double> average;
  // Plain mean of the period averages, each weighted equally: datapoints 1.0 and 3.0 give 2.0,
  // below 5.0, so the notebook is reported.
  if (!cpu.datapoints.empty()) {
    double total = 0.0;
    for (const Json& datapoint : cpu.datapoints) {
      // A datapoint that is not an object, or has no Average, counts as 0.0 and pulls the mean
      // down; a non-numeric or non-finite Average throws instead.
      const Json value = datapoint.is_object() ? datapoint.value("Average", Json(0.0)) : Json(0.0);
      if (!value.is_number() || !std::isfinite(value.get<double>()))
        throw TypeError("Average must be a number");
      total += value.get<double>();
    }
    average = total / static_cast<double>(cpu.datapoints.size());
    // At or above the threshold counts as busy: an average of exactly 5.0 is not reported, 4.99
    // is.
    if (*average >= context.cpu_threshold_pct) return std::nullopt;
  }
  // After a failed tag read this yields an empty object and records the failed read, so the
  // notebook is reported untagged.
  const Json& tags = tag_read.for_finding(context.options, logger(), rule_id(), context.region, name);

  // Without an owner key, including after a failed tag read, the notebook counts as untagged and
  // the finding as UNOWNED.
  const bool untagged = !has_owner_key(tags);
  Confidence confidence = Confidence::LOW;
  if (average) {
    // The CPU score falls linearly from 1 at zero CPU to 0 at the threshold: 1.0% against 5.0
    // scores 0.8, 4.99% scores 0.002. Untagged scores 1.0 for ownership, owned 0.3.
    confidence = ConfidenceEngine().evaluate({
        {.name = "avg_cpu_below_threshold",
         .value = true,
         .weight = 0.6,
         .score = std::max(0.0, 1.0 - *average / context.cpu_threshold_pct)},
        {.name = "ownership", .value = untagged, .weight = 0.4, .score = untagged ? 1.0 : 0.3},
    });
  }

  // The table rate goes in as a fallback next to the estimator; the returned source decides which
  // price note the evidence gets.
  const ListedPrice price =
      listed_unit_price(context.options.cost_estimator,
                        {"sagemaker_notebook", instance_type, table_price(instance_type),
                         "SageMaker notebook " + instance_type},
                        context.region, logger());
  std::optional<double> monthly, adjusted;
  // Rounded to cents: 0.115 × 730 = 83.95. No price means no monthly waste and no adjusted figure.
  if (price.amount) monthly = py_round(*price.amount * _HOURS_PER_MONTH, 2);
  // Only an estimator can discount; without one the adjusted figure stays empty.
  if (monthly && context.options.cost_estimator != nullptr)
    adjusted = context.options.cost_estimator->apply_discount(*monthly);

  // Keys keep insertion order in the dumped evidence, and the tests compare that dump as exact
  // text, so adding or moving a key changes their expected strings.
  Json evidence = Json::object();
  evidence["notebook_name"] = name;
  evidence["notebook_arn"] = arn;
  evidence["instance_type"] = instance_type;
  evidence["status"] = status;
  evidence["avg_cpu_pct"] = average ? Json(py_round(*average, 2)) : Json();
  evidence["cpu_threshold_pct"] = context.cpu_threshold_pct;
  // 7 dumps as 7 and 2.5 as 2.5.
  evidence["lookback_days"] = day_count(context.lookback_days);
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = kBlastRadiusReason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_APPROXIMATE;
  // Adds exempt_expired when the tags carry an exemption that has lapsed by the scan time.
  note_expired_exemption(evidence, checker, tags, context.scan_time);
  if (!average) evidence[EvidenceKeys::CONFIDENCE_DOWNGRADE_REASON] = kNoCpuDataReason;
  // Adds either the price source or, for an unpriced type, unpriced_type naming it.
  note_price_source(evidence, price.source, instance_type);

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
      .ownership_signal = untagged ? OwnershipSignal::UNOWNED : OwnershipSignal::OWNED,
      .scanned_at = iso_format(context.scan_time),
  });
}

// ---- remediation ------------------------------------------------------------

// Values stand inside double quotes and as "--opt=value", so a value starting
// with "-" can never read as an option; evidence numbers go only where a
// number goes.
constexpr std::string_view kBashScript = R"txt(#!/bin/bash
# Corvane — {{rule_id}}: {{name}}
set -euo pipefail

STATUS=$(aws sagemaker describe-notebook-instance --notebook-instance-name="{{name}}" --region="{{region}}" --query 'NotebookInstanceStatus' --output text)
if [ "$STATUS" != "InService" ]; then
  echo "Notebook {{name}} is $STATUS, not InService. Aborting."
  exit 1
fi

read -p "Stop notebook instance {{name}}? Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

aws sagemaker stop-notebook-instance --notebook-instance-name="{{name}}" --region="{{region}}"
echo "Stop requested for {{name}}. Poll describe-notebook-instance for Status=Stopped."
)txt";

// label is the name rendered as an address, hyphens becoming underscores, so nb-01 gives
// idle_nb_01.
constexpr std::string_view kTerraform = R"txt(# Corvane — {{rule_id}}: {{name}}
# Consider removing the notebook from Terraform or adding an
# idle-shutdown lifecycle configuration instead of destroying.
removed {
  from = aws_sagemaker_notebook_instance.idle_{{label}}
  lifecycle { destroy = true }
}
)txt";

// avg_cpu and lookback render as numbers or "?", so evidence text can never add lines to the
// steps.
constexpr std::string_view kOpenOps = R"txt(name: "remediate-{{name}}"
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        Idle SageMaker notebook {{name}} in {{region}}
        Avg CPU {{avg_cpu}}% over last {{lookback}} days
  - approve:
      timeout: 48h
      approvers: [resource-owner]
  - execute:
      action: "aws sagemaker stop-notebook-instance --notebook-instance-name=\"{{name}}\" --region=\"{{region}}\""
)txt";

// True for a name SageMaker accepts: 1 to 63 letters and digits with single
// or repeated hyphens between them. Such a name passes the sanitiser as it is.
bool is_notebook_name(std::string_view name) {
  // "nb-01" passes; "-nb", "nb-", an empty name and 64 characters fail before the character scan.
  if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-';
  });
}

// Throws ValueError for a resource id that is no notebook name: sanitising
// it could name another notebook.
Remediation IdleSageMakerNotebook::generate_remediation(const Finding& finding) const {
  // Checked before any rendering, so no artifact is produced for such an id.
  if (!is_notebook_name(finding.resource_id))
    throw ValueError("not a SageMaker notebook instance name; no artifact is written for it");
  // A missing key passes nullptr and renders as "?", as does a null or string value.
  const auto evidence_number = [&](const char* key) {
    const auto it = finding.evidence.find(key);
    return ArtifactValue::number(it != finding.evidence.end() ? &*it : nullptr, "?");
  };
  const ArtifactValues values = {
      {"rule_id", ArtifactValue::text(rule_id())},
      {"name", ArtifactValue::identifier(finding.resource_id)},
      {"label", ArtifactValue::address(finding.resource_id)},
      {"region", ArtifactValue::text(finding.region)},
      {"avg_cpu", evidence_number("avg_cpu_pct")},
      {"lookback", evidence_number("lookback_days")},
  };
  // Never marked for automation: the stop must be approved, and the CLI script itself asks for
  // YES.
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = render_artifact(kBashScript, values),
      .terraform = render_artifact(kTerraform, values),
      .openops = render_artifact(kOpenOps, values),
      .preconditions = {"Notebook is still in InService state",
                        "No scheduled jobs depend on this notebook being online"},
      .estimated_effort_minutes = 10,
      .rollback_steps = {"Start notebook again via start-notebook-instance",
                         "EBS volume and files persist while stopped — no data loss"},
      .reversible = true,
      .risk_summary =
          "Stopping an InService notebook interrupts any running kernels. EBS volume and files "
          "persist, so restarting is safe.",
  };
}

}  // namespace
}  // namespace corvane::rules::idle

// Registers the class so a plug-in loader can find it by rule id, as the tests do with AWS-SM-001.
CORVANE_RULE_PLUGIN(corvane::rules::idle::IdleSageMakerNotebook)
