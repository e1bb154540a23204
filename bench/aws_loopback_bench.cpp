// Requests per second from the AWS client to the fake endpoint on loopback:
// one client kept for every request (its connection stays open) against a new
// client, and so a new connection, for each request. Every request is signed,
// checked by the endpoint and parsed either way; the difference is the TCP
// set-up and the client's construction.
#include <benchmark/benchmark.h>

#include <memory>

#include "corvane/providers/aws/sdk/session.h"
#include "tests/fakeaws/fake_aws.h"

namespace {

using namespace corvane;
namespace sdk = corvane::aws::sdk;

constexpr const char* kAccessKey = "AKIALOOPBACKBENCH001";
constexpr const char* kSecretKey = "loopback-bench-secret";

Json estate() {
  Json doc =
      parse_json(R"({"accounts": {"111111111111": {"regions": {"us-east-1": {"ec2": {"describe_volumes": [
      {"reply": {"Volumes": [{"VolumeId": "vol-0123456789abcdef0", "Size": 8, "State": "available"}]}}]}}}}}})");
  doc["accounts"]["111111111111"]["credentials"] = {{"access_key", kAccessKey}, {"secret_key", kSecretKey}};
  return doc;
}

// One endpoint for the whole run: the reused client must not lose its
// connection to a restart between benchmarks.
fakeaws::FakeAws& endpoint() {
  static fakeaws::FakeAws fake(estate());
  static const bool started = (fake.start(), true);
  (void)started;
  return fake;
}

sdk::Session& session() {
  static sdk::Session s([] {
    sdk::SessionOptions options;
    options.region_name = "us-east-1";
    options.credentials = sdk::Credentials{kAccessKey, kSecretKey, "", std::nullopt};
    return options;
  }());
  return s;
}

std::unique_ptr<sdk::Client> new_client(const std::string& service) {
  sdk::ClientOptions options;
  options.endpoint_url = endpoint().endpoint_url();
  options.max_attempts = 1;  // a failure must show, not be retried away
  return session().client(service, options);
}

// The operations under test: ec2 DescribeVolumes answered from the estate
// (one volume) and the endpoint's built-in STS GetCallerIdentity.
struct Operation {
  const char* service;
  const char* name;
};
constexpr Operation kOperations[] = {{"ec2", "describe_volumes"}, {"sts", "get_caller_identity"}};

void finish(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  endpoint().clear_requests();
}

void BM_ReusedClient(benchmark::State& state) {
  const Operation& op = kOperations[state.range(0)];
  state.SetLabel(std::string(op.service) + " " + op.name);
  auto client = new_client(op.service);
  client->call(op.name);  // the connection is open before timing starts
  for (auto _ : state) benchmark::DoNotOptimize(client->call(op.name));
  finish(state);
}

void BM_NewClientPerRequest(benchmark::State& state) {
  const Operation& op = kOperations[state.range(0)];
  state.SetLabel(std::string(op.service) + " " + op.name);
  for (auto _ : state) benchmark::DoNotOptimize(new_client(op.service)->call(op.name));
  finish(state);
}

BENCHMARK(BM_ReusedClient)->DenseRange(0, 1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewClientPerRequest)->DenseRange(0, 1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
