// The guarded session, organization discovery, role sessions and the
// CloudWatch collector over the real AWS client, against the fake endpoint.
#include <gtest/gtest.h>

#include <utility>

#include "corvane/base/errors.h"
#include "corvane/providers/aws/cloudwatch.h"
#include "corvane/providers/aws/organizations.h"
#include "corvane/providers/aws/session.h"
#include "tests/fakeaws/fake_aws.h"
#include "tests/support/env_guard.h"
#include "tests/support/sessions.h"

namespace corvane::aws {
namespace {

using fakeaws::FakeAws;

constexpr const char* kManagement = "111111111111";
constexpr const char* kMember = "222222222222";
constexpr const char* kAccessKey = "AKIAACCESSLAYER00001";
constexpr const char* kSecretKey = "access-layer-secret-never-printed";

// The management account lists five accounts (three ACTIVE) on three pages,
// and reads a CPU series whose datapoints arrive out of order; the member
// account's role wants an external id.
Json estate() {
  return parse_json(R"({
    "accounts": {
      "111111111111": {
        "name": "management",
        "credentials": {"access_key": "AKIAACCESSLAYER00001", "secret_key": "access-layer-secret-never-printed"},
        "regions": {"us-east-1": {
          "ec2": {"describe_volumes": [{"reply": {"Volumes": [{"VolumeId": "vol-management"}]}}]},
          "organizations": {"list_accounts": [{"pages": [
            {"Accounts": [{"Id": "100000000001", "Name": "alpha", "Email": "alpha@example.com", "Status": "ACTIVE"},
                          {"Id": "100000000002", "Name": "bravo", "Email": "bravo@example.com", "Status": "SUSPENDED"}]},
            {"Accounts": [{"Id": "100000000003", "Name": "charlie", "Email": "charlie@example.com", "Status": "ACTIVE"},
                          {"Id": "100000000004", "Name": "delta", "Email": "delta@example.com", "Status": "PENDING_CLOSURE"}]},
            {"Accounts": [{"Id": "100000000005", "Name": "echo", "Status": "ACTIVE"}]}]}]},
          "cloudwatch": {"get_metric_statistics": [{"match": {"MetricName": "CPUUtilization"}, "reply": {
            "Label": "CPUUtilization",
            "Datapoints": [
              {"Timestamp": "2026-01-14T12:00:00+00:00", "Average": 3.0, "Maximum": 4.0, "Unit": "Percent"},
              {"Timestamp": "2026-01-14T10:00:00+00:00", "Average": 1.0, "Maximum": 2.0, "Unit": "Percent"},
              {"Timestamp": "2026-01-14T11:00:00+00:00", "Average": 2.0, "Maximum": 8.0, "Unit": "Percent"}]}}]}}}
      },
      "222222222222": {
        "name": "production",
        "role": {"name": "CorvaneReadOnly", "external_id": "ext-42"},
        "regions": {"eu-west-1": {
          "ec2": {"describe_volumes": [{"reply": {"Volumes": [{"VolumeId": "vol-member"}]}}]}}}
      }
    }
  })");
}

// Every client of the process goes to the fake: the SDK reads AWS_ENDPOINT_URL
// when a client names no endpoint, as the guarded session's callers do not.
class AccessLayerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.start();
    env_.set("AWS_ENDPOINT_URL", fake_.endpoint_url());
  }
  void TearDown() override { fake_.stop(); }

  std::shared_ptr<SafeBoto3Session> management_session(std::optional<std::string> region = "us-east-1") {
    return testing::static_key_session(kAccessKey, kSecretKey, std::move(region));
  }

  std::vector<fakeaws::RecordedRequest> requests_of(const std::string& operation) const {
    std::vector<fakeaws::RecordedRequest> out;
    for (const auto& r : fake_.requests()) {
      if (r.operation == operation) out.push_back(r);
    }
    return out;
  }

  FakeAws fake_{estate()};
  testing::EnvGuard env_;  // restores AWS_ENDPOINT_URL when the test ends
};

TEST_F(AccessLayerE2E, RefusedOperationsNeverReachTheWire) {
  auto session = management_session();
  auto ec2 = session->client("ec2");
  auto s3 = session->client("s3");
  EXPECT_THROW(ec2->call("delete_volume", {{"VolumeId", "vol-management"}}), SafetyViolationError);
  EXPECT_THROW(ec2->call("create_snapshot", {{"VolumeId", "vol-management"}}), SafetyViolationError);
  EXPECT_THROW(ec2->paginate("delete_volume"), SafetyViolationError);
  EXPECT_THROW(s3->generate_presigned_url("put_object", {{"Bucket", "b"}, {"Key", "k"}}),
               SafetyViolationError);
  EXPECT_TRUE(fake_.requests().empty());

  // Reads pass, and the clients stay usable after a refusal.
  EXPECT_EQ(ec2->call("describe_volumes")["Volumes"][0]["VolumeId"], "vol-management");
  const std::string url = s3->generate_presigned_url("get_object", {{"Bucket", "b"}, {"Key", "k"}}, 600);
  EXPECT_NE(url.find("X-Amz-Expires=600"), std::string::npos);
  const auto sent = fake_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].operation, "describe_volumes");
  EXPECT_EQ(sent[0].account, kManagement);
}

