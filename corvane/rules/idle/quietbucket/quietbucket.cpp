// AWS-S3-005: S3 buckets holding objects that received no request in 60 days,
// judged from a request-metrics configuration that covers the whole bucket.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/log.h"
#include "corvane/base/pyfloat.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/blast_radius.h"
#include "corvane/core/confidence.h"
#include "corvane/providers/aws/cloudwatch.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/remediation/artifact_text.h"
#include "corvane/remediation/aws_names.h"
#include "corvane/rules/bucket_location.h"
#include "corvane/rules/bucket_size.h"
#include "corvane/rules/listed_price.h"
#include "corvane/rules/paged_reads.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::idle {
namespace {

// The logger is created on first use and then shared. Price lookups, skips and failed reads write
// to it.
spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.idle.quietbucket");
  return *instance;
}

// This is the fallback per-GB price passed to listed_unit_price. The waste is the bucket's GB
// times the chosen price.
constexpr double _S3_STANDARD_PRICE_PER_GB = 0.023;
// Used both for the AllRequests window and for the days_idle confidence factor.
constexpr int _LOOKBACK_DAYS = 60;
// Sizes are divided by 2^30, so 10737418240 bytes report as 10.0 GB.
constexpr double kBytesPerGib = 1073741824.0;

constexpr std::string_view kNotificationsReason =
    "Bucket has event notifications configured (SNS/SQS/Lambda)";
constexpr std::string_view kNoDependenciesReason = "No downstream dependencies detected";
constexpr std::string_view kProbeFailedReason =
    "Event notification check failed; downstream dependencies could not be ruled out";

// The request-metrics configuration that counts every request of the bucket:
// one without a filter. A configuration limited to a prefix, a tag or an
// access point counts only part of them, so a busy bucket would look idle.
struct RequestMetrics {
  bool configured = false;  // a whole-bucket configuration exists
  Json filter_id;           // its "Id" (null when it has none)
};

// Every page is read before concluding that no configuration covers the
// whole bucket.
RequestMetrics _has_request_metrics(aws::sdk::Client& s3, const std::string& bucket_name) {
  // Returns the first configuration without a Filter, and the Id it carries. Any later
  // whole-bucket configuration is never looked at.
  for (const Json& configuration : paged_list(s3, "list_bucket_metrics_configurations",
                                              Json{{"Bucket", bucket_name}}, "MetricsConfigurationList")) {
    // Malformed entries throw TypeError. examine catches only SDK errors, so these do not become a
    // skip there.
    if (!configuration.is_object()) throw TypeError("MetricsConfigurationList entries must be objects");
    // A missing Filter key reads as null, so a configuration with no Filter counts as covering the
    // whole bucket.
    if (!configuration.value("Filter", Json()).is_null()) continue;
    const Json id = configuration.value("Id", Json());
    if (!id.is_null() && !id.is_string()) throw TypeError("Id must be text");
    return {true, id};
  }
  // With no entries, or only filtered ones, configured stays false and the bucket gets no finding.
  return {};
}

// The level and reason of the notification probe. A probe that failed never
// lowers the level: MEDIUM, as notifications would give, and `failure` says
// why it failed.
struct Dependencies {
  BlastRadiusLevel level;
  std::string_view reason;
  std::string failure;
};

// Both assess_blast_radius and examine call this, so both get their level from the same probe.
Dependencies notification_dependencies(aws::sdk::Client& s3, const std::string& bucket_name) {
  std::string failure;
  const std::optional<bool> notifications = read_bucket_notifications(s3, bucket_name, failure);
  // read_bucket_notifications signals failure by returning no value and putting its text in
  // failure. The level is then kept at MEDIUM.
  if (!notifications) return {BlastRadiusLevel::MEDIUM, kProbeFailedReason, failure};
  DependencyContext context;
  context.has_event_notifications = *notifications;
  // Only the notification flag is set on the context. A MEDIUM answer picks the notifications
  // reason, and any other level picks the no-dependencies reason.
  const BlastRadiusLevel level = BlastRadiusAssessor().assess(context);
  return {level, level == BlastRadiusLevel::MEDIUM ? kNotificationsReason : kNoDependenciesReason, ""};
}

