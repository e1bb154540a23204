// What `corvane scan` does when part of the estate cannot be evaluated, and
// how --output treats an earlier file: the demo estate with faults, served
// by the fake AWS endpoint.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/base/isotime.h"
#include "corvane/base/json.h"
#include "tests/fakeaws/fake_aws.h"
#include "tests/support/cur_sql.h"
#include "tests/support/files.h"
#include "tests/support/pages.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOrphanedRules = "AWS-EBS-001,AWS-SNAP-001,AWS-AMI-001";

// The demo estate's one EC2 region, to be changed by a case.
Json& demo_ec2(Json& estate) { return estate["accounts"]["111111111111"]["regions"]["us-east-1"]["ec2"]; }

class PartialScan : public ::testing::Test {
 protected:
  void SetUp() override { scratch_ = testing::fresh_scratch_dir("partial"); }
  void TearDown() override {
    fake_.reset();
    fs::remove_all(scratch_);
  }

  // Serves `estate` in place of what was served before.
  void serve(const Json& estate) {
    fake_.reset();
    fake_ = std::make_unique<fakeaws::FakeAws>(estate);
    fake_->start();
  }

  std::vector<std::string> env() const { return testing::fake_aws_env(scratch_, fake_->endpoint_url()); }

  testing::RunResult corvane(const std::vector<std::string>& args) {
    return testing::run_program(CORVANE_EXE, args, env());
  }

  // The envelope of a complete scan of the demo estate with `rules`.
  Json complete_demo_scan(const std::string& rules) {
    serve(testing::read_json_file(DEMO_ESTATE));
    const auto run = corvane({"scan", "--rules", rules});
    EXPECT_EQ(run.status, 0) << run.err;
    return parse_json(run.out);
  }

  std::unique_ptr<fakeaws::FakeAws> fake_;
  fs::path scratch_;
};

std::set<std::string> resource_ids(const Json& envelope) {
  std::set<std::string> ids;
  for (const auto& finding : envelope["findings"]) ids.insert(finding["resource_id"].get<std::string>());
  return ids;
}

// A resource that cannot be judged is named on the console and in
// failed_rules, the rest of the estate is reported, and the exit status says
// the written result is partial.
TEST_F(PartialScan, AResourceThatCannotBeJudgedIsSkippedNamedAndMakesTheResultPartial) {
  struct Case {
    std::string what;
    std::function<void(Json& ec2)> fault;
    std::string skipped;  // the resource the warning names
    Json failed_rule;
    std::optional<double> total;  // the monthly waste total, where the case fixes it
  };
  const std::vector<Case> cases = {
      // The probe for the snapshot behind the legacy image is refused: reporting
      // the snapshot would count the image's storage twice.
      {"image probe refused",
       [](Json& ec2) {
         ec2["describe_images"][0].erase("reply");
         ec2["describe_images"][0]["error"] = {{"status", 403}, {"code", "UnauthorizedOperation"}};
       },
       "snap-0a1b2c3d4e5f60003",
       {{"rule_id", "AWS-SNAP-001"},
        {"region", "us-east-1"},
        {"error", "1 resource(s) skipped: DescribeImages failed (UnauthorizedOperation)"},
        {"account_id", "111111111111"}},
       62.5},
      {"volume without CreateTime",
       [](Json& ec2) { ec2["describe_volumes"][0]["reply"]["Volumes"][1].erase("CreateTime"); },
       "vol-0a1b2c3d4e5f60002",
       {{"rule_id", "AWS-EBS-001"},
        {"region", "us-east-1"},
        {"error", "1 resource(s) skipped: missing field 'CreateTime'"},
        {"account_id", "111111111111"}},
       std::nullopt},
  };

  serve(testing::read_json_file(DEMO_ESTATE));
  const auto complete_run = corvane({"scan", "--rules", kOrphanedRules});
  ASSERT_EQ(complete_run.status, 0) << complete_run.err;
  const Json complete = parse_json(complete_run.out);
  EXPECT_EQ(complete["total_monthly_waste_usd"], 62.5);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json estate = testing::read_json_file(DEMO_ESTATE);
    c.fault(demo_ec2(estate));
    serve(estate);
    const auto run = corvane({"scan", "--rules", kOrphanedRules});
    EXPECT_EQ(run.status, 3) << run.err;
    const Json partial = parse_json(run.out);
    EXPECT_EQ(partial["failed_rules"], Json::array({c.failed_rule}));
    EXPECT_EQ(partial["failed_accounts"], Json::array());

    // Everything else is reported as in the complete run.
    std::set<std::string> expected = resource_ids(complete);
    expected.erase(c.skipped);
    EXPECT_EQ(resource_ids(partial), expected);
    if (c.total) {
      EXPECT_EQ(partial["total_monthly_waste_usd"], *c.total);
    }

    const auto warning = run.err.find(c.failed_rule["rule_id"].get<std::string>() + ": skipped " + c.skipped +
                                      " in us-east-1: ");
    const auto summary = run.err.find("Scan partial: ");
    EXPECT_NE(warning, std::string::npos) << run.err;
    EXPECT_NE(summary, std::string::npos) << run.err;
    EXPECT_LT(warning, summary) << run.err;
  }
}

// Drift after a scan that could not see part of the baseline: what it did
// not look at again is counted as not re-evaluated, never RESOLVED; a
// baseline of another tenant is refused before any AWS call.
TEST_F(PartialScan, DriftCountsWhatTheScanCouldNotSeeAsNotReevaluated) {
  serve(testing::read_json_file(DEMO_ESTATE));
  const std::string baseline = (scratch_ / "baseline.json").string();
  const auto first = corvane({"scan", "--rules", kOrphanedRules, "--output", baseline});
  ASSERT_EQ(first.status, 0) << first.err;
  const Json before = testing::read_json_file(baseline);
  std::map<std::string, int> by_rule;
  for (const auto& f : before["findings"]) ++by_rule[f["rule_id"].get<std::string>()];
  ASSERT_GT(by_rule["AWS-EBS-001"], 0);
  const int total = static_cast<int>(before["findings"].size());

  const auto statuses_of = [](const Json& envelope) {
    std::set<std::string> out;
    for (const auto& f : envelope["findings"]) out.insert(f["drift_status"].get<std::string>());
    return out;
  };

  // DescribeVolumes denied: the volume rule's findings were never read.
  Json denied = testing::read_json_file(DEMO_ESTATE);
  denied["faults"] = parse_json(R"([{"kind": "access_denied", "service": "ec2", "operation": "describe_volumes"}])");
  serve(denied);
  const std::string out = (scratch_ / "denied.json").string();
  const auto run = corvane({"scan", "--rules", kOrphanedRules, "--baseline", baseline, "--output", out});
  EXPECT_EQ(run.status, 3) << run.err;
  const Json partial = testing::read_json_file(out);
  // Every finding still reported recurs; the rest of the baseline is unseen.
  const int unseen = total - static_cast<int>(partial["findings"].size());
  EXPECT_GE(unseen, by_rule["AWS-EBS-001"]);
  const std::string expected = "Drift: 0 new, " + std::to_string(total - unseen) + " recurring, 0 resolved, " +
                               std::to_string(unseen) + " not re-evaluated (+0.0% findings). Partial scan: ";
  EXPECT_NE(run.err.find(expected), std::string::npos) << run.err;
  EXPECT_EQ(statuses_of(partial), (std::set<std::string>{"RECURRING"}));

  // A region the baseline was not taken in: nothing of it is re-evaluated.
  serve(testing::read_json_file(DEMO_ESTATE));
  const auto narrow = corvane({"scan", "--rules", kOrphanedRules, "--region", "eu-west-1", "--baseline", baseline});
  EXPECT_EQ(narrow.status, 0) << narrow.err;
  EXPECT_NE(narrow.err.find("Drift: 0 new, 0 recurring, 0 resolved, " + std::to_string(total) +
                            " not re-evaluated (+0.0% findings)\n"),
            std::string::npos)
      << narrow.err;

  // Rules the scan did not run are not re-evaluated either.
  const auto fewer = corvane({"scan", "--rules", "AWS-EBS-001", "--baseline", baseline});
  EXPECT_EQ(fewer.status, 0) << fewer.err;
  EXPECT_NE(fewer.err.find("Drift: 0 new, " + std::to_string(by_rule["AWS-EBS-001"]) + " recurring, 0 resolved, " +
                           std::to_string(total - by_rule["AWS-EBS-001"]) + " not re-evaluated"),
            std::string::npos)
      << fewer.err;

  const auto requests = fake_->requests().size();
  const auto other = corvane({"scan", "--rules", kOrphanedRules, "--tenant", "acme", "--baseline", baseline});
  EXPECT_EQ(other.status, 2) << other.err;
  EXPECT_NE(other.err.find("Baseline " + baseline + " is a scan of tenant 'default', not of tenant 'acme'"),
            std::string::npos)
      << other.err;
  EXPECT_EQ(fake_->requests().size(), requests) << "no AWS call before the refusal";
}