TEST_F(AccessLayerE2E, DiscoversTheActiveAccountsOverEveryPage) {
  // A default region elsewhere must not move the Organizations client out of us-east-1.
  const auto accounts = discover_accounts(*management_session("eu-west-1"));
  ASSERT_EQ(accounts.size(), 3u);
  EXPECT_EQ(accounts[0].account_name, "alpha");
  EXPECT_EQ(accounts[0].account_id, "100000000001");
  EXPECT_EQ(accounts[0].email, "alpha@example.com");
  EXPECT_EQ(accounts[1].account_name, "charlie");
  EXPECT_EQ(accounts[2].account_name, "echo");
  EXPECT_EQ(accounts[2].email, "");
  const auto pages = requests_of("list_accounts");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].params, Json::object());
  EXPECT_TRUE(pages[1].params.contains("NextToken"));
  EXPECT_TRUE(pages[2].params.contains("NextToken"));
  for (const auto& page : pages) {
    EXPECT_EQ(page.region, "us-east-1");
    EXPECT_EQ(page.status, 200);
  }
}

TEST_F(AccessLayerE2E, MemberSessionReadsTheMemberEstate) {
  auto member = assume_role_session(*management_session(), kMember, "CorvaneReadOnly", "ext-42");
  EXPECT_EQ(member->region_name(), std::nullopt);

  const auto assumed = fake_.assumed_roles();
  ASSERT_EQ(assumed.size(), 1u);
  EXPECT_EQ(assumed[0].role_arn, "arn:aws:iam::222222222222:role/CorvaneReadOnly");
  EXPECT_EQ(assumed[0].role_session_name, "corvane-scanner");
  EXPECT_EQ(assumed[0].duration_seconds, 3600);
  EXPECT_EQ(assumed[0].external_id, "ext-42");
  EXPECT_EQ(requests_of("assume_role").at(0).region, "us-east-1");

  sdk::ClientOptions in_ireland;
  in_ireland.region_name = "eu-west-1";
  auto ec2 = member->client("ec2", in_ireland);
  EXPECT_EQ(ec2->call("describe_volumes")["Volumes"][0]["VolumeId"], "vol-member");
  EXPECT_EQ(requests_of("describe_volumes").at(0).account, kMember);
  EXPECT_THROW(ec2->call("delete_volume", {{"VolumeId", "vol-member"}}), SafetyViolationError);
  EXPECT_EQ(requests_of("delete_volume").size(), 0u);
}

TEST_F(AccessLayerE2E, RoleTheMemberDoesNotGrantIsAPermissionError) {
  try {
    assume_role_session(*management_session(), kMember, "CorvaneReadOnly", "wrong-id");
    FAIL() << "assumed";
  } catch (const PermissionError& e) {
    EXPECT_STREQ(
        e.what(),
        "Cannot assume role arn:aws:iam::222222222222:role/CorvaneReadOnly. Ensure the role exists and "
        "trusts the management account.");
  }
  EXPECT_TRUE(fake_.assumed_roles().empty());
}

TEST_F(AccessLayerE2E, CollectorAsksOnceAndSortsByTime) {
  auto session = management_session();
  CloudWatchMetricsCollector collector(*session, "us-east-1");
  const TimePoint scan_time = parse_iso("2026-01-15T00:00:00+00:00");
  MetricQuery query;
  query.scan_time = scan_time;
  const std::vector<Dimension> instance = {{"InstanceId", "i-0abc"}};

  const MetricSeries first = collector.fetch_metric_statistics("AWS/EC2", "CPUUtilization", instance, query);
  const MetricSeries second = collector.fetch_metric_statistics("AWS/EC2", "CPUUtilization", instance, query);
  ASSERT_TRUE(first.ok()) << *first.error;
  ASSERT_EQ(first.datapoints.size(), 3u);
  EXPECT_EQ(first.datapoints[0]["Average"], 1.0);
  EXPECT_EQ(first.datapoints[1]["Average"], 2.0);
  EXPECT_EQ(first.datapoints[2]["Average"], 3.0);
  EXPECT_EQ(second.datapoints, first.datapoints);

  const auto sent = requests_of("get_metric_statistics");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].region, "us-east-1");
  EXPECT_EQ(sent[0].params["Period"], 3600);
  EXPECT_EQ(sent[0].params["Statistics"], Json::array({"Average", "Maximum"}));

  const AverageAndMax summary =
      collector.fetch_average_and_max("AWS/EC2", "CPUUtilization", instance, 14, scan_time);
  EXPECT_TRUE(summary.ok());
  EXPECT_EQ(summary.average, 2.0);
  EXPECT_EQ(summary.maximum, 8.0);
  EXPECT_EQ(requests_of("get_metric_statistics").size(), 1u);
}

TEST_F(AccessLayerE2E, CollectorTellsAFailedReadFromAnEmptyOne) {
  fakeaws::Fault denied;
  denied.kind = fakeaws::FaultKind::kAccessDenied;
  denied.service = "cloudwatch";
  denied.remaining = 1;
  fake_.add_fault(denied);
  auto session = management_session();
  CloudWatchMetricsCollector collector(*session, "us-east-1");
  MetricQuery query;
  query.scan_time = parse_iso("2026-01-15T00:00:00+00:00");

  const MetricSeries failed =
      collector.fetch_metric_statistics("AWS/EC2", "CPUUtilization", {{"InstanceId", "i-0abc"}}, query);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error->find(kSecretKey), std::string::npos);
  const MetricSeries retried =
      collector.fetch_metric_statistics("AWS/EC2", "CPUUtilization", {{"InstanceId", "i-0abc"}}, query);
  EXPECT_TRUE(retried.ok());
  EXPECT_EQ(retried.datapoints.size(), 3u);
  EXPECT_EQ(requests_of("get_metric_statistics").size(), 2u);
}

}  // namespace
}  // namespace corvane::aws
