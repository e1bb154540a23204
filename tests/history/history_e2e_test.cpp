// `corvane scan --db/--s3-store/--baseline` and `corvane history`, run as a
// user runs them, against the fake AWS endpoint.
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "corvane/base/json.h"
#include "corvane/base/pyfloat.h"
#include "tests/fakeaws/fake_aws.h"
#include "tests/history/volume_estate.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAccessKey = "AKIAHISTORYE2E000001";
constexpr const char* kSecretKey = "history-e2e-secret";
constexpr const char* kBucket = "corvane-history";

class HistoryEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { scratch_ = testing::fresh_scratch_dir("history-e2e"); }
  void TearDown() override {
    if (fake_) fake_->stop();
    fs::remove_all(scratch_);
  }

  // Serves `volumes` from a fresh endpoint (the estate as it stands that day).
  void serve(const std::vector<testing::Volume>& volumes) {
    if (fake_) fake_->stop();
    fake_ = std::make_unique<fakeaws::FakeAws>(
        testing::volume_estate(volumes, {kAccessKey, kSecretKey}, kBucket));
    fake_->start();
  }

  testing::RunResult corvane(const std::vector<std::string>& args,
                             const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env =
        testing::fake_aws_env(scratch_, fake_->endpoint_url(), "us-east-1", {kAccessKey, kSecretKey});
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return testing::run_program(CORVANE_EXE, args, env);
  }

  std::string path(const std::string& name) const { return (scratch_ / name).string(); }

  std::unique_ptr<fakeaws::FakeAws> fake_;
  fs::path scratch_;
};

std::map<std::string, std::string> drift_by_resource(const Json& envelope) {
  std::map<std::string, std::string> out;
  for (const auto& f : envelope["findings"]) out[f["resource_id"]] = f["drift_status"].get<std::string>();
  return out;
}

