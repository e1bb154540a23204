#include "corvane/store/bucketvault.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "corvane/base/errors.h"
#include "corvane/base/log.h"
#include "corvane/providers/aws/sdk/errors.h"
#include "tests/fakeaws/fake_aws.h"
#include "tests/support/env_guard.h"

namespace corvane::store {
namespace {

namespace sdk = aws::sdk;

constexpr const char* kAccessKey = "AKIAHISTORYTEST00001";
constexpr const char* kSecretKey = "history-store-test-secret";
constexpr const char* kBucket = "corvane-history";

// The fake keeps objects for kBucket (pages of two entries); the location
// buckets answer GetBucketLocation as their names say.
Json estate() {
  Json locations = Json::array({
      Json{{"match", {{"Bucket", "loc-empty"}}}, {"reply", Json::object()}},
      Json{{"match", {{"Bucket", "loc-region"}}}, {"reply", {{"LocationConstraint", "eu-central-1"}}}},
      Json{{"match", {{"Bucket", "loc-eu"}}}, {"reply", {{"LocationConstraint", "EU"}}}},
      Json{{"match", {{"Bucket", "loc-odd"}}}, {"reply", {{"LocationConstraint", "evil.example.com/x"}}}},
      Json{{"match", {{"Bucket", "loc-denied"}}},
           {"error", {{"code", "AccessDenied"}, {"message", "Access Denied"}, {"status", 403}}}},
      Json{{"match", {{"Bucket", kBucket}}}, {"reply", {{"LocationConstraint", "eu-west-1"}}}},
  });
  Json regions = Json::object();
  for (const char* region : {"us-east-1", "ap-south-1"})
    regions[region] = {{"s3", {{"get_bucket_location", locations}}}};
  return Json{
      {"accounts",
       {{"111111111111",
         {{"credentials", {{"access_key", kAccessKey}, {"secret_key", kSecretKey}}}, {"regions", regions}}}}},
      {"buckets",
       {{kBucket,
         {{"page_size", 2},
          {"objects",
           {{"scans/acme/null.json", {{"body", "null"}}},
            {"scans/acme/list.json", {{"body", "[1, 2]"}}},
            {"scans/acme/cut.json", {{"body", "{\"tenant_id\": \"acme\",\n \"findings\": ["}}},
            // Objects of the folder that are no stored scan.
            {"scans/acme/notes.txt", {{"body", "n"}}},
            {"scans/acme/99999999T999999Z.json", {{"body", "{}"}}},
            {"scans/acme/old/20240101T000000Z.json", {{"body", "{}"}}}}}}}}}};
}

std::shared_ptr<sdk::Session> session(std::optional<std::string> region = "us-east-1") {
  sdk::SessionOptions options;
  options.region_name = std::move(region);
  options.credentials = sdk::Credentials{kAccessKey, kSecretKey, "", std::nullopt};
  return std::make_shared<sdk::Session>(options);
}

class S3History : public ::testing::Test {
 protected:
  void SetUp() override { fake_.start(); }
  void TearDown() override { fake_.stop(); }

  std::unique_ptr<S3ScanStore> store(const std::string& bucket = kBucket,
                                     std::optional<std::string> region = "us-east-1") {
    return std::make_unique<S3ScanStore>(session(std::move(region)), bucket, fake_.endpoint_url());
  }

  std::vector<fakeaws::RecordedRequest> requests(const std::string& operation) const {
    std::vector<fakeaws::RecordedRequest> out;
    for (const auto& r : fake_.requests())
      if (r.operation == operation) out.push_back(r);
    return out;
  }