// The scan examines each bucket of the region in order: age, tags, request-metrics configuration,
// object count, 60 days of requests, size, then notifications. Each read happens only if the
// previous one still left the bucket a candidate.
class IdleS3Bucket final : public DescribedRule<IdleS3Bucket> {
 public:
  // The notification call is conditional, because examine makes it only for buckets that become
  // findings.
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-S3-005",
        .resource_type = "s3:bucket",
        .category = Category::IDLE,
        .cloud = Cloud::AWS,
        .required_permissions = RULE_PERMISSIONS.at("AWS-S3-005"),
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1, "Resolve account ID"),
                ApiCallDescriptor("s3", "list_buckets", kFixedCall, 1, "List all S3 buckets in account"),
                ApiCallDescriptor("s3", "get_bucket_location", kPerResourceCall, 1,
                                  "Determine bucket region for filtering"),
                ApiCallDescriptor("s3", "get_bucket_tagging", kPerResourceCall, 1,
                                  "Fetch tags per bucket in target region"),
                ApiCallDescriptor("s3", "list_bucket_metrics_configurations", kPerResourceCall, 1,
                                  "Check if request metrics are enabled"),
                ApiCallDescriptor("cloudwatch", "get_metric_statistics", kPerResourceCall, 1,
                                  "NumberOfObjects, AllRequests, and BucketSizeBytes metrics per bucket"),
                ApiCallDescriptor(
                    "s3", "get_bucket_notification_configuration", kPerResourceConditionalCall, 1,
                    "Check downstream event notification dependencies (blast radius assessment)"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // MEDIUM when the bucket sends event notifications or the check failed,
  // LOW otherwise. Client creation errors propagate.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface& session, const Json& resource,
                                       const std::string& region) const override {
    // Each call makes its own client in the given region. A non-object resource passes an empty
    // name to the probe.
    auto s3 = session.client("s3", in_region(region));
    const std::string name = resource.is_object() ? optional_text(resource, "Name") : "";
    return notification_dependencies(*s3, name).level;
  }

 private:
  // Holds references to scan()'s client, collector, arguments and account id, so it is valid only
  // during that scan() call.
  struct Context {
    aws::sdk::Client& s3;
    aws::CloudWatchMetricsCollector& metrics;
    const std::string& region;
    const std::string& tenant_id;
    const std::string& account_id;
    const ScanOptions& options;
    TimePoint scan_time;
  };
  std::optional<Finding> examine(const RegionalBucket& listed, const Context& context) const;
  // Records the bucket and reason through skip_resource and returns nullopt, so examine can end
  // with return skip(...).
  std::nullopt_t skip(const Context& context, const std::string& bucket, const std::string& reason) const {
    skip_resource(context.options, logger(), rule_id(), context.region, bucket, reason);
    return std::nullopt;
  }
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> IdleS3Bucket::scan(const AwsSessionInterface& session, const std::string& region,
                                        const std::string& tenant_id, const ScanOptions& options) const {
  const TimePoint scan_time = options.effective_scan_time();
  auto s3 = session.client("s3", in_region(region));
  auto sts = session.client("sts", in_region(region));
  // The account id is resolved once for all findings of the scan.
  const std::string account_id = caller_account(*sts);
  aws::CloudWatchMetricsCollector metrics(session, region);
  const Context context{*s3, metrics, region, tenant_id, account_id, options, scan_time};
  // examine_regional_buckets calls examine for each bucket it keeps for this region. As describe()
  // declares, the buckets come from list_buckets and their region from get_bucket_location.
  return examine_regional_buckets(*s3, region, rule_id(), options, logger(),
                                  [&](const RegionalBucket& bucket) { return examine(bucket, context); });
}

