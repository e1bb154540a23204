// The real client against the fake endpoint on loopback: every operation the
// scanner calls round-trips its fixture, and retries, faults, credentials and
// role assumption behave as against AWS.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "corvane/base/digest.h"
#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/providers/aws/sdk/session.h"
#include "tests/fakeaws/fake_aws.h"
#include "tests/support/files.h"

namespace corvane::fakeaws {
namespace {

namespace sdk = corvane::aws::sdk;

constexpr const char* kAccount = "111111111111";
constexpr const char* kMember = "222222222222";
constexpr const char* kAccessKey = "AKIAE2ETESTKEY000001";
constexpr const char* kSecretKey = "e2e-secret-key-never-printed";

Json account_entry(const char* access_key, const char* secret, Json regions) {
  return Json{{"credentials", {{"access_key", access_key}, {"secret_key", secret}}},
              {"regions", std::move(regions)}};
}

// A client of `service` on the fake, with a sleeper that records instead of sleeping.
struct Harness {
  std::vector<std::chrono::milliseconds> sleeps;

  std::unique_ptr<sdk::Client> client(const FakeAws& fake, const std::string& service,
                                      const std::string& region = "us-east-1", int max_attempts = 3,
                                      sdk::Credentials credentials = {kAccessKey, kSecretKey, "",
                                                                      std::nullopt}) {
    sdk::SessionOptions options;
    options.region_name = region;
    options.credentials = std::move(credentials);
    sdk::Session session(options);
    sdk::ClientOptions client_options;
    client_options.endpoint_url = fake.endpoint_url();
    client_options.max_attempts = max_attempts;
    client_options.sleeper = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
    return session.client(service, client_options);
  }
};

Json without_metadata(Json result) {
  result.erase("ResponseMetadata");
  return result;
}

// ---- every operation round-trips its fixture --------------------------------

struct FixtureCase {
  std::string service;
  std::string region;
  std::string operation;
  Json params;
  Json reply;
  std::optional<int> page_size;
};

// CTest shows the case by name, not as the bytes of the struct.
void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.service << "." << c.operation; }

std::vector<FixtureCase> fixture_cases() {
  std::vector<FixtureCase> out;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(FAKEAWS_FIXTURE_DIR))
    files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const Json doc = testing::read_json_file(file);
    for (const auto& [operation, spec] : doc["operations"].items()) {
      FixtureCase c{doc["service"], doc["region"], operation, spec.value("params", Json::object()),
                    spec["reply"],  std::nullopt};
      if (spec.contains("page_size")) c.page_size = spec["page_size"].get<int>();
      out.push_back(std::move(c));
    }
  }
  return out;
}

class FixtureRoundTrip : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(FixtureRoundTrip, ClientGetsTheFixtureBack) {
  const FixtureCase& c = GetParam();
  Json entry{{"reply", c.reply}};
  if (c.page_size) entry["page_size"] = *c.page_size;
  FakeAws fake(Json{{"accounts",
                     {{kAccount, account_entry(kAccessKey, kSecretKey,
                                               {{c.region, {{c.service, {{c.operation, {entry}}}}}}})}}}});
  fake.start();
  Harness h;
  auto client = h.client(fake, c.service, c.region);

  Json result;
  if (c.page_size) {
    ASSERT_TRUE(client->can_paginate(c.operation));
    result = client->paginate(c.operation, c.params).build_full_result();
  } else {
    result = without_metadata(client->call(c.operation, c.params));
  }
  EXPECT_EQ(result, c.reply) << "got " << result.dump();

