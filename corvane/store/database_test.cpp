/*
 * Tests of FindingsStore against real SQLite files and in-memory databases: schema and migrations,
 * reading older files as they stand, tenant isolation, all-or-nothing storing, lock waiting,
 * lifecycle errors, paging, filters, waste-summary rounding and the wording of failures. Helpers
 * build findings and envelopes from a shared fixture, give each test its own temporary database
 * folder, and read files through a separate plain SQLite connection so assertions see only what
 * was committed to disk. Each test waits on every returned future at once, so the store's
 * operations finish in the order the test wrote them.
 */
#include "corvane/store/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "corvane/base/json.h"
#include "tests/support/findings.h"

namespace corvane::store {
namespace {

namespace fs = std::filesystem;

// Starts from the fixture's unattached-volume finding and overrides the tenant, the scan time, the
// waste (nullopt stores a NULL), a tag and two evidence entries, one numeric and one text with
// bytes above ASCII, so JSON round trips are checked on both kinds of value.
Finding make_finding(const std::string& tenant, const std::string& resource_id, std::optional<double> waste,
                     const std::string& scanned_at = "2026-01-15T10:30:00+00:00") {
  FindingData data = testing::unattached_volume(resource_id);
  data.tenant_id = tenant;
  data.evidence["size_gb"] = 100;
  data.evidence["note"] = "caf\xc3\xa9";
  data.tags = {{"Name", "scratch"}};
  data.estimated_monthly_waste_usd = waste;
  data.scanned_at = scanned_at;
  return Finding(std::move(data));
}

// Every envelope uses provider "aws", one region "us-east-1" and profile "quick"; only the tenant,
// the findings and scanned_at vary, the last letting tests order scans newest first.
output::ScanEnvelope make_envelope(const std::string& tenant, std::vector<Finding> findings,
                                   const std::string& scanned_at = "2026-01-15T10:30:00+00:00") {
  output::ScanEnvelopeOptions options;
  options.scanned_at = scanned_at;
  return output::ScanEnvelope(tenant, "aws", {"us-east-1"}, "quick", std::move(findings), options);
}

// Whether this process is a death test's child, which runs the test again
// from its start and ends without returning.
bool in_death_test_child() {
  // On Linux this file holds the process arguments separated by NUL bytes; gtest starts a death
  // test's child with an internal flag whose name begins with the prefix checked here.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  for (std::string arg; std::getline(in, arg, '\0');)
    if (arg.starts_with("--gtest_internal_run_death_test")) return true;
  return false;
}

// A database file in a fresh temporary directory, removed afterwards. The
// folder's name carries the test process's pid; a death test's child, whose
// destructors never run, names its folders after its parent, which removes
// them with its own.
class TempDatabase {
 public:
  TempDatabase() {
    // A child's destructors never run, so its folders are named after the parent's pid, and the
    // parent's destructor sweeps them up with its own.
    const pid_t owner = in_death_test_child() ? ::getppid() : ::getpid();
    prefix_ = "corvane-db-" + std::to_string(owner) + "-";
    std::string pattern = (fs::temp_directory_path() / (prefix_ + "XXXXXX")).string();
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable string
    // and not a temporary.
    dir_ = mkdtemp(pattern.data());
    path_ = dir_ / "findings.db";
  }
  ~TempDatabase() {
    // Removes this object's folder, then every temp entry with the same pid prefix; the error_code
    // overloads keep the sweep from throwing when an entry vanishes first.
    fs::remove_all(dir_);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec))
      if (entry.path().filename().string().starts_with(prefix_)) fs::remove_all(entry.path(), ec);
  }
  std::string path() const { return path_.string(); }

 private:
  std::string prefix_;
  fs::path dir_;
  fs::path path_;
};

// Rows of a query against a database file, read outside the store.
std::vector<std::vector<std::string>> query(const std::string& path, const std::string& sql) {
  // A connection of its own: it sees only committed data and waits for no lock, since it sets no
  // busy timeout.
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::vector<std::vector<std::string>> rows;
  // Also used for statements that return no rows, such as the ALTER and DROP statements tests use
  // to reshape a file; the result code is not checked here.
  sqlite3_exec(
      db, sql.c_str(),
      [](void* out, int n, char** values, char**) {
        std::vector<std::string> row;
        // SQL NULL arrives as a null pointer and is written as the text "NULL"; other values
        // arrive as SQLite's text form, so a stored real 8 reads "8.0".
        for (int i = 0; i < n; ++i) row.push_back(values[i] ? values[i] : "NULL");
        static_cast<std::vector<std::vector<std::string>>*>(out)->push_back(row);
        return 0;
      },
      &rows, nullptr);
  sqlite3_close(db);
  return rows;
}