// One finding for a bucket with objects and no request in 60 days; none when
// exempt, parked, empty, requested or without a whole-bucket request-metrics
// configuration. A bucket whose tags, configuration or metrics could not be
// read is skipped and named.
std::optional<Finding> IdleS3Bucket::examine(const RegionalBucket& listed, const Context& context) const {
  const std::string& bucket = listed.name;
  // The creation date is checked against the 60-day window first. A bucket that fails it costs no
  // tag or metric read.
  if (!lived_through_window(optional_time(listed.record, "CreationDate"), context.scan_time, _LOOKBACK_DAYS))
    return std::nullopt;
  const TagRead tag_read = bucket_tag_read(context.s3, bucket);
  // Exempt or parked buckets end here, before any metrics-configuration or CloudWatch read.
  if (exempt_or_parked(context.options.exemption_checker, tag_read, context.scan_time)) return std::nullopt;

  RequestMetrics request_metrics;
  try {
    request_metrics = _has_request_metrics(context.s3, bucket);
  } catch (const aws::sdk::SdkError& error) {
    return skip(context, bucket, failure_text("ListBucketMetricsConfigurations", error));
  }
  // Without a whole-bucket configuration the request counts cannot cover every request, so the
  // bucket gets no finding and no CloudWatch reads.
  if (!request_metrics.configured) return std::nullopt;

  // The object count uses kStorageLookbackDays, not the 60-day request window.
  const aws::AverageAndMax objects = context.metrics.fetch_average_and_max(
      "AWS/S3", "NumberOfObjects", {{"BucketName", bucket}, {"StorageType", "AllStorageTypes"}},
      kStorageLookbackDays, context.scan_time);
  if (!objects.ok())
    return skip(context, bucket, failure_text("GetMetricStatistics NumberOfObjects", *objects.error));
  // The maximum count is truncated toward zero, so 0.9 objects reads as 0 and the bucket is
  // treated as empty.
  const auto object_count =
      static_cast<std::int64_t>(std::trunc(storage_maximum(objects, "NumberOfObjects")));
  if (object_count == 0) return std::nullopt;

  std::vector<aws::Dimension> dimensions = {{"BucketName", bucket}};
  // FilterId is added only for an Id that is non-empty text. A configuration with a null or empty
  // Id is queried by bucket name alone.
  if (request_metrics.filter_id.is_string() &&
      !request_metrics.filter_id.get_ref<const std::string&>().empty())
    dimensions.push_back({"FilterId", request_metrics.filter_id.get<std::string>()});
  aws::MetricQuery query;
  query.statistics = std::vector<std::string>{"Sum"};
  // Daily sums over 60 days, anchored at the scan time.
  query.period_seconds = 86400;
  query.lookback_days = _LOOKBACK_DAYS;
  query.scan_time = context.scan_time;
  const aws::MetricSeries requests =
      context.metrics.fetch_metric_statistics("AWS/S3", "AllRequests", dimensions, query);
  if (!requests.ok())
    return skip(context, bucket, failure_text("GetMetricStatistics AllRequests", *requests.error));
  // Any positive total in the window means the bucket is in use, so it gets no finding.
  if (sum_of(requests.datapoints, "Sum") > 0) return std::nullopt;

  // Size is read last, only for buckets that passed every gate. A failed size read is a skip, like
  // the other reads.
  const StorageSize size = standard_storage_bytes(context.metrics, bucket, context.scan_time);
  if (size.failure) return skip(context, bucket, *size.failure);
  // Example: 10737418240 bytes give 10.0 GB, which at 0.023 per GB is a waste of 0.23.
  const double size_gb = size.bytes / kBytesPerGib;
  // for_finding is given the reporting context and is called only here, after every gate has
  // passed.
  const Json& tags = tag_read.for_finding(context.options, logger(), rule_id(), context.region, bucket);

  // Standard storage at the region's list price.
  const ListedPrice price = listed_unit_price(
      context.options.cost_estimator,
      {"s3_storage", "standard", _S3_STANDARD_PRICE_PER_GB, "S3 Standard storage"}, context.region, logger());
  std::optional<double> waste, adjusted;
  // Waste is computed only when a price is known. The adjusted figure also needs a cost estimator.
  if (price.amount) waste = py_round(size_gb * *price.amount, 2);
  if (waste && context.options.cost_estimator != nullptr)
    adjusted = context.options.cost_estimator->apply_discount(*waste);

  // Each score is 1.0 for every bucket, since 60 / 60 = 1. Only the object count's value differs
  // from one finding to another.
  const Confidence confidence = ConfidenceEngine().evaluate({
      {.name = "days_idle",
       .value = _LOOKBACK_DAYS,
       .weight = 0.4,
       .score = std::min(_LOOKBACK_DAYS / 60.0, 1.0)},
      {.name = "has_objects", .value = object_count, .weight = 0.3, .score = 1.0},
      {.name = "no_recent_requests", .value = true, .weight = 0.3, .score = 1.0},
  });
  // The probe runs only for a bucket that is becoming a finding. A failed probe is recorded as a
  // failed read but does not drop the finding.
  const Dependencies dependencies = notification_dependencies(context.s3, bucket);
  if (!dependencies.failure.empty())
    record_failed_read(context.options, logger(), rule_id(), context.region, bucket, dependencies.failure);

  Json evidence = Json::object();
  evidence["bucket_name"] = bucket;
  evidence["bucket_size_gb"] = py_round(size_gb, 1);
  evidence["object_count"] = object_count;
  // Always zero, because the request gate above lets no positive total through.
  evidence["total_requests_60d"] = 0;
  evidence["has_request_metrics"] = true;
  // Null when the chosen configuration has no Id.
  evidence["metrics_filter_id"] = request_metrics.filter_id;
  evidence["lookback_days"] = _LOOKBACK_DAYS;
  // The reason matches the probe's outcome: notifications found, the probe failed, or no
  // dependencies.
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = dependencies.reason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_APPROXIMATE;
  note_price_source(evidence, price.source, "s3_storage");

  return Finding({
      .tenant_id = context.tenant_id,
      .cloud = Cloud::AWS,
      .account_id = context.account_id,
      .region = context.region,
      .resource_id = bucket,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .blast_radius = dependencies.level,
      .estimated_monthly_waste_usd = waste,
      .adjusted_monthly_waste_usd = adjusted,
      .ownership_signal = _determine_ownership(tags),
      .scanned_at = iso_format(context.scan_time),
  });
}