// A waste figure is never made from a read that failed: the stopped instance
// whose volumes cannot be read and the endpoint whose description cannot be
// read are skipped and named, not priced on an assumed volume or instance.
TEST_F(PartialScan, AFailedReadBehindAWasteFigureSkipsTheResource) {
  struct Case {
    std::string what;
    std::string service, operation;
    Json refused;  // the match of the request that is refused
    std::string rule_id, skipped, error;
  };
  const std::vector<Case> cases = {
      {"DescribeVolumes denied",
       "ec2",
       "describe_volumes",
       {{"VolumeIds", {"vol-0a1b2c3d4e5f60006"}}},
       "AWS-EC2-001",
       "i-0a1b2c3d4e5f60002",
       "1 resource(s) skipped: DescribeVolumes failed (UnauthorizedOperation)"},
      {"DescribeEndpoint denied",
       "sagemaker",
       "describe_endpoint",
       {{"EndpointName", "churn-model-v1"}},
       "AWS-SM-002",
       "churn-model-v1",
       "1 resource(s) skipped: DescribeEndpoint failed (UnauthorizedOperation)"},
      {"DescribeEndpointConfig denied",
       "sagemaker",
       "describe_endpoint_config",
       {{"EndpointConfigName", "churn-model-v1-config"}},
       "AWS-SM-002",
       "churn-model-v1",
       "1 resource(s) skipped: DescribeEndpointConfig failed (UnauthorizedOperation)"},
  };
  const std::string rules = "AWS-EC2-001,AWS-SM-002";
  serve(testing::read_json_file(DEMO_ESTATE));
  const auto complete_run = corvane({"scan", "--rules", rules});
  ASSERT_EQ(complete_run.status, 0) << complete_run.err;
  const Json complete = parse_json(complete_run.out);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(resource_ids(complete).contains(c.skipped));
    Json estate = testing::read_json_file(DEMO_ESTATE);
    Json& replies = estate["accounts"]["111111111111"]["regions"]["us-east-1"][c.service][c.operation];
    replies.insert(replies.begin(), Json{{"match", c.refused},
                                         {"error", {{"status", 403}, {"code", "UnauthorizedOperation"}}}});
    serve(estate);
    const auto run = corvane({"scan", "--rules", rules});
    EXPECT_EQ(run.status, 3) << run.err;
    const Json partial = parse_json(run.out);
    EXPECT_EQ(partial["failed_rules"],
              Json::array({{{"rule_id", c.rule_id},
                            {"region", "us-east-1"},
                            {"error", c.error},
                            {"account_id", "111111111111"}}}));
    std::set<std::string> expected = resource_ids(complete);
    expected.erase(c.skipped);
    EXPECT_EQ(resource_ids(partial), expected);
    EXPECT_NE(run.err.find(c.rule_id + ": skipped " + c.skipped + " in us-east-1: "), std::string::npos)
        << run.err;
  }
}

// Without DescribeScalableTargets nothing says whether a table or service
// scales: none is reported, one warning per rule names the region and the
// count, and the result is partial.
TEST_F(PartialScan, ADeniedScalableTargetReadReportsNoFixedCapacity) {
  Json estate = testing::read_json_file(DEMO_ESTATE);
  estate["faults"] = Json::array({{{"kind", "access_denied"},
                                   {"service", "application-autoscaling"},
                                   {"operation", "describe_scalable_targets"}}});
  serve(estate);
  const auto run = corvane({"scan", "--rules", "AWS-DDB-002,AWS-ECS-001", "--format", "json"});
  EXPECT_EQ(run.status, 3) << run.err;
  const Json partial = parse_json(run.out);
  EXPECT_EQ(partial["findings"], Json::array());
  ASSERT_EQ(partial["failed_rules"].size(), 2u) << partial["failed_rules"].dump();
  for (const char* rule : {"AWS-DDB-002", "AWS-ECS-001"}) {
    const std::string warning = std::string(rule) + ": skipped ";
    const auto first = run.err.find(warning);
    EXPECT_NE(first, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(warning, first + 1), std::string::npos) << run.err;
  }
  EXPECT_NE(run.err.find("in us-east-1: DescribeScalableTargets failed (AccessDenied"), std::string::npos)
      << run.err;
}

// The findings of one rule in a scan envelope, by resource id.
std::set<std::string> resource_ids_of(const Json& envelope, const std::string& rule_id) {
  std::set<std::string> ids;
  for (const auto& finding : envelope["findings"])
    if (finding["rule_id"] == rule_id) ids.insert(finding["resource_id"].get<std::string>());
  return ids;
}

// The rule ids of a table of cases, comma-joined for --rules.
template <typename Cases>
std::string rule_list(const Cases& cases) {
  std::string rules;
  for (const auto& c : cases) rules += (rules.empty() ? "" : ",") + c.rule_id;
  return rules;
}

