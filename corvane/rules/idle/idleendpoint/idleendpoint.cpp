// AWS-SM-002: SageMaker real-time endpoints in service that nobody invoked
// during the look-back window.
#include <cmath>
#include <cstdint>
#include <exception>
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
#include "corvane/rules/idle/fallback_price.h"
#include "corvane/rules/paged_reads.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::idle {
namespace {

// The logger is created once, on first use, and shared by every call.
spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.idle.idleendpoint");
  return *instance;
}

// Default look-back of seven days; lookback_days() lets scan options override it.
constexpr double _LOOKBACK_DAYS = 7;
// Monthly waste is hourly price × 730, for example 0.128 × 730 = 93.44.
constexpr int _HOURS_PER_MONTH = 730;
// US dollars per instance-hour, for types and regions the snapshot does not price.
const std::map<std::string, double> _ENDPOINT_HOURLY_PRICE = {
    {"ml.t2.medium", 0.065}, {"ml.t2.large", 0.128},   {"ml.t2.xlarge", 0.256},   {"ml.m5.large", 0.128},
    {"ml.m5.xlarge", 0.256}, {"ml.m5.2xlarge", 0.512}, {"ml.m5.4xlarge", 1.024},  {"ml.c5.large", 0.119},
    {"ml.c5.xlarge", 0.238}, {"ml.c5.2xlarge", 0.476}, {"ml.g4dn.xlarge", 0.736}, {"ml.g4dn.2xlarge", 1.052},
    {"ml.g5.xlarge", 1.408}, {"ml.p3.2xlarge", 4.284},
};
// Used for instance types missing from the table above, and as the whole-endpoint price when no
// variants were read.
constexpr double _DEFAULT_HOURLY_PRICE = 0.128;
// What a variant without an instance type (and not serverless) is priced as.
constexpr std::string_view kAssumedInstanceType = "ml.m5.large";

// Recorded in every finding's evidence as the reason for the MEDIUM blast radius.
constexpr std::string_view kBlastRadiusReason =
    "Endpoints serve client inference traffic; deletion breaks any caller still invoking it even if "
    "CloudWatch "
    "shows zero invocations";
// Added to the evidence when any variant is serverless; such variants add nothing to the hourly
// price.
constexpr std::string_view kServerlessNote =
    "Serverless variants are billed per request and hold no instances: no instance-hour waste";

// A single loader is built on first use and reused for every price lookup in the process.
const pricing::SnapshotLoader& _get_endpoint_snapshot() {
  static const pricing::SnapshotLoader loader;
  return loader;
}

// Gives price_or_fallback the snapshot accessor and a fallback: the table price if the type is
// listed, otherwise the default. The fallback source records which of the two was used, and
// examine() notes it in the evidence.
ListPrice instance_hour_price(const std::string& instance_type, const std::string& region) {
  const auto listed = _ENDPOINT_HOURLY_PRICE.find(instance_type);
  const bool in_table = listed != _ENDPOINT_HOURLY_PRICE.end();
  const double fallback = in_table ? listed->second : _DEFAULT_HOURLY_PRICE;
  return price_or_fallback(
      _get_endpoint_snapshot,
      {.resource_type = "sagemaker_endpoint",
       .variant = instance_type,
       .fallback = fallback,
       .lookup = "SageMaker endpoint",
       .fallback_warning = fmt::format("Using hardcoded fallback price ${:.4f}/hr for SageMaker {} in {}",
                                       fallback, instance_type, region),
       .fallback_source = in_table ? kBuiltInTableUsEast1 : kBuiltInDefaultUsEast1},
      region, logger());
}

// Reports SageMaker endpoints that are in service but had zero invocations over the look-back,
// priced from their production variants.
class IdleSageMakerEndpoint final : public DescribedRule<IdleSageMakerEndpoint> {
 public:
  // The api_calls list is per scan: two fixed calls, then four made per endpoint that gets far
  // enough to need them.
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-SM-002",
        .resource_type = "sagemaker:endpoint",
        .category = Category::IDLE,
        .cloud = Cloud::AWS,
        .required_permissions = RULE_PERMISSIONS.at("AWS-SM-002"),
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1, "Resolve account ID"),
                ApiCallDescriptor("sagemaker", "list_endpoints", kFixedCall, 1,
                                  "Paginated list of endpoints"),
                ApiCallDescriptor("sagemaker", "describe_endpoint", kPerResourceCall, 1,
                                  "Fetch endpoint config and production variants"),
                ApiCallDescriptor("sagemaker", "describe_endpoint_config", kPerResourceCall, 1,
                                  "Fetch production variant instance types and counts"),
                ApiCallDescriptor("sagemaker", "list_tags", kPerResourceCall, 1, "Fetch tags per endpoint"),
                ApiCallDescriptor("cloudwatch", "get_metric_statistics", kPerResourceCall, 1,
                                  "Invocations metric over lookback"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // MEDIUM for every endpoint; reads nothing.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::MEDIUM;
  }

 private:
  // Holds references to scan()'s locals and arguments, so a Context must not outlive the scan()
  // call that built it.
  struct Context {
    aws::sdk::Client& sagemaker;
    aws::CloudWatchMetricsCollector& metrics;
    const std::string& region;
    const std::string& tenant_id;
    const std::string& account_id;
    const ScanOptions& options;
    TimePoint scan_time;
    double lookback_days;
  };
  double lookback_days(const ScanOptions& options) const;
  std::optional<Finding> examine(const Json& endpoint, const Context& context) const;
};