std::vector<std::string> column(const std::vector<std::vector<std::string>>& rows, std::size_t at) {
  std::vector<std::string> out;
  // at() throws when a row is shorter than `at`, turning a misshapen result into a test error
  // instead of undefined behaviour.
  for (const auto& row : rows) out.push_back(row.at(at));
  return out;
}

TEST(FindingsStore, MakesTheSchemaAndReopensAnExistingDatabaseUnchanged) {
  TempDatabase file;
  FindingsStore store(file.path());
  store.init_db().get();
  const std::string scan_id =
      store.store_scan(make_envelope("acme", {make_finding("acme", "vol-1", 8.0)})).get();
  store.close().get();

  EXPECT_EQ(column(query(file.path(), "PRAGMA table_info(findings)"), 1),
            (std::vector<std::string>{"finding_id",
                                      "scan_id",
                                      "tenant_id",
                                      "cloud",
                                      "account_id",
                                      "region",
                                      "resource_id",
                                      "resource_type",
                                      "rule_id",
                                      "category",
                                      "confidence",
                                      "blast_radius",
                                      "drift_status",
                                      "ownership_signal",
                                      "estimated_monthly_waste_usd",
                                      "cumulative_waste_usd",
                                      "adjusted_monthly_waste_usd",
                                      "pricing_basis",
                                      "evidence_json",
                                      "tags_json",
                                      "remediation_json",
                                      "scanned_at",
                                      "finding_hash",
                                      "priority_score",
                                      "priority_label"}));
  EXPECT_EQ(
      query(file.path(), "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'").size(),
      9u);
  // The scan total is stored as a real, and the two columns the envelope left unset are NULL.
  EXPECT_EQ(query(file.path(), "SELECT total_monthly_waste_usd, discount_factor, metadata_json FROM scans"),
            (std::vector<std::vector<std::string>>{{"8.0", "NULL", "NULL"}}));

  // A second store on the same file finds everything as it was.
  FindingsStore again(file.path());
  // init_db on an existing file reruns the schema and migrations; IF NOT EXISTS and the ignored
  // migration failures leave the data as it was.
  again.init_db().get();
  const auto scans = again.list_scans("acme").get();
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0]["scan_id"], scan_id);
  EXPECT_EQ(scans[0]["regions"], Json::array({"us-east-1"}));
  EXPECT_TRUE(scans[0]["discount_factor"].is_null());
  EXPECT_EQ(again.list_findings("acme").get().size(), 1u);
}