  const auto requests = fake.requests();
  ASSERT_FALSE(requests.empty());
  if (c.page_size) {
    EXPECT_GT(requests.size(), 1u) << "the fixture should span several pages";
  }
  for (const auto& r : requests) {
    EXPECT_EQ(r.status, 200) << r.error_code;
    EXPECT_EQ(r.account, kAccount);
    EXPECT_EQ(r.region, c.region);
    EXPECT_EQ(r.service, c.service);
    EXPECT_EQ(r.operation, c.operation);
  }
  // What the client sent carries what the caller asked for (plus members the
  // protocol derives, such as S3's ContentLength).
  EXPECT_TRUE(json_subset(c.params, requests[0].params)) << requests[0].params.dump();
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, FixtureRoundTrip, ::testing::ValuesIn(fixture_cases()),
                         [](const ::testing::TestParamInfo<FixtureCase>& info) {
                           std::string name = info.param.service + "_" + info.param.operation;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// ---- retries and faults -------------------------------------------------------

struct ServiceCall {
  const char* service;
  const char* operation;
  Json params;
  const char* throttle_code;
  int throttle_status;
};

std::vector<ServiceCall> one_call_per_protocol() {
  return {
      {"ec2", "describe_volumes", Json::object(), "RequestLimitExceeded", 503},
      {"rds", "describe_db_instances", Json::object(), "Throttling", 400},
      {"dynamodb", "list_tables", Json::object(), "ThrottlingException", 400},
      {"lambda", "list_functions", Json::object(), "ThrottlingException", 400},
      {"s3", "list_objects_v2", Json{{"Bucket", "b"}}, "SlowDown", 503},
  };
}

Json simple_estate() {
  return Json{{"accounts", {{kAccount, account_entry(kAccessKey, kSecretKey, Json::object())}}}};
}

Fault fault_of(FaultKind kind, const std::string& service, const std::string& operation,
               std::optional<int> count) {
  Fault f;
  f.kind = kind;
  f.service = service;
  f.operation = operation;
  f.remaining = count;
  return f;
}

TEST(Retries, SucceedsAfterTwoThrottlesAndFailsPastTheBudget) {
  for (const auto& c : one_call_per_protocol()) {
    SCOPED_TRACE(c.service);
    FakeAws fake(simple_estate());
    fake.start();
    Harness h;
    auto client = h.client(fake, c.service, "us-east-1", 3);

    fake.add_fault(fault_of(FaultKind::kThrottle, c.service, c.operation, 2));
    EXPECT_NO_THROW(client->call(c.operation, c.params));
    EXPECT_EQ(fake.requests().size(), 3u);
    EXPECT_EQ(h.sleeps.size(), 2u);

    fake.clear_requests();
    h.sleeps.clear();
    fake.add_fault(fault_of(FaultKind::kThrottle, c.service, c.operation, 5));
    try {
      client->call(c.operation, c.params);
      ADD_FAILURE() << "throttled past the budget yet succeeded";
    } catch (const sdk::ClientError& e) {
      EXPECT_EQ(e.code(), c.throttle_code);
      EXPECT_EQ(e.http_status(), c.throttle_status);
    }
    EXPECT_EQ(fake.requests().size(), 3u);
    EXPECT_EQ(h.sleeps.size(), 2u);
  }
}

TEST(Faults, BrokenBodiesGiveAParserError) {
  for (const auto& c : one_call_per_protocol()) {
    for (FaultKind kind : {FaultKind::kTruncated, FaultKind::kMalformed}) {
      SCOPED_TRACE(std::string(c.service) + (kind == FaultKind::kTruncated ? " truncated" : " malformed"));
      Json estate = simple_estate();
      // A non-empty reply, so that cutting it leaves half a document.
      Json reply =
          c.service == std::string("s3")         ? Json{{"Name", "b"}, {"KeyCount", 0}}
          : c.service == std::string("dynamodb") ? Json{{"TableNames", {"a", "b"}}}
          : c.service == std::string("ec2")      ? Json{{"Volumes", {{{"VolumeId", "vol-1"}, {"Size", 8}}}}}
          : c.service == std::string("rds")      ? Json{{"DBInstances", {{{"DBInstanceIdentifier", "db"}}}}}
                                                 : Json{{"Functions", {{{"FunctionName", "f"}}}}};
      estate["accounts"][kAccount]["regions"] = {
          {"us-east-1", {{c.service, {{c.operation, {{"reply", reply}}}}}}}};
      FakeAws fake(estate);
      fake.start();
      Harness h;
      auto client = h.client(fake, c.service);
      fake.add_fault(fault_of(kind, c.service, c.operation, std::nullopt));
      EXPECT_THROW(client->call(c.operation, c.params), sdk::ResponseParserError);
    }
  }
}

TEST(Faults, ServerErrorsAreRetriedAndAccessDeniedIsNot) {
  FakeAws fake(simple_estate());
  fake.start();
  Harness h;
  auto client = h.client(fake, "ec2");
  fake.add_fault(fault_of(FaultKind::kServerError, "ec2", "", 1));
  EXPECT_NO_THROW(client->call("describe_volumes"));
  EXPECT_EQ(fake.requests().size(), 2u);

  fake.clear_requests();
  fake.add_fault(fault_of(FaultKind::kAccessDenied, "ec2", "describe_snapshots", std::nullopt));
  try {
    client->call("describe_snapshots");
    ADD_FAILURE() << "access denied yet succeeded";
  } catch (const sdk::ClientError& e) {
    EXPECT_EQ(e.code(), "UnauthorizedOperation");
    EXPECT_EQ(e.http_status(), 403);
  }
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_NO_THROW(client->call("describe_volumes"));  // only the named operation is denied
}

TEST(Faults, LatencyDelaysTheReply) {
  FakeAws fake(simple_estate());
  fake.start();
  Harness h;
  auto client = h.client(fake, "sts");
  Fault slow = fault_of(FaultKind::kLatency, "sts", "", 1);
  slow.latency = std::chrono::milliseconds(30);
  fake.add_fault(slow);
  const auto start = std::chrono::steady_clock::now();
  client->call("get_caller_identity");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST(Faults, RefusedConnectionIsAnEndpointConnectionError) {
  std::string url;
  {
    FakeAws gone(simple_estate());
    gone.start();
    url = gone.endpoint_url();
  }
  sdk::SessionOptions options;
  options.region_name = "us-east-1";
  options.credentials = sdk::Credentials{kAccessKey, kSecretKey, "", std::nullopt};
  sdk::ClientOptions client_options;
  client_options.endpoint_url = url;
  std::vector<std::chrono::milliseconds> sleeps;
  client_options.sleeper = [&](std::chrono::milliseconds d) { sleeps.push_back(d); };
  auto client = sdk::Session(options).client("ec2", client_options);
  EXPECT_THROW(client->call("describe_volumes"), sdk::EndpointConnectionError);
}

// A HEAD reply states the object's size but carries no body: the requests
// after it on the same connection must still be read right.
TEST(S3, HeadObjectGivesTheSizeAndTheConnectionGoesOn) {
  Json estate = simple_estate();
  estate["accounts"][kAccount]["regions"] = parse_json(R"({"us-east-1": {"s3": {
      "head_object": {"reply": {"ContentLength": 11264, "ETag": "\"e\""}},
      "get_object": {"reply": {"Body": "aGVsbG8=", "ContentLength": 5}}}}})");
  FakeAws fake(estate);
  fake.start();
  Harness h;
  auto s3 = h.client(fake, "s3");
  const Json object{{"Bucket", "b"}, {"Key", "k"}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(s3->call("head_object", object)["ContentLength"], 11264);
    const Json got = s3->call("get_object", object);
    EXPECT_EQ(got["Body"], "aGVsbG8=");
    EXPECT_EQ(got["ContentLength"], 5);
  }
  EXPECT_EQ(fake.requests().size(), 4u);
}

