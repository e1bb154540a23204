#include "corvane/providers/aws/cloudwatch.h"

#include <gtest/gtest.h>

#include "corvane/base/errors.h"
#include "corvane/base/log.h"
#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/providers/aws/testing/stub_client.h"

namespace corvane::aws {
namespace {

using testing::StubAws;
using testing::StubClient;

// Hands out stub clients and records the options they were made with.
class StubSession : public AwsSessionInterface {
 public:
  explicit StubSession(std::shared_ptr<StubAws> aws) : aws_(std::move(aws)) {}
  std::unique_ptr<sdk::Client> client(const std::string& service,
                                      const sdk::ClientOptions& options) const override {
    aws_->clients_made.emplace_back(service, options);
    return std::make_unique<StubClient>(aws_, service, options.region_name.value_or(""));
  }
  const std::optional<std::string>& region_name() const override { return region_; }

 private:
  std::shared_ptr<StubAws> aws_;
  std::optional<std::string> region_;
};

const TimePoint kScan = parse_iso("2026-01-15T10:30:00+00:00");
const std::vector<Dimension> kVolume = {{"VolumeId", "vol-1"}};

Json point(const std::string& when, std::optional<double> average,
           std::optional<double> maximum = std::nullopt) {
  Json p = {{"Timestamp", when}, {"Unit", "Count"}};
  if (average) p["Average"] = *average;
  if (maximum) p["Maximum"] = *maximum;
  return p;
}

struct CollectorFixture : ::testing::Test {
  std::shared_ptr<StubAws> aws = std::make_shared<StubAws>();
  StubSession session{aws};
  TimePoint now = parse_iso("2026-02-01T00:00:00.250000+00:00");
  CloudWatchMetricsCollector collector{session, "eu-west-1", [this] { return now; }};

  MetricQuery at_scan() {
    MetricQuery q;
    q.scan_time = kScan;
    return q;
  }
};

TEST_F(CollectorFixture, MakesOneCloudWatchClientForItsRegion) {
  ASSERT_EQ(aws->clients_made.size(), 1u);
  EXPECT_EQ(aws->clients_made[0].first, "cloudwatch");
  EXPECT_EQ(aws->clients_made[0].second.region_name, "eu-west-1");
  EXPECT_TRUE(aws->requests.empty());
}

TEST_F(CollectorFixture, SendsExactlyTheRequestAndSortsDatapointsStably) {
  aws->reply(
      "get_metric_statistics",
      Json{{"Label", "VolumeReadOps"},
           {"Datapoints", Json::array({point("2026-01-15T09:00:00Z", 3.0), point("2026-01-15T07:00:00Z", 1.0),
                                       Json{{"Timestamp", "2026-01-15T09:00:00+00:00"}, {"Tag", "second"}},
                                       point("2026-01-15T08:00:00Z", 2.0)})}});
  const std::vector<Dimension> dims = {{"VolumeId", "vol-1"}, {"AutoScalingGroupName", "asg"}};
  MetricQuery q = at_scan();
  q.period_seconds = 300;
  q.lookback_days = 2;
  const MetricSeries series = collector.fetch_metric_statistics("AWS/EBS", "VolumeReadOps", dims, q);

  ASSERT_EQ(aws->requests.size(), 1u);
  EXPECT_EQ(aws->requests[0].operation, "get_metric_statistics");
  EXPECT_EQ(aws->requests[0].params.dump(),
            Json({{"Namespace", "AWS/EBS"},
                  {"MetricName", "VolumeReadOps"},
                  {"Dimensions", Json::array({Json{{"Name", "VolumeId"}, {"Value", "vol-1"}},
                                              Json{{"Name", "AutoScalingGroupName"}, {"Value", "asg"}}})},
                  {"StartTime", "2026-01-13T10:30:00+00:00"},
                  {"EndTime", "2026-01-15T10:30:00+00:00"},
                  {"Period", 300},
                  {"Statistics", Json::array({"Average", "Maximum"})}})
                .dump());
  ASSERT_TRUE(series.ok());
  ASSERT_EQ(series.datapoints.size(), 4u);
  EXPECT_EQ(series.datapoints[0]["Average"], 1.0);
  EXPECT_EQ(series.datapoints[1]["Average"], 2.0);
  EXPECT_EQ(series.datapoints[2]["Average"], 3.0);  // equal timestamps keep the service's order
  EXPECT_EQ(series.datapoints[3]["Tag"], "second");
  EXPECT_EQ(series.datapoints[0]["Unit"], "Count");  // datapoints pass unchanged
}

// A window of more periods than one reply holds (1,440) is read in the
// shortest whole-minute period that fits; a window that fits keeps its period.
TEST(PeriodWithinLimit, WidensOnlyPastTheDatapointLimit) {
  struct Case {
    long long period;
    double days;
    long long expected;
  };
  const Case cases[] = {
      {3600, 60.0, 3600},       // exactly 1,440 hours
      {3600, 61.0, 3660},       // 1,464 hours: 61-minute periods
      {3600, 2.5, 3600},        // a fractional window that fits
      {300, 5.1, 360},          // 1,468.8 five-minute periods: 6 minutes
      {86400, 2000.0, 120000},  // 2,000 days: 2,000-minute periods
      {60, 0.0, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    EXPECT_EQ(period_within_limit(c.period, c.days * 86400.0), c.expected);
    EXPECT_LE(c.days * 86400.0 / static_cast<double>(period_within_limit(c.period, c.days * 86400.0)),
              static_cast<double>(kMaxDatapoints));
  }
}

TEST_F(CollectorFixture, EqualRequestsShareOneCacheEntry) {
  aws->reply("get_metric_statistics",
             Json{{"Datapoints", Json::array({point("2026-01-15T09:00:00Z", 1.0)})}});
  const std::vector<Dimension> ab = {{"A", "1"}, {"B", "2"}};
  const std::vector<Dimension> ba = {{"B", "2"}, {"A", "1"}};
  collector.fetch_metric_statistics("NS", "M", ab, at_scan());

  MetricQuery reordered = at_scan();
  reordered.statistics = std::vector<std::string>{"Maximum", "Average"};
  const auto cached = collector.fetch_metric_statistics("NS", "M", ba, reordered).datapoints;
  EXPECT_EQ(aws->requests.size(), 1u);
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0]["Average"], 1.0);