// ---- scan -------------------------------------------------------------------

double IdleSageMakerEndpoint::lookback_days(const ScanOptions& options) const {
  // Takes the look-back from the options when given, otherwise the seven-day default.
  return lookback_threshold(options, rule_id(), _LOOKBACK_DAYS, logger());
}

std::vector<Finding> IdleSageMakerEndpoint::scan(const AwsSessionInterface& session,
                                                 const std::string& region, const std::string& tenant_id,
                                                 const ScanOptions& options) const {
  const TimePoint scan_time = options.effective_scan_time();
  const double lookback = lookback_days(options);
  // One SageMaker client and one metrics collector serve every endpoint in the region.
  auto sagemaker = session.client("sagemaker", in_region(region));
  aws::CloudWatchMetricsCollector metrics(session, region);
  auto sts = session.client("sts", in_region(region));
  // The account id is resolved once per scan, before any endpoint is listed, and copied into each
  // finding.
  const std::string account_id = caller_account(*sts);
  const Context context{*sagemaker, metrics, region, tenant_id, account_id, options, scan_time, lookback};

  std::vector<Finding> findings;
  // A 1-based count of endpoints across all pages, handed to examine_or_skip together with the
  // name key.
  std::size_t position = 0;
  for (const Json& page : sagemaker->paginate("list_endpoints", Json::object())) {
    for (const Json& endpoint : optional_list(page, "Endpoints")) {
      ++position;
      // examine() runs through examine_or_skip, so what happens when it throws for one endpoint is
      // decided there rather than in this loop.
      auto finding = examine_or_skip(options, logger(), rule_id(), region, endpoint, "EndpointName", position,
                                     [&] { return examine(endpoint, context); });
      if (finding) findings.push_back(std::move(*finding));
    }
  }
  return findings;
}