// ---- credentials, signatures, STS and organizations --------------------------

TEST(Credentials, UnknownKeysAndBadSignaturesAreRefused) {
  FakeAws fake(simple_estate());
  fake.start();
  struct Case {
    sdk::Credentials credentials;
    const char* code;
  };
  const Case cases[] = {
      {{"AKIAUNKNOWNKEY000001", kSecretKey, "", std::nullopt}, "InvalidClientTokenId"},
      {{kAccessKey, "not-the-secret", "", std::nullopt}, "SignatureDoesNotMatch"},
  };
  for (const auto& c : cases) {
    Harness h;
    auto client = h.client(fake, "sts", "us-east-1", 1, c.credentials);
    try {
      client->call("get_caller_identity");
      ADD_FAILURE() << c.code << " expected";
    } catch (const sdk::ClientError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.http_status(), 403);
      EXPECT_EQ(std::string(e.what()).find(kSecretKey), std::string::npos);
    }
  }
}

Json organization_estate() {
  Json estate = simple_estate();
  estate["accounts"][kAccount]["name"] = "management";
  estate["accounts"][kAccount]["email"] = "root@example.com";
  estate["accounts"][kMember] = {
      {"name", "production"},
      {"email", "prod@example.com"},
      {"role", {{"name", "CorvaneReadOnly"}, {"external_id", "ext-42"}}},
      {"regions",
       {{"eu-west-1",
         {{"ec2", {{"describe_volumes", {{"reply", {{"Volumes", {{{"VolumeId", "vol-member"}}}}}}}}}}}}}}};
  estate["accounts"]["333333333333"] = {
      {"name", "closed"}, {"status", "SUSPENDED"}, {"role", {{"assumable", false}}}};
  estate["organization"] = {{"management_account", kAccount}, {"page_size", 2}};
  return estate;
}