// A refused tag read never hides a resource: each rule reports what it
// reports with its tags readable, each of those untagged and with the
// ownership its rule gives when no tags could be read, and the run names
// them in failed_rules ("exemption not checked"), partial. A rule with
// nothing to report scans clean. The demo estate holds both kinds.
TEST_F(PartialScan, ARefusedTagReadReportsTheResourceUntaggedAndNamesIt) {
  struct Case {
    std::string rule_id, service, operation, failed_read, ownership;
  };
  const std::vector<Case> cases = {
      {"AWS-ECS-001", "ecs", "list_tags_for_resource", "ListTagsForResource", "UNOWNED"},
      {"AWS-ELB-001", "elbv2", "describe_tags", "DescribeTags", "UNOWNED"},
      {"AWS-DDB-001", "dynamodb", "list_tags_of_resource", "ListTagsOfResource", "UNOWNED"},
      {"AWS-DDB-002", "dynamodb", "list_tags_of_resource", "ListTagsOfResource", "UNOWNED"},
      {"AWS-SM-002", "sagemaker", "list_tags", "ListTags", "UNOWNED"},
      {"AWS-SM-001", "sagemaker", "list_tags", "ListTags", "UNOWNED"},
      {"AWS-RDS-001", "rds", "list_tags_for_resource", "ListTagsForResource", "UNOWNED"},
      {"AWS-BEDROCK-003", "bedrock", "list_tags_for_resource", "ListTagsForResource", "UNOWNED"},
      {"AWS-ECR-001", "ecr", "list_tags_for_resource", "ListTagsForResource", "UNOWNED"},
      {"AWS-S3-001", "s3", "get_bucket_tagging", "GetBucketTagging", "UNOWNED"},
      {"AWS-S3-002", "s3", "get_bucket_tagging", "GetBucketTagging", "UNOWNED"},
      {"AWS-S3-003", "s3", "get_bucket_tagging", "GetBucketTagging", "UNOWNED"},
      {"AWS-S3-004", "s3", "get_bucket_tagging", "GetBucketTagging", "UNOWNED"},
      {"AWS-S3-005", "s3", "get_bucket_tagging", "GetBucketTagging", "UNOWNED"},
      {"AWS-LAMBDA-001", "lambda", "get_function", "GetFunction", "UNOWNED"},
      {"AWS-CWL-001", "logs", "list_tags_log_group", "ListTagsLogGroup", "UNKNOWN"},
      {"AWS-CWL-002", "logs", "list_tags_log_group", "ListTagsLogGroup", "UNOWNED"},
  };
  const Json complete = complete_demo_scan(rule_list(cases));
  // The idle table, notebook and bucket the demo estate holds, 100 days old and more.
  for (const char* rule : {"AWS-DDB-001", "AWS-SM-001", "AWS-S3-005"})
    ASSERT_FALSE(resource_ids_of(complete, rule).empty()) << rule;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule_id);
    Json estate = testing::read_json_file(DEMO_ESTATE);
    estate["faults"] =
        Json::array({{{"kind", "access_denied"}, {"service", c.service}, {"operation", c.operation}}});
    serve(estate);
    const auto run = corvane({"scan", "--rules", c.rule_id});
    const Json denied = parse_json(run.out);
    const std::set<std::string> reported = resource_ids_of(complete, c.rule_id);
    EXPECT_EQ(resource_ids_of(denied, c.rule_id), reported);
    if (reported.empty()) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(denied["failed_rules"], Json::array());
      continue;
    }
    for (const Json& f : denied["findings"]) {
      SCOPED_TRACE(f["resource_id"].get<std::string>());
      EXPECT_EQ(f["tags"], Json::object());
      EXPECT_EQ(f["ownership_signal"], c.ownership);
    }
    EXPECT_EQ(run.status, 3) << run.err;
    ASSERT_EQ(denied["failed_rules"].size(), 1u) << denied["failed_rules"].dump();
    const std::string error = denied["failed_rules"][0]["error"];
    EXPECT_EQ(error.rfind(std::to_string(reported.size()) +
                              " reported resource(s) with a failed read: " + c.failed_read + " failed (",
                          0),
              0u)
        << error;
    EXPECT_NE(error.find("), exemption not checked ("), std::string::npos) << error;
    if (reported.size() <= 5) {
      for (const std::string& id : reported)
        EXPECT_NE(error.find("(" + id + ")"), std::string::npos) << error;
    }
  }
}

// A tag reply that is no tag list is a tag read that failed, like a refused
// one: the idle table and notebook are reported untagged, named, partial.
TEST_F(PartialScan, AMalformedTagReplyIsAFailedTagRead) {
  struct Case {
    std::string rule_id, service, operation, failed_read;
    Json reply;
  };
  const std::vector<Case> cases = {
      {"AWS-DDB-001", "dynamodb", "list_tags_of_resource", "ListTagsOfResource", {{"Tags", "not a list"}}},
      {"AWS-SM-001", "sagemaker", "list_tags", "ListTags", {{"Tags", {{"Owner", "a map"}}}}},
      {"AWS-LAMBDA-001", "lambda", "get_function", "GetFunction", {{"Tags", Json::array({"a list"})}}},
  };
  const Json complete = complete_demo_scan(rule_list(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule_id);
    const std::set<std::string> reported = resource_ids_of(complete, c.rule_id);
    ASSERT_FALSE(reported.empty());
    Json estate = testing::read_json_file(DEMO_ESTATE);
    estate["accounts"]["111111111111"]["regions"]["us-east-1"][c.service][c.operation] =
        Json::array({{{"reply", c.reply}}});
    serve(estate);
    const auto run = corvane({"scan", "--rules", c.rule_id});
    EXPECT_EQ(run.status, 3) << run.err;
    const Json envelope = parse_json(run.out);
    EXPECT_EQ(resource_ids_of(envelope, c.rule_id), reported);
    for (const Json& f : envelope["findings"]) {
      EXPECT_EQ(f["tags"], Json::object());
      EXPECT_EQ(f["ownership_signal"], "UNOWNED");
    }
    ASSERT_EQ(envelope["failed_rules"].size(), 1u) << envelope["failed_rules"].dump();
    const std::string error = envelope["failed_rules"][0]["error"];
    EXPECT_NE(error.find("reported resource(s) with a failed read: " + c.failed_read + " failed ("),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("exemption not checked"), std::string::npos) << error;
  }
}

// One unversioned 5 GB bucket whose tags are refused: neither storage rule
// would report it, so the scan is complete.
TEST_F(PartialScan, ASmallBucketWithRefusedTagsScansClean) {
  Json estate = testing::read_json_file(DEMO_ESTATE);
  Json& region = estate["accounts"]["111111111111"]["regions"]["us-east-1"];
  region["s3"] = parse_json(R"({
      "list_buckets": [{"reply": {"Buckets": [{"Name": "small-logs", "CreationDate": "2024-01-01T00:00:00Z"}]}}],
      "get_bucket_location": [{"reply": {}}],
      "get_bucket_tagging": [{"error": {"status": 403, "code": "AccessDenied", "message": "denied"}}],
      "get_bucket_versioning": [{"reply": {}}]})");
  Json& metrics = region["cloudwatch"]["get_metric_statistics"];
  metrics.insert(metrics.begin(), parse_json(R"({
      "match": {"MetricName": "BucketSizeBytes", "Dimensions": [{"Name": "BucketName", "Value": "small-logs"}]},
      "reply": {"Datapoints": [{"Timestamp": "2026-01-14T00:00:00Z", "Maximum": 5368709120.0}]}})"));
  serve(estate);
  const auto run = corvane({"scan", "--rules", "AWS-S3-002,AWS-S3-004"});
  EXPECT_EQ(run.status, 0) << run.err;
  const Json envelope = parse_json(run.out);
  EXPECT_EQ(envelope["findings"], Json::array());
  EXPECT_EQ(envelope["failed_rules"], Json::array());
  EXPECT_EQ(run.err.find("skipped"), std::string::npos) << run.err;
}

// The demo estate's replies of one operation with every `field` set to
// `when`: ISO text, or a number in the unit the field holds (epoch
// milliseconds for CloudWatch Logs' "creationTime", else epoch seconds).
void set_times(Json& node, const std::string& field, TimePoint when) {
  if (node.is_array()) {
    for (Json& item : node) set_times(item, field, when);
  } else if (node.is_object()) {
    for (auto& [key, value] : node.items()) {
      const auto millis =
          std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
      if (key == field && value.is_number())
        value = field == "creationTime" ? Json(millis) : Json(static_cast<double>(millis) / 1000.0);
      else if (key == field && value.is_string())
        value = iso_format(when);
      else
        set_times(value, field, when);
    }
  }
}