TEST_F(HistoryEndToEnd, TwoScansADayApartRecurResolveAndAddAndTheSummaryMatchesTheEnvelope) {
  const std::string db = path("findings.db");
  serve({{"vol-kept", 30}, {"vol-removed", 30}});
  auto first = corvane({"scan", "--rules", "AWS-EBS-001", "--db", db, "--output", path("day1.json")});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("Stored scan "), std::string::npos) << first.err;

  // A day later: the kept volume is a day older (so its evidence and hash
  // moved), one volume is gone and another has appeared.
  serve({{"vol-kept", 31}, {"vol-added", 2}});
  auto second = corvane({"scan", "--rules", "AWS-EBS-001", "--db", db, "--baseline", path("day1.json"),
                         "--output", path("day2.json")});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("Drift: 1 new, 1 recurring, 1 resolved (+0.0% findings)"), std::string::npos)
      << second.err;
  const Json day2 = testing::read_json_file(path("day2.json"));
  EXPECT_EQ(drift_by_resource(day2),
            (std::map<std::string, std::string>{{"vol-added", "NEW"}, {"vol-kept", "RECURRING"}}));

  const auto listed = corvane({"history", "list", "--db", db});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const Json scans = parse_json(listed.out);
  ASSERT_EQ(scans.size(), 2u);
  const std::string latest = scans[0]["scan_id"];
  EXPECT_EQ(scans[0]["manifest_hash"], day2["integrity_checksum"]);

  const auto summary = corvane({"history", "summary", latest, "--db", db});
  ASSERT_EQ(summary.status, 0) << summary.err;
  const Json totals = parse_json(summary.out);
  EXPECT_EQ(totals["total_findings"], day2["finding_count"]);
  EXPECT_EQ(totals["total_monthly_waste_usd"], py_round(day2["total_monthly_waste_usd"].get<double>(), 2));
  EXPECT_EQ(totals["total_annual_waste_usd"], day2["total_annual_waste_usd"]);
  EXPECT_EQ(totals["by_drift_status"]["RECURRING"], 1);
  EXPECT_NE(summary.err.find("Each resource counted once: $"), std::string::npos) << summary.err;
  // Over both stored scans the kept volume is one resource, counted once.
  const auto over_all = corvane({"history", "summary", "--db", db});
  ASSERT_EQ(over_all.status, 0) << over_all.err;
  EXPECT_NE(
      over_all.err.find(" (4 findings on 3 resources; 1 resource with several findings counted once)\n"),
      std::string::npos)
      << over_all.err;

  const auto shown = corvane({"history", "show", latest, "--db", db, "--status", "RECURRING"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  const Json recurring = parse_json(shown.out);
  ASSERT_EQ(recurring.size(), 1u);
  EXPECT_EQ(recurring[0]["resource_id"], "vol-kept");

  ASSERT_EQ(corvane({"history", "delete", latest, "--db", db}).status, 0);
  EXPECT_EQ(parse_json(corvane({"history", "list", "--db", db}).out).size(), 1u);
  EXPECT_NE(corvane({"history", "delete", latest, "--db", db}).status, 0) << "already gone";
}

TEST_F(HistoryEndToEnd, TheS3HistoryRoundTripsAndRefusesAnotherTenantsKey) {
  serve({{"vol-kept", 30}});
  const std::vector<std::string> store = {"--s3-store-bucket", kBucket, "--tenant", "acme"};
  auto scan = corvane({"scan", "--rules", "AWS-EBS-001", "--s3-store", "--s3-store-bucket", kBucket,
                       "--tenant", "acme", "--output", path("scan.json")});
  ASSERT_EQ(scan.status, 0) << scan.err;

  auto with_store = [&](std::vector<std::string> args) {
    args.insert(args.end(), store.begin(), store.end());
    return corvane(args);
  };
  const auto listed = with_store({"history", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const Json records = parse_json(listed.out);
  ASSERT_EQ(records.size(), 1u);
  const std::string key = records[0]["s3_key"];
  EXPECT_EQ(key.rfind("scans/acme/", 0), 0u);

  const auto shown = with_store({"history", "show", key});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(parse_json(shown.out), testing::read_json_file(path("scan.json")));

  const auto link = with_store({"history", "link", key, "--expires-in", "600"});
  ASSERT_EQ(link.status, 0) << link.err;
  EXPECT_NE(link.out.find("X-Amz-Expires=600"), std::string::npos);
  EXPECT_NE(link.out.find("\nhttps://dashboard.corvane.io/?source=http%3A%2F%2F127.0.0.1"), std::string::npos)
      << link.out;
  EXPECT_EQ(link.err.find("X-Amz-Signature"), std::string::npos) << "links never reach the log";
  // A dashboard address that is refused is found before anything is printed.
  auto refused_link = [&](std::vector<std::string> args) {
    args.insert(args.end(), store.begin(), store.end());
    return corvane(args, {"CORVANE_DASHBOARD_URL=http://viewer.example.com"});
  }({"history", "link", key});
  EXPECT_EQ(refused_link.status, 1);
  EXPECT_EQ(refused_link.out, "");
  EXPECT_NE(refused_link.err.find("CORVANE_DASHBOARD_URL must be an https:// address"), std::string::npos)
      << refused_link.err;

  fake_->clear_requests();
  const auto foreign = with_store({"history", "show", "scans/globex/20250101T000000Z.json"});
  EXPECT_NE(foreign.status, 0);
  EXPECT_NE(foreign.err.find("Invalid scan key 'scans/globex/20250101T000000Z.json'"), std::string::npos)
      << foreign.err;
  for (const auto& r : fake_->requests()) EXPECT_NE(r.operation, "get_object");

  ASSERT_EQ(with_store({"history", "delete", key}).status, 0);
  EXPECT_EQ(parse_json(with_store({"history", "list"}).out).size(), 0u);
  EXPECT_EQ(parse_json(corvane({"history", "tenants", "--s3-store-bucket", kBucket}).out),
            Json::array({"acme"}))
      << "the latest copy stays";
}

// Two scans storing into one database at once both store; a history
// listing while they store waits for the lock and answers.
TEST_F(HistoryEndToEnd, ConcurrentScansShareOneDatabase) {
  serve({{"vol-kept", 30}});
  const std::string db = path("shared.db");
  ASSERT_EQ(corvane({"history", "list", "--db", db}).status, 1) << "no database yet";
  ASSERT_EQ(corvane({"scan", "--rules", "AWS-EBS-001", "--db", db, "--output", path("first.json")}).status,
            0);
  std::vector<testing::RunResult> runs(3);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&, i] {
        runs[i] = corvane({"scan", "--rules", "AWS-EBS-001", "--db", db, "--output",
                           path("scan" + std::to_string(i) + ".json")});
      });
    threads.emplace_back([&] { runs[2] = corvane({"history", "list", "--db", db}); });
    for (auto& t : threads) t.join();
  }
  for (const auto& run : runs) EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(parse_json(runs[2].out).is_array());
  EXPECT_EQ(parse_json(corvane({"history", "list", "--db", db}).out).size(), 3u);
}

