// The four Bedrock rules in a `corvane scan` of two regions, one of which
// does not offer Bedrock: the account-wide concentration is reported once, a
// region without Bedrock is clean, and spend that Cost Explorer refuses makes
// the scan partial instead of reading as no spend.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/json.h"
#include "tests/fakeaws/fake_aws.h"
#include "tests/support/run_program.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAccount = "111111111111";
constexpr const char* kAccessKey = "AKIABEDROCKSCANTEST1";
constexpr const char* kSecretKey = "bedrock-scan-test-secret";
const std::string kSonnet3 = "anthropic.claude-3-sonnet-20240229-v1:0";

Json estate() {
  Json points = Json::array(), invocations = Json::array();
  for (int i = 0; i < 200; ++i) points.push_back({{"Timestamp", "2026-01-10T00:00:00Z"}, {"Average", 5.0}});
  for (const char* hour : {"22", "23"})
    invocations.push_back({{"Timestamp", std::string("2026-01-10T") + hour + ":00:00Z"}, {"Sum", 50}});
  const Json groups = Json::array({{{"Keys", Json::array({"USE1-claude-3-opus-20240229-v1:0-input"})},
                                    {"Metrics", {{"UnblendedCost", {{"Amount", "300"}, {"Unit", "USD"}}}}}},
                                   {{"Keys", Json::array({"USE1-haiku-input"})},
                                    {"Metrics", {{"UnblendedCost", {{"Amount", "100"}, {"Unit", "USD"}}}}}}});
  const Json bedrock_cost = {{"match", {{"GroupBy", Json::array({{{"Key", "USAGE_TYPE"}}})}}},
                             {"reply", {{"ResultsByTime", Json::array({{{"Groups", groups}}})}}}};
  Json us_east = {
      {"bedrock",
       {{"list_provisioned_model_throughputs",
         Json::array(
             {{{"reply",
                {{"provisionedModelSummaries",
                  Json::array({{{"provisionedModelArn",
                                 "arn:aws:bedrock:us-east-1:111111111111:provisioned-model/pt-old"},
                                {"modelArn", "arn:aws:bedrock:us-east-1::foundation-model/" + kSonnet3},
                                {"modelUnits", 1},
                                {"commitmentDuration", "OneMonth"},
                                {"status", "InService"}}})}}}}})},
        {"list_foundation_models",
         Json::array({{{"reply",
                        {{"modelSummaries",
                          Json::array({{{"modelId", "anthropic.claude-3-5-sonnet-20241022-v2:0"}}})}}}}})},
        {"list_tags_for_resource", Json::array({{{"reply", {{"tags", Json::array()}}}}})}}},
      {"cloudwatch",
       {{"get_metric_statistics",
         Json::array(
             {{{"match", {{"MetricName", "ProvisionedModelThroughputUtilization"}}},
               {"reply", {{"Datapoints", points}}}},
              {{"match", {{"MetricName", "Invocations"}}}, {"reply", {{"Datapoints", invocations}}}}})},
        {"list_metrics",
         Json::array(
             {{{"reply",
                {{"Metrics", Json::array({{{"Namespace", "AWS/Bedrock"},
                                           {"MetricName", "Invocations"},
                                           {"Dimensions",
                                            Json::array({{{"Name", "ModelId"},
                                                          {"Value", "amazon.nova-lite-v1:0"}}})}}})}}}}})}}},
      {"ce", {{"get_cost_and_usage", Json::array({bedrock_cost})}}}};
  // eu-west-1 offers no Bedrock, and no model there has invocations.
  Json eu_west = {
      {"bedrock",
       {{"list_provisioned_model_throughputs",
         Json::array({{{"error",
                        {{"code", "ValidationException"},
                         {"message", "The requested operation is not available in this region"},
                         {"status", 400}}}}})}}},
      {"cloudwatch", {{"list_metrics", Json::array({{{"reply", {{"Metrics", Json::array()}}}}})}}}};
  return {{"accounts",
           {{kAccount,
             {{"credentials", {{"access_key", kAccessKey}, {"secret_key", kSecretKey}}},
              {"regions", {{"us-east-1", us_east}, {"eu-west-1", eu_west}}}}}}}};
}

struct Scan {
  int status;
  Json document;
  std::string err;
  std::vector<fakeaws::RecordedRequest> requests;
};

Scan scan(const Json& state, const std::vector<std::string>& args,
          const std::vector<std::string>& more_env = {}) {
  fakeaws::FakeAws fake(state);
  fake.start();
  const fs::path home = fs::temp_directory_path() / ("corvane-bedrock-" + std::to_string(::getpid()));
  fs::create_directories(home);
  const std::vector<std::string> env = {
      "HOME=" + home.string(),
      "PATH=/usr/bin:/bin",
      "AWS_EC2_METADATA_DISABLED=true",
      "AWS_CONFIG_FILE=" + (home / "none").string(),
      "AWS_SHARED_CREDENTIALS_FILE=" + (home / "none").string(),
      std::string("AWS_ACCESS_KEY_ID=") + kAccessKey,
      std::string("AWS_SECRET_ACCESS_KEY=") + kSecretKey,
      "AWS_ENDPOINT_URL=" + fake.endpoint_url(),
  };
  std::vector<std::string> all_env = env;
  all_env.insert(all_env.end(), more_env.begin(), more_env.end());
  const auto run = testing::run_program(CORVANE_EXE, args, all_env);
  fake.stop();
  fs::remove_all(home);
  // A scan that evaluated nothing (1) still writes its output.
  return {run.status, run.out.empty() ? Json() : parse_json(run.out), run.err, fake.requests()};
}