// One finding for an in-service endpoint without invocations; none when it is
// not in service, exempt, parked or invoked, or when its tags or invocations
// could not be read (then it is skipped and named).
std::optional<Finding> IdleSageMakerEndpoint::examine(const Json& endpoint, const Context& context) const {
  const std::string name = required_text(endpoint, "EndpointName");
  const std::string arn = required_text(endpoint, "EndpointArn");
  const std::string status = optional_text(endpoint, "EndpointStatus");
  // Endpoints that are creating, updating, failing or deleting are never judged.
  if (status != "InService") return std::nullopt;
  // Endpoints that have not yet lived through the whole window are left alone, since zero
  // invocations means little for them.
  if (!lived_through_window(optional_time(endpoint, "CreationTime"), context.scan_time,
                            context.lookback_days))
    return std::nullopt;

  // Tags are read first, across all pages, and a failed read is captured in the TagRead instead of
  // ending the examination.
  const TagRead tag_read = read_tags("ListTags", [&] {
    return _extract_tags(paged_list(context.sagemaker, "list_tags", Json{{"ResourceArn", arn}}, "Tags"));
  });
  const ExemptionCheckerInterface* checker = context.options.exemption_checker;
  // Exempt or parked endpoints return before any describe or metric call is made for them.
  if (exempt_or_parked(checker, tag_read, context.scan_time)) return std::nullopt;

  // The variants are what the waste is priced from: an endpoint whose
  // description could not be read is skipped, never priced on a guess.
  const Json described = read_for_resource(context.sagemaker, "describe_endpoint",
                                           Json{{"EndpointName", name}}, "DescribeEndpoint");
  const Json config_name = described.value("EndpointConfigName", Json());
  // An EndpointConfigName of any type other than text or null is rejected.
  if (!config_name.is_null() && !config_name.is_string()) throw TypeError("EndpointConfigName must be text");
  Json variants = Json::array();
  // A missing or empty config name leaves variants empty, which selects the default price and
  // rough-quality estimate below.
  if (config_name.is_string() && !config_name.get_ref<const std::string&>().empty()) {
    const Json config =
        read_for_resource(context.sagemaker, "describe_endpoint_config",
                          Json{{"EndpointConfigName", config_name}}, "DescribeEndpointConfig");
    variants = optional_list(config, "ProductionVariants");
  }

  // One period spans the whole window.
  aws::MetricQuery query;
  query.statistics = std::vector<std::string>{"Sum"};
  // The cast truncates a fractional look-back, so 7.9 becomes 7. With one period covering the
  // whole window (7 × 86400 = 604800 seconds), at most one Sum datapoint comes back.
  query.lookback_days = static_cast<long long>(context.lookback_days);
  query.period_seconds = query.lookback_days * 86400;
  query.scan_time = context.scan_time;
  const aws::MetricSeries invocations = context.metrics.fetch_metric_statistics(
      "AWS/SageMaker", "Invocations", {{"EndpointName", name}}, query);
  // Unread invocations skip the endpoint, naming it, rather than treating missing data as idle.
  if (!invocations.ok()) {
    skip_resource(context.options, logger(), rule_id(), context.region, name,
                  failure_text("GetMetricStatistics Invocations", *invocations.error));
    return std::nullopt;
  }
  // The sum is truncated before the comparison, so a total of 0.4 still counts as zero invocations
  // while 1.0 keeps the endpoint unreported.
  if (std::trunc(sum_of(invocations.datapoints, "Sum")) > 0) return std::nullopt;
  // The tag-read outcome is only acted on here, after the traffic check. A failed tag read is
  // therefore reported only for endpoints that become findings.
  const Json& tags = tag_read.for_finding(context.options, logger(), rule_id(), context.region, name);

  const bool untagged = !has_owner_key(tags);
  // Zero invocations carry 0.7 of the weight; ownership carries 0.3, scoring 1.0 when no owner key
  // is present and 0.3 when one is.
  const Confidence confidence = ConfidenceEngine().evaluate({
      {.name = "no_invocations", .value = true, .weight = 0.7, .score = 1.0},
      {.name = "ownership", .value = untagged, .weight = 0.3, .score = untagged ? 1.0 : 0.3},
  });

  // Instance variants cost their instances around the clock; a serverless
  // variant holds none. No variants read: one instance at the default price.
  double hourly = 0.0;
  bool priced_instances = false, any_serverless = false;
  std::optional<std::string_view> stand_in;  // where a price not the snapshot's came from
  Json summaries = Json::array();
  for (const Json& variant : variants) {
    Json summary = Json::object();
    summary["variant_name"] = variant.value("VariantName", Json());
    // Serverless means ServerlessConfig with no InstanceType. A variant carrying both is priced as
    // instances.
    const bool serverless = !variant.contains("InstanceType") && variant.contains("ServerlessConfig");
    if (serverless) {
      any_serverless = true;
      summary["instance_type"] = nullptr;
      summary["instance_count"] = nullptr;
      summary["serverless"] = true;
    } else {
      // A variant without an instance type is priced as the assumed type, and a missing or null
      // count as one instance.
      const std::string type = optional_text(variant, "InstanceType", std::string(kAssumedInstanceType));
      const std::int64_t count = variant.value("InitialInstanceCount", Json()).is_null()
                                     ? 1
                                     : optional_count(variant, "InitialInstanceCount");
      const ListPrice price = instance_hour_price(type, context.region);
      // Example: two ml.m5.xlarge instances at table price add 0.256 × 2 = 0.512 per hour.
      hourly += price.usd * static_cast<double>(count);
      // Named once: a type-less default outweighs a table price.
      if (price.stand_in && (!stand_in || *price.stand_in == kBuiltInDefaultUsEast1))
        stand_in = price.stand_in;
      priced_instances = true;
      summary["instance_type"] = type;
      summary["instance_count"] = count;
    }
    summaries.push_back(std::move(summary));
  }
  std::optional<double> monthly, adjusted;
  if (variants.empty()) {
    hourly = _DEFAULT_HOURLY_PRICE;
    stand_in = kBuiltInDefaultUsEast1;
  }
  // Only serverless variants gives no monthly figure. Otherwise hourly × 730 is rounded to cents,
  // for example 0.512 × 730 = 373.76.
  if (variants.empty() || priced_instances) monthly = py_round(hourly * _HOURS_PER_MONTH, 2);
  // Adjusted waste exists only when there is both a monthly figure and a cost estimator.
  if (monthly && context.options.cost_estimator != nullptr) {
    adjusted = context.options.cost_estimator->apply_discount(*monthly);
  }

  Json evidence = Json::object();
  evidence["endpoint_name"] = name;
  evidence["endpoint_arn"] = arn;
  evidence["endpoint_config_name"] = config_name;
  evidence["status"] = status;
  evidence["production_variants"] = summaries;
  // Always 0 here, because a positive truncated sum returned earlier.
  evidence["total_invocations_lookback"] = 0;
  evidence["lookback_days"] = day_count(context.lookback_days);
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = kBlastRadiusReason;
  // No variants means the price was a pure guess, recorded as rough; otherwise it is approximate.
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] =
      variants.empty() ? EvidenceKeys::QUALITY_ROUGH : EvidenceKeys::QUALITY_APPROXIMATE;
  if (any_serverless) evidence["pricing_note"] = kServerlessNote;
  note_expired_exemption(evidence, checker, tags, context.scan_time);
  if (monthly && stand_in) note_price_source(evidence, *stand_in);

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
      .blast_radius = BlastRadiusLevel::MEDIUM,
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
# Corvane — {{rule_id}}: {{endpoint_name}}
set -euo pipefail

