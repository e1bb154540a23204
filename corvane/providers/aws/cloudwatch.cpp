/*
 * Fetches CloudWatch metric statistics through a session-created client and turns the raw
 * datapoints into time-ordered series and simple summaries. fetch_metric_statistics derives the
 * time window and period, looks up an in-memory cache keyed on every request parameter, and
 * otherwise calls get_metric_statistics, caching only successful results. fetch_average_and_max
 * reduces one series to a mean and a peak, and fetch_total_io_ops runs it for the read and write
 * counters of an EBS volume. Failures are logged and returned as an error field rather than
 * thrown, so callers check the result.
 */
#include "corvane/providers/aws/cloudwatch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "corvane/base/log.h"
#include "corvane/providers/aws/sdk/errors.h"

namespace corvane::aws {

namespace {

const char* kLoggerName = "corvane.providers.aws.cloudwatch";

// Keeps the caller's dimension order; only the cache key sorts them.
Json dimensions_json(const std::vector<Dimension>& dimensions) {
  Json out = Json::array();
  for (const auto& d : dimensions) out.push_back(Json{{"Name", d.name}, {"Value", d.value}});
  return out;
}

// Accepts either an ISO text or a numeric count of seconds, rounded to microseconds; any other
// type throws, and fetch_metric_statistics catches it as a failed fetch.
TimePoint timestamp_of(const Json& datapoint) {
  const Json& ts = datapoint.at("Timestamp");
  if (ts.is_string()) return parse_iso(ts.get<std::string>());
  if (ts.is_number()) {
    return TimePoint(std::chrono::microseconds(std::llround(ts.get<double>() * 1e6)));
  }
  throw std::invalid_argument("datapoint Timestamp is neither a text nor a number: " + ts.dump());
}

std::string describe(const std::exception& e) {
  if (const auto* sdk_error = dynamic_cast<const sdk::SdkError*>(&e))
    return sdk_error->kind() + ": " + e.what();
  return e.what();
}

}  // namespace

// Returns the requested period unless the window would need more than kMaxDatapoints points; then
// it uses the window divided by kMaxDatapoints, rounded up to whole minutes, and never less than
// the request. The negated comparison also returns the period unchanged for a zero, negative or
// NaN window.
long long period_within_limit(long long period_seconds, double window_seconds) {
  if (!(window_seconds > 0.0) || window_seconds / static_cast<double>(period_seconds) <= kMaxDatapoints)
    return period_seconds;
  const auto minutes = static_cast<long long>(std::ceil(window_seconds / (60.0 * kMaxDatapoints)));
  return std::max(period_seconds, minutes * 60);
}

CloudWatchMetricsCollector::CloudWatchMetricsCollector(const AwsSessionInterface& session,
                                                       const std::string& region, Clock clock)
    : _clock(clock ? std::move(clock) : Clock(utc_now)) {
  sdk::ClientOptions options;
  options.region_name = region;
  _cw = session.client("cloudwatch", options);
}

std::string CloudWatchMetricsCollector::_build_cache_key(const std::string& namespace_,
                                                         const std::string& metric_name,
                                                         const std::vector<Dimension>& dimensions,
                                                         const std::vector<std::string>& statistics,
                                                         long long period, TimePoint start, TimePoint end) {
  // Dimensions are stable-sorted by name and statistics sorted, so callers passing the same values
  // in a different order share one entry. For dimensions {B=2, A=1} and statistics {Maximum,
  // Average} with period 300, the middle of the key is "A=1|B=2:Average,Maximum:300".
  std::vector<Dimension> sorted_dimensions = dimensions;
  std::stable_sort(sorted_dimensions.begin(), sorted_dimensions.end(),
                   [](const Dimension& a, const Dimension& b) { return a.name < b.name; });
  std::string dimension_part;
  for (std::size_t i = 0; i < sorted_dimensions.size(); ++i) {
    if (i != 0) dimension_part += "|";
    dimension_part += sorted_dimensions[i].name + "=" + sorted_dimensions[i].value;
  }
  std::vector<std::string> sorted_statistics = statistics;
  std::sort(sorted_statistics.begin(), sorted_statistics.end());
  std::string statistics_part;
  for (std::size_t i = 0; i < sorted_statistics.size(); ++i) {
    if (i != 0) statistics_part += ",";
    statistics_part += sorted_statistics[i];
  }
  return namespace_ + ":" + metric_name + ":" + dimension_part + ":" + statistics_part + ":" +
         std::to_string(period) + ":" + iso_format(start) + ":" + iso_format(end);
}

MetricSeries CloudWatchMetricsCollector::fetch_metric_statistics(const std::string& namespace_,
                                                                 const std::string& metric_name,
                                                                 const std::vector<Dimension>& dimensions,
                                                                 const MetricQuery& query) {
  const std::vector<std::string> statistics =
      query.statistics.value_or(std::vector<std::string>{"Average", "Maximum"});
  // Without scan_time the end is the current clock time, so repeated calls get distinct keys; a
  // fixed scan_time lets them hit the cache.
  const TimePoint end = query.scan_time.value_or(_clock());
  const double window_seconds = query.lookback_days * 86400.0;
  const TimePoint start =
      end - std::chrono::round<TimePoint::duration>(std::chrono::duration<double>(window_seconds));
  const long long period = period_within_limit(query.period_seconds, window_seconds);
  const std::string key =
      _build_cache_key(namespace_, metric_name, dimensions, statistics, period, start, end);

  // A cached series is returned with no error, since only successes are stored.
  if (const auto hit = _cache.find(key); hit != _cache.end()) return MetricSeries{hit->second, std::nullopt};

  const Json request = {
      {"Namespace", namespace_},
      {"MetricName", metric_name},
      {"Dimensions", dimensions_json(dimensions)},
      {"StartTime", iso_format(start)},
      {"EndTime", iso_format(end)},
      {"Period", period},
      {"Statistics", statistics},
  };
  try {
    const Json response = _cw->call("get_metric_statistics", request);
    std::vector<Json> datapoints;
    if (response.is_object()) {
      if (const auto it = response.find("Datapoints"); it != response.end() && !it->is_null()) {
        datapoints = it->get<std::vector<Json>>();
      }
    }
    // Sorts index pairs rather than the JSON, so the datapoints are moved once; the stable sort
    // keeps equal timestamps in response order.
    std::vector<std::pair<TimePoint, std::size_t>> order;
    order.reserve(datapoints.size());
    for (std::size_t i = 0; i < datapoints.size(); ++i) order.emplace_back(timestamp_of(datapoints[i]), i);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Json> sorted;
    sorted.reserve(datapoints.size());
    for (const auto& [when, index] : order) sorted.push_back(std::move(datapoints[index]));
    // Not reached on failure, so a failed fetch is retried on the next call.
    _cache.emplace(key, sorted);
    return MetricSeries{std::move(sorted), std::nullopt};
  } catch (const std::exception& e) {
    log::get(kLoggerName)
        ->warn("Failed to fetch {}/{} for {}\n{}", namespace_, metric_name,
               dimensions_json(dimensions).dump(), describe(e));
    // The error field holds whatever sdk::error_cause derives from the exception, and the
    // datapoints are empty.
    return MetricSeries{{}, sdk::error_cause(e)};
  }
}

AverageAndMax CloudWatchMetricsCollector::fetch_average_and_max(const std::string& namespace_,
                                                                const std::string& metric_name,
                                                                const std::vector<Dimension>& dimensions,
                                                                long long lookback_days,
                                                                std::optional<TimePoint> scan_time) {
  MetricQuery query;
  query.statistics = std::vector<std::string>{"Average", "Maximum"};
  query.lookback_days = lookback_days;
  query.scan_time = scan_time;
  const MetricSeries series = fetch_metric_statistics(namespace_, metric_name, dimensions, query);
  AverageAndMax result;
  result.error = series.error;
  double sum = 0.0;
  std::size_t count = 0;
  // The average is an unweighted mean of each datapoint's Average: Averages 2 and 4 with Maximums
  // 5 and 9 give average 3 and maximum 9. Non-numeric or missing fields are skipped, and a field
  // stays empty when no datapoint supplies it.
  for (const auto& datapoint : series.datapoints) {
    if (const auto it = datapoint.find("Average"); it != datapoint.end() && it->is_number()) {
      sum += it->get<double>();
      ++count;
    }
    if (const auto it = datapoint.find("Maximum"); it != datapoint.end() && it->is_number()) {
      const double value = it->get<double>();
      if (!result.maximum || value > *result.maximum) result.maximum = value;
    }
  }
  if (count != 0) result.average = sum / static_cast<double>(count);
  return result;
}

VolumeIoOps CloudWatchMetricsCollector::fetch_total_io_ops(const std::string& volume_id,
                                                           long long lookback_days,
                                                           std::optional<TimePoint> scan_time) {
  const std::vector<Dimension> dimensions = {{"VolumeId", volume_id}};
  const AverageAndMax reads =
      fetch_average_and_max("AWS/EBS", "VolumeReadOps", dimensions, lookback_days, scan_time);
  const AverageAndMax writes =
      fetch_average_and_max("AWS/EBS", "VolumeWriteOps", dimensions, lookback_days, scan_time);
  // Averages may be empty even without an error when CloudWatch returns no datapoints.
  VolumeIoOps result{reads.average, writes.average, std::nullopt};
  if (!reads.ok()) result.error = "VolumeReadOps: " + *reads.error;
  // When both fetches fail the messages join as "VolumeReadOps: ...; VolumeWriteOps: ...".
  if (!writes.ok())
    result.error = (result.error ? *result.error + "; " : std::string()) + "VolumeWriteOps: " + *writes.error;
  return result;
}

}  // namespace corvane::aws
