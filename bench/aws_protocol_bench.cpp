// Reply parsing cost of the AWS client's wire protocols on large pages.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "corvane/providers/aws/sdk/protocol/protocol.h"

namespace {

using corvane::Json;
using namespace corvane::aws::sdk;

// A DescribeVolumes page of `count` volumes as EC2 writes it.
HttpResponse describe_volumes_page(int count) {
  const ServiceModel& ec2 = ServiceModel::load("ec2");
  Json volumes = Json::array();
  for (int i = 0; i < count; ++i) {
    volumes.push_back({
        {"Attachments", Json::array()},
        {"AvailabilityZone", "us-east-1a"},
        {"CreateTime", "2025-06-01T12:00:00.123000+00:00"},
        {"Encrypted", i % 2 == 0},
        {"Size", 100 + i},
        {"SnapshotId", fmt::format("snap-{:017x}", i)},
        {"State", "available"},
        {"VolumeId", fmt::format("vol-{:017x}", i)},
        {"Iops", 3000},
        {"Tags",
         {{{"Key", "Name"}, {"Value", fmt::format("volume {}", i)}}, {{"Key", "team"}, {"Value", "data"}}}},
        {"VolumeType", "gp3"},
        {"MultiAttachEnabled", false},
        {"Throughput", 125},
    });
  }
  return protocol_for("ec2").serialize_response(ec2, *ec2.operation("describe_volumes"),
                                                {{"Volumes", volumes}, {"NextToken", "next"}});
}

// A DescribeLogGroups reply of at least `bytes` bytes as CloudWatch Logs writes it.
HttpResponse log_groups_reply(std::size_t bytes) {
  const ServiceModel& logs = ServiceModel::load("logs");
  const OperationModel& op = *logs.operation("describe_log_groups");
  Json groups = Json::array();
  HttpResponse reply;
  for (int i = 0; reply.body.size() < bytes; ++i) {
    for (int j = 0; j < 500; ++j, ++i) {
      groups.push_back(
          {{"logGroupName", fmt::format("/aws/lambda/function-{}", i)},
           {"creationTime", 1700000000000LL + i},
           {"retentionInDays", 30},
           {"metricFilterCount", 0},
           {"arn", fmt::format("arn:aws:logs:us-east-1:123456789012:log-group:/aws/lambda/function-{}:*", i)},
           {"storedBytes", 123456789LL * i},
           {"logGroupClass", "STANDARD"}});
    }
    reply = protocol_for("json").serialize_response(logs, op, {{"logGroups", groups}, {"nextToken", "t"}});
  }
  return reply;
}

void BM_Ec2DescribeVolumes1000(benchmark::State& state) {
  const ServiceModel& ec2 = ServiceModel::load("ec2");
  const OperationModel& op = *ec2.operation("describe_volumes");
  const HttpResponse page = describe_volumes_page(1000);
  const Protocol& p = protocol_for("ec2");
  for (auto _ : state) {
    Json parsed = p.parse_response(ec2, op, page);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.body.size()));
  state.counters["body_bytes"] = static_cast<double>(page.body.size());
}
BENCHMARK(BM_Ec2DescribeVolumes1000)->Unit(benchmark::kMillisecond);

void BM_JsonReply1MB(benchmark::State& state) {
  const ServiceModel& logs = ServiceModel::load("logs");
  const OperationModel& op = *logs.operation("describe_log_groups");
  const HttpResponse reply = log_groups_reply(1 << 20);
  const Protocol& p = protocol_for("json");
  for (auto _ : state) {
    Json parsed = p.parse_response(logs, op, reply);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.body.size()));
  state.counters["body_bytes"] = static_cast<double>(reply.body.size());
}
BENCHMARK(BM_JsonReply1MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
