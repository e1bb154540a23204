// What the two rules over a bucket's STANDARD storage share (AWS-S3-002 and
// AWS-S3-004): their scan over the region's buckets, the bucket's tags and
// owner with the exemption gate, its size, the waste of a share of that
// storage at their own price, and how their proposals read the finding
// back. Header-only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "corvane/base/isotime.h"
#include "corvane/base/json.h"
#include "corvane/base/pyfloat.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/enums.h"
#include "corvane/core/finding.h"
#include "corvane/core/scan_services.h"
#include "corvane/providers/aws/cloudwatch.h"
#include "corvane/providers/aws/sdk/client.h"
#include "corvane/remediation/artifact_text.h"
#include "corvane/rules/bucket_location.h"
#include "corvane/rules/bucket_probes.h"
#include "corvane/rules/bucket_size.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::overprovisioned {

// US dollars per GB-month of S3 STANDARD storage, in every region: the
// rules' own price, not the snapshot's.
inline constexpr double _S3_STANDARD_PRICE_PER_GB = 0.023;
inline constexpr double kBytesPerGb = 1073741824.0;

// What examining one bucket needs; belongs to one scan call.
struct BucketScanContext {
  aws::sdk::Client& s3;
  aws::CloudWatchMetricsCollector& metrics;
  const std::string& region;
  const std::string& tenant_id;
  const std::string& account_id;
  const ScanOptions& options;
  TimePoint scan_time;
};

// The scan of both rules: the S3 and STS clients in the scanned region (a
// member account's session has no default region), the account from STS,
// one metric collector for the call, and the findings of
// `examine(bucket, context)` for each bucket of the region, a bucket it
// cannot judge skipped and named.
template <typename Examine>
std::vector<Finding> scan_region_buckets(const AwsSessionInterface& session, const std::string& region,
                                         const std::string& tenant_id, const ScanOptions& options,
                                         const std::string& rule_id, spdlog::logger& logger,
                                         Examine&& examine) {
  const TimePoint scan_time = options.effective_scan_time();
  auto s3 = session.client("s3", in_region(region));
  auto sts = session.client("sts", in_region(region));
  const std::string account_id = caller_account(*sts);
  aws::CloudWatchMetricsCollector metrics(session, region);
  const BucketScanContext context{*s3, metrics, region, tenant_id, account_id, options, scan_time};
  return examine_regional_buckets(*s3, region, rule_id, options, logger,
                                  [&](const std::string& bucket) { return examine(bucket, context); });
}

// The bucket's STANDARD storage in GB when it holds at least `min_bytes`;
// nothing when it holds less, or when its size could not be read (the
// bucket is then skipped and named: no size is no evidence of a small one).
inline std::optional<double> storage_gb_from(const BucketScanContext& context, const std::string& bucket,
                                             double min_bytes, const std::string& rule_id,
                                             spdlog::logger& logger) {
  const StorageSize size = standard_storage_bytes(context.metrics, bucket, context.scan_time);
  if (size.failure) {
    skip_resource(context.options, logger, rule_id, context.region, bucket, *size.failure);
    return std::nullopt;
  }
  if (size.bytes < min_bytes) return std::nullopt;
  return size.bytes / kBytesPerGb;
}

// The tags of `bucket` as read, or nothing when the scan's exemption checker
// exempts or parks it. Tags that could not be read ("NoSuchTagSet" is no
// tags) exempt nothing: the bucket is judged without them, and for_finding()
// records the failed read only where it is reported.
inline std::optional<TagRead> bucket_tags_unless_exempt(aws::sdk::Client& s3, const std::string& bucket,
                                                        const ScanOptions& options, TimePoint scan_time) {
  TagRead tags = bucket_tag_read(s3, bucket);
  if (exempt_or_parked(options.exemption_checker, tags, scan_time)) return std::nullopt;
  return tags;
}

// The monthly waste of `share` of `gb` GB of STANDARD storage, rounded to
// cents, and the estimator's discount of it when the scan has an estimator.
struct StorageWaste {
  double monthly;
  std::optional<double> adjusted;
};
inline StorageWaste storage_waste(double gb, double share, const CostEstimatorInterface* estimator) {
  const double monthly = py_round(gb * _S3_STANDARD_PRICE_PER_GB * share, 2);
  return {monthly, estimator != nullptr ? estimator->apply_discount(monthly) : std::nullopt};
}

// True when the finding's evidence holds `value` under `key`: a saved finding
// without the key (or tampered with) says nothing.
inline bool evidence_is(const Finding& finding, const char* key, bool value) {
  if (!finding.evidence.is_object()) return false;
  const auto it = finding.evidence.find(key);
  return it != finding.evidence.end() && it->is_boolean() && it->get<bool>() == value;
}

// The bucket size the workflow shows: "bucket_size_gb" of the evidence as a
// number, 0 when the key is missing, "N/A" for anything that is no number.
inline ArtifactValue size_text(const Finding& finding) {
  if (!finding.evidence.is_object() || !finding.evidence.contains("bucket_size_gb"))
    return ArtifactValue::count(0);
  return ArtifactValue::number(&finding.evidence["bucket_size_gb"], "N/A");
}

}  // namespace corvane::rules::overprovisioned