  // Another period, look-back, statistic set or window is another request.
  MetricQuery other_period = at_scan();
  other_period.period_seconds = 60;
  MetricQuery other_lookback = at_scan();
  other_lookback.lookback_days = 7;
  MetricQuery other_stats = at_scan();
  other_stats.statistics = std::vector<std::string>{"Sum"};
  MetricQuery other_window = at_scan();
  other_window.scan_time = kScan + std::chrono::seconds(1);
  for (const auto& q : {other_period, other_lookback, other_stats, other_window}) {
    collector.fetch_metric_statistics("NS", "M", ab, q);
  }
  EXPECT_EQ(aws->requests.size(), 5u);
  EXPECT_EQ(aws->requests[3].params["Statistics"], Json::array({"Sum"}));
}

TEST_F(CollectorFixture, WithoutScanTimeTheWindowEndsNowAndIsNeverShared) {
  aws->reply("get_metric_statistics", Json{{"Datapoints", Json::array()}});
  collector.fetch_metric_statistics("NS", "M", kVolume);
  EXPECT_EQ(aws->requests.back().params["EndTime"], "2026-02-01T00:00:00.250000+00:00");
  EXPECT_EQ(aws->requests.back().params["StartTime"], "2026-01-18T00:00:00.250000+00:00");
  now += std::chrono::microseconds(1);
  collector.fetch_metric_statistics("NS", "M", kVolume);
  EXPECT_EQ(aws->requests.size(), 2u);
}

TEST_F(CollectorFixture, ResponseWithoutDatapointsIsAnEmptyCachedResult) {
  aws->reply("get_metric_statistics", Json{{"Label", "M"}});
  log::Capture capture;
  const MetricSeries first = collector.fetch_metric_statistics("NS", "M", kVolume, at_scan());
  const MetricSeries second = collector.fetch_metric_statistics("NS", "M", kVolume, at_scan());
  EXPECT_TRUE(first.ok());
  EXPECT_TRUE(first.datapoints.empty());
  EXPECT_TRUE(second.ok());
  EXPECT_EQ(aws->requests.size(), 1u);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(CollectorFixture, FailedFetchIsReportedWarnedAndNotCached) {
  struct Case {
    std::string name;
    std::function<Json(const Json&)> reply;
  };
  const std::vector<Case> cases = {
      {"throttled",
       [](const Json&) -> Json {
         throw sdk::ClientError("Throttling", "Rate exceeded", 400, "r", "GetMetricStatistics");
       }},
      {"denied",
       [](const Json&) -> Json {
         throw sdk::ClientError("AccessDenied", "not authorized", 403, "r", "GetMetricStatistics");
       }},
      {"unreachable",
       [](const Json&) -> Json {
         throw sdk::EndpointConnectionError("https://monitoring.eu-west-1.amazonaws.com");
       }},
      {"datapoint without Timestamp",
       [](const Json&) {
         return Json{{"Datapoints", Json::array({Json{{"Average", 1.0}}})}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws_case = std::make_shared<StubAws>();
    StubSession session_case{aws_case};
    CloudWatchMetricsCollector cw{session_case, "eu-west-1"};
    aws_case->replies["get_metric_statistics"].push_back(c.reply);
    aws_case->reply("get_metric_statistics",
                    Json{{"Datapoints", Json::array({point("2026-01-15T09:00:00Z", 4.0)})}});

    log::Capture capture;
    const MetricSeries failed = cw.fetch_metric_statistics("AWS/EBS", "VolumeReadOps", kVolume, at_scan());
    EXPECT_FALSE(failed.ok());
    EXPECT_TRUE(failed.datapoints.empty());
    EXPECT_TRUE(capture.contains(
        spdlog::level::warn,
        "Failed to fetch AWS/EBS/VolumeReadOps for [{\"Name\":\"VolumeId\",\"Value\":\"vol-1\"}]"));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].logger, "corvane.providers.aws.cloudwatch");

    // The failure was not cached: the next equal request asks again and succeeds.
    const MetricSeries retried = cw.fetch_metric_statistics("AWS/EBS", "VolumeReadOps", kVolume, at_scan());
    EXPECT_TRUE(retried.ok());
    ASSERT_EQ(retried.datapoints.size(), 1u);
    EXPECT_EQ(aws_case->requests.size(), 2u);
  }
}

TEST_F(CollectorFixture, AFailedReadIsNeverNoData) {
  aws->fail("get_metric_statistics",
            sdk::ClientError("Throttling", "Rate exceeded", 400, "r", "GetMetricStatistics"));
  log::Capture capture;
  const MetricSeries series = collector.fetch_metric_statistics("NS", "M", kVolume, at_scan());
  EXPECT_FALSE(series.ok());
  EXPECT_EQ(series.error, "Throttling");  // the short cause a skip reason names
  const AverageAndMax fetched = collector.fetch_average_and_max("NS", "M", kVolume, 14, kScan);
  EXPECT_FALSE(fetched.ok());
  EXPECT_FALSE(fetched.average.has_value());
  EXPECT_FALSE(fetched.maximum.has_value());
}

TEST_F(CollectorFixture, AverageAndMaximum) {
  struct Case {
    std::string name;
    Json datapoints;
    std::optional<double> average;
    std::optional<double> maximum;
  };
  for (const auto& c : std::vector<Case>{
           {"mean is unweighted and unrounded",
            Json::array({point("2026-01-15T01:00:00Z", 1.0, 5.0), point("2026-01-15T02:00:00Z", 2.0, 9.5),
                         point("2026-01-15T03:00:00Z", 4.0, 7.0)}),
            7.0 / 3.0, 9.5},
           {"only maxima",
            Json::array({point("2026-01-15T01:00:00Z", std::nullopt, 3.0),
                         point("2026-01-15T02:00:00Z", std::nullopt, 8.0)}),
            std::nullopt, 8.0},
           {"no datapoints", Json::array(), std::nullopt, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    auto aws_case = std::make_shared<StubAws>();
    StubSession session_case{aws_case};
    CloudWatchMetricsCollector cw{session_case, "eu-west-1"};
    aws_case->reply("get_metric_statistics", Json{{"Datapoints", c.datapoints}});
    const AverageAndMax result =
        cw.fetch_average_and_max("AWS/EC2", "CPUUtilization", {{"InstanceId", "i-1"}}, 30, kScan);
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.average, c.average);
    EXPECT_EQ(result.maximum, c.maximum);
    const AverageAndMax cached =
        cw.fetch_average_and_max("AWS/EC2", "CPUUtilization", {{"InstanceId", "i-1"}}, 30, kScan);
    EXPECT_EQ(std::make_pair(cached.average, cached.maximum), std::make_pair(c.average, c.maximum));
    ASSERT_EQ(aws_case->requests.size(), 1u);  // the second read came from the cache
    EXPECT_EQ(aws_case->requests[0].params["Period"], 3600);
    EXPECT_EQ(aws_case->requests[0].params["StartTime"], "2025-12-16T10:30:00+00:00");
  }
}

TEST_F(CollectorFixture, VolumeIoOpsReadsBothMetrics) {
  aws->replies["get_metric_statistics"].push_back([](const Json& params) -> Json {
    if (params["MetricName"] == "VolumeReadOps") {
      return Json{{"Datapoints",
                   Json::array({point("2026-01-15T01:00:00Z", 10.0), point("2026-01-15T02:00:00Z", 20.0)})}};
    }
    return Json{{"Datapoints", Json::array()}};
  });
  const VolumeIoOps io = collector.fetch_total_io_ops("vol-9", 14, kScan);
  EXPECT_EQ(io.read, 15.0);
  EXPECT_FALSE(io.write.has_value());
  ASSERT_EQ(aws->requests.size(), 2u);
  EXPECT_EQ(aws->requests[0].params["Namespace"], "AWS/EBS");
  EXPECT_EQ(aws->requests[0].params["MetricName"], "VolumeReadOps");
  EXPECT_EQ(aws->requests[1].params["MetricName"], "VolumeWriteOps");
  EXPECT_EQ(aws->requests[1].params["Dimensions"], Json::parse(R"([{"Name":"VolumeId","Value":"vol-9"}])"));
  EXPECT_TRUE(io.ok());
}

TEST_F(CollectorFixture, VolumeIoOpsNamesAFailedMetric) {
  aws->replies["get_metric_statistics"].push_back([](const Json& params) -> Json {
    if (params["MetricName"] == "VolumeWriteOps") throw sdk::EndpointConnectionError("https://monitoring");
    return Json{{"Datapoints", Json::array({point("2026-01-15T01:00:00Z", 10.0)})}};
  });
  log::Capture capture;
  const VolumeIoOps io = collector.fetch_total_io_ops("vol-9", 14, kScan);
  EXPECT_FALSE(io.ok());
  EXPECT_EQ(io.read, 10.0);
  EXPECT_FALSE(io.write.has_value());
  EXPECT_NE(io.error->find("VolumeWriteOps: EndpointConnectionError"), std::string::npos);
}

TEST(CloudWatchCacheKey, Layout) {
  const TimePoint end = parse_iso("2026-01-15T10:30:00.000123+00:00");
  EXPECT_EQ(CloudWatchMetricsCollector::_build_cache_key(
                "AWS/EBS", "VolumeReadOps", {{"b", "2"}, {"VolumeId", "v"}, {"b", "1"}, {"A", "x"}},
                {"Maximum", "Average", "Sum"}, 3600, end - std::chrono::hours(24), end),
            "AWS/EBS:VolumeReadOps:A=x|VolumeId=v|b=2|b=1:Average,Maximum,Sum:3600:"
            "2026-01-14T10:30:00.000123+00:00:2026-01-15T10:30:00.000123+00:00");
  EXPECT_EQ(CloudWatchMetricsCollector::_build_cache_key("NS", "M", {}, {}, 60, end, end),
            "NS:M:::60:2026-01-15T10:30:00.000123+00:00:2026-01-15T10:30:00.000123+00:00");
}

}  // namespace
}  // namespace corvane::aws
