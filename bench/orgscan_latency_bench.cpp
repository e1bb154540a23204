// Wall time of an organization scan of 20 accounts against the fake AWS
// endpoint, every request delayed by 20 ms, for several pool sizes. Each
// member account costs one AssumeRole and three reads; the management account
// three reads; the scan itself three requests before the accounts start
// (caller identity, account listing, caller identity in us-east-1).
//
// The "bound_ms" counter is the ideal time of the per-account work alone:
// requests per account x latency x accounts / workers.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <sstream>

#include "corvane/providers/aws/multi_account.h"
#include "corvane/providers/aws/session.h"
#include "tests/fakeaws/fake_aws.h"

namespace {

using namespace corvane;

constexpr int kAccounts = 20;
constexpr int kLatencyMs = 20;
constexpr const char* kAccessKey = "AKIAORGSCANBENCH0001";
constexpr const char* kSecretKey = "orgscan-bench-secret";

Json estate() {
  Json accounts = Json::object();
  for (int i = 0; i < kAccounts; ++i) {
    const std::string id = std::to_string(300000000000LL + i);
    Json account = {{"name", "account-" + std::to_string(i)},
                    {"role", {{"name", "CorvaneReadOnly"}}},
                    {"regions",
                     {{"us-east-1",
                       {{"ec2",
                         {{"describe_volumes", {{{"reply", {{"Volumes", {{{"VolumeId", "vol-" + id}}}}}}}}},
                          {"describe_snapshots", {{{"reply", {{"Snapshots", Json::array()}}}}}},
                          {"describe_instances", {{{"reply", {{"Reservations", Json::array()}}}}}}}}}}}}};
    if (i == 0) account["credentials"] = {{"access_key", kAccessKey}, {"secret_key", kSecretKey}};
    accounts[id] = account;
  }
  return {{"organization", {{"management_account", "300000000000"}}},
          {"accounts", accounts},
          {"faults", {{{"kind", "latency"}, {"latency_ms", kLatencyMs}}}}};
}

aws::AccountScan three_reads(const aws::AccountScanRequest& request) {
  aws::sdk::ClientOptions options;
  options.region_name = "us-east-1";
  auto ec2 = request.session.client("ec2", options);
  ec2->call("describe_volumes", Json::object());
  ec2->call("describe_snapshots", Json::object());
  ec2->call("describe_instances", Json::object());
  return {};
}

void BM_OrganizationScan(benchmark::State& state) {
  fakeaws::FakeAws fake(estate());
  fake.start();
  ::setenv("AWS_ENDPOINT_URL", fake.endpoint_url().c_str(), 1);

  aws::sdk::SessionOptions session_options;
  session_options.region_name = "us-east-1";
  session_options.credentials = aws::sdk::Credentials{kAccessKey, kSecretKey, "", std::nullopt};
  auto management = std::make_shared<aws::SafeBoto3Session>(
      std::make_shared<aws::sdk::Session>(session_options), "us-east-1");

  std::ostringstream sink;
  cli::Console console(sink, cli::CORVANE_THEME, false);
  aws::MultiAccountOptions options;
  options.max_workers = static_cast<int>(state.range(0));
  options.console = &console;
  const aws::MultiAccountScanner scanner(management, "CorvaneReadOnly", {}, three_reads, options);

  for (auto _ : state) {
    const auto result = scanner.scan();
    if (result.account_results.size() != kAccounts) state.SkipWithError("an account failed");
  }
  fake.stop();
  const double requests_per_account = 4.0;  // AssumeRole (3 reads for the management account) and 3 reads
  state.counters["bound_ms"] =
      requests_per_account * kLatencyMs * kAccounts / static_cast<double>(state.range(0));
  state.counters["setup_ms"] = 3.0 * kLatencyMs;
}

BENCHMARK(BM_OrganizationScan)
    ->Arg(1)
    ->Arg(5)
    ->Arg(10)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