// A store that fails after the output file was written says the file holds
// the scan.
TEST_F(HistoryEndToEnd, AFailedStoreNamesTheOutputFileThatHoldsTheScan) {
  serve({{"vol-kept", 30}});
  const std::string db = path("findings.db");
  ASSERT_EQ(corvane({"scan", "--rules", "AWS-EBS-001", "--db", db, "--output", path("first.json")}).status,
            0);
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(raw,
                     "CREATE TRIGGER refuse BEFORE INSERT ON scans BEGIN SELECT RAISE(ABORT, 'no room'); END",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(raw);
  }
  const auto run = corvane({"scan", "--rules", "AWS-EBS-001", "--db", db, "--output", path("second.json")});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("no room (the scan itself is in " + path("second.json") + ")"), std::string::npos)
      << run.err;
  EXPECT_EQ(testing::read_json_file(path("second.json"))["finding_count"], 1);
}

// A database of another program is refused and left unchanged, by scan and
// by history alike.
TEST_F(HistoryEndToEnd, ADatabaseOfAnotherProgramIsRefusedUnchanged) {
  serve({{"vol-kept", 30}});
  const std::string db = path("other.db");
  {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE notes (body TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
  }
  const auto before = testing::read_text_file(db);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"history", "list", "--db", db}, {"scan", "--rules", "AWS-EBS-001", "--db", db}}) {
    const auto run = corvane(args);
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_NE(run.err.find("is not a Corvane findings database"), std::string::npos) << run.err;
  }
  EXPECT_EQ(testing::read_text_file(db), before);
}

TEST_F(HistoryEndToEnd, BadUsageIsNamedAndChangesNothing) {
  serve({{"vol-kept", 30}});
  const std::string db = path("findings.db");
  ASSERT_EQ(corvane({"scan", "--rules", "AWS-EBS-001", "--db", db, "--output", path("scan.json")}).status, 0);
  fake_->clear_requests();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"history", "list"}, "history needs exactly one store: --db PATH or --s3-store-bucket BUCKET"},
      {{"history", "list", "--db", db, "--s3-store-bucket", kBucket}, "history needs exactly one store"},
      {{"history", "show", "--db", db}, "history show needs a SCAN"},
      {{"history", "purge", "--db", db}, "Unknown history action: purge"},
      {{"history", "list", "--db", path("missing.db")}, "No findings database at " + path("missing.db")},
      {{"history", "show", "no-such-scan", "--db", db}, "No scan no-such-scan for tenant default"},
      {{"history", "summary", "no-such-scan", "--db", db}, "No scan no-such-scan for tenant default"},
      {{"history", "link", "some-id", "--db", db}, "history link needs the S3 history"},
      {{"history", "summary", "--s3-store-bucket", kBucket}, "history summary reads the SQLite store"},
      {{"scan", "--rules", "AWS-EBS-001", "--s3-store"}, "--s3-store needs --s3-store-bucket BUCKET"},
      {{"scan", "--rules", "AWS-EBS-001", "--s3-store-bucket", kBucket},
       "--s3-store-bucket is used with --s3-store"},
      {{"scan", "--rules", "AWS-EBS-001", "--s3-store", "--s3-store-bucket", kBucket, "--tenant", "../x"},
       "Invalid tenant_id '../x'"},
      {{"scan", "--rules", "AWS-EBS-001", "--db", path("no/such/dir/f.db")},
       "Cannot write --db " + path("no/such/dir/f.db") + ": no writable folder " + path("no/such/dir")},
      {{"scan", "--rules", "AWS-EBS-001", "--baseline", path("none.json")},
       "Baseline file not found: " + path("none.json")},
  };
  for (const auto& c : cases) {
    const auto run = corvane(c.args);
    EXPECT_NE(run.status, 0) << c.args[1];
    if (c.args[0] == "history" && c.args.size() > 2 && c.args[2] == "no-such-scan") {
      EXPECT_EQ(run.status, 1) << c.args[1];
      EXPECT_EQ(run.out, "") << c.args[1];
    }
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
  EXPECT_FALSE(fs::exists(path("missing.db")));
  for (const auto& r : fake_->requests()) EXPECT_NE(r.operation, "describe_volumes") << "no bad scan ran";
  EXPECT_EQ(parse_json(corvane({"history", "list", "--db", db}).out).size(), 1u)
      << "the stored scan is untouched";
}

}  // namespace
}  // namespace corvane