// ---- remediation ------------------------------------------------------------

// Advisory: notify and wait for a person; nothing is executed.
constexpr std::string_view kOpenOps = R"txt(name: review-idle-{{bucket}}
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        S3 bucket {{bucket}} ({{size}} GB) has had zero requests
        for 60+ days. Review for archival or deletion.
  - approve:
      timeout: 48h
)txt";

// Throws ValueError for a resource id that is no bucket name: it could add
// lines, and so steps, to the workflow.
Remediation IdleS3Bucket::generate_remediation(const Finding& finding) const {
  // The bucket-name check runs before the resource id is put into the workflow text.
  if (!is_bucket_name(finding.resource_id))
    throw ValueError("not an S3 bucket name; no workflow is written for it");
  // When the evidence has no bucket_size_gb, size renders as 0. Otherwise the stored value is
  // passed as a number.
  const auto size = finding.evidence.find("bucket_size_gb");
  const ArtifactValues values = {
      {"bucket", ArtifactValue::identifier(finding.resource_id)},
      {"size", ArtifactValue::number(size != finding.evidence.end() ? &*size : nullptr, "0")},
  };
  // Marked reversible because nothing is executed. The workflow only notifies and waits up to 48
  // hours for approval.
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .openops = render_artifact(kOpenOps, values),
      .preconditions = {"Confirm no external systems access this bucket",
                        "Verify bucket is not used for disaster recovery or compliance archives"},
      .estimated_effort_minutes = 30,
      .rollback_steps = {"No action taken — advisory only"},
      .reversible = true,
      .risk_summary = "Advisory — review bucket contents before taking action",
  };
}

}  // namespace
}  // namespace corvane::rules::idle

// Registers the class as the plug-in's rule, to be loaded by its rule id.
CORVANE_RULE_PLUGIN(corvane::rules::idle::IdleS3Bucket)