// A young resource gets what its rule gives it, at times relative to now.
// Rules with an age or datapoint-density guard report it at MEDIUM and say
// why: a load balancer 3.5 days old, a table 5 days old (one of 20 days is
// HIGH), a Redshift cluster 5 days old with the 5 daily datapoints it can
// have; a log group without streams is idle however young. Rules without one
// do not judge it over a window longer than its life: a NAT gateway, a
// SageMaker endpoint and notebook 3 days old, a secret and a bucket 10 days
// old are not reported, while the same resources, old, are.
TEST_F(PartialScan, AYoungResourceGetsItsRulesOwnAnswerOrNoIdleVerdict) {
  struct Case {
    std::string rule_id, service, operation, field;
    int age_hours;  // of every resource of the operation; 0: set below
  };
  const std::vector<Case> cases = {
      {"AWS-ELB-001", "elbv2", "describe_load_balancers", "CreatedTime", 84},
      {"AWS-DDB-001", "dynamodb", "describe_table", "CreationDateTime", 0},
      {"AWS-RS-002", "redshift", "describe_clusters", "ClusterCreateTime", 5 * 24},
      {"AWS-CWL-001", "logs", "describe_log_groups", "creationTime", 5 * 24},
      {"AWS-NGW-001", "ec2", "describe_nat_gateways", "CreateTime", 3 * 24},
      {"AWS-SM-002", "sagemaker", "list_endpoints", "CreationTime", 3 * 24},
      {"AWS-SM-001", "sagemaker", "list_notebook_instances", "CreationTime", 3 * 24},
      {"AWS-SECRETS-001", "secretsmanager", "list_secrets", "CreatedDate", 10 * 24},
      {"AWS-S3-005", "s3", "list_buckets", "CreationDate", 10 * 24},
  };
  const Json complete = complete_demo_scan(rule_list(cases));
  for (const auto& c : cases)
    EXPECT_FALSE(resource_ids_of(complete, c.rule_id).empty())
        << c.rule_id << ": the old resources are reported";

  Json estate = testing::read_json_file(DEMO_ESTATE);
  Json& region = estate["accounts"]["111111111111"]["regions"]["us-east-1"];
  const TimePoint now = utc_now();
  for (const auto& c : cases)
    if (c.age_hours > 0)
      set_times(region[c.service][c.operation], c.field, now - std::chrono::hours(c.age_hours));
  for (Json& table : region["dynamodb"]["describe_table"]) {
    const std::string name = table["match"]["TableName"];
    if (name == "legacy-sessions") set_times(table, "CreationDateTime", now - std::chrono::days(5));
    if (name == "sessions") set_times(table, "CreationDateTime", now - std::chrono::days(20));
  }
  // A cluster 5 days old has at most 5 daily datapoints of each metric.
  for (Json& metric : region["cloudwatch"]["get_metric_statistics"]) {
    const Json dimensions = metric.value("match", Json::object()).value("Dimensions", Json::array());
    if (!dimensions.empty() && dimensions[0]["Value"] == "analytics-archive") {
      Json& points = metric["reply"]["Datapoints"];
      if (points.size() > 5) points.erase(points.begin() + 5, points.end());
    }
  }
  serve(estate);
  const auto run = corvane({"scan", "--rules", rule_list(cases)});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json young = parse_json(run.out);
  EXPECT_EQ(young["failed_rules"], Json::array());

  const auto finding = [&](const std::string& rule_id, const std::string& resource_id) -> Json {
    for (const auto& f : young["findings"])
      if (f["rule_id"] == rule_id && f["resource_id"] == resource_id) return f;
    ADD_FAILURE() << rule_id << " did not report " << resource_id;
    return Json{{"confidence", ""}, {"evidence", Json::object()}};
  };
  const Json balancer = finding(
      "AWS-ELB-001",
      "arn:aws:elasticloadbalancing:us-east-1:111111111111:loadbalancer/app/promo-2025-alb/0a1b2c3d4e5f6001");
  EXPECT_EQ(balancer["confidence"], "MEDIUM");
  EXPECT_EQ(balancer["evidence"]["age_days"], 3.5);
  EXPECT_EQ(balancer["evidence"]["age_coverage_ratio"], 0.25);
  EXPECT_EQ(balancer["evidence"]["age_coverage_sufficient"], false);
  EXPECT_TRUE(balancer["evidence"].contains("confidence_downgrade_reason"));

  const Json five_days = finding("AWS-DDB-001", "legacy-sessions");
  EXPECT_EQ(five_days["confidence"], "MEDIUM");
  EXPECT_TRUE(five_days["evidence"].contains("confidence_downgrade_reason"));
  const Json twenty_days = finding("AWS-DDB-001", "sessions");
  EXPECT_EQ(twenty_days["confidence"], "HIGH");
  EXPECT_FALSE(twenty_days["evidence"].contains("confidence_downgrade_reason"));

  const Json cluster = finding("AWS-RS-002", "analytics-archive");
  EXPECT_EQ(cluster["confidence"], "MEDIUM");
  EXPECT_EQ(cluster["evidence"]["sample_density_sufficient"], false);
  EXPECT_TRUE(cluster["evidence"].contains("confidence_downgrade_reason"));

  EXPECT_EQ(finding("AWS-CWL-001", "/aws/lambda/retired-import-job")["evidence"]["has_streams"], false);

  for (const char* gated : {"AWS-NGW-001", "AWS-SM-002", "AWS-SM-001", "AWS-SECRETS-001", "AWS-S3-005"})
    EXPECT_EQ(resource_ids_of(young, gated), std::set<std::string>()) << gated;
}

// `text` with every occurrence of `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The per-run lines of a plain console ("  AWS-EBS-001 in us-east-1").
std::vector<std::string> run_lines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("  AWS-")) lines.push_back(line);
  return lines;
}