TEST(FindingsStore, MigratesADatabaseMadeWithoutThePriorityColumnsKeepingItsRows) {
  TempDatabase file;
  {
    // The layout of a database made before findings carried a priority.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.path().c_str(), &db), SQLITE_OK);
    // The schema script alone makes the findings table without the two priority columns; only the
    // migrations add them, which is what makes this the older layout.
    std::string old_schema = _SCHEMA_SQL;
    ASSERT_EQ(sqlite3_exec(db, old_schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // Only the identifying and classifying columns are set, so evidence_json and the other JSON
    // columns stay NULL.
    ASSERT_EQ(
        sqlite3_exec(db,
                     "INSERT INTO findings (finding_id, scan_id, tenant_id, cloud, account_id, region, "
                     "resource_id, resource_type, rule_id, category, confidence, blast_radius, scanned_at, "
                     "finding_hash) VALUES ('f-old', 's-old', 'acme', 'aws', '1', 'us-east-1', 'vol-old', "
                     "'ec2:volume', 'AWS-EBS-001', 'orphaned', 'LOW', 'LOW', '2025-01-01T00:00:00+00:00', "
                     "'abc')",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
  }
  FindingsStore store(file.path());
  store.init_db().get();
  // init_db has run the migrations; the row written before them reads the new columns as unset.
  const auto old = store.get_finding("acme", "f-old").get();
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->finding_hash, "abc");
  EXPECT_FALSE(old->priority_score.has_value());
  EXPECT_FALSE(old->priority_label.has_value());
  // A NULL evidence_json reads back as an empty evidence object.
  EXPECT_TRUE(old->evidence.empty());
  store.close().get();
  // After closing, the migrated columns exist in the file itself and hold NULL for the old row.
  EXPECT_EQ(query(file.path(), "SELECT priority_score, priority_label FROM findings"),
            (std::vector<std::vector<std::string>>{{"NULL", "NULL"}}));
}

// Opened without migrations, a database of the first schema answers every
// query, its missing columns read as NULL, and stays as it was.
TEST(FindingsStore, OpenedAsItStandsADatabaseWithoutThePriorityColumnsAnswersEveryQuery) {
  TempDatabase file;
  {
    FindingsStore today(file.path());
    today.init_db().get();
    Finding scored = make_finding("acme", "vol-1", 8.0);
    scored.priority_label = "P2";
    today.store_scan(make_envelope("acme", {scored, make_finding("acme", "vol-2", 2.5)})).get();
    today.close().get();
    // Back to the layout of a database made before findings carried a priority.
    for (const char* column : {"priority_label", "priority_score"})
      query(file.path(), std::string("ALTER TABLE findings DROP COLUMN ") + column);
    // 25 columns minus the two priority ones leaves 23.
    ASSERT_EQ(column(query(file.path(), "PRAGMA table_info(findings)"), 1).size(), 23u);
  }
  // A byte snapshot of the file, compared after the reads to prove open_existing and every query
  // wrote nothing.
  const std::string before = [&] {
    std::ifstream in(file.path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  FindingsStore store(file.path());
  store.open_existing().get();
  const auto scans = store.list_scans("acme").get();
  ASSERT_EQ(scans.size(), 1u);
  const std::string scan_id = scans[0]["scan_id"];
  EXPECT_EQ(store.list_tenants().get(), std::vector<std::string>{"acme"});
  // The lower-case rule id still matches because rule_id ignores ASCII case; designated
  // initializers must follow the struct's field order, rule_id before scan_id.
  const auto findings = store.list_findings("acme", {.rule_id = "aws-ebs-001", .scan_id = scan_id}).get();
  ASSERT_EQ(findings.size(), 2u);
  for (const auto& f : findings) EXPECT_FALSE(f.priority_label.has_value());
  EXPECT_TRUE(store.get_finding("acme", findings[0].finding_id).get().has_value());
  const Json summary = store.summarize_waste("acme", {.scan_id = scan_id}).get();
  EXPECT_EQ(summary["total_findings"], 2);
  // The stored P2 went with its dropped column, so both findings are unscored: 8.0 + 2.5 = 10.5.
  EXPECT_EQ(summary["by_priority"], (Json{{"unscored", {{"count", 2}, {"monthly_waste_usd", 10.5}}}}));
  store.close().get();
  std::ifstream in(file.path(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before) << "reads write nothing";
  EXPECT_EQ(column(query(file.path(), "PRAGMA table_info(findings)"), 1).size(), 23u);
}

// Every field of the finding base, optional ones included, survives the round trip except the
// account name, which the store does not keep.
TEST(FindingsStore, AStoredFindingReadsBackWithItsStoredHashAndNoAccountName) {
  FindingsStore store;
  store.init_db().get();
  Finding scored = make_finding("acme", "vol-1", 12.5);
  scored.account_name = "Prod";
  scored.drift_status = DriftStatus::RECURRING;
  scored.priority_score = 71.5;
  scored.priority_label = "P2";
  scored.remediation = Remediation{.cli_script = "echo hi", .risk_summary = "none"};
  const std::string original_hash = scored.finding_hash;
  scored.cumulative_waste_usd = 99.0;  // changed after hashing: the hash stays as it was
  store.store_scan(make_envelope("acme", {scored, make_finding("acme", "vol-3", std::nullopt)})).get();
  const auto back = store.get_finding("acme", scored.finding_id).get();
  ASSERT_TRUE(back.has_value());
  Finding expected = scored;
  expected.account_name = "";
  // Comparing the FindingData parts checks every data field at once; the expected copy blanks
  // account_name because it reads back empty.
  EXPECT_EQ(static_cast<const FindingData&>(*back), static_cast<const FindingData&>(expected));
  EXPECT_EQ(back->finding_hash, original_hash);

  const auto bare = store.list_findings("acme", {.resource_type = "ec2:volume"}).get();
  ASSERT_EQ(bare.size(), 2u);
  // Both findings share one scan time and their ids are not known here, so the volume is picked by
  // resource id rather than by position.
  const Finding& without = bare[0].resource_id == "vol-3" ? bare[0] : bare[1];
  // Unset optional fields are stored as NULL and read back unset, not as defaults.
  EXPECT_FALSE(without.drift_status.has_value());
  EXPECT_FALSE(without.remediation.has_value());
  EXPECT_FALSE(without.estimated_monthly_waste_usd.has_value());
}

// Each case asks as one tenant for the other's data and passes only when it sees nothing; tenant
// ids are compared exactly, so a differing case is another tenant.
TEST(FindingsStore, EveryOperationSeesOnlyItsOwnTenant) {
  FindingsStore store;
  store.init_db().get();
  const Finding theirs = make_finding("globex", "vol-g", 5.0);
  const std::string their_scan = store.store_scan(make_envelope("globex", {theirs})).get();
  store.store_scan(make_envelope("acme", {make_finding("acme", "vol-a", 7.0)})).get();

  struct Case {
    const char* name;
    std::function<bool()> sees_nothing;
  };
  const std::vector<Case> cases = {
      {"list_findings", [&] { return store.list_findings("acme", {.scan_id = their_scan}).get().empty(); }},
      {"get_finding", [&] { return !store.get_finding("acme", theirs.finding_id).get().has_value(); }},
      {"get_finding, case differs", [&] { return !store.get_finding("GLOBEX", theirs.finding_id).get(); }},
      {"list_scans", [&] { return store.list_scans("Globex").get().empty(); }},
      {"delete_scan", [&] { return !store.delete_scan("acme", their_scan).get(); }},
      {"summarize_waste",
       [&] { return store.summarize_waste("acme", {.scan_id = their_scan}).get()["total_findings"] == 0; }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.sees_nothing()) << c.name;
  // The refused delete_scan above must not have touched the other tenant's rows.
  EXPECT_EQ(store.list_findings("globex").get().size(), 1u) << "the other tenant's scan is untouched";
  EXPECT_TRUE(store.delete_scan("globex", their_scan).get());
  EXPECT_TRUE(store.list_findings("globex", {.scan_id = their_scan}).get().empty());
  EXPECT_EQ(store.list_findings("acme").get().size(), 1u);
  // A tenant disappears from list_tenants once its last scan is deleted.
  EXPECT_EQ(store.list_tenants().get(), (std::vector<std::string>{"acme"}));
}

TEST(FindingsStore, AFailedStoreLeavesNoPartOfTheScanAndTheStoreUsable) {
  TempDatabase file;
  FindingsStore store(file.path());
  store.init_db().get();
  const Finding kept = make_finding("acme", "vol-1", 3.0);
  store.store_scan(make_envelope("acme", {kept})).get();

  // The second finding repeats the first one's id: its insert fails mid-scan.
  Finding first = make_finding("acme", "vol-2", 4.0);
  Finding twin = make_finding("acme", "vol-3", 5.0);
  // Copying the id makes the second insert of the same scan fail on the findings key after the
  // scans row and the first finding were written.
  twin.finding_id = first.finding_id;
  try {
    store.store_scan(make_envelope("acme", {first, twin}, "2026-01-16T10:30:00+00:00")).get();
    FAIL() << "a duplicate finding id must fail";
  } catch (const DatabaseError& e) {
    // The message names the file in the store's own words, not SQLite's constraint text.
    EXPECT_EQ(std::string(e.what()),
              file.path() + " already holds a scan or finding of the same id: each is stored once");
  }
  // Storing an envelope whose findings are stored already fails the same way.
  EXPECT_THROW(store.store_scan(make_envelope("acme", {kept})).get(), DatabaseError);

  // A later successful write commits nothing of the failed ones.
  store.store_scan(make_envelope("acme", {make_finding("acme", "vol-4", 1.0)})).get();
  store.close().get();
  // One successful scan before the failures and one after make two rows; neither failed scan left
  // a finding behind.
  EXPECT_EQ(query(file.path(), "SELECT COUNT(*) FROM scans"), (std::vector<std::vector<std::string>>{{"2"}}));
  EXPECT_EQ(column(query(file.path(), "SELECT resource_id FROM findings ORDER BY resource_id"), 0),
            (std::vector<std::string>{"vol-1", "vol-4"}));
}

// Ends the process from inside the transaction after `*after` finding inserts.
void exit_after_inserts(void* after, int, const char*, const char* table, sqlite3_int64) {
  if (std::string(table) == "findings" && --*static_cast<int*>(after) == 0) _exit(9);
}

TEST(FindingsStore, AProcessKilledWhileStoringLeavesEarlierScansAndNoPartialScan) {
  // The threadsafe style starts the child as a fresh run of the test binary, which repeats this
  // test from its start up to the statement; that is why TempDatabase names a child's folders
  // after its parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDatabase file;
  {
    FindingsStore store(file.path());
    store.init_db().get();
    store.store_scan(make_envelope("acme", {make_finding("acme", "vol-1", 3.0)})).get();
  }
  EXPECT_EXIT(
      {
        FindingsStore store(file.path());
        store.init_db().get();
        int after = 2;
        sqlite3_update_hook(store.db(), exit_after_inserts, &after);
        store
            .store_scan(
                make_envelope("acme", {make_finding("acme", "vol-2", 1.0), make_finding("acme", "vol-3", 1.0),
                                       make_finding("acme", "vol-4", 1.0)}))
            .get();
      },
      ::testing::ExitedWithCode(9), "");

  // The reopened store sees the one scan committed before the child was started.
  FindingsStore store(file.path());
  store.init_db().get();
  EXPECT_EQ(store.list_scans("acme").get().size(), 1u);
  const auto findings = store.list_findings("acme").get();
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].resource_id, "vol-1");
}

// A database of another program is refused and left as it was; a name
// that reads like a URI is a file of that name.
TEST(FindingsStore, OpensOnlyItsOwnDatabaseByPlainPath) {
  TempDatabase temp;
  {
    sqlite3* other = nullptr;
    // Another program's file: one table of its own with one row.
    ASSERT_EQ(sqlite3_open(temp.path().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('keep');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
  }
  FindingsStore foreign(temp.path());
  try {
    foreign.init_db().get();
    ADD_FAILURE() << "opened";
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("is not a Corvane findings database"), std::string::npos)
        << e.what();
  }
  // The refused file still holds only its own table.
  EXPECT_EQ(query(temp.path(), "SELECT name FROM sqlite_master ORDER BY name"),
            (std::vector<std::vector<std::string>>{{"notes"}}));

  // A relative name, so the test works in the database's folder.
  const fs::path dir = fs::path(temp.path()).parent_path();
  // Changes the working folder for the rest of the test and restores it in the destructor, so a
  // failing assertion that returns early cannot leave it changed.
  struct InFolder {
    fs::path before = fs::current_path();
    explicit InFolder(const fs::path& dir) { fs::current_path(dir); }
    ~InFolder() { fs::current_path(before); }
  } in_folder(dir);
  // The name has the form of an SQLite URI asking for memory; because the store opens plain paths,
  // it must instead make a file of exactly this name in the working folder.
  FindingsStore uri_like("file:scans.db?mode=memory");
  uri_like.init_db().get();
  uri_like.store_scan(make_envelope("acme", {make_finding("acme", "vol-1", 1.0)})).get();
  uri_like.close().get();
  EXPECT_TRUE(fs::is_regular_file(dir / "file:scans.db?mode=memory"));
}

// Every connection waits for another's lock rather than failing at once
// with "database is locked"; a store that waited still stores its scan.
TEST(FindingsStore, ConnectionsWaitForAnotherWritersLock) {
  TempDatabase temp;
  FindingsStore first(temp.path()), second(temp.path());
  first.init_db().get();
  second.init_db().get();
  // A plain connection's busy timeout of 0 shows the wait below comes from the store, not from
  // SQLite's default.
  EXPECT_EQ(query(temp.path(), "PRAGMA busy_timeout"), (std::vector<std::vector<std::string>>{{"0"}}))
      << "a plain connection does not wait";
  for (FindingsStore* store : {&first, &second}) {
    sqlite3_stmt* statement = nullptr;
    // db() is read from the test thread while no operation is pending, so it does not race the
    // store's worker.
    ASSERT_EQ(sqlite3_prepare_v2(store->db(), "PRAGMA busy_timeout", -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(statement, 0), kBusyTimeoutMs);
    sqlite3_finalize(statement);
  }
  // BEGIN IMMEDIATE takes the write lock at once on the first store's connection.
  ASSERT_EQ(sqlite3_exec(first.db(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Submitted while the lock is held: the second store's worker waits on it instead of failing,
  // for at most kBusyTimeoutMs.
  auto stored = second.store_scan(make_envelope("acme", {make_finding("acme", "vol-1", 1.0)}));
  // Releasing the lock well within the timeout lets the waiting insert go ahead.
  ASSERT_EQ(sqlite3_exec(first.db(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_NO_THROW(stored.get());
  EXPECT_EQ(second.list_scans("acme").get().size(), 1u);
}

TEST(FindingsStore, LifecycleErrors) {
  FindingsStore store;
  const std::string not_open = "FindingsStore not initialised. Call init_db() first.";
  // The error of a future as its message, so tests can compare the exact text; "<no error>" when
  // it completes.
  auto message_of = [](auto&& future) -> std::string {
    try {
      future.get();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<no error>";
  };
  // Operations on a closed store fail through their future with the same message, not when called.
  EXPECT_EQ(message_of(store.store_scan(make_envelope("acme", {}))), not_open);
  EXPECT_EQ(message_of(store.list_scans("acme")), not_open);
  EXPECT_NO_THROW(store.close().get());
  store.init_db().get();
  EXPECT_EQ(message_of(store.init_db()), "FindingsStore already initialised; call close() first.");
  // An envelope with no findings still stores a scans row and yields an id.
  EXPECT_FALSE(store.store_scan(make_envelope("acme", {})).get().empty());
  store.close().get();
  store.close().get();
  // db() checks synchronously and throws at the call, not through a future.
  EXPECT_THROW(store.db(), std::runtime_error);
  EXPECT_EQ(message_of(store.summarize_waste("acme")), not_open);
  store.init_db().get();
  // Reopening ":memory:" after close gives a new, empty database.
  EXPECT_TRUE(store.list_scans("acme").get().empty()) << "an in-memory database ends with its connection";

  FindingsStore missing_dir("/nonexistent-corvane-dir/x.db");
  EXPECT_THROW(missing_dir.init_db().get(), DatabaseError);
  // A failed open leaves the store closed, so db() still throws.
  EXPECT_THROW(missing_dir.db(), std::runtime_error);
}

TEST(FindingsStore, PagesOfFindingsWithOneScanTimeNeitherRepeatNorSkip) {
  FindingsStore store;
  store.init_db().get();
  std::vector<Finding> findings;
  // 250 findings share one scan time, so their order rests only on the finding-id tie-break; one
  // later finding must head the first page.
  for (int i = 0; i < 250; ++i) findings.push_back(make_finding("acme", "vol-" + std::to_string(i), 1.0));
  findings.push_back(make_finding("acme", "vol-newest", 1.0, "2026-02-01T00:00:00+00:00"));
  store.store_scan(make_envelope("acme", findings)).get();

  std::set<std::string> seen;
  std::size_t total = 0;
  // Offsets 0, 100 and 200 return 100, 100 and 51 rows: 251 in all.
  for (std::int64_t offset = 0; offset < 300; offset += 100) {
    const auto page = store.list_findings("acme", {.offset = offset}).get();
    if (offset == 0) {
      ASSERT_EQ(page.size(), 100u);
      EXPECT_EQ(page[0].resource_id, "vol-newest");
    }
    total += page.size();
    for (const auto& f : page) seen.insert(f.finding_id);
  }
  EXPECT_EQ(total, 251u);
  // As many distinct ids as rows read shows the pages neither repeat nor skip.
  EXPECT_EQ(seen.size(), 251u);
  // A limit of 0 returns no rows.
  EXPECT_TRUE(store.list_findings("acme", {.limit = 0}).get().empty());
}

TEST(FindingsStore, FiltersCombineWithAndAndEmptyTextsAddNothing) {
  FindingsStore store;
  store.init_db().get();
  Finding idle_east = make_finding("acme", "i-1", 1.0);
  idle_east.category = Category::IDLE;
  Finding idle_west = make_finding("acme", "i-2", 1.0);
  idle_west.category = Category::IDLE;
  idle_west.region = "eu-west-1";
  store.store_scan(make_envelope("acme", {idle_east, idle_west, make_finding("acme", "vol-1", 1.0)})).get();

  struct Case {
    FindingFilter filter;
    std::size_t count;
  };
  // The fixture's confidence, rule id, blast radius and account id match all three findings;
  // category is compared exactly, so "IDLE" matches nothing; none has a drift status, so "NEW"
  // matches nothing.
  const std::vector<Case> cases = {
      {{}, 3},
      {{.category = ""}, 3},
      {{.category = "idle"}, 2},
      {{.category = "idle", .region = "us-east-1"}, 1},
      {{.confidence = "HIGH", .rule_id = "AWS-EBS-001", .blast_radius = "LOW"}, 3},
      {{.drift_status = "NEW"}, 0},
      {{.account_id = "123456789012"}, 3},
      {{.account_id = "999999999999"}, 0},
      {{.category = "IDLE"}, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(store.list_findings("acme", cases[i].filter).get().size(), cases[i].count) << "case " << i;
}

TEST(FindingsStore, WasteSummaryRoundsTotalsAndGroupsAsStored) {
  FindingsStore store;
  store.init_db().get();

  // A tenant with no findings still gets every key: zero totals, empty groups and the on-demand
  // basis.
  const Json empty = store.summarize_waste("nobody").get();
  EXPECT_EQ(
      empty.dump(),
      R"({"tenant_id":"nobody","total_findings":0,"total_monthly_waste_usd":0,"total_annual_waste_usd":0,)"
      R"("total_cumulative_waste_usd":0,"total_adjusted_monthly_waste_usd":0,"pricing_basis":"on-demand",)"
      R"("by_category":{},"by_confidence":{},"by_blast_radius":{},"by_priority":{},"by_drift_status":{},)"
      R"("pricing_caveat":"Estimates use public on-demand pricing and do not reflect commitment discounts, )"
      R"(negotiated rates, or EDP terms. Actual savings may be lower."})");

  Finding a = make_finding("acme", "vol-a", 100.0);
  a.drift_status = DriftStatus::NEW;
  a.priority_label = "P1";
  Finding b = make_finding("acme", "vol-b", 0.004);
  b.pricing_basis = "actual";
  Finding c = make_finding("acme", "vol-c", std::nullopt);
  c.confidence = Confidence::LOW;
  const std::string scan = store.store_scan(make_envelope("acme", {a, b, c})).get();
  const std::string eighth =
      store.store_scan(make_envelope("acme", {make_finding("acme", "vol-d", 0.125)})).get();

  // drift_status is not among the summary's filters, so "RESOLVED" is ignored and all three
  // findings count.
  const Json first = store.summarize_waste("acme", {.drift_status = "RESOLVED", .scan_id = scan}).get();
  EXPECT_EQ(first["total_findings"], 3);
  // 100 + 0.004 + unset = 100.004, rounded to 100.0; the annual figure is 12 times the rounded
  // monthly one.
  EXPECT_EQ(first["total_monthly_waste_usd"], 100.0);
  EXPECT_EQ(first["total_annual_waste_usd"], 1200.0);
  // b's "actual" basis against the others' on-demand makes the tenant's basis mixed, whatever the
  // other filters.
  EXPECT_EQ(first["pricing_basis"], "mixed") << "the basis covers every scan of the tenant";
  // A finding with no waste counts in its group and adds 0.
  EXPECT_EQ(first["by_confidence"]["LOW"], (Json{{"count", 1}, {"monthly_waste_usd", 0}}));
  EXPECT_EQ(first["by_confidence"]["HIGH"], (Json{{"count", 2}, {"monthly_waste_usd", 100.0}}));
  EXPECT_EQ(first["by_priority"]["unscored"]["count"], 2);
  EXPECT_EQ(first["by_priority"]["P1"]["count"], 1);
  EXPECT_EQ(first["by_drift_status"].size(), 2u);
  EXPECT_EQ(first["by_drift_status"]["NEW"], 1);
  // Findings without a drift status are grouped under "none".
  EXPECT_EQ(first["by_drift_status"]["none"], 2);

  // An empty scan_id adds no condition, so all four us-east-1 findings count.
  const Json half = store.summarize_waste("acme", {.region = "us-east-1", .scan_id = ""}).get();
  EXPECT_EQ(half["total_findings"], 4);
  const Json second =
      store.summarize_waste("acme", {.category = "orphaned", .confidence = "HIGH", .rule_id = "AWS-EBS-001"})
          .get();
  EXPECT_EQ(second["total_findings"], 3);
  // 100 + 0.004 + 0.125 = 100.129 -> 100.13; an exact 0.125 alone rounds to 0.12.
  EXPECT_EQ(second["total_monthly_waste_usd"], 100.13);
  const Json exact_half = store.summarize_waste("acme", {.scan_id = eighth}).get();
  EXPECT_EQ(exact_half["total_monthly_waste_usd"], 0.12);
  // Annual is 12 times the rounded monthly 0.12 = 1.44, not 12 × 0.125 = 1.5.
  EXPECT_EQ(exact_half["total_annual_waste_usd"], 1.44);
}

// Stored totals round to cents half-to-even: 1234.5678 to 1234.57 and an exact 0.125 to 0.12; the
// second envelope's later scan time lists it first.
TEST(FindingsStore, AScanTotalIsStoredRoundedHalfToEven) {
  TempDatabase file;
  FindingsStore store(file.path());
  store.init_db().get();
  store.store_scan(make_envelope("acme", {make_finding("acme", "vol-1", 1234.5678)})).get();
  store.store_scan(make_envelope("acme", {make_finding("acme", "vol-2", 0.125)}, "2026-01-16T00:00:00+00:00"))
      .get();
  const auto scans = store.list_scans("acme").get();
  ASSERT_EQ(scans.size(), 2u);
  EXPECT_EQ(scans[0]["total_monthly_waste_usd"], 0.12);
  EXPECT_EQ(scans[1]["total_monthly_waste_usd"], 1234.57);
}


// The bytes of the file at `path`.
std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The message of what `work` throws; "<no error>" when it throws nothing.
template <class F>
std::string error_of(F&& work) {
  try {
    work();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// An older findings table reads the columns the migrations add as NULL;
// one that lacks any other column, or a table, is refused naming the file
// and what it lacks, by history's open and by a scan's check alike, and
// left as it was.
TEST(FindingsStore, OnlyTheColumnsTheMigrationsAddMayBeMissing) {
  struct Case {
    const char* dropped;  // "table.column", or a table
    // The expected text after the path; empty means the file must open, its missing column read as
    // NULL.
    std::string error;    // after the path; empty: read with NULL
  };
  const std::vector<Case> cases = {
      {"findings.priority_label", ""},
      {"findings.estimated_monthly_waste_usd",
       " is not a Corvane findings database it can read: its findings table has no column "
       "estimated_monthly_waste_usd; it was left unchanged"},
      {"findings.finding_hash", "its findings table has no column finding_hash"},
      {"scans.manifest_hash", "its scans table has no column manifest_hash"},
      {"scans", "it has no scans table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dropped);
    TempDatabase file;
    {
      FindingsStore today(file.path());
      today.init_db().get();
      today.store_scan(make_envelope("acme", {make_finding("acme", "vol-1", 8.0)})).get();
      today.close().get();
    }
    // "table.column" becomes ALTER TABLE ... DROP COLUMN; a bare name becomes DROP TABLE.
    const std::string dropped = c.dropped;
    const auto dot = dropped.find('.');
    query(file.path(), dot == std::string::npos ? "DROP TABLE " + dropped
                                                : "ALTER TABLE " + dropped.substr(0, dot) + " DROP COLUMN " +
                                                      dropped.substr(dot + 1));
    const std::string before = bytes_of(file.path());
    FindingsStore history(file.path());
    // The reading open and the scan's check run on separate stores over the same reshaped file.
    const std::string opened = error_of([&] { history.open_existing().get(); });
    FindingsStore scan(file.path());
    const std::string checked = error_of([&] { scan.check_keepable().get(); });
    if (c.error.empty()) {
      EXPECT_EQ(opened, "<no error>");
      EXPECT_EQ(checked, "<no error>");
      EXPECT_EQ(history.summarize_waste("acme").get()["by_priority"]["unscored"]["count"], 1);
    } else {
      EXPECT_NE(opened.find(file.path() + " is not a Corvane findings database it can read: "), std::string::npos)
          << opened;
      EXPECT_NE(opened.find(c.error), std::string::npos) << opened;
      // A scan makes a table that is not there when it keeps the scan.
      EXPECT_EQ(checked, dot == std::string::npos ? "<no error>" : opened);
    }
    history.close().get();
    // Neither the refused open nor the check changed a byte of the file.
    EXPECT_EQ(bytes_of(file.path()), before);
  }
}

// A database is upgraded only in the transaction that stores a scan: a
// store that fails leaves it as it was, one that succeeds upgrades it.
TEST(FindingsStore, AnOlderDatabaseIsUpgradedOnlyWithTheScanKeptInIt) {
  TempDatabase file;
  // The schema script alone gives the older layout without the priority columns.
  query(file.path(), _SCHEMA_SQL);
  // The trigger makes every scans insert fail, so the upgrade and the scan must fail together.
  query(file.path(),
        "CREATE TRIGGER refuse BEFORE INSERT ON scans BEGIN SELECT RAISE(ABORT, 'no room today'); END");
  const std::string before = bytes_of(file.path());
  FindingsStore refused(file.path());
  EXPECT_EQ(error_of([&] { refused.init_db_storing(make_envelope("acme", {})).get(); }),
            file.path() + " refused the change: no room today");
  // Unchanged bytes show the migrations were rolled back with the refused scan.
  EXPECT_EQ(bytes_of(file.path()), before);
  // No rollback journal is left behind by the failed attempt.
  EXPECT_FALSE(fs::exists(file.path() + "-journal"));

  query(file.path(), "DROP TRIGGER refuse");
  FindingsStore kept(file.path());
  const std::string scan_id = kept.init_db_storing(make_envelope("acme", {make_finding("acme", "v", 1.0)})).get();
  EXPECT_EQ(kept.list_scans("acme").get().at(0)["scan_id"], scan_id);
  kept.close().get();
  // The successful store kept its scan and also added the two migrated columns: 23 + 2 = 25.
  EXPECT_EQ(column(query(file.path(), "PRAGMA table_info(findings)"), 1).size(), 25u);
}

// What SQLite reports reaches the caller in words naming the file, never
// in SQLite's own.
TEST(FindingsStore, SqliteFailuresAreSaidInWordsNamingTheFile) {
  TempDatabase full;
  FindingsStore filling(full.path());
  filling.init_db().get();
  // Caps the file at one page through the store's connection, so the 200-finding scan cannot fit
  // and SQLite reports the database full.
  ASSERT_EQ(sqlite3_exec(filling.db(), "PRAGMA max_page_count = 1", nullptr, nullptr, nullptr), SQLITE_OK);
  std::vector<Finding> many;
  for (int i = 0; i < 200; ++i) many.push_back(make_finding("acme", "vol-" + std::to_string(i), 1.0));
  EXPECT_EQ(error_of([&] { filling.store_scan(make_envelope("acme", many)).get(); }),
            full.path() + ": the disk is full");
  // The full-disk failure rolled back the whole scan, scans row included.
  EXPECT_TRUE(filling.list_scans("acme").get().empty()) << "nothing of the scan was kept";

  TempDatabase damaged;
  {
    FindingsStore store(damaged.path());
    store.init_db().get();
    store.store_scan(make_envelope("acme", many)).get();
  }
  {
    // Every page past the first, where the tables' rows are, overwritten.
    const auto size = fs::file_size(damaged.path());
    std::fstream file(damaged.path(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(4096);
    const std::string noise(size - 4096, '\xa5');
    file.write(noise.data(), static_cast<std::streamsize>(noise.size()));
  }
  FindingsStore reading(damaged.path());
  // The damage may surface when opening or only on the first read, so both run under one error_of.
  const std::string read = error_of([&] {
    reading.open_existing().get();
    reading.summarize_waste("acme").get();
  });
  EXPECT_EQ(read, damaged.path() + " is damaged: its contents are not a whole SQLite database");

  TempDatabase not_database;
  { std::ofstream(not_database.path()) << std::string(4096, 'x'); }
  FindingsStore other(not_database.path());
  EXPECT_EQ(error_of([&] { other.open_existing().get(); }),
            not_database.path() + " is not an SQLite database; it was left unchanged");

  // A folder that does not exist makes the open itself fail, and the message says so naming the
  // path.
  FindingsStore nowhere("/nonexistent-corvane-dir/x.db");
  EXPECT_EQ(error_of([&] { nowhere.init_db().get(); }),
            "/nonexistent-corvane-dir/x.db cannot be opened: it or its folder does not exist");
}
}  // namespace
}  // namespace corvane::store
