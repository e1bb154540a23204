// `corvane history` as a user runs it against the built program: a database
// from before the migrations read as it stands, the filters checked and
// applied or refused, and files SQLite cannot use named in words.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <vector>

#include "corvane/base/json.h"
#include "corvane/store/database.h"
#include "tests/fakeaws/fake_aws.h"
#include "tests/history/volume_estate.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAccessKey = "AKIAHISTORYREADS0001";
constexpr const char* kSecretKey = "history-reads-secret";
constexpr const char* kBucket = "corvane-history";

// Runs `sql` on the database at `path`; false with SQLite's message on failure.
::testing::AssertionResult run_sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
    return ::testing::AssertionFailure() << "cannot open " << path;
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  const std::string text = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  if (rc != SQLITE_OK) return ::testing::AssertionFailure() << text;
  return ::testing::AssertionSuccess();
}

// The names of the columns of `table` in the database at `path`.
std::vector<std::string> columns_of(const std::string& path, const std::string& table) {
  sqlite3* db = nullptr;
  std::vector<std::string> names;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, ("PRAGMA table_info(" + table + ")").c_str(), -1, &stmt, nullptr) == SQLITE_OK)
      while (sqlite3_step(stmt) == SQLITE_ROW)
        names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return names;
}

class HistoryReads : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = testing::fresh_scratch_dir("history-reads");
    fake_ = std::make_unique<fakeaws::FakeAws>(
        testing::volume_estate({{"vol-one", 30}, {"vol-two", 45}}, {kAccessKey, kSecretKey}, kBucket));
    fake_->start();
  }
  void TearDown() override {
    fake_->stop();
    fs::remove_all(scratch_);
  }

  testing::RunResult corvane(const std::vector<std::string>& args) {
    return testing::run_program(CORVANE_EXE, args, env());
  }
  std::vector<std::string> env() const {
    return testing::fake_aws_env(scratch_, fake_->endpoint_url(), "us-east-1", {kAccessKey, kSecretKey});
  }
  std::string path(const std::string& name) const { return (scratch_ / name).string(); }

  // A scan of the two volumes stored in a database of today's schema at `db`.
  void scan_into(const std::string& db) {
    const auto run = corvane({"scan", "--rules", "AWS-EBS-001", "--db", db, "--output", path("scan.json")});
    ASSERT_EQ(run.status, 0) << run.err;
  }

  // A database made by the schema alone, as the first release made it (the
  // migrations add every later column), holding the rows of a real scan.
  void first_schema_database(const std::string& db) {
    const std::string today = path("today.db");
    scan_into(today);
    ASSERT_TRUE(run_sql(db, store::_SCHEMA_SQL));
    const std::vector<std::string> first = columns_of(db, "findings");
    ASSERT_EQ(std::count(first.begin(), first.end(), "priority_label"), 0)
        << "the schema before the migrations";
    std::string names;
    for (const auto& c : first) names += (names.empty() ? "" : ", ") + c;
    ASSERT_TRUE(run_sql(db, "ATTACH DATABASE '" + today +
                                "' AS today; INSERT INTO main.scans SELECT * FROM today.scans; "
                                "INSERT INTO main.findings (" +
                                names + ") SELECT " + names + " FROM today.findings;"));
  }

  std::unique_ptr<fakeaws::FakeAws> fake_;
  fs::path scratch_;
};

