// Requests per second from the AWS client to the fake endpoint on loopback:
// one client kept for every request, a new client for each request (which
// still finds the session's pooled connection open) and a new client on a
// pool of its own, and so a new connection, for each request. Every request is
// signed, checked by the endpoint and parsed either way; the differences are
// the client's construction and the TCP set-up. `connections` counts the
// connections the endpoint accepted during the run.
#include <benchmark/benchmark.h>

#include <memory>

#include "corvane/providers/aws/sdk/connection_pool.h"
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

// `pool` absent: the session's (the process-wide pool).
std::unique_ptr<sdk::Client> new_client(const std::string& service,
                                        std::shared_ptr<sdk::ConnectionPool> pool = nullptr) {
  sdk::ClientOptions options;
  options.endpoint_url = endpoint().endpoint_url();
  options.max_attempts = 1;  // a failure must show, not be retried away
  options.connection_pool = std::move(pool);
  return session().client(service, options);
}

// The operations under test: ec2 DescribeVolumes answered from the estate
// (one volume) and the endpoint's built-in STS GetCallerIdentity.
struct Operation {
  const char* service;
  const char* name;
};
constexpr Operation kOperations[] = {{"ec2", "describe_volumes"}, {"sts", "get_caller_identity"}};

void finish(benchmark::State& state, std::size_t connections_before) {
  state.SetItemsProcessed(state.iterations());
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["connections"] = static_cast<double>(endpoint().connections_accepted() - connections_before);
  endpoint().clear_requests();
}

void BM_ReusedClient(benchmark::State& state) {
  const Operation& op = kOperations[state.range(0)];
  state.SetLabel(std::string(op.service) + " " + op.name);
  auto client = new_client(op.service);
  client->call(op.name);  // the connection is open before timing starts
  const std::size_t before = endpoint().connections_accepted();
  for (auto _ : state) benchmark::DoNotOptimize(client->call(op.name));
  finish(state, before);
}

void BM_NewClientPerRequest(benchmark::State& state) {
  const Operation& op = kOperations[state.range(0)];
  state.SetLabel(std::string(op.service) + " " + op.name);
  new_client(op.service)->call(op.name);
  const std::size_t before = endpoint().connections_accepted();
  for (auto _ : state) benchmark::DoNotOptimize(new_client(op.service)->call(op.name));
  finish(state, before);
}

void BM_NewConnectionPerRequest(benchmark::State& state) {
  const Operation& op = kOperations[state.range(0)];
  state.SetLabel(std::string(op.service) + " " + op.name);
  const std::size_t before = endpoint().connections_accepted();
  for (auto _ : state)
    benchmark::DoNotOptimize(new_client(op.service, std::make_shared<sdk::ConnectionPool>())->call(op.name));
  finish(state, before);
}

BENCHMARK(BM_ReusedClient)->DenseRange(0, 1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewClientPerRequest)->DenseRange(0, 1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewConnectionPerRequest)->DenseRange(0, 1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
