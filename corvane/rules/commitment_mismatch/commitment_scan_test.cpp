// The three Cost Explorer rules in a `corvane scan` of two regions: each is
// account-wide, so each reservation, plan and the coverage gap is reported
// once, and the envelope's total is the sum of the findings' monthly figures.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/json.h"
#include "tests/fakeaws/fake_aws.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAccount = "111111111111";

// One account whose Cost Explorer answers with the three rules' fixtures.
Json commitment_estate() {
  Json estate;
  Json ce = Json::object();
  for (const char* rule : {"underusedreservation", "underusedplan", "lowplancoverage"}) {
    estate = testing::read_json_file(fs::path(COMMITMENT_DIR) / rule / "fixtures" / "estate.json");
    for (const auto& [operation, entries] :
         estate["accounts"][kAccount]["regions"]["us-east-1"]["ce"].items())
      ce[operation] = entries;
  }
  // Only plans whose use Cost Explorer reports: this scan is complete.
  Json& pages = ce["get_savings_plans_utilization_details"][0]["pages"];
  Json& last = pages[pages.size() - 1]["SavingsPlansUtilizationDetails"];
  last.erase(last.size() - 1);
  estate["accounts"][kAccount]["regions"] = Json{{"us-east-1", Json{{"ce", ce}}}};
  return estate;
}

TEST(CommitmentScan, TwoRegionsReportEachCommitmentOnce) {
  fakeaws::FakeAws fake(commitment_estate());
  fake.start();
  const fs::path home = fs::temp_directory_path() / ("corvane-commitment-" + std::to_string(::getpid()));
  fs::create_directories(home);
  const auto credentials = testing::read_json_file(fs::path(COMMITMENT_DIR) / "lowplancoverage" / "fixtures" /
                                                   "estate.json")["accounts"][kAccount]["credentials"];
  const std::vector<std::string> env = {
      "HOME=" + home.string(),
      "PATH=/usr/bin:/bin",
      "AWS_EC2_METADATA_DISABLED=true",
      "AWS_CONFIG_FILE=" + (home / "none").string(),
      "AWS_SHARED_CREDENTIALS_FILE=" + (home / "none").string(),
      "AWS_ACCESS_KEY_ID=" + credentials["access_key"].get<std::string>(),
      "AWS_SECRET_ACCESS_KEY=" + credentials["secret_key"].get<std::string>(),
      "AWS_ENDPOINT_URL=" + fake.endpoint_url(),
  };
  const auto run = testing::run_program(CORVANE_EXE,
                                        {"scan", "--region", "us-east-1", "--region", "eu-west-1", "--rules",
                                         "AWS-RI-001,AWS-SP-001,AWS-SP-002", "--format", "json"},
                                        env);
  fake.stop();
  fs::remove_all(home);
  ASSERT_EQ(run.status, 0) << run.err;

  const Json document = parse_json(run.out);
  EXPECT_EQ(document["regions"], Json::array({"us-east-1", "eu-west-1"}));
  EXPECT_EQ(document["failed_rules"], Json::array());
  std::map<std::pair<std::string, std::string>, int> seen;
  double sum = 0.0;
  for (const Json& finding : document["findings"]) {
    ++seen[{finding["rule_id"].get<std::string>(), finding["resource_id"].get<std::string>()}];
    EXPECT_EQ(finding["region"], "us-east-1");  // the first requested region
    sum += finding["estimated_monthly_waste_usd"].get<double>();
  }
  const std::string plan = "arn:aws:savingsplans::111111111111:savingsplan/";
  const std::map<std::pair<std::string, std::string>, int> expected = {
      {{"AWS-RI-001", "ri-0001"}, 1},
      {{"AWS-RI-001", "ri-0004"}, 1},
      {{"AWS-SP-001", plan + "sp-one"}, 1},
      {{"AWS-SP-001", plan + "sp-three"}, 1},
      {{"AWS-SP-002", "arn:aws:ce:111111111111:savings-plan-coverage"}, 1},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_NEAR(document["total_monthly_waste_usd"].get<double>(), sum, 1e-9);

  // One query of each kind (two pages each) for the account, none per region;
  // the front end's one spend query besides.
  std::map<std::string, int> requests;
  for (const auto& request : fake.requests())
    if (request.service == "ce") ++requests[request.operation];
  EXPECT_EQ(requests, (std::map<std::string, int>{{"get_cost_and_usage", 1},
                                                  {"get_reservation_utilization", 2},
                                                  {"get_savings_plans_coverage", 2},
                                                  {"get_savings_plans_utilization_details", 2}}));
}

}  // namespace
}  // namespace corvane