  fakeaws::FakeAws fake_{estate()};
};

TEST_F(S3History, FindsTheBucketRegionFromItsLocation) {
  struct Case {
    std::string bucket;
    std::optional<std::string> session_region;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"loc-empty", "us-east-1", "us-east-1"},    {"loc-region", "us-east-1", "eu-central-1"},
      {"loc-eu", "us-east-1", "eu-west-1"},       {"loc-odd", "ap-south-1", "ap-south-1"},
      {"loc-denied", "ap-south-1", "ap-south-1"}, {"loc-denied", std::nullopt, "us-east-1"},
      {kBucket, "us-east-1", "eu-west-1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(store(c.bucket, c.session_region)->region(), c.expected)
        << c.bucket << " from " << c.session_region.value_or("no region");
}

TEST_F(S3History, SavesListsLoadsLinksAndDeletesAScan) {
  log::Capture logs;
  auto history = store();
  const Json envelope{{"tenant_id", "acme"}, {"note", "caf\xc3\xa9"}, {"findings", Json::array()}};
  const std::string key = history->save(envelope, "acme", "20250102T030405Z");
  EXPECT_EQ(key, "scans/acme/20250102T030405Z.json");

  // The scan object, then the latest copy: the same bytes, encrypted, stamped.
  const auto puts = requests("put_object");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].region, "eu-west-1");
  Json scan_params = puts[0].params, latest_params = puts[1].params;
  EXPECT_EQ(scan_params["Body"], latest_params["Body"]);
  for (Json* p : {&scan_params, &latest_params}) {
    p->erase("Body");
    p->erase("ContentLength");  // the transport's header, not the store's
  }
  EXPECT_EQ(scan_params, (Json{{"Bucket", kBucket},
                               {"ContentType", "application/json"},
                               {"Key", key},
                               {"Metadata", {{"corvane-scan-timestamp", "20250102T030405Z"}}},
                               {"ServerSideEncryption", "aws:kms"}}));
  EXPECT_EQ(latest_params, (Json{{"Bucket", kBucket},
                                 {"CacheControl", "no-cache, must-revalidate"},
                                 {"ContentType", "application/json"},
                                 {"Key", "scans/acme/latest.json"},
                                 {"Metadata", {{"corvane-scan-timestamp", "20250102T030405Z"}}},
                                 {"ServerSideEncryption", "aws:kms"}}));
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Saved scan to s3://corvane-history/" + key));

  const auto listed = history->list_scans("acme");
  std::vector<std::string> keys;
  for (const auto& r : listed) keys.push_back(r.s3_key);
  // Only <timestamp>.json objects with a real date are scans.
  EXPECT_EQ(keys, (std::vector<std::string>{key}));
  EXPECT_EQ(listed.back().label(), "acme / 20250102T030405Z");
  EXPECT_GT(listed.back().size_bytes, 0);

  EXPECT_EQ(history->load(key, "acme"), envelope) << "non-ASCII text reads back the same";
  EXPECT_FALSE(history->load("scans/acme/null.json", "acme").has_value());
  EXPECT_THROW(history->load("scans/acme/list.json", "acme"), TypeError);
  // An object that is not JSON is named, and what is wrong said in words.
  try {
    history->load("scans/acme/cut.json", "acme");
    ADD_FAILURE() << "a cut object was read";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Stored scan s3://corvane-history/scans/acme/cut.json ends before its JSON does (line 2)");
  }
  EXPECT_THROW(history->load("scans/acme/missing.json", "acme"), sdk::ClientError);

  // The presigned address works on its own, for its lifetime only.
  const std::string url = history->get_presigned_url(key, "acme", 900);
  EXPECT_NE(url.find("X-Amz-Expires=900"), std::string::npos);
  const std::string path = url.substr(fake_.endpoint_url().size());
  httplib::Client http("127.0.0.1", fake_.port());
  auto fetched = http.Get(path.c_str());
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->status, 200);
  EXPECT_EQ(parse_json(fetched->body), envelope);
  EXPECT_FALSE(logs.contains(spdlog::level::info, "X-Amz-Signature")) << "a link is never logged";

  testing::EnvGuard env;
  env.set("CORVANE_DASHBOARD_URL", "https://viewer.example.com//");
  const std::string link = history->get_dashboard_url(key, "acme");
  EXPECT_EQ(link.rfind("https://viewer.example.com/?source=http%3A%2F%2F127.0.0.1%3A", 0), 0u) << link;
  const ScanLinks links = history->get_links(key, "acme", 600);
  EXPECT_EQ(links.dashboard_url, dashboard_link("https://viewer.example.com//", links.presigned_url));
  env.set("CORVANE_DASHBOARD_URL", "http://viewer.example.com");
  EXPECT_THROW(history->get_dashboard_url(key, "acme"), ValueError);
  EXPECT_THROW(history->get_links(key, "acme"), ValueError);

  history->delete_scan(key, "acme");
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Deleted scan s3://corvane-history/" + key));
  EXPECT_TRUE(history->list_scans("acme").empty());
  EXPECT_EQ(history->load("scans/acme/latest.json", "acme"), envelope) << "the latest copy stays";
}

