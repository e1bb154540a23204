// Wall time of an organization scan of 20 accounts against the fake AWS
// endpoint, every request delayed by 20 ms, for pools of 1, 5, 10 and 20
// workers. Accounts are scanned by the front end's per-account scanner with
// three rules in two regions; each rule run lists once and probes eight
// resources one by one (nine requests), as the orphaned-resource rules do.
// Every member account costs one AssumeRole; the scan itself makes three
// requests before the accounts start (caller identity, account listing,
// caller identity in us-east-1).
//
// Counters:
//   requests     requests the endpoint answered per scan
//   bound_ms     requests x latency / workers: the time if every worker were busy throughout
//   critical_ms  the longest chain that cannot overlap: the three set-up requests, one
//                AssumeRole, one rule run
//   ratio        wall time / max(bound_ms, critical_ms)
//   connections  TCP connections the endpoint accepted over all iterations
//                (one host, a new endpoint per pool size: the process's pooled
//                connections serve every iteration)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>

#include "corvane/cli/account_scanner.h"
#include "corvane/providers/aws/multi_account.h"
#include "corvane/providers/aws/sdk/connection_pool.h"
#include "corvane/providers/aws/session.h"
#include "tests/fakeaws/fake_aws.h"

namespace {

using namespace corvane;

constexpr int kAccounts = 20;
constexpr int kLatencyMs = 20;
constexpr int kProbes = 8;  // per rule run, after its listing
const std::vector<std::string> kRegions = {"us-east-1", "eu-west-1"};
constexpr const char* kAccessKey = "AKIAORGSCANBENCH0001";
constexpr const char* kSecretKey = "orgscan-bench-secret";

Json estate() {
  Json region = {{"ec2",
                  {{"describe_volumes", {{{"reply", {{"Volumes", {{{"VolumeId", "vol-1"}}}}}}}}},
                   {"describe_snapshots", {{{"reply", {{"Snapshots", Json::array()}}}}}},
                   {"describe_images", {{{"reply", {{"Images", Json::array()}}}}}},
                   {"describe_instances", {{{"reply", {{"Reservations", Json::array()}}}}}}}}};
  Json accounts = Json::object();
  for (int i = 0; i < kAccounts; ++i) {
    const std::string id = std::to_string(300000000000LL + i);
    Json account = {{"name", "account-" + std::to_string(i)}, {"role", {{"name", "CorvaneReadOnly"}}}};
    for (const auto& name : kRegions) account["regions"][name] = region;
    if (i == 0) account["credentials"] = {{"access_key", kAccessKey}, {"secret_key", kSecretKey}};
    accounts[id] = account;
  }
  return {{"organization", {{"management_account", "300000000000"}}},
          {"accounts", accounts},
          {"faults", {{{"kind", "latency"}, {"latency_ms", kLatencyMs}}}}};
}

// Lists with `listing`, then probes kProbes resources one request each, on
// one client of the run.
class ProbingRule final : public BaseRule {
 public:
  ProbingRule(std::string id, std::string listing) : listing_(std::move(listing)) {
    descriptor_.rule_id = std::move(id);
    descriptor_.resource_type = "ec2:volume";
  }
  const RuleDescriptor& descriptor() const override { return descriptor_; }
  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region, const std::string&,
                            const ScanOptions&) const override {
    aws::sdk::ClientOptions options;
    options.region_name = region;
    auto ec2 = session.client("ec2", options);
    ec2->call(listing_, Json::object());
    for (int i = 0; i < kProbes; ++i) ec2->call("describe_instances", Json::object());
    return {};
  }
  Remediation generate_remediation(const Finding&) const override { return {}; }
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::LOW;
  }

 private:
  RuleDescriptor descriptor_;
  std::string listing_;
};

aws::AccountScan scan_account(const aws::AccountScanRequest& request) {
  const cli::AWSScanner scanner(request.session, request.rules);
  cli::AccountScanOptions options;
  options.account_id = request.account.account_id;
  options.pool = request.rule_pool;
  scanner.scan_with_status(request.regions, nullptr, options);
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
  const int workers = static_cast<int>(state.range(0));
  options.max_workers = workers;
  options.console = &console;
  // As the front end does for --workers.
  aws::sdk::ConnectionPool::shared()->set_max_in_flight(static_cast<std::size_t>(workers));
  const std::vector<std::shared_ptr<const BaseRule>> rules = {
      std::make_shared<ProbingRule>("BENCH-VOLUMES", "describe_volumes"),
      std::make_shared<ProbingRule>("BENCH-SNAPSHOTS", "describe_snapshots"),
      std::make_shared<ProbingRule>("BENCH-IMAGES", "describe_images")};
  const aws::MultiAccountScanner scanner(management, "CorvaneReadOnly", rules, scan_account, options);

  double seconds = 0;
  for (auto _ : state) {
    fake.clear_requests();
    const auto start = std::chrono::steady_clock::now();
    const auto result = scanner.scan(kRegions);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result.account_results.size() != kAccounts) state.SkipWithError("an account failed");
  }
  const double requests = static_cast<double>(fake.requests().size());
  const double connections = static_cast<double>(fake.connections_accepted());
  fake.stop();
  const double wall_ms = seconds * 1000.0 / static_cast<double>(state.iterations());
  const double bound_ms = requests * kLatencyMs / workers;
  const double critical_ms = (3.0 + 1.0 + 1.0 + kProbes) * kLatencyMs;
  state.counters["requests"] = requests;
  state.counters["bound_ms"] = bound_ms;
  state.counters["critical_ms"] = critical_ms;
  state.counters["ratio"] = wall_ms / std::max(bound_ms, critical_ms);
  state.counters["connections"] = connections;
}

BENCHMARK(BM_OrganizationScan)
    ->Arg(1)
    ->Arg(5)
    ->Arg(10)
    ->Arg(20)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
