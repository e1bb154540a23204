// The shared reader of CloudWatch metric statistics for the detection rules,
// with a per-collector cache keyed by everything that shapes a request.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/base/isotime.h"
#include "corvane/base/json.h"
#include "corvane/core/scan_services.h"
#include "corvane/providers/aws/sdk/client.h"

namespace corvane::aws {

// A CloudWatch dimension: {"Name": name, "Value": value} on the wire.
struct Dimension {
  std::string name;
  std::string value;
};

// The most datapoints one GetMetricStatistics reply holds.
inline constexpr long long kMaxDatapoints = 1440;

// The period that keeps a window of `window_seconds` within kMaxDatapoints
// datapoints: `period_seconds` when it does, else the shortest multiple of
// 60 seconds that does (CloudWatch takes periods of a minute or more only in
// whole minutes).
long long period_within_limit(long long period_seconds, double window_seconds);

// The optional parts of a metric request.
struct MetricQuery {
  // Absent: "Average" then "Maximum". Given empty, stays empty.
  std::optional<std::vector<std::string>> statistics;
  // Widened, when the window would hold more than kMaxDatapoints periods, to
  // the shortest whole number of minutes that keeps it within the limit.
  long long period_seconds = 3600;
  // Whole or fractional days; above 0.
  double lookback_days = 14;
  // Where the window ends; absent: the current UTC time.
  std::optional<TimePoint> scan_time;
};

// Datapoints of one request, as the service returned them, in ascending
// "Timestamp" order. `error` is set, and `datapoints` empty, when the fetch
// failed: a failed read is no evidence that the metric is empty. `error` is
// the short cause (the service's error code, else the client's error kind).
struct MetricSeries {
  std::vector<Json> datapoints;
  std::optional<std::string> error;
  bool ok() const { return !error.has_value(); }
};

// Mean of the "Average" values and largest "Maximum" value of a window.
struct AverageAndMax {
  std::optional<double> average;
  std::optional<double> maximum;
  std::optional<std::string> error;  // set when the fetch failed
  bool ok() const { return !error.has_value(); }
};

// Per-period read and write operation averages of one EBS volume.
struct VolumeIoOps {
  std::optional<double> read;
  std::optional<double> write;
  std::optional<std::string> error;  // set when either fetch failed
  bool ok() const { return !error.has_value(); }
};

// Every read says whether it failed: a failed read is never "no data", so a
// rule cannot mistake an unreadable metric for an idle resource.
// Lives for one rule's scan of one region and is used on one thread only.
// Successful results are cached for the collector's life: a second equal
// request (same namespace, metric, dimensions and statistics in any order,
// period and window) is answered without asking AWS. A failed fetch is never
// cached, so it is tried again on the next request.
class CloudWatchMetricsCollector {
 public:
  using Clock = std::function<TimePoint()>;

  // Makes the "cloudwatch" client for `region` from `session` once; its
  // errors reach the caller. `clock` stands in for the current time in tests.
  CloudWatchMetricsCollector(const AwsSessionInterface& session, const std::string& region,
                             Clock clock = utc_now);

  // The window's datapoints, or the failure. Never throws for an AWS error.
  MetricSeries fetch_metric_statistics(const std::string& namespace_, const std::string& metric_name,
                                       const std::vector<Dimension>& dimensions,
                                       const MetricQuery& query = {});

  // "Average" and "Maximum" at the default period; unrounded.
  AverageAndMax fetch_average_and_max(const std::string& namespace_, const std::string& metric_name,
                                      const std::vector<Dimension>& dimensions, long long lookback_days = 14,
                                      std::optional<TimePoint> scan_time = std::nullopt);

  // The per-period averages of "VolumeReadOps" and "VolumeWriteOps" (AWS/EBS).
  VolumeIoOps fetch_total_io_ops(const std::string& volume_id, long long lookback_days = 14,
                                 std::optional<TimePoint> scan_time = std::nullopt);

  // "namespace:metric:Name=Value|...:Stat,...:period:start:end", dimensions
  // sorted by name (stably) and statistics sorted.
  static std::string _build_cache_key(const std::string& namespace_, const std::string& metric_name,
                                      const std::vector<Dimension>& dimensions,
                                      const std::vector<std::string>& statistics, long long period,
                                      TimePoint start, TimePoint end);

 private:
  std::unique_ptr<sdk::Client> _cw;
  std::map<std::string, std::vector<Json>> _cache;
  Clock _clock;
};

}  // namespace corvane::aws