TEST_F(S3History, TheLatestCopyFollowsTheNewestTimestampAndNothingIsOverwritten) {
  log::Capture logs;
  auto history = store();
  history->save({{"n", 2}}, "initech", "20250102T030405Z");
  history->save({{"n", 1}}, "initech", "20250101T000000Z");
  EXPECT_TRUE(logs.contains(
      spdlog::level::info,
      "Skipping latest.json overwrite \xe2\x80\x94 newer scan already published for tenant initech"));
  EXPECT_EQ(history->load("scans/initech/latest.json", "initech"), (Json{{"n", 2}}));
  EXPECT_EQ(history->load_latest("initech"), (Json{{"n", 2}}));

  // A second save in the same second would replace a stored scan: refused.
  EXPECT_THROW(history->save({{"n", 3}}, "initech", "20250102T030405Z"), ValueError);
  EXPECT_EQ(history->load("scans/initech/20250102T030405Z.json", "initech"), (Json{{"n", 2}}));

  const std::size_t before = fake_.requests().size();
  // Only a real UTC date and time: a stamp of the right shape past every real
  // one would pin the latest copy.
  for (const char* stamp : {"2026", "99999999T999999Z-x", "20250102 030405Z", "", "99999999T999999Z",
                            "20250230T000000Z", "20251301T000000Z", "20250100T000000Z", "20250101T240000Z",
                            "20250101T006000Z", "20250101T000060Z", "00000101T000000Z", "20230229T000000Z"})
    EXPECT_THROW(history->save({{"n", 4}}, "initech", std::string(stamp)), ValueError) << stamp;
  EXPECT_EQ(fake_.requests().size(), before) << "a refused save sends nothing";

  // Without a timestamp the store stamps the current second.
  const std::string key = history->save({{"n", 5}}, "initech");
  EXPECT_EQ(history->load_latest("initech"), (Json{{"n", 5}})) << key;
}

// S3 answers HeadObject of a missing key with 403 to a caller without list
// rights: the same-second guard takes it as absent, and says so.
TEST_F(S3History, AHeadObjectRefusedWith403CountsAsAbsent) {
  log::Capture logs;
  auto history = store();
  fakeaws::Fault denied;
  denied.kind = fakeaws::FaultKind::kAccessDenied;
  denied.operation = "head_object";
  fake_.add_fault(denied);
  EXPECT_EQ(history->save({{"n", 1}}, "acme", "20240229T235959Z"), "scans/acme/20240229T235959Z.json");
  EXPECT_TRUE(
      logs.contains(spdlog::level::debug,
                    "HeadObject of s3://corvane-history/scans/acme/20240229T235959Z.json refused (403); "
                    "taken as absent"));
  fake_.clear_faults();
  EXPECT_EQ(history->load("scans/acme/20240229T235959Z.json", "acme"), (Json{{"n", 1}}));
}

// The front end looks a scan up before it deletes or links it: S3 deletes
// and presigns a key that names nothing without a word.
TEST_F(S3History, HasScanTellsAMissingKeyFromARefusedLookUp) {
  auto history = store();
  const std::string key = history->save({{"n", 1}}, "acme", "20240229T235959Z");
  EXPECT_TRUE(history->has_scan(key, "acme"));
  EXPECT_FALSE(history->has_scan("scans/acme/20991231T000000Z.json", "acme"));
  history->delete_scan(key, "acme");
  EXPECT_FALSE(history->has_scan(key, "acme"));

  // A 403 may hide a scan that is there: it is no answer.
  fakeaws::Fault denied;
  denied.kind = fakeaws::FaultKind::kAccessDenied;
  denied.operation = "head_object";
  fake_.add_fault(denied);
  EXPECT_THROW(history->has_scan("scans/acme/20991231T000000Z.json", "acme"), sdk::ClientError);
  fake_.clear_faults();

  const std::size_t before = fake_.requests().size();
  EXPECT_THROW(history->has_scan("scans/globex/20250102T030405Z.json", "acme"), ValueError);
  EXPECT_THROW(history->has_scan("not a key", "acme"), ValueError);
  EXPECT_EQ(fake_.requests().size(), before) << "refused before any request";
}

TEST_F(S3History, KeysOutsideTheTenantsFolderAreRefusedBeforeAnyRequest) {
  auto history = store();
  const std::size_t before = fake_.requests().size();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"scans/globex/20250102T030405Z.json", "acme"},
      {"scans/acme/../globex/x.json", "acme"},
      {"scans/acme/x.txt", "acme"},
      {"other/acme/x.json", "acme"},
      {"scans/acme/.json", "acme"},
      {"scans/acme/sub/x.json", "acme"},
      {"scans//x.json", ""},
      {"scans/../x.json", ".."},
  };
  for (const auto& [key, tenant] : cases) {
    EXPECT_THROW(history->load(key, tenant), ValueError) << key;
    EXPECT_THROW(history->delete_scan(key, tenant), ValueError) << key;
    EXPECT_THROW(history->get_presigned_url(key, tenant), ValueError) << key;
  }
  EXPECT_THROW(history->save({}, ""), ValueError);
  EXPECT_THROW(history->load_latest(""), ValueError);
  EXPECT_THROW(history->list_scans("a/b"), ValueError);
  for (int lifetime : {0, -1, 604801})
    EXPECT_THROW(history->get_presigned_url("scans/acme/x.json", "acme", lifetime), ValueError) << lifetime;
  EXPECT_EQ(fake_.requests().size(), before);
  EXPECT_NO_THROW(history->get_presigned_url("scans/acme/latest.json", "acme", 604800));
}