STATUS=$(aws sagemaker describe-endpoint --endpoint-name="{{endpoint_name}}" --region="{{region}}" --query 'EndpointStatus' --output text)
if [ "$STATUS" != "InService" ]; then
  echo "Endpoint {{endpoint_name}} is $STATUS, not InService. Aborting."
  exit 1
fi

read -p "Delete endpoint {{endpoint_name}}? Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

aws sagemaker delete-endpoint --endpoint-name="{{endpoint_name}}" --region="{{region}}"
echo "Deleted endpoint {{endpoint_name}}. EndpointConfig and Model objects persist and can redeploy."
)txt";

// endpoint_address is filled from the name in address form, so it can serve as a Terraform
// resource name.
constexpr std::string_view kTerraform = R"txt(# Corvane — {{rule_id}}: {{endpoint_name}}
removed {
  from = aws_sagemaker_endpoint.idle_{{endpoint_address}}
  lifecycle { destroy = true }
}
)txt";

// {{lookback}} comes from the finding's evidence, so a finding without lookback_days prints "?".
constexpr std::string_view kOpenOps = R"txt(name: "remediate-{{endpoint_name}}"
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        Idle SageMaker endpoint {{endpoint_name}} in {{region}}
        Zero invocations over last {{lookback}} days
  - approve:
      timeout: 48h
      approvers: [resource-owner]
  - execute:
      action: "aws sagemaker delete-endpoint --endpoint-name=\"{{endpoint_name}}\" --region=\"{{region}}\""
)txt";

// Throws ValueError for an endpoint name that would have to be cut.
Remediation IdleSageMakerEndpoint::generate_remediation(const Finding& finding) const {
  // Missing lookback_days is passed on as a null pointer, which renders the "?" placeholder.
  const auto lookback = finding.evidence.find("lookback_days");
  // The same name is filled in two forms: as an identifier for shell and YAML text, and as an
  // address for Terraform.
  const ArtifactValues values = {
      {"rule_id", ArtifactValue::text(rule_id())},
      {"endpoint_name", ArtifactValue::identifier(finding.resource_id)},
      {"endpoint_address", ArtifactValue::address(finding.resource_id)},
      {"region", ArtifactValue::text(finding.region)},
      {"lookback", ArtifactValue::number(lookback != finding.evidence.end() ? &*lookback : nullptr, "?")},
  };
  // Deletion stays approval-gated and never automated, while being reversible from the preserved
  // EndpointConfig.
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = render_artifact(kBashScript, values),
      .terraform = render_artifact(kTerraform, values),
      .openops = render_artifact(kOpenOps, values),
      .preconditions = {"No clients are still calling this endpoint",
                        "EndpointConfig and Model resources still exist (preserved for redeploy)"},
      .estimated_effort_minutes = 15,
      .rollback_steps = {"Recreate endpoint from preserved EndpointConfig via create-endpoint",
                         "Verify clients can reach the new endpoint URL before enabling traffic"},
      .reversible = true,
      .risk_summary =
          "Clients still invoking this endpoint will fail until a replacement is deployed. "
          "EndpointConfig and Model are preserved, so redeploy is straightforward.",
  };
}

}  // namespace
}  // namespace corvane::rules::idle

// Registers IdleSageMakerEndpoint as this file's rule plug-in through the macro.
CORVANE_RULE_PLUGIN(corvane::rules::idle::IdleSageMakerEndpoint)