const std::vector<std::string> kArgs = {"scan",
                                        "--region",
                                        "us-east-1",
                                        "--region",
                                        "eu-west-1",
                                        "--rules",
                                        "AWS-BEDROCK-001,AWS-BEDROCK-002,AWS-BEDROCK-004,AWS-BEDROCK-005",
                                        "--format",
                                        "json"};

TEST(BedrockScan, TwoRegionsGiveOneConcentrationFindingAndOnlyReads) {
  const Scan result = scan(estate(), kArgs);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.document["failed_rules"], Json::array());
  std::map<std::string, std::vector<std::string>> found;
  for (const Json& finding : result.document["findings"])
    found[finding["rule_id"].get<std::string>()].push_back(finding["region"].get<std::string>() + " " +
                                                           finding["resource_id"].get<std::string>());
  EXPECT_EQ(found, (std::map<std::string, std::vector<std::string>>{
                       {"AWS-BEDROCK-001", {"us-east-1 pt-old"}},
                       {"AWS-BEDROCK-002", {"us-east-1 pt-old"}},
                       {"AWS-BEDROCK-004", {"us-east-1 bedrock-ondemand-us-east-1"}},
                       {"AWS-BEDROCK-005", {"us-east-1 bedrock-usage-111111111111"}}}));
  for (const auto& request : result.requests) {
    const std::string& op = request.operation;
    EXPECT_TRUE(op.rfind("list_", 0) == 0 || op.rfind("get_", 0) == 0 || op.rfind("describe_", 0) == 0) << op;
  }
}

// Cost Explorer refusing the spend: BEDROCK-004 reports its traffic with no
// spend, BEDROCK-005 reports nothing, and both runs are failed.
TEST(BedrockScan, RefusedSpendMakesThePartialScanExitThree) {
  Json state = estate();
  state["faults"] = Json::array({{{"kind", "access_denied"}, {"service", "ce"}}});
  const Scan result = scan(state, kArgs);
  ASSERT_EQ(result.status, 3) << result.err;
  std::vector<std::string> failed;
  for (const Json& failure : result.document["failed_rules"])
    failed.push_back(failure["rule_id"].get<std::string>());
  EXPECT_EQ(failed, (std::vector<std::string>{"AWS-BEDROCK-004", "AWS-BEDROCK-005"}));
  int batch = 0;
  for (const Json& finding : result.document["findings"]) {
    EXPECT_NE(finding["rule_id"], "AWS-BEDROCK-005");
    if (finding["rule_id"] != "AWS-BEDROCK-004") continue;
    ++batch;
    EXPECT_EQ(finding["evidence"]["on_demand_monthly_spend_usd"], nullptr);
    EXPECT_EQ(finding["evidence"]["potential_batch_savings_usd"], nullptr);
    EXPECT_EQ(finding["confidence"], "LOW");
  }
  EXPECT_EQ(batch, 1);
}

// A Bedrock endpoint that does not answer says nothing about the region:
// both throughput rules are failed runs, never "Scan complete" with a clean
// region; with nothing else read, nothing was evaluated and the scan exits 1.
TEST(BedrockScan, AnUnreachableBedrockEndpointIsAFailedReadNotARegionWithoutBedrock) {
  const Scan result = scan(
      estate(),
      {"scan", "--region", "us-east-1", "--rules", "AWS-BEDROCK-001,AWS-BEDROCK-002", "--format", "json"},
      {"AWS_ENDPOINT_URL_BEDROCK=http://127.0.0.1:1", "AWS_MAX_ATTEMPTS=1"});
  ASSERT_EQ(result.status, 1) << result.err;
  std::vector<std::string> failed;
  for (const Json& failure : result.document["failed_rules"]) {
    failed.push_back(failure["rule_id"].get<std::string>());
    EXPECT_EQ(failure["error"],
              "1 resource(s) skipped: ListProvisionedModelThroughputs failed (EndpointConnectionError)");
  }
  EXPECT_EQ(failed, (std::vector<std::string>{"AWS-BEDROCK-001", "AWS-BEDROCK-002"}));
  EXPECT_EQ(result.document["findings"], Json::array());
}

// The dry-run plan counts each Cost Explorer spend read as one fixed,
// billed call: BEDROCK-004 in every region, BEDROCK-005 once per account.
TEST(BedrockScan, DryRunCountsTheCostExplorerCallsAsFixed) {
  const Scan result = scan(estate(), {"scan", "--dry-run", "--region", "us-east-1", "--region", "eu-west-1",
                                      "--rules", "AWS-BEDROCK-004,AWS-BEDROCK-005"});
  ASSERT_EQ(result.status, 0) << result.err;
  std::vector<std::string> fixed;
  for (const Json& entry : result.document["api_calls"]) {
    for (const Json& call : entry["calls"]) {
      if (call["service"] != "ce") continue;
      EXPECT_EQ(call["estimated_count"], 1);
      EXPECT_EQ(call["billable"], true);
      fixed.push_back(entry["rule_id"].get<std::string>() + " " + entry["region"].get<std::string>());
    }
  }
  EXPECT_EQ(fixed, (std::vector<std::string>{"AWS-BEDROCK-004 us-east-1", "AWS-BEDROCK-004 eu-west-1",
                                             "AWS-BEDROCK-005 us-east-1"}));
  for (const Json& note : result.document["summary"]["per_resource_calls"]) EXPECT_NE(note["service"], "ce");
  EXPECT_TRUE(result.requests.empty());
}

TEST(BedrockScan, RulesListsTheFourRules) {
  const auto run = testing::run_program(CORVANE_EXE, {"rules"}, {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* id : {"AWS-BEDROCK-001", "AWS-BEDROCK-002", "AWS-BEDROCK-004", "AWS-BEDROCK-005"})
    EXPECT_NE(run.out.find(id), std::string::npos) << id;
}

}  // namespace
}  // namespace corvane