TEST(Sts, AssumedRoleReadsTheMemberEstate) {
  FakeAws fake(organization_estate());
  fake.start();
  Harness h;
  auto sts = h.client(fake, "sts");
  EXPECT_EQ(without_metadata(sts->call("get_caller_identity"))["Account"], kAccount);

  const Json reply = sts->call("assume_role", {{"RoleArn", "arn:aws:iam::222222222222:role/CorvaneReadOnly"},
                                               {"RoleSessionName", "corvane-scanner"},
                                               {"DurationSeconds", 3600},
                                               {"ExternalId", "ext-42"}});
  const Json& creds = reply["Credentials"];
  ASSERT_TRUE(creds.contains("SessionToken"));
  sdk::Credentials temporary{creds["AccessKeyId"], creds["SecretAccessKey"], creds["SessionToken"],
                             std::nullopt};

  auto member_sts = h.client(fake, "sts", "us-east-1", 3, temporary);
  const Json who = member_sts->call("get_caller_identity");
  EXPECT_EQ(who["Account"], kMember);
  EXPECT_EQ(who["Arn"], "arn:aws:sts::222222222222:assumed-role/CorvaneReadOnly/corvane-scanner");
  auto member_ec2 = h.client(fake, "ec2", "eu-west-1", 3, temporary);
  EXPECT_EQ(member_ec2->call("describe_volumes")["Volumes"][0]["VolumeId"], "vol-member");

  // The token belongs to the key: without it the key is not accepted.
  temporary.token = "";
  auto tokenless = h.client(fake, "sts", "us-east-1", 1, temporary);
  EXPECT_THROW(tokenless->call("get_caller_identity"), sdk::ClientError);

  const auto assumed = fake.assumed_roles();
  ASSERT_EQ(assumed.size(), 1u);
  EXPECT_EQ(assumed[0].account, kMember);
  EXPECT_EQ(assumed[0].role_session_name, "corvane-scanner");
  EXPECT_EQ(assumed[0].duration_seconds, 3600);
  EXPECT_EQ(assumed[0].external_id, "ext-42");
}