// Every action reads a database of the first schema as it stands, writing
// nothing to it; a later scan migrates it and keeps its earlier scan.
TEST_F(HistoryReads, AFirstSchemaDatabaseIsReadAsItStandsThenMigratedByTheNextScan) {
  const std::string db = path("old.db");
  first_schema_database(db);
  const std::string before = testing::read_text_file(db);
  const auto listed = corvane({"history", "list", "--db", db});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const Json scans = parse_json(listed.out);
  ASSERT_EQ(scans.size(), 1u);
  const std::string id = scans[0]["scan_id"];
  ASSERT_EQ(scans[0]["finding_count"], 2);

  struct Case {
    std::vector<std::string> args;
    std::function<void(const Json&)> check;
  };
  const std::vector<Case> cases = {
      {{"history", "list", "--db", db}, [](const Json& out) { EXPECT_EQ(out.size(), 1u); }},
      {{"history", "show", id, "--db", db},
       [](const Json& out) {
         ASSERT_EQ(out.size(), 2u);
         for (const auto& f : out) EXPECT_TRUE(f["priority_label"].is_null()) << f.dump();
       }},
      {{"history", "show", id, "--db", db, "--rule", "aws-ebs-001", "--limit", "1"},
       [](const Json& out) { EXPECT_EQ(out.size(), 1u); }},
      {{"history", "summary", "--db", db},
       [](const Json& out) {
         EXPECT_EQ(out["total_findings"], 2);
         EXPECT_EQ(out["by_priority"].size(), 1u) << out.dump();
         EXPECT_EQ(out["by_priority"]["unscored"]["count"], 2) << out.dump();
       }},
      {{"history", "summary", id, "--db", db, "--rule", "AWS-EBS-001"},
       [](const Json& out) {
         EXPECT_EQ(out["total_findings"], 2);
         EXPECT_EQ(out["by_priority"]["unscored"]["count"], 2) << out.dump();
       }},
      {{"history", "tenants", "--db", db}, [](const Json& out) { EXPECT_EQ(out, Json::array({"default"})); }},
  };
  for (const auto& c : cases) {
    const auto run = corvane(c.args);
    ASSERT_EQ(run.status, 0) << c.args[1] << ": " << run.err;
    c.check(parse_json(run.out));
    EXPECT_EQ(testing::read_text_file(db), before) << c.args[1] << " changed the database";
    EXPECT_FALSE(fs::exists(db + "-journal")) << c.args[1];
  }

  // Deleting from a copy removes the scan and adds no column.
  const std::string copy = path("copy.db");
  fs::copy_file(db, copy);
  ASSERT_EQ(corvane({"history", "delete", id, "--db", copy}).status, 0);
  EXPECT_EQ(parse_json(corvane({"history", "list", "--db", copy}).out).size(), 0u);
  EXPECT_EQ(columns_of(copy, "findings"), columns_of(db, "findings"));

  const auto scan = corvane({"scan", "--rules", "AWS-EBS-001", "--db", db, "--output", path("again.json")});
  ASSERT_EQ(scan.status, 0) << scan.err;
  const auto after = corvane({"history", "list", "--db", db});
  ASSERT_EQ(after.status, 0) << after.err;
  ASSERT_EQ(parse_json(after.out).size(), 2u);
  const Json summary = parse_json(corvane({"history", "summary", "--db", db}).out);
  EXPECT_EQ(summary["total_findings"], 4);
  EXPECT_EQ(summary["by_priority"]["unscored"]["count"], 2) << "the earlier scan's rows hold NULL";
}

