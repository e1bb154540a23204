// `corvane history` as a user runs it against the built program: a database
// from before the migrations read as it stands (and upgraded only by a scan
// kept in it), the filters checked and applied or refused, files SQLite
// cannot use named in words, a hot journal rolled back, and a stopped
// delete that says what stands.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "corvane/base/json.h"
#include "corvane/store/database.h"
#include "tests/fakeaws/fake_aws.h"
#include "tests/history/two_volumes.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/run_until.h"
#include "tests/support/scratch.h"
#include "tests/support/text.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

using testing::run_sql;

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

// A connection of the test's own to the database at `path`, closed at the
// end: it holds the locks a test makes another command wait for.
class Connection {
 public:
  explicit Connection(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  ~Connection() { sqlite3_close(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ::testing::AssertionResult run(const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    const std::string text = message ? message : "";
    sqlite3_free(message);
    if (rc != SQLITE_OK) return ::testing::AssertionFailure() << text;
    return ::testing::AssertionSuccess();
  }

 private:
  sqlite3* db_ = nullptr;
};

using testing::Stopped;

// Runs corvane with `args` and sends it `signal` at the first inotify event
// of `events` on the entry `name` of `folder`, then calls `then`, which lets
// the command go on (it releases a lock the command waits for).
Stopped stop_at(const std::vector<std::string>& args, const std::vector<std::string>& env, int signal,
                const fs::path& folder, std::uint32_t events, const std::string& name,
                const std::function<void()>& then) {
  return testing::run_until(CORVANE_EXE, args, env, signal, "", folder, {name}, then, events);
}

class HistoryReads : public testing::TwoVolumes {
 protected:
  HistoryReads() : TwoVolumes("history-reads") {}

  // corvane run as nobody when the test runs as root, whom file modes do
  // not refuse.
  testing::RunResult corvane_not_as_root(const std::vector<std::string>& args) {
    if (::geteuid() != 0) return corvane(args);
    std::vector<std::string> as_nobody = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", CORVANE_EXE};
    as_nobody.insert(as_nobody.end(), args.begin(), args.end());
    return testing::run_program("/usr/bin/setpriv", as_nobody, env());
  }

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
  const auto run = corvane_not_as_root(args);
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


// A stopped `history delete` commits whole or not at all, and its last
// line says which: stopped as it opens the database (another connection
// holding it whole, so it cannot go further), nothing was changed; stopped
// inside its transaction (its journal made, another reader holding the
// lock it needs to commit), the scan is deleted. No journal is left, and
// every reader opens the database afterwards.
TEST_F(HistoryReads, AStoppedDeleteSaysWhetherTheScanWasDeleted) {
  struct Case {
    int signal;
    bool in_transaction;
  };
  for (const Case c : {Case{SIGINT, false}, Case{SIGTERM, false}, Case{SIGINT, true}, Case{SIGTERM, true}}) {
    SCOPED_TRACE(std::string(c.signal == SIGINT ? "SIGINT" : "SIGTERM") +
                 (c.in_transaction ? " in the transaction" : " before it"));
    const fs::path folder = scratch_ / "stopped";
    fs::remove_all(folder);
    fs::create_directory(folder);
    const std::string db = (folder / "h.db").string();
    scan_into(db);
    const std::string id = parse_json(corvane({"history", "list", "--db", db}).out)[0]["scan_id"];
    const std::string before = testing::read_text_file(db);

    std::optional<Connection> other(std::in_place, db);
    // The whole database, which the delete waits for to read it; or a read,
    // which its commit waits for.
    ASSERT_TRUE(other->run(c.in_transaction ? "BEGIN; SELECT COUNT(*) FROM scans" : "BEGIN EXCLUSIVE"));
    const Stopped run =
        c.in_transaction
            ? stop_at({"history", "delete", id, "--db", db}, env(), c.signal, folder, IN_CREATE, "h.db-journal",
                      [&] { other.reset(); })
            : stop_at({"history", "delete", id, "--db", db}, env(), c.signal, folder, IN_OPEN, "h.db", [] {});
    other.reset();
    ASSERT_TRUE(run.signalled) << run.err;
    EXPECT_EQ(run.status, 128 + c.signal) << run.err;
    const auto lines = testing::lines_of(run.err);
    ASSERT_FALSE(lines.empty());
    const auto listed = corvane({"history", "list", "--db", db});
    ASSERT_EQ(listed.status, 0) << listed.err;
    if (c.in_transaction) {
      EXPECT_EQ(lines.back(), "Interrupted after scan " + id + " was deleted") << run.err;
      EXPECT_EQ(parse_json(listed.out).size(), 0u);
    } else {
      EXPECT_EQ(lines.back(), "Interrupted: nothing was changed") << run.err;
      EXPECT_EQ(testing::read_text_file(db), before);
    }
    EXPECT_FALSE(fs::exists(db + "-journal"));
    EXPECT_EQ(corvane({"history", "tenants", "--db", db}).status, 0);
  }
}

// A database a writer left in mid-transaction (a hot journal beside it) is
// read by every history command as last committed: the reader rolls the
// unfinished change back, as SQLite does for any writer. Where this user
// may not write it, the reader says so, naming the journal and the command
// that restores it, and changes nothing.
TEST_F(HistoryReads, AHotJournalIsRolledBackToTheLastCommittedState) {
  const std::string db = path("h.db");
  scan_into(db);
  const std::string id = parse_json(corvane({"history", "list", "--db", db}).out)[0]["scan_id"];
  const std::string committed = testing::read_text_file(db);

  // The writer's change spills into the file before it commits; the copy
  // of both files is what a writer killed at that moment leaves.
  const fs::path hot = scratch_ / "hot";
  fs::create_directory(hot);
  {
    Connection writer(db);
    ASSERT_TRUE(writer.run("PRAGMA cache_size = 1; BEGIN IMMEDIATE; "
                           "UPDATE findings SET evidence_json = hex(randomblob(200000)); DELETE FROM scans"));
    fs::copy_file(db, hot / "h.db");
    fs::copy_file(db + "-journal", hot / "h.db-journal");
    ASSERT_TRUE(writer.run("ROLLBACK"));
  }
  ASSERT_NE(testing::read_text_file(hot / "h.db"), committed) << "the change reached the file";
  ASSERT_EQ(testing::read_text_file(db), committed);

  struct Case {
    std::vector<std::string> args;
    std::function<void(const Json&)> check;
  };
  const std::vector<Case> cases = {
      {{"history", "list"}, [&](const Json& out) { EXPECT_EQ(out.at(0)["scan_id"], id); }},
      {{"history", "show", id}, [](const Json& out) { EXPECT_EQ(out.size(), 2u); }},
      {{"history", "summary"}, [](const Json& out) { EXPECT_EQ(out["total_findings"], 2); }},
      {{"history", "tenants"}, [](const Json& out) { EXPECT_EQ(out, Json::array({"default"})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const fs::path copy = scratch_ / ("copy-" + c.args[1]);
    fs::create_directory(copy);
    fs::copy_file(hot / "h.db", copy / "h.db");
    fs::copy_file(hot / "h.db-journal", copy / "h.db-journal");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--db", (copy / "h.db").string()});
    const auto run = corvane(args);
    ASSERT_EQ(run.status, 0) << run.err;
    c.check(parse_json(run.out));
    EXPECT_FALSE(fs::exists(copy / "h.db-journal"));
    EXPECT_EQ(testing::read_text_file(copy / "h.db"), committed);
  }

  // Read-only to this user (anyone but root: run as nobody when root).
  const fs::path locked = scratch_ / "locked";
  fs::create_directory(locked);
  fs::copy_file(hot / "h.db", locked / "h.db");
  fs::copy_file(hot / "h.db-journal", locked / "h.db-journal");
  const auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  fs::permissions(locked / "h.db", read_only);
  fs::permissions(locked / "h.db-journal", read_only);
  fs::permissions(locked, read_only | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(scratch_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  const std::string locked_db = (locked / "h.db").string();
  const std::vector<std::string> args = {"history", "list", "--db", locked_db};
  const auto run = corvane_not_as_root(args);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find(locked_db + " cannot be read: " + locked_db +
                         "-journal holds a change that a writer left unfinished"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("run corvane history list --db " + locked_db), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("readonly"), std::string::npos) << run.err;
  EXPECT_EQ(testing::read_text_file(locked / "h.db"), testing::read_text_file(hot / "h.db"));
  EXPECT_TRUE(fs::exists(locked / "h.db-journal"));
}

// A scan that keeps nothing leaves an older database byte for byte: one
// that fails, or is stopped while it checks the database; the scan that
// keeps its results upgrades it in the same step. A database no scan could
// be kept in is refused before the scan, unchanged.
TEST_F(HistoryReads, AnOlderDatabaseChangesOnlyWhenAScanIsKeptInIt) {
  const fs::path folder = scratch_ / "old";
  fs::create_directory(folder);
  const std::string db = (folder / "old.db").string();
  first_schema_database(db);
  const std::string before = testing::read_text_file(db);

  std::vector<std::string> refused_env = env();
  for (auto& entry : refused_env)
    if (entry.starts_with("AWS_SECRET_ACCESS_KEY=")) entry = "AWS_SECRET_ACCESS_KEY=not-the-secret";
  const auto failed = testing::run_program(
      CORVANE_EXE, {"scan", "--rules", "AWS-EBS-001", "--db", db, "--output", path("failed.json")}, refused_env);
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_EQ(testing::read_text_file(db), before);

  const Stopped stopped = stop_at({"scan", "--rules", "AWS-EBS-001", "--db", db, "--output", path("s.json")},
                                  env(), SIGINT, folder, IN_OPEN, "old.db", [] {});
  ASSERT_TRUE(stopped.signalled) << stopped.err;
  EXPECT_EQ(stopped.status, 128 + SIGINT) << stopped.err;
  EXPECT_EQ(testing::read_text_file(db), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "no journal";

  const auto kept = corvane({"scan", "--rules", "AWS-EBS-001", "--db", db, "--output", path("kept.json")});
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(columns_of(db, "findings").size(), 25u);
  EXPECT_EQ(parse_json(corvane({"history", "list", "--db", db}).out).size(), 2u);

  // A table without a column no migration adds.
  const std::string odd = path("odd.db");
  scan_into(odd);
  ASSERT_TRUE(run_sql(odd, "ALTER TABLE findings DROP COLUMN estimated_monthly_waste_usd"));
  const std::string odd_before = testing::read_text_file(odd);
  fake_->clear_requests();
  const auto scan = corvane({"scan", "--rules", "AWS-EBS-001", "--db", odd, "--output", path("odd.json")});
  EXPECT_EQ(scan.status, 1) << scan.err;
  EXPECT_NE(scan.err.find(odd + " is not a Corvane findings database it can read: its findings table has no "
                                "column estimated_monthly_waste_usd"),
            std::string::npos)
      << scan.err;
  for (const auto& r : fake_->requests()) EXPECT_NE(r.operation, "describe_volumes") << "no scan ran";
  EXPECT_EQ(testing::read_text_file(odd), odd_before);
}

// A findings table that lacks a column no migration adds is refused by
// every reader, naming the file and the column; a stored row no finding
// can be made of, or a damaged file, fails the command. Either way nothing reaches standard
// output, and the file is left as it was.
TEST_F(HistoryReads, AReadThatFailsWritesNothingToStandardOutput) {
  const std::string odd = path("odd.db");
  scan_into(odd);
  const std::string id = parse_json(corvane({"history", "list", "--db", odd}).out)[0]["scan_id"];
  const std::string bad_row = path("bad-row.db");
  fs::copy_file(odd, bad_row);
  ASSERT_TRUE(run_sql(odd, "ALTER TABLE findings DROP COLUMN estimated_monthly_waste_usd"));
  ASSERT_TRUE(run_sql(bad_row, "UPDATE findings SET confidence = 'SURE' WHERE rowid = 1"));
  // Every page past the first, where the rows are, overwritten.
  const std::string damaged = path("damaged.db");
  fs::copy_file(bad_row, damaged);
  {
    const auto size = fs::file_size(damaged);
    std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(4096);
    const std::string noise(size - 4096, '\xa5');
    file.write(noise.data(), static_cast<std::streamsize>(noise.size()));
  }

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string missing = odd + " is not a Corvane findings database it can read: its findings table has "
                                    "no column estimated_monthly_waste_usd; it was left unchanged";
  const std::vector<Case> cases = {
      {{"history", "summary", "--db", odd}, missing},
      {{"history", "summary", id, "--db", odd}, missing},
      {{"history", "list", "--db", odd}, missing},
      {{"history", "show", id, "--db", odd}, missing},
      {{"history", "tenants", "--db", odd}, missing},
      {{"history", "summary", "--db", bad_row}, "SURE"},
      {{"history", "show", id, "--db", bad_row}, "SURE"},
      {{"history", "summary", "--db", damaged}, damaged + " is damaged: its contents are not a whole SQLite database"},
      {{"history", "list", "--db", damaged}, damaged + " is damaged"},
  };
  const std::string odd_before = testing::read_text_file(odd);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto run = corvane(c.args);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("type must be"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("malformed"), std::string::npos) << run.err;
    EXPECT_EQ(testing::lines_of(run.err).back().rfind("corvane: error: ", 0), 0u) << "a line of its own";
  }
  EXPECT_EQ(testing::read_text_file(odd), odd_before);
}
}  // namespace
}  // namespace corvane