TEST(Sts, AssumeRoleIsRefusedWhereTheEstateSaysSo) {
  FakeAws fake(organization_estate());
  fake.start();
  Harness h;
  auto sts = h.client(fake, "sts");
  struct Case {
    const char* arn;
    std::optional<std::string> external_id;
  };
  const Case cases[] = {
      {"arn:aws:iam::333333333333:role/CorvaneReadOnly", std::nullopt},  // not assumable
      {"arn:aws:iam::222222222222:role/CorvaneReadOnly", "wrong"},       // external id differs
      {"arn:aws:iam::222222222222:role/CorvaneReadOnly", std::nullopt},  // external id missing
      {"arn:aws:iam::222222222222:role/OtherRole", "ext-42"},            // another role
      {"arn:aws:iam::444444444444:role/CorvaneReadOnly", std::nullopt},  // unknown account
  };
  for (const auto& c : cases) {
    Json params{{"RoleArn", c.arn}, {"RoleSessionName", "corvane-scanner"}};
    if (c.external_id) params["ExternalId"] = *c.external_id;
    try {
      sts->call("assume_role", params);
      ADD_FAILURE() << c.arn << " was assumed";
    } catch (const sdk::ClientError& e) {
      EXPECT_EQ(e.code(), "AccessDenied") << c.arn;
      EXPECT_NE(std::string(e.what()).find("not authorized"), std::string::npos);
    }
  }
  EXPECT_TRUE(fake.assumed_roles().empty());
}

TEST(Organizations, ListAccountsPagesTheEstateForTheManagementAccountOnly) {
  FakeAws fake(organization_estate());
  fake.start();
  Harness h;
  auto org = h.client(fake, "organizations");
  const Json all = org->paginate("list_accounts").build_full_result();
  ASSERT_EQ(all["Accounts"].size(), 3u);
  EXPECT_EQ(all["Accounts"][1]["Id"], kMember);
  EXPECT_EQ(all["Accounts"][1]["Name"], "production");
  EXPECT_EQ(all["Accounts"][2]["Status"], "SUSPENDED");
  EXPECT_EQ(fake.requests().size(), 2u);

  Json no_org = organization_estate();
  no_org.erase("organization");
  FakeAws lone(no_org);
  lone.start();
  try {
    h.client(lone, "organizations")->call("list_accounts");
    ADD_FAILURE() << "no organization yet listed";
  } catch (const sdk::ClientError& e) {
    EXPECT_EQ(e.code(), "AWSOrganizationsNotInUseException");
  }
}

TEST(RequestLog, MatchingEntriesAndTheJsonLinesFile) {
  Json estate = simple_estate();
  estate["accounts"][kAccount]["regions"] = parse_json(R"({"us-east-1": {"ec2": {"describe_volumes": [
      {"match": {"VolumeIds": ["vol-1"]}, "reply": {"Volumes": [{"VolumeId": "vol-1", "Size": 8}]}},
      {"error": {"code": "InvalidVolume.NotFound", "message": "The volume does not exist.", "status": 400}}]}}})");
  FakeAws fake(estate);
  const auto path = std::filesystem::temp_directory_path() / ("fakeaws-log-" + uuid4() + ".jsonl");
  fake.set_request_log(path.string());
  fake.start();
  Harness h;
  auto ec2 = h.client(fake, "ec2");
  EXPECT_EQ(ec2->call("describe_volumes", {{"VolumeIds", {"vol-1"}}})["Volumes"][0]["Size"], 8);
  try {
    ec2->call("describe_volumes", {{"VolumeIds", {"vol-2"}}});
    ADD_FAILURE() << "unmatched request answered";
  } catch (const sdk::ClientError& e) {
    EXPECT_EQ(e.code(), "InvalidVolume.NotFound");
  }
  fake.stop();

  std::ifstream in(path);
  std::vector<Json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(parse_json(line));
  std::filesystem::remove(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["operation"], "describe_volumes");
  EXPECT_EQ(lines[0]["params"], parse_json(R"({"VolumeIds": ["vol-1"]})"));
  EXPECT_EQ(lines[0]["status"], 200);
  EXPECT_EQ(lines[1]["error_code"], "InvalidVolume.NotFound");
  for (const auto& line : lines) EXPECT_EQ(line.dump().find(kAccessKey), std::string::npos);
}

}  // namespace
}  // namespace corvane::fakeaws