TEST_F(S3History, ListsEveryPageAndLetsListingFailuresThrough) {
  auto history = store();
  for (const char* tenant : {"t1", "t2", "t3", "t4", "t5"})
    history->save({{"t", tenant}}, tenant, "20250101T000000Z");
  history->save({{"t", "t1"}}, "t1", "20250103T000000Z");

  std::vector<std::string> order;
  for (const auto& r : history->list_scans(std::nullopt, 100))
    order.push_back(r.tenant_id + "@" + r.timestamp);
  ASSERT_EQ(order.size(), 6u) << "six scans; acme's objects are no scans";
  EXPECT_EQ(order[0], "t1@20250103T000000Z");
  EXPECT_EQ(history->list_tenants(), (std::vector<std::string>{"acme", "t1", "t2", "t3", "t4", "t5"}))
      << "tenant folders span three pages";
  EXPECT_TRUE(history->list_scans("t1", 0).empty());
  EXPECT_EQ(history->list_scans("t1", -1).size(), 1u);
  EXPECT_FALSE(history->load_latest("nobody").has_value());

  fakeaws::Fault denied;
  denied.kind = fakeaws::FaultKind::kAccessDenied;
  denied.operation = "list_objects_v2";
  fake_.add_fault(denied);
  EXPECT_THROW(history->load_latest("t1"), sdk::ClientError) << "denied is not \"no scan\"";
  EXPECT_THROW(history->list_tenants(), sdk::ClientError);
}

TEST(ValidateTenantId, AcceptsOnlyShortPlainNames) {
  for (const std::string& good :
       std::vector<std::string>{"a", "7", "team.prod-1_x", "A1", "a..b", std::string(128, 'x')})
    EXPECT_EQ(validate_tenant_id(good), good);
  for (const std::string& bad : std::vector<std::string>{"", ".a", "_a", "-a", "a/b", "a\\b", "a b",
                                                         "caf\xc3\xa9", std::string(129, 'x')}) {
    try {
      validate_tenant_id(bad);
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Invalid tenant_id '" + bad +
                    "': must be 1-128 alphanumeric characters (hyphens, underscores, dots allowed, no path "
                    "separators)");
    }
  }
}

TEST(DashboardLink, EncodesThePresignedAddressAsAQueryValue) {
  // The presigned GET of AWS's Signature Version 4 documentation.
  const std::string presigned =
      "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential="
      "AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-"
      "Expires="
      "86400&X-Amz-SignedHeaders=host&X-Amz-Signature="
      "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404";
  EXPECT_EQ(dashboard_link("https://viewer.example.com///", presigned),
            "https://viewer.example.com/?source=https%3A%2F%2Fexamplebucket.s3.amazonaws.com%2Ftest.txt%3F"
            "X-Amz-Algorithm%3DAWS4-HMAC-SHA256%26X-Amz-Credential%3DAKIAIOSFODNN7EXAMPLE%252F20130524%252F"
            "us-east-1%252Fs3%252Faws4_request%26X-Amz-Date%3D20130524T000000Z%26X-Amz-Expires%3D86400%26"
            "X-Amz-SignedHeaders%3Dhost%26X-Amz-Signature%3D"
            "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
  EXPECT_EQ(dashboard_link("https://v.example", "a~b c"), "https://v.example/?source=a~b%20c");
}

// An address with a query of its own keeps it and takes the source as one
// more pair of it.
TEST(DashboardLink, AnAddressWithAQueryTakesTheSourceAsOneMorePair) {
  const struct {
    const char* base;
    const char* link;
  } cases[] = {
      {"https://ok.example/path?x=1", "https://ok.example/path?x=1&source=s%3A%2F%2Fb%2Fk%3Fa%3D1"},
      {"https://ok.example/path/?x=1&y=2/", "https://ok.example/path/?x=1&y=2/&source=s%3A%2F%2Fb%2Fk%3Fa%3D1"},
      {"https://ok.example/path?", "https://ok.example/path?source=s%3A%2F%2Fb%2Fk%3Fa%3D1"},
      {"https://ok.example/path?x=1&", "https://ok.example/path?x=1&source=s%3A%2F%2Fb%2Fk%3Fa%3D1"},
      {"https://ok.example/path//", "https://ok.example/path/?source=s%3A%2F%2Fb%2Fk%3Fa%3D1"},
  };
  for (const auto& c : cases) EXPECT_EQ(dashboard_link(c.base, "s://b/k?a=1"), c.link) << c.base;
}

}  // namespace
}  // namespace corvane::store