// Filters are checked and applied, or refused with exit 2 before any
// request, naming the option and what it takes.
TEST_F(HistoryReads, FiltersAreAppliedOrRefusedNamingTheOption) {
  const std::string db = path("findings.db");
  scan_into(db);
  const std::string id = parse_json(corvane({"history", "list", "--db", db}).out)[0]["scan_id"];
  const auto saved = corvane({"scan", "--rules", "AWS-EBS-001", "--s3-store", "--s3-store-bucket", kBucket,
                              "--output", path("s3.json")});
  ASSERT_EQ(saved.status, 0) << saved.err;
  const auto records = corvane({"history", "list", "--s3-store-bucket", kBucket});
  ASSERT_EQ(records.status, 0) << records.err;
  const std::string key = parse_json(records.out)[0]["s3_key"];

  // Rule ids match without regard to case, in both stores.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"history", "show", id, "--db", db, "--rule", "aws-ebs-001"},
           {"history", "show", key, "--s3-store-bucket", kBucket, "--rule", "aws-Ebs-001"}}) {
    const auto run = corvane(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const Json out = parse_json(run.out);
    EXPECT_EQ((out.is_array() ? out : out["findings"]).size(), 2u) << args[3];
  }
  const auto summed = corvane({"history", "summary", id, "--db", db, "--rule", "aws-ebs-001"});
  EXPECT_EQ(parse_json(summed.out)["total_findings"], 2) << summed.err;

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string in_db = "with --db it takes ";
  const std::vector<Case> cases = {
      {{"history", "show", id, "--db", db, "--account", "abc"},
       "--account takes a 12-digit AWS account id, not 'abc'"},
      {{"history", "show", key, "--s3-store-bucket", kBucket, "--account", "12345"},
       "--account takes a 12-digit AWS account id, not '12345'"},
      {{"history", "show", id, "--db", db, "--category", ""}, "--category takes orphaned, "},
      {{"history", "show", id, "--db", db, "--status", ""}, "--status takes NEW, RECURRING, RESOLVED"},
      {{"history", "show", id, "--db", db, "--confidence", ""},
       "--confidence takes LOW, MEDIUM, HIGH, not an empty value"},
      {{"history", "show", id, "--db", db, "--limit", ""},
       "--limit takes a whole number from 0 to 9223372036854775807, not ''"},
      {{"history", "show", id, "--db", db, "--offset", ""},
       "--offset takes a whole number from 0 to 9223372036854775807, not ''"},
      {{"history", "show", id, "--db", db, "--rule", ""},
       "--rule takes a rule id such as AWS-EBS-001, not an"},
      {{"history", "show", id, "--db", db, "--region", ""}, "--region takes a region name"},
      {{"history", "list", "--db", db, "--tenant", ""}, "--tenant takes a tenant id, not an empty value"},
      {{"history", "summary", "", "--db", db}, "SCAN takes a scan id"},
      {{"history", "list", "--db", ""}, "--db takes the path of a findings database, not an empty value"},
      {{"history", "list", "--db", db, "--category", "idle"},
       "history list does not apply --category: " + in_db + "--tenant"},
      {{"history", "list", "--db", db, "--category", "idle", "--rule", "AWS-EBS-001", "--offset", "1"},
       "history list does not apply --rule, --category, --offset: " + in_db + "--tenant"},
      {{"history", "list", "--db", db, "--offset", "1"}, "history list does not apply --offset"},
      {{"history", "list", "--db", db, "--limit", "1"}, "history list does not apply --limit"},
      {{"history", "list", "--s3-store-bucket", kBucket, "--offset", "1"},
       "history list does not apply --offset: with --s3-store-bucket it takes --tenant, --limit"},
      {{"history", "summary", "--db", db, "--status", "NEW"},
       "history summary does not apply --status: " + in_db +
           "--tenant, --rule, --category, --confidence, --region"},
      {{"history", "summary", "--db", db, "--limit", "5"}, "history summary does not apply --limit"},
      {{"history", "summary", "--db", db, "--account", "111111111111"},
       "history summary does not apply --account"},
      {{"history", "delete", id, "--db", db, "--rule", "AWS-EBS-001"},
       "history delete does not apply --rule: " + in_db + "--tenant"},
      {{"history", "show", id, "--db", db, "--expires-in", "60"}, "history show does not apply --expires-in"},
      {{"history", "tenants", "--db", db, "--tenant", "acme"},
       "history tenants does not apply --tenant: it takes only the store"},
      {{"history", "list", "--db", db, "--profile", "p"}, "--profile is used with --s3-store-bucket"},
      {{"history", "summary", "--s3-store-bucket", kBucket}, "history summary reads the SQLite store"},
      {{"history", "link", id, "--db", db}, "history link needs the S3 history"},
      {{"history", "list", "--s3-store-bucket", kBucket, "--tenant", "../x"},
       "--tenant: Invalid tenant_id '../x'"},
      {{"history", "list", "--db", db, "--tenant", " "}, "--tenant takes a tenant id, not a blank value"},
  };
  const std::string before = testing::read_text_file(db);
  fake_->clear_requests();
  for (const auto& c : cases) {
    const auto run = corvane(c.args);
    EXPECT_EQ(run.status, 2) << c.args[1] << " " << c.args.back() << ": " << run.err;
    EXPECT_EQ(run.out, "") << c.args.back();
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Could not convert"), std::string::npos) << run.err;
  }
  EXPECT_TRUE(fake_->requests().empty()) << "refused before any request";
  EXPECT_EQ(testing::read_text_file(db), before);
}

// A database history cannot change, and a --db that is no file, are named
// in words before any work.
TEST_F(HistoryReads, FilesSqliteCannotUseAreNamedInWords) {
  const std::string db = path("findings.db");
  scan_into(db);
  const std::string id = parse_json(corvane({"history", "list", "--db", db}).out)[0]["scan_id"];

  // Anyone but root is refused a read-only file: run as nobody when root.
  fs::permissions(scratch_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(db, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string before = testing::read_text_file(db);
  const std::vector<std::string> args = {"history", "delete", id, "--db", db};
  const auto run = ::geteuid() == 0
                       ? [&] {
                           std::vector<std::string> as_nobody = {"--reuid=65534", "--regid=65534",
                                                                 "--clear-groups", "--", CORVANE_EXE};
                           as_nobody.insert(as_nobody.end(), args.begin(), args.end());
                           return testing::run_program("/usr/bin/setpriv", as_nobody, env());
                         }()
                       : corvane(args);
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find("Cannot write --db " + db + ": not a writable file"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("readonly"), std::string::npos) << run.err;
  EXPECT_EQ(testing::read_text_file(db), before);

  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fake_->clear_requests();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"scan", "--rules", "AWS-EBS-001", "--db", fifo}, {"history", "list", "--db", fifo}}) {
    const auto refused = corvane(args);
    EXPECT_EQ(refused.status, 2) << args[0] << ": " << refused.err;
    EXPECT_NE(refused.err.find("--db " + fifo + " is a FIFO: a findings database is a regular file"),
              std::string::npos)
        << refused.err;
  }
  for (const auto& r : fake_->requests()) EXPECT_NE(r.operation, "describe_volumes") << "no scan ran";
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

}  // namespace
}  // namespace corvane