// Rule runs on several workers write the envelope a serial scan writes, byte
// for byte apart from the scan time, with a failed run and a run that skipped
// a resource in the middle of the run list; the per-run lines keep the
// serial order too.
TEST_F(PartialScan, ParallelRunsWriteTheSerialScansEnvelope) {
  Json estate = testing::read_json_file(DEMO_ESTATE);
  Json& regions = estate["accounts"]["111111111111"]["regions"];
  regions["eu-west-1"] = regions["us-east-1"];
  // us-east-1: a volume without CreateTime is skipped and the function
  // listing refused; eu-west-1: the volume listing is refused.
  demo_ec2(estate)["describe_volumes"][0]["reply"]["Volumes"][1].erase("CreateTime");
  Json& functions = regions["us-east-1"]["lambda"]["list_functions"][0];
  functions.erase("reply");
  functions["error"] = {{"status", 403}, {"code", "AccessDeniedException"}};
  Json& listing = regions["eu-west-1"]["ec2"]["describe_volumes"][0];
  listing.erase("reply");
  listing["error"] = {{"status", 403}, {"code", "UnauthorizedOperation"}};

  // Runs one scan on a new endpoint (its counts are this scan's). One host:
  // never more requests at once, nor connections, than workers; with
  // several, requests did overlap.
  const auto scan = [&](std::size_t workers) {
    serve(estate);
    if (workers > 1) {
      // The first two rule requests wait for each other: runs overlap for
      // certain, however loaded the machine (the scan's own identity check
      // comes first, alone).
      fakeaws::Fault together;
      together.kind = fakeaws::FaultKind::kGather;
      together.service = "!sts";
      together.gather = 2;
      fake_->add_fault(together);
    }
    auto run = corvane({"scan", "--region", "us-east-1,eu-west-1", "--workers", std::to_string(workers)});
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_LE(fake_->max_concurrent_requests(), workers);
    EXPECT_LE(fake_->connections_accepted(), workers);
    if (workers > 1) {
      EXPECT_GT(fake_->max_concurrent_requests(), 1u);
    }
    return run;
  };
  // Apart from the scan time, the finding ids (random in every scan) are all
  // that may differ: the k-th finding's id becomes "<id k>". Cumulative
  // waste grows with the scan time by the second (a cent every few seconds
  // on the larger findings, so scans on a loaded machine step it), and the
  // hashes cover it: those are compared by their order below instead.
  const auto comparable = [](const std::string& out) {
    const Json envelope = parse_json(out);
    std::string text = replaced(out, envelope["scanned_at"].get<std::string>(), "<scanned_at>");
    for (std::size_t k = 0; k < envelope["findings"].size(); ++k)
      text = replaced(text, envelope["findings"][k]["finding_id"].get<std::string>(),
                      "<id " + std::to_string(k) + ">");
    static const std::regex kTimeDerived(
        R"re(("(?:cumulative_waste_usd|finding_hash|integrity_checksum|manifest_hash)": )("[^"]*"|[-0-9.eE+]+|null))re");
    return std::regex_replace(text, kTimeDerived, "$1<time-derived>");
  };
  const auto cumulative = [](const std::string& out) {
    std::vector<double> values;
    for (const auto& finding : parse_json(out)["findings"])
      values.push_back(finding["cumulative_waste_usd"].is_number() ? finding["cumulative_waste_usd"].get<double>()
                                                                     : -1.0);
    return values;
  };
  // Values that grow by the day (ages in the evidence) may step between two
  // scans at midnight. A serial scan before and after the parallel one: when
  // those two agree nothing stepped in between, and the parallel one must
  // agree with them.
  testing::RunResult before, parallel, after;
  for (int attempt = 0; attempt < 3; ++attempt) {
    before = scan(1);
    parallel = scan(8);
    after = scan(1);
    if (comparable(before.out) == comparable(after.out)) break;
  }
  ASSERT_EQ(comparable(after.out), comparable(before.out)) << "a time-derived value stepped in every attempt";
  EXPECT_EQ(comparable(parallel.out), comparable(before.out));
  // The parallel scan's cumulative waste lies between the two serial scans'.
  const auto low = cumulative(before.out), mid = cumulative(parallel.out), high = cumulative(after.out);
  ASSERT_EQ(mid.size(), low.size());
  ASSERT_EQ(high.size(), low.size());
  for (std::size_t k = 0; k < low.size(); ++k) {
    EXPECT_LE(low[k], mid[k]) << "finding " << k;
    EXPECT_LE(mid[k], high[k]) << "finding " << k;
  }

  const Json envelope = parse_json(before.out);
  EXPECT_GT(envelope["findings"].size(), 10u);
  std::vector<std::string> failed;
  for (const auto& failure : envelope["failed_rules"])
    failed.push_back(failure["rule_id"].get<std::string>() + " in " + failure["region"].get<std::string>());
  EXPECT_EQ(failed, (std::vector<std::string>{"AWS-LAMBDA-003 in us-east-1", "AWS-LAMBDA-001 in us-east-1",
                                              "AWS-EBS-001 in us-east-1", "AWS-EBS-001 in eu-west-1"}))
      << envelope["failed_rules"].dump();

  const auto lines = run_lines(before.err);
  EXPECT_GT(lines.size(), 20u);
  EXPECT_EQ(run_lines(parallel.err), lines);
}

// Mounts a tmpfs of `bytes` on `folder` for the life of the object; mounted()
// is false where the test may not mount (no privilege).
class SmallDisk {
 public:
  SmallDisk(const fs::path& folder, std::size_t bytes) : folder_(folder) {
    fs::create_directories(folder);
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount(folder_.c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path folder_;
  bool mounted_ = false;
};

// A write that fails part-way (a full disk, a file size limit) leaves the
// earlier file byte for byte and no temporary file; the run reports the
// failure and exits 1.
TEST_F(PartialScan, AFailedOutputWriteLeavesTheEarlierFileUntouched) {
  serve(testing::read_json_file(DEMO_ESTATE));
  const std::string earlier = "{\"earlier\": \"scan\"}\n";

  struct Case {
    std::string what;
    std::function<bool(const fs::path& folder)> prepare;  // false: the case cannot run here
    std::vector<std::string> launcher;                    // runs corvane under a limit
  };
  std::unique_ptr<SmallDisk> disk;
  const std::vector<Case> cases = {
      {"full disk",
       [&](const fs::path& folder) {
         // Two pages: the earlier file takes one, a whole envelope needs more than the other.
         disk = std::make_unique<SmallDisk>(folder, 8192);
         return disk->mounted();
       },
       {}},
      {"file size limit",
       [](const fs::path&) { return true; },
       // 4 KiB per file: the earlier file fits, the envelope does not. An
       // ignored SIGXFSZ stays ignored across exec, so the write fails instead.
       {"/bin/bash", "-c", "trap '' XFSZ; ulimit -f 4; exec \"$0\" \"$@\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = scratch_ / "out";
    fs::create_directories(folder);
    if (!c.prepare(folder)) {
      std::cout << "skipping \"" << c.what << "\": cannot mount a tmpfs here\n";
      continue;
    }
    const fs::path target = folder / "scan.json";
    {
      std::ofstream file(target, std::ios::binary);
      file << earlier;
    }
    const std::set<std::string> before = [&] {
      std::set<std::string> names;
      for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
      return names;
    }();

    std::vector<std::string> args = {"scan", "--rules", kOrphanedRules, "--output", target.string()};
    testing::RunResult run;
    if (c.launcher.empty()) {
      run = corvane(args);
    } else {
      std::vector<std::string> launched(c.launcher.begin() + 1, c.launcher.end());
      launched.push_back(CORVANE_EXE);
      launched.insert(launched.end(), args.begin(), args.end());
      run = testing::run_program(c.launcher[0], launched, env());
    }
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("corvane: error: Cannot write output file " + target.string() + ": "),
              std::string::npos)
        << run.err;
    EXPECT_EQ(testing::read_text_file(target), earlier);
    std::set<std::string> after;
    for (const auto& entry : fs::directory_iterator(folder)) after.insert(entry.path().filename().string());
    EXPECT_EQ(after, before);  // no temporary file left behind
    disk.reset();
    fs::remove_all(folder);
  }
}

TEST_F(PartialScan, OutputDashIsStandardOutput) {
  serve(testing::read_json_file(DEMO_ESTATE));
  const auto run = corvane({"scan", "--rules", kOrphanedRules, "--format", "ndjson", "--output", "-"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\"type\": \"summary\""), std::string::npos);
  EXPECT_NE(run.out.find("\"is_partial\": false"), std::string::npos);
  EXPECT_FALSE(fs::exists("-"));

  // JSON on standard output ends its line; the file keeps the formatter's bytes.
  const auto json = corvane({"scan", "--rules", kOrphanedRules});
  ASSERT_EQ(json.status, 0) << json.err;
  ASSERT_FALSE(json.out.empty());
  EXPECT_TRUE(json.out.ends_with("}\n")) << json.out.substr(json.out.size() - 20);
  const fs::path file = scratch_ / "scan.json";
  const auto to_file = corvane({"scan", "--rules", kOrphanedRules, "--output", file.string()});
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_TRUE(testing::read_text_file(file).ends_with("}"));
  EXPECT_NE(to_file.err.find("Scan complete: 4 finding(s), $62.50/mo, written to " + file.string() + "\n"),
            std::string::npos)
      << to_file.err;
}

// A scan none of whose rule runs returned evaluated nothing: its output
// records the failures, and it exits 1, not 3.
TEST_F(PartialScan, AScanThatEvaluatedNothingExitsOne) {
  Json estate = testing::read_json_file(DEMO_ESTATE);
  estate["faults"] = Json::array({{{"kind", "access_denied"}, {"service", "ec2"}}});
  serve(estate);
  const fs::path file = scratch_ / "scan.json";
  const auto run = corvane({"scan", "--rules", kOrphanedRules, "--output", file.string()});
  EXPECT_EQ(run.status, 1) << run.err;
  const Json written = parse_json(testing::read_text_file(file));
  EXPECT_EQ(written["failed_rules"].size(), 3u);
  EXPECT_EQ(written["findings"], Json::array());
  EXPECT_NE(run.err.find("Scan failed: no rule run succeeded, nothing was evaluated"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("Scan partial"), std::string::npos) << run.err;
  // A refusal names the permission the rule lacked.
  EXPECT_NE(run.err.find("when calling the DescribeVolumes operation: You are not authorized to perform this "
                         "operation. (IAM action needed: ec2:DescribeVolumes)\n"),
            std::string::npos)
      << run.err;
}

// Rule runs that failed for one cause share one warning with their count.
TEST_F(PartialScan, RunsFailingForOneCauseShareOneWarning) {
  Json estate = testing::read_json_file(DEMO_ESTATE);
  estate["faults"] = Json::array({{{"kind", "access_denied"}, {"service", "ec2"}, {"operation", "describe_volumes"}}});
  serve(estate);
  const auto run = corvane({"scan", "--rules", "AWS-EBS-001", "--region", "us-east-1,eu-west-1,us-west-2",
                            "--output", (scratch_ / "scan.json").string()});
  EXPECT_EQ(run.status, 1) << run.err;
  const std::string line =
      "warning: 3 rule runs failed in account 111111111111: An error occurred (UnauthorizedOperation) when "
      "calling the DescribeVolumes "
      "operation: You are not authorized to perform this operation. (IAM action needed: ec2:DescribeVolumes) "
      "(AWS-EBS-001 in us-east-1, AWS-EBS-001 in eu-west-1, AWS-EBS-001 in us-west-2)\n";
  EXPECT_NE(run.err.find(line), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("warning: rule AWS-EBS-001"), std::string::npos) << run.err;
}

// The running instances' listing, which four rules read, fails (and with it
// every instance listing): each rule that read it records the failure as
// its own and reports nothing from it (the image rule skips the images it
// could not check), every other rule reports what it does in a complete
// scan, where the listing is sent once. A failed read is never kept: run
// after run (one worker) each rule asks again; runs asking at once (eight)
// may share the one failed request.
TEST_F(PartialScan, AListingSeveralRulesShareFailsEachOfThemAlone) {
  const Json running = {{"Filters", {{{"Name", "instance-state-name"}, {"Values", {"running"}}}}}};
  const auto listings_sent = [&] {
    std::size_t sent = 0;
    for (const auto& request : fake_->requests())
      sent += request.operation == "describe_instances" && request.params == running;
    return sent;
  };
  serve(testing::read_json_file(DEMO_ESTATE));
  const auto complete_run = corvane({"scan", "--workers", "8"});
  ASSERT_EQ(complete_run.status, 0) << complete_run.err;
  const Json complete = parse_json(complete_run.out);
  EXPECT_EQ(listings_sent(), 1u);

  const std::set<std::string> instance_rules = {"AWS-EC2-001", "AWS-EC2-002", "AWS-EC2-003",
                                                "AWS-EC2-004", "AWS-EC2-005", "AWS-AMI-001"};
  for (const std::string workers : {"1", "8"}) {
    SCOPED_TRACE(workers + " workers");
    Json estate = testing::read_json_file(DEMO_ESTATE);
    estate["faults"] =
        Json::array({{{"kind", "access_denied"}, {"service", "ec2"}, {"operation", "describe_instances"}}});
    serve(estate);
    const auto run = corvane({"scan", "--workers", workers});
    EXPECT_EQ(run.status, 3) << run.err;
    const Json partial = parse_json(run.out);
    std::set<std::string> failed;
    for (const Json& failure : partial["failed_rules"]) {
      failed.insert(failure["rule_id"].get<std::string>());
      EXPECT_NE(failure["error"].get<std::string>().find("UnauthorizedOperation"), std::string::npos)
          << failure.dump();
    }
    EXPECT_EQ(failed, instance_rules);

    std::set<std::pair<std::string, std::string>> expected;
    for (const auto& finding : complete["findings"])
      if (failed.count(finding["rule_id"].get<std::string>()) == 0)
        expected.emplace(finding["rule_id"].get<std::string>(), finding["resource_id"].get<std::string>());
    std::set<std::pair<std::string, std::string>> reported;
    for (const auto& finding : partial["findings"])
      reported.emplace(finding["rule_id"].get<std::string>(), finding["resource_id"].get<std::string>());
    EXPECT_EQ(reported, expected);

    if (workers == "1") {
      EXPECT_EQ(listings_sent(), 4u);
    } else {
      EXPECT_GE(listings_sent(), 1u);
      EXPECT_LE(listings_sent(), 4u);
    }
  }
}

// Cost Explorer pages that cycle (t1 -> t2 -> t1) are a pagination loop: each
// commitment rule's run is recorded as failed and the scan is partial,
// never a report from part of the data.
TEST_F(PartialScan, ACyclingCostExplorerTokenFailsEachCommitmentRule) {
  Json estate = testing::read_json_file(DEMO_ESTATE);
  Json& ce = estate["accounts"]["111111111111"]["regions"]["us-east-1"]["ce"];
  const struct {
    const char* operation;
    const char* token;
    const char* list;
  } queries[] = {{"get_reservation_utilization", "NextPageToken", "UtilizationsByTime"},
                 {"get_savings_plans_utilization_details", "NextToken", "SavingsPlansUtilizationDetails"},
                 {"get_savings_plans_coverage", "NextToken", "SavingsPlansCoverages"}};
  for (const auto& q : queries) {
    auto page = [&](const char* next) { return Json{{q.list, Json::array()}, {q.token, next}}; };
    ce[q.operation] =
        Json::array({Json{{"match", {{q.token, "t1"}}}, {"reply", page("t2")}},
                     Json{{"match", {{q.token, "t2"}}}, {"reply", page("t1")}}, Json{{"reply", page("t1")}}});
  }
  serve(estate);
  const auto run = corvane({"scan", "--rules", "AWS-RI-001,AWS-SP-001,AWS-SP-002"});
  EXPECT_EQ(run.status, 3) << run.err;
  const Json envelope = parse_json(run.out);
  std::set<std::string> failed;
  for (const Json& failure : envelope["failed_rules"]) {
    failed.insert(failure["rule_id"].get<std::string>());
    EXPECT_NE(failure["error"].get<std::string>().find("failed (PaginationError)"), std::string::npos)
        << failure.dump();
  }
  EXPECT_EQ(failed, (std::set<std::string>{"AWS-RI-001", "AWS-SP-001", "AWS-SP-002"}));
  EXPECT_TRUE(envelope["findings"].empty());
  for (const auto& q : queries) {
    SCOPED_TRACE(q.operation);
    std::vector<std::string> sent;
    for (const auto& request : fake_->requests())
      if (request.operation == q.operation) sent.push_back(request.params.value(q.token, ""));
    EXPECT_EQ(sent, (std::vector<std::string>{"", "t1", "t2"}));
  }
}

// The demo estate with a CUR table in Athena: the table check answers, the
// resource cost query answers for the ids it names, the total is 600.
Json with_cur_table(Json estate, Json resource_script) {
  resource_script["sql_contains"] = "GROUP BY";
  estate["athena_queries"] = Json::array({
      {{"sql_contains", "LIMIT 1"}, {"rows", Json::array({Json::array({"1"})})}},
      {{"sql_contains", "'Tax'"}, {"rows", Json::array({Json::array({"600"})})}},
      resource_script,
  });
  return estate;
}

// (rule id, resource id) -> finding, of a scan envelope.
std::map<std::pair<std::string, std::string>, Json> findings_by_key(const Json& envelope) {
  std::map<std::pair<std::string, std::string>, Json> out;
  for (const auto& f : envelope["findings"]) out[{f["rule_id"], f["resource_id"]}] = f;
  return out;
}

constexpr const char* kCurRules = "AWS-EBS-001,AWS-CWL-001,AWS-CWL-002";
constexpr const char* kLogGroup = "/aws/lambda/retired-import-job";

// Actual costs replace the estimates of whole-cost findings only; the hash
// of every finding is the one it had without the CUR; the SQL sent is the
// statement a user can run by hand.
TEST_F(PartialScan, CurCostsReplaceOnlyWholeCostEstimatesAndKeepEveryHash) {
  const Json rows = Json::array({
      Json::array({"vol-0a1b2c3d4e5f60001", "60.0", "30.0", "EBS:VolumeUsage.gp2", nullptr, "us-east-1"}),
      Json::array({kLogGroup, "3.0", "3.0", "TimedStorage-ByteHrs", "OnDemand", "us-east-1"}),
  });
  serve(with_cur_table(testing::read_json_file(DEMO_ESTATE), {{"rows", rows}, {"rows_in_sql", true}}));
  const auto plain_run = corvane({"scan", "--rules", kCurRules});
  ASSERT_EQ(plain_run.status, 0) << plain_run.err;
  const auto plain = findings_by_key(parse_json(plain_run.out));
  ASSERT_TRUE(plain.count({"AWS-CWL-002", kLogGroup}));

  fake_->clear_requests();
  const auto run = corvane({"scan", "--rules", kCurRules, "--cur-database", "cur_db", "--cur-table",
                            "cur_table", "--cur-output-location", "s3://athena-results/corvane/"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json envelope = parse_json(run.out);
  EXPECT_EQ(envelope["failed_rules"], Json::array());
  const auto enriched = findings_by_key(envelope);
  ASSERT_EQ(enriched.size(), plain.size());
  EXPECT_NE(run.err.find("Actual costs from the CUR: 2 of " + std::to_string(plain.size()) + " finding(s)"),
            std::string::npos)
      << run.err;

  struct Expected {
    std::string rule_id, resource_id;
    bool replaced;
    double amortized, blended;
  };
  const Expected expected[] = {
      {"AWS-EBS-001", "vol-0a1b2c3d4e5f60001", true, 30.44, 60.88},
      {"AWS-CWL-001", kLogGroup, true, 3.04, 3.04},
      {"AWS-CWL-002", kLogGroup, false, 3.04, 3.04},  // a retention saving: a share of the bill
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.rule_id);
    const Json& before = plain.at({e.rule_id, e.resource_id});
    const Json& after = enriched.at({e.rule_id, e.resource_id});
    EXPECT_EQ(after["evidence"]["cur_amortized_monthly"], e.amortized);
    EXPECT_EQ(after["evidence"]["cur_blended_monthly"], e.blended);
    EXPECT_TRUE(after["evidence"].contains("cur_pricing_term"));
    EXPECT_TRUE(after["evidence"].contains("cur_usage_type"));
    if (e.replaced) {
      EXPECT_EQ(after["estimated_monthly_waste_usd"], e.amortized);
      EXPECT_EQ(after["pricing_basis"], "cur-amortized");
    } else {
      EXPECT_EQ(after["estimated_monthly_waste_usd"], before["estimated_monthly_waste_usd"]);
      EXPECT_EQ(after["pricing_basis"], before["pricing_basis"]);
    }
  }
  EXPECT_EQ(enriched.at({"AWS-EBS-001", "vol-0a1b2c3d4e5f60001"})["evidence"]["cur_pricing_term"],
            "OnDemand");
  for (const auto& [key, finding] : plain) {
    EXPECT_EQ(enriched.at(key)["finding_hash"], finding["finding_hash"]) << key.first << " " << key.second;
    if (key.second != kLogGroup && key.second != "vol-0a1b2c3d4e5f60001") {
      EXPECT_EQ(enriched.at(key)["evidence"], finding["evidence"]);
    }
  }

  // What Athena was asked, in order; the lookup names every finding's resource.
  std::vector<Json> athena;
  for (const auto& r : fake_->requests())
    if (r.service == "athena" && r.operation == "start_query_execution") athena.push_back(r.params);
  ASSERT_EQ(athena.size(), 3u);
  for (const auto& params : athena) {
    EXPECT_EQ(params["QueryExecutionContext"], (Json{{"Database", "cur_db"}}));
    EXPECT_EQ(params["ResultConfiguration"], (Json{{"OutputLocation", "s3://athena-results/corvane/"}}));
  }
  EXPECT_EQ(athena[0]["QueryString"], "SELECT 1 FROM \"cur_table\" LIMIT 1");
  const std::string lookup = athena[1]["QueryString"];
  const auto in = lookup.find("IN (");
  ASSERT_NE(in, std::string::npos);
  const std::string ids = lookup.substr(in + 4, lookup.find(")\n", in) - in - 4);
  for (const auto& [key, finding] : plain)
    EXPECT_NE(ids.find("'" + key.second + "'"), std::string::npos) << key.second;
  EXPECT_EQ(lookup, testing::cur_resource_cost_sql(ids, 30));
  EXPECT_NE(athena[2]["QueryString"].get<std::string>().find("'Tax'"), std::string::npos);
  const auto doctor = corvane({"doctor", "--cur-database", "cur_db", "--cur-table", "cur_table"});
  EXPECT_NE(doctor.out.find("CUR table: OK, cur_db.cur_table can be read in us-east-1\n"), std::string::npos)
      << doctor.out;
}

// A CUR table that cannot be read leaves every estimate, says so in
// failed_rules and makes the scan partial; bad options send nothing.
TEST_F(PartialScan, AnUnreadableCurTableMakesTheScanPartialAndBadOptionsAreUsageErrors) {
  auto estate = testing::read_json_file(DEMO_ESTATE);
  estate["athena_queries"] =
      Json::array({{{"states", Json::array({"QUEUED", "FAILED"})},
                    {"reason", "TABLE_NOT_FOUND: Table cur_db.cur_table does not exist"}}});
  serve(estate);
  const auto run =
      corvane({"scan", "--rules", "AWS-EBS-001", "--cur-database", "cur_db", "--cur-table", "cur_table"});
  ASSERT_EQ(run.status, 3) << run.err;
  const Json envelope = parse_json(run.out);
  EXPECT_EQ(envelope["failed_rules"],
            Json::array(
                {{{"rule_id", "CUR-ENRICHMENT"},
                  {"region", "us-east-1"},
                  {"error",
                   "CUR costs incomplete, the findings concerned keep their estimates: cur_db.cur_table: the "
                   "table could not be read: Athena query FAILED: TABLE_NOT_FOUND: Table cur_db.cur_table "
                   "does not exist"},
                  {"account_id", "111111111111"}}}));
  for (const auto& f : envelope["findings"]) EXPECT_EQ(f["pricing_basis"], "on-demand");
  EXPECT_NE(run.err.find("CUR table validation failed"), std::string::npos) << run.err;
  const auto doctor = corvane({"doctor", "--cur-database", "cur_db", "--cur-table", "cur_table"});
  EXPECT_EQ(doctor.status, 1) << doctor.err;
  EXPECT_NE(doctor.out.find("CUR table: FAILED: cur_db.cur_table: Athena query FAILED: TABLE_NOT_FOUND"),
            std::string::npos)
      << doctor.out;

  struct Bad {
    std::vector<std::string> args;
    std::string names;
  };
  const std::vector<Bad> bad = {
      {{"--cur-database", "cur_db", "--cur-table", "cur\"table"}, "--cur-table"},
      {{"--cur-database", "cur_db", "--cur-table", "cur table"}, "--cur-table"},
      {{"--cur-database", "cur_db", "--cur-table", "cur.table"}, "--cur-table"},
      {{"--cur-database", "", "--cur-table", "cur_table"}, "--cur-database"},
      {{"--cur-table", "cur_table"}, "--cur-database"},
      {{"--cur-database", "cur_db", "--cur-table", "t", "--cur-lookback-days", "0"}, "--cur-lookback-days"},
      {{"--cur-database", "cur_db", "--cur-table", "t", "--cur-lookback-days", "-3"}, "--cur-lookback-days"},
      {{"--cur-database", "cur_db", "--cur-table", "t", "--cur-output-location", "results/"},
       "--cur-output-location"},
      {{"--cur-database", "cur_db", "--cur-table", "t", "--cur-region", "mars"}, "--cur-region"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.names + " " + b.args.back());
    fake_->clear_requests();
    std::vector<std::string> args = {"scan", "--rules", "AWS-EBS-001"};
    args.insert(args.end(), b.args.begin(), b.args.end());
    const auto refused = corvane(args);
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_NE(refused.err.find(b.names), std::string::npos) << refused.err;
    EXPECT_TRUE(fake_->requests().empty());
  }
}

// Redshift and SageMaker refused, the load balancers answering 500: every
// report lists every failed run with its region and error (and the IAM
// action a refusal asks for), every page of the executive PDF says the scan
// is partial, and the headline reads "at least".
TEST_F(PartialScan, EveryReportListsEveryFailedRunAndSaysPartialOnEveryPage) {
  Json estate = testing::read_json_file(DEMO_ESTATE);
  estate["faults"] = Json::array({{{"kind", "access_denied"}, {"service", "redshift"}},
                                  {{"kind", "access_denied"}, {"service", "sagemaker"}},
                                  {{"kind", "server_error"}, {"service", "elbv2"}}});
  serve(estate);
  const fs::path scan = scratch_ / "partial.json";
  const auto run = corvane({"scan", "--region", "us-east-1,eu-west-1", "--output", scan.string()});
  ASSERT_EQ(run.status, 3) << run.err;
  const Json document = testing::read_json_file(scan);
  const Json& failed = document["failed_rules"];
  ASSERT_GT(failed.size(), 3u) << "more runs than the notice names";
  EXPECT_NE(run.err.find("at least $"), std::string::npos) << run.err;
  // A one-account scan's failures name the account, as its findings do.
  const std::string account = "111111111111";
  for (const Json& entry : failed) EXPECT_EQ(entry.value("account_id", ""), account) << entry;
  // Every console warning about a failed run names its account.
  std::size_t warned = 0;
  std::istringstream lines(run.err);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("warning: rule ") &&
        !(line.starts_with("warning: ") && line.find(" rule runs failed") != std::string::npos))
      continue;
    ++warned;
    EXPECT_TRUE(line.find(" of account " + account + ": ") != std::string::npos ||
                line.find(" rule runs failed in account " + account + ": ") != std::string::npos)
        << line;
  }
  EXPECT_GT(warned, 0u) << run.err;
  const auto ndjson = corvane({"scan", "--region", "us-east-1,eu-west-1", "--format", "ndjson"});
  ASSERT_EQ(ndjson.status, 3) << ndjson.err;
  const Json summary = parse_json(ndjson.out.substr(ndjson.out.rfind("{\"type\": \"summary\"")));
  ASSERT_EQ(summary["failed_rules"].size(), failed.size());
  for (const Json& entry : summary["failed_rules"]) EXPECT_EQ(entry.value("account_id", ""), account) << entry;

  // The narrative names every failed run with its account and error, and the
  // IAM action a refusal needs, none left out; its share of spend is a floor.
  const auto narrative = corvane({"narrative", scan.string()});
  ASSERT_EQ(narrative.status, 0) << narrative.err;
  EXPECT_EQ(narrative.out.find(" more"), std::string::npos) << narrative.out;
  EXPECT_NE(narrative.out.find("This represents at least "), std::string::npos) << narrative.out;
  std::size_t refusals = 0;
  for (const Json& entry : failed) {
    const std::string error = entry["error"];
    const std::string line = "  - " + entry["rule_id"].get<std::string>() + " in " +
                             entry["region"].get<std::string>() + ", account " + account + ": " + error;
    const auto at = narrative.out.find(line);
    ASSERT_NE(at, std::string::npos) << line << "\n" << narrative.out;
    const std::string rest = narrative.out.substr(at + line.size(), narrative.out.find('\n', at) - at - line.size());
    if (error.find("(AccessDenied") != std::string::npos) {
      ++refusals;
      EXPECT_TRUE(rest.starts_with(" (IAM action needed: redshift:") || rest.starts_with(" (IAM action needed: sagemaker:"))
          << line << rest;
    }
  }
  EXPECT_GT(refusals, 0u);

  std::map<std::string, std::string> seen;
  std::vector<std::string> pdf_pages;
  for (const std::string format : {"pdf", "html", "executive-html"}) {
    const fs::path file = scratch_ / (format == "pdf" ? "report.pdf" : format + ".html");
    const auto report = corvane({"report", scan.string(), "--format", format, "--output", file.string()});
    ASSERT_EQ(report.status, 0) << report.err;
    if (format == "pdf") {
      const auto pages = testing::pdf_page_texts(file, scratch_);
      if (!pages) GTEST_SKIP() << "pdftotext is not installed";
      pdf_pages = *pages;
      for (const auto& page : pdf_pages) seen[format] += page;
    } else {
      const auto dom = testing::live_document("file://" + file.string(), scratch_);
      if (!dom) GTEST_SKIP() << "chromium is not installed";
      seen[format] = *dom;
    }
  }
  ASSERT_GT(pdf_pages.size(), 1u);
  for (std::size_t i = 0; i < pdf_pages.size(); ++i)
    EXPECT_NE(pdf_pages[i].find("Partial scan"), std::string::npos) << "page " << i + 1;
  EXPECT_NE(seen["pdf"].find("Appendix: Not Evaluated"), std::string::npos);
  EXPECT_NE(seen["pdf"].find("ANNUAL SAVINGS, AT LEAST"), std::string::npos);

  bool refusal_named = false;
  for (auto& [format, text] : seen) {
    // Line breaks and markup of long texts are not what is compared.
    std::string flat;
    bool in_tag = false;
    for (const char c : text) {
      if (format != "pdf" && (c == '<' || c == '>')) {
        in_tag = c == '<';
        flat += ' ';
      } else if (!in_tag) {
        flat += c == '\n' ? ' ' : c;
      }
    }
    std::string squeezed;
    for (const char c : flat)
      if (!(c == ' ' && !squeezed.empty() && squeezed.back() == ' ')) squeezed += c;
    for (const Json& entry : failed) {
      const std::string rule = entry["rule_id"], region = entry["region"];
      std::string error = entry["error"];
      if (format != "pdf") {
        // The pages escape what they show.
        for (std::size_t at = 0; (at = error.find('&', at)) != std::string::npos; at += 5) error.replace(at, 1, "&amp;");
      }
      EXPECT_NE(squeezed.find(rule), std::string::npos) << format << " " << rule;
      // Each run with its account: the appendix's line, the tables' row.
      const std::string with_account = format == "pdf" ? rule + " in " + region + ", account " + account
                                                       : rule + " " + region + " " + account;
      EXPECT_NE(squeezed.find(with_account), std::string::npos) << format << " " << with_account;
      EXPECT_NE(squeezed.find(region), std::string::npos) << format << " " << region;
      EXPECT_NE(squeezed.find(error.substr(0, 60)), std::string::npos) << format << " " << error;
    }
    refusal_named = refusal_named || squeezed.find("redshift:Describe") != std::string::npos;
    EXPECT_NE(squeezed.find("at least"), std::string::npos) << format;
  }
  EXPECT_TRUE(refusal_named) << "the IAM action a refusal asks for";
}

}  // namespace
}  // namespace corvane
