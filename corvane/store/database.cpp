/*
 * Keeps scan results in an SQLite file. Each FindingsStore owns one connection, and every public
 * call becomes a task for a single worker thread that runs tasks one at a time and hands back a
 * future, so the connection is used only on that thread. init_db, init_db_storing and
 * open_existing each reject a database holding only other programs' tables. They then record, per
 * table, the text to name in FROM (read_sources), so a database made before a migration is read
 * without being changed. Writes run inside BEGIN IMMEDIATE transactions, reads are scoped to one
 * tenant, and SQLite failures travel as SqliteFailure on the worker and reach callers as
 * DatabaseError in words naming the file.
 */
#include "corvane/store/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <variant>

#include "corvane/base/digest.h"
#include "corvane/base/log.h"
#include "corvane/base/pyfloat.h"

namespace corvane::store {

// Run as one script through sqlite3_exec. IF NOT EXISTS lets it run on every open: an existing
// database keeps its tables and indexes, and only missing ones are made. migrated_layout also runs
// it in memory to learn the expected columns.
const char* const _SCHEMA_SQL = R"sql(
CREATE TABLE IF NOT EXISTS scans (
    scan_id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    provider TEXT NOT NULL,
    regions TEXT NOT NULL,
    scan_profile TEXT NOT NULL,
    scanned_at TEXT NOT NULL,
    manifest_hash TEXT NOT NULL,
    finding_count INTEGER NOT NULL DEFAULT 0,
    total_monthly_waste_usd REAL NOT NULL DEFAULT 0.0,
    pricing_basis TEXT NOT NULL DEFAULT 'on-demand',
    discount_factor REAL,
    metadata_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_scans_tenant ON scans(tenant_id);
CREATE INDEX IF NOT EXISTS idx_scans_scanned_at ON scans(tenant_id, scanned_at);
CREATE TABLE IF NOT EXISTS findings (
    finding_id TEXT PRIMARY KEY,
    scan_id TEXT NOT NULL,
    tenant_id TEXT NOT NULL,
    cloud TEXT NOT NULL,
    account_id TEXT NOT NULL,
    region TEXT NOT NULL,
    resource_id TEXT NOT NULL,
    resource_type TEXT NOT NULL,
    rule_id TEXT NOT NULL,
    category TEXT NOT NULL,
    confidence TEXT NOT NULL,
    blast_radius TEXT NOT NULL,
    drift_status TEXT,
    ownership_signal TEXT NOT NULL DEFAULT 'UNKNOWN',
    estimated_monthly_waste_usd REAL,
    cumulative_waste_usd REAL,
    adjusted_monthly_waste_usd REAL,
    pricing_basis TEXT NOT NULL DEFAULT 'on-demand',
    evidence_json TEXT NOT NULL DEFAULT '{}',
    tags_json TEXT NOT NULL DEFAULT '{}',
    remediation_json TEXT,
    scanned_at TEXT NOT NULL,
    finding_hash TEXT NOT NULL,
    FOREIGN KEY (scan_id) REFERENCES scans(scan_id)
);
CREATE INDEX IF NOT EXISTS idx_findings_tenant ON findings(tenant_id);
CREATE INDEX IF NOT EXISTS idx_findings_scan ON findings(scan_id);
CREATE INDEX IF NOT EXISTS idx_findings_category ON findings(tenant_id, category);
CREATE INDEX IF NOT EXISTS idx_findings_confidence ON findings(tenant_id, confidence);
CREATE INDEX IF NOT EXISTS idx_findings_rule ON findings(tenant_id, rule_id);
CREATE INDEX IF NOT EXISTS idx_findings_region ON findings(tenant_id, region);
CREATE INDEX IF NOT EXISTS idx_findings_drift ON findings(tenant_id, drift_status);
)sql";

// Each entry adds one column, so running one on a database that already has that column fails;
// make_schema takes that failure as already done. migrated_layout derives from this list which
// columns an older database may lack.
const std::vector<std::string> _MIGRATIONS = {
    "ALTER TABLE findings ADD COLUMN priority_score REAL",
    "ALTER TABLE findings ADD COLUMN priority_label TEXT",
};

namespace {

constexpr const char* kLogger = "corvane.store.database";
// Thrown as std::runtime_error, not DatabaseError, by db() whenever no connection is open.
constexpr const char* kNotInitialised = "FindingsStore not initialised. Call init_db() first.";
// Returned with every waste summary under pricing_caveat.
constexpr const char* kPricingCaveat =
    "Estimates use public on-demand pricing and do not reflect commitment discounts, negotiated rates, or "
    "EDP terms. Actual savings may be lower.";

using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// A failure SQLite reported, not yet put in words: the operation that met
// it says it for its database (in_words). SQLite's own message is kept only
// where it is not SQLite's (the text a trigger of the database raises).
struct SqliteFailure {
  int code;              // extended result code
  int system_error = 0;  // errno behind an I/O or open failure
  std::string message;   // SQLite's message
};

// With a connection, the connection's own extended code, errno and message are thrown instead of
// `code`, since they carry more detail; with none, only `code` is known.
[[noreturn]] void fail(sqlite3* db, int code) {
  if (db == nullptr) throw SqliteFailure{code, 0, ""};
  throw SqliteFailure{sqlite3_extended_errcode(db), sqlite3_system_errno(db), sqlite3_errmsg(db)};
}

// Used both when SQLITE_READONLY_ROLLBACK reaches in_words and by open_for_reading when its
// writable retry fails. The journal is named by appending -journal to the path, e.g. data.db gives
// data.db-journal.
std::string hot_journal_words(const std::string& path) {
  return path + " cannot be read: " + path +
         "-journal holds a change that a writer left unfinished (it was stopped mid-way), and rolling it "
         "back needs write access to " + path +
         " and its folder; run corvane history list --db " + path +
         " as a user who may write them: that restores the last committed state";
}

// What SQLite reported, said in words for the database at `path`: the
// user reads no SQLite text.
std::string in_words(const SqliteFailure& f, const std::string& path) {
  // Extended codes are matched first because these few need words of their own; every other code
  // falls through to the switch on its primary code.
  switch (f.code) {
    case SQLITE_READONLY_ROLLBACK:
      return hot_journal_words(path);
    case SQLITE_READONLY_DBMOVED:
      return path + " was moved or removed while it was open";
    case SQLITE_CONSTRAINT_TRIGGER:  // the database's own trigger, in its own words
      return path + " refused the change: " + f.message;
    case SQLITE_CONSTRAINT_PRIMARYKEY:
    case SQLITE_CONSTRAINT_UNIQUE:
      return path + " already holds a scan or finding of the same id: each is stored once";
    default:
      break;
  }
  // The low 8 bits of an extended code are its primary code, so every extended I/O error masks to
  // SQLITE_IOERR and lands in one case.
  switch (f.code & 0xff) {
    case SQLITE_FULL:
      return path + ": the disk is full";
    case SQLITE_CORRUPT:
      return path + " is damaged: its contents are not a whole SQLite database";
    case SQLITE_NOTADB:
      return path + " is not an SQLite database; it was left unchanged";
    case SQLITE_READONLY:
      return path + " cannot be changed: the file, its folder or its disk is read-only";
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return path + " cannot be used: permission denied";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PROTOCOL:
      // kBusyTimeoutMs is turned into whole seconds by integer division, so any part below a
      // second is dropped from the message.
      return path + " is locked by another program, still after waiting " +
             std::to_string(kBusyTimeoutMs / 1000) + " seconds; try again when it is done";
    case SQLITE_NOMEM:
      return "there was not enough memory to use " + path;
    case SQLITE_TOOBIG:
      return path + ": a value is too large to store";
    case SQLITE_NOLFS:
      return path + " is too large for this system";
    case SQLITE_CONSTRAINT:
      return path + " refused a value of the scan";
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
      // CANTOPEN and IOERR say little by themselves; the errno the connection recorded tells a
      // full disk, a used-up quota, a read-only disk, a permission refusal and a missing path
      // apart.
      switch (f.system_error) {
        case ENOSPC:
          return path + ": the disk is full";
        case EDQUOT:
          return path + ": the disk quota is used up";
        case EROFS:
          return path + " cannot be changed: its disk is read-only";
        case EACCES:
        case EPERM:
          // The same errno gets "opened" or "used" according to whether the failure was at open
          // time or during reading and writing.
          return path + ((f.code & 0xff) == SQLITE_CANTOPEN ? " cannot be opened" : " cannot be used") +
                 ": permission denied";
        case ENOENT:
          return path + " cannot be opened: it or its folder does not exist";
        case EISDIR:
          return path + " cannot be opened: it is a folder";
        case ENAMETOOLONG:
          return path + " cannot be opened: its name is too long";
        default:
          break;
      }
      // An errno not listed above still gets words, chosen by whether opening or reading and
      // writing failed.
      return (f.code & 0xff) == SQLITE_CANTOPEN ? path + " cannot be opened"
                                                : path + ": the disk could not be read or written";
    default:
      // The number shown is the full extended code, not its masked primary code.
      return path + " could not be used as a findings database (SQLite result code " +
             std::to_string(f.code) + ")";
  }
}

// One prepared statement with its values bound; finalised on destruction.
class Statement {
 public:
  // Prepares the first statement of `sql` and binds `values` to its ? placeholders in the order
  // given. A prepare or bind failure throws through fail.
  Statement(sqlite3* db, const std::string& sql, const std::vector<Value>& values = {}) : db_(db) {
    if (int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr); rc != SQLITE_OK) fail(db, rc);
    for (std::size_t i = 0; i < values.size(); ++i) {
      // SQLite numbers bind parameters from 1, not 0.
      const int at = static_cast<int>(i + 1);
      int rc = std::visit(
          [&](const auto& v) -> int {
            using V = std::decay_t<decltype(v)>;
            // The variant's alternative picks the bind call. Text is bound with its explicit byte
            // length and SQLITE_TRANSIENT, so SQLite takes its own copy and the string need not
            // outlive the bind.
            if constexpr (std::is_same_v<V, std::nullptr_t>)
              return sqlite3_bind_null(stmt_, at);
            else if constexpr (std::is_same_v<V, std::int64_t>)
              return sqlite3_bind_int64(stmt_, at, v);
            else if constexpr (std::is_same_v<V, double>)
              return sqlite3_bind_double(stmt_, at, v);
            else
              return sqlite3_bind_text(stmt_, at, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
          },
          values[i]);
      if (rc != SQLITE_OK) fail(db, rc);
    }
  }
  // sqlite3_finalize accepts a null handle, which is what prepare leaves for SQL with no statement
  // in it.
  ~Statement() { sqlite3_finalize(stmt_); }
  // Not copyable: a copy would finalise the same statement handle twice.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // True while a row is available.
  bool step() {
    // Any code other than ROW or DONE goes to fail, which is [[noreturn]], so control never
    // reaches the end of this bool function.
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, rc);
  }

  // The current row as column name -> value, in column order.
  Json row() const {
    // Integers stay 64-bit, reals stay double, NULL becomes JSON null, and text and blobs are read
    // as text of their byte length.
    Json out = Json::object();
    const int n = sqlite3_column_count(stmt_);
    for (int i = 0; i < n; ++i) {
      const std::string name = sqlite3_column_name(stmt_, i);
      switch (sqlite3_column_type(stmt_, i)) {
        case SQLITE_INTEGER:
          out[name] = static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
          break;
        case SQLITE_FLOAT:
          out[name] = sqlite3_column_double(stmt_, i);
          break;
        case SQLITE_NULL:
          out[name] = nullptr;
          break;
        default: {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
          // sqlite3_column_bytes is called after sqlite3_column_text, so it gives the length of
          // the text form; a null text pointer becomes an empty string.
          out[name] = std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
        }
      }
    }
    return out;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Steps the statement until DONE, discarding any rows. It is used for DDL, inserts, deletes and
// BEGIN, COMMIT and ROLLBACK.
void execute(sqlite3* db, const std::string& sql, const std::vector<Value>& values = {}) {
  Statement statement(db, sql, values);
  while (statement.step()) {
  }
}

// Collects every row as JSON. The statement is finalised when it leaves scope, even if a step
// throws midway.
std::vector<Json> fetch_all(sqlite3* db, const std::string& sql, const std::vector<Value>& values) {
  Statement statement(db, sql, values);
  std::vector<Json> rows;
  while (statement.step()) rows.push_back(statement.row());
  return rows;
}

// Runs a script of several statements. SQLite's message is freed at once because fail reads the
// error again from the connection.
void execute_script(sqlite3* db, const char* script) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, script, nullptr, nullptr, &message);
  sqlite3_free(message);
  if (rc != SQLITE_OK) fail(db, rc);
}

// The names of the database's own tables.
std::vector<Json> table_names(sqlite3* db) {
  // Names beginning sqlite_ are SQLite's internal tables, so they never make a database count as
  // holding tables.
  return fetch_all(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'", {});
}

// True when at least one of scans or findings is present; a database holding only one of them
// still counts as ours.
bool holds_our_tables(const std::vector<Json>& tables) {
  bool ours = false;
  for (const Json& row : tables) ours = ours || row["name"] == "scans" || row["name"] == "findings";
  return ours;
}

// Throws DatabaseError when the database holds tables and none of ours: it
// belongs to another program, and creating our tables in it would alter it.
void refuse_foreign_database(sqlite3* db, const std::string& path) {
  // A database with no tables passes and then gets our schema. One with tables but neither scans
  // nor findings is refused before anything is written.
  const auto tables = table_names(db);
  if (!tables.empty() && !holds_our_tables(tables))
    throw DatabaseError(SQLITE_ERROR,
                        path + " is not a Corvane findings database (it holds " +
                            std::to_string(tables.size()) +
                            " table(s) of another program and no scans or findings table); it was "
                            "left unchanged");
}

// A connection to `db_path` opened with `flags`, waiting for other
// connections' locks. Throws SqliteFailure.
sqlite3* open_connection(const std::string& db_path, int flags) {
  sqlite3* connection = nullptr;
  // A path is a path: this SQLite reads any "file:" name as a URI (with
  // its options), so such a relative name is opened as "./file:...".
  const std::string path = db_path.rfind("file:", 0) == 0 ? "./" + db_path : db_path;
  const int rc = sqlite3_open_v2(path.c_str(), &connection, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still return a handle holding the error details; they are read from it and
    // the handle is closed. With no handle, only rc is known.
    const SqliteFailure failure = connection ? SqliteFailure{sqlite3_extended_errcode(connection),
                                                             sqlite3_system_errno(connection), ""}
                                             : SqliteFailure{rc, 0, ""};
    // sqlite3_close_v2 accepts a null pointer, so this line serves both branches above.
    sqlite3_close_v2(connection);
    throw failure;
  }
  // Another process storing a scan holds the lock for a moment: wait.
  sqlite3_busy_timeout(connection, kBusyTimeoutMs);
  return connection;
}

// The columns of `table` in the database, in order (none when it has no such table).
std::vector<std::string> column_names(sqlite3* db, const std::string& table) {
  std::vector<std::string> names;
  for (const Json& row : fetch_all(db, "SELECT name FROM pragma_table_info(?)", {table}))
    names.push_back(row["name"].get<std::string>());
  return names;
}

// Both the reference layout and the read sources are built for exactly these two tables, in this
// order.
constexpr const char* kTables[] = {"scans", "findings"};

// Our tables' columns once every migration has run, in order, and those of
// them the migrations add: read from databases made in memory by the schema
// with and without the migrations, so the migration list stays the one
// record of what a database may lack.
struct Layout {
  // Per table, its column names in schema order after every migration has run.
  std::map<std::string, std::vector<std::string>> columns;
  std::set<std::string> added;  // "table.column"
};

const Layout& migrated_layout() {
  // Built once on first use; a function-local static is initialised thread-safely and then kept
  // for the life of the process.
  static const Layout layout = [] {
    auto made = [](bool migrated) {
      // Each call opens a fresh in-memory database, so the two layouts cannot affect each other or
      // any file on disk.
      sqlite3* memory = open_connection(":memory:", SQLITE_OPEN_READWRITE);
      // Closes the in-memory database on return, and also if the schema or a migration throws.
      const std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(memory, sqlite3_close_v2);
      execute_script(memory, _SCHEMA_SQL);
      if (migrated)
        for (const auto& migration : _MIGRATIONS) execute(memory, migration);
      std::map<std::string, std::vector<std::string>> out;
      for (const char* table : kTables) out[table] = column_names(memory, table);
      return out;
    };
    Layout out;
    out.columns = made(true);
    const auto first = made(false);
    // A column counts as added when it is present after the migrations but absent from the plain
    // schema; with the lists above, that means findings.priority_score and
    // findings.priority_label.
    for (const auto& [table, columns] : out.columns)
      for (const auto& column : columns)
        if (std::find(first.at(table).begin(), first.at(table).end(), column) == first.at(table).end())
          out.added.insert(table + "." + column);
    return out;
  }();
  return layout;
}

// What a read names in FROM for `table`: the table itself, or, where the
// database was made before a migration and never migrated, the table with
// each column a migration adds read as NULL, so every query reads it as it
// stands without changing it. Throws DatabaseError naming `path` and the
// column when the table lacks one no migration adds (or the table itself,
// unless `absent_table_allowed`): no query could read it right.
std::string read_source(sqlite3* db, const std::string& path, const std::string& table,
                        bool absent_table_allowed) {
  // An empty list means the table does not exist in this database.
  const std::vector<std::string> present = column_names(db, table);
  if (present.empty()) {
    if (absent_table_allowed) return table;
    throw DatabaseError(SQLITE_ERROR, path + " is not a Corvane findings database it can read: it has no " +
                                          table + " table; it was left unchanged");
  }
  const Layout& layout = migrated_layout();
  std::string columns;
  bool lacking = false;
  // Walks the migrated column order rather than the database's, so the subquery yields columns in
  // the order a fully migrated table would have.
  for (const auto& column : layout.columns.at(table)) {
    const bool has = std::find(present.begin(), present.end(), column) != present.end();
    // A missing column that no migration adds means a table of another shape; refusing here stops
    // a later query from failing or reading it wrongly.
    if (!has && !layout.added.contains(table + "." + column))
      throw DatabaseError(SQLITE_ERROR, path + " is not a Corvane findings database it can read: its " +
                                            table + " table has no column " + column +
                                            "; it was left unchanged");
    lacking = lacking || !has;
    // Example: a findings table without priority_score contributes "NULL AS priority_score" in
    // that column's place, and every present column is listed by name.
    columns += (columns.empty() ? "" : ", ") + (has ? column : "NULL AS " + column);
  }
  if (!lacking) return table;
  // For instance: (SELECT finding_id, ..., NULL AS priority_score, NULL AS priority_label FROM
  // findings) AS findings. Aliasing it with the table's name lets callers splice it after FROM and
  // keep writing column names unqualified.
  return "(SELECT " + columns + " FROM " + table + ") AS " + table;
}

// Returns the FROM text for each table, keyed by table name; the first table that fails stops the
// loop and its DatabaseError is thrown.
std::map<std::string, std::string> read_sources(sqlite3* db, const std::string& path,
                                                bool absent_tables_allowed = false) {
  std::map<std::string, std::string> out;
  for (const char* table : kTables) out[table] = read_source(db, path, table, absent_tables_allowed);
  return out;
}

// Brings the database's schema up to date: the tables and indexes it lacks,
// then the columns the migrations add. A migration that fails (the column
// exists) is ignored: it has run before.
void make_schema(sqlite3* db) {
  // The script creates only what is missing. A failure here is not caught and propagates to the
  // caller.
  execute_script(db, _SCHEMA_SQL);
  for (const auto& migration : _MIGRATIONS) {
    // A migration whose column already exists fails with an SQLite error, and it is skipped here.
    try {
      execute(db, migration);
    } catch (const SqliteFailure&) {
    }
  }
}

// Reads the file's schema, so the first read after opening is where SQLite's refusal over a hot
// journal surfaces, rather than the open itself.
constexpr const char* kFirstRead = "SELECT 1 FROM sqlite_master LIMIT 1";

// A read-only connection to the existing database at `path`, read once.
// SQLite refuses a read-only connection every read when a writer left a
// change unfinished (killed, or a power cut, in mid-transaction: a hot
// journal): it is rolled back first, as any writable connection would,
// which restores the last committed state and loses nothing committed.
// Throws DatabaseError in words when that needs write access this user
// lacks, SqliteFailure when the file cannot be read.
sqlite3* open_for_reading(const std::string& path) {
  sqlite3* connection = open_connection(path, SQLITE_OPEN_READONLY);
  if (sqlite3_exec(connection, kFirstRead, nullptr, nullptr, nullptr) == SQLITE_OK) return connection;
  const SqliteFailure failure{sqlite3_extended_errcode(connection), sqlite3_system_errno(connection),
                              sqlite3_errmsg(connection)};
  sqlite3_close_v2(connection);
  // Only the hot-journal case is retried; any other read failure reaches the caller as it stands.
  if (failure.code != SQLITE_READONLY_ROLLBACK) throw failure;
  // A file it may not write is opened read-only all the same: the read fails as before.
  sqlite3* writer = open_connection(path, SQLITE_OPEN_READWRITE);
  // The writable connection's first read makes SQLite roll the hot journal back itself.
  if (sqlite3_exec(writer, kFirstRead, nullptr, nullptr, nullptr) != SQLITE_OK) {
    const int code = sqlite3_extended_errcode(writer);
    sqlite3_close_v2(writer);
    // Another writer has it now: that one rolls it back.
    if ((code & 0xff) == SQLITE_BUSY) throw SqliteFailure{code, 0, ""};
    // Any other failure of the writable read means this user could not roll it back, e.g. the
    // folder is read-only, and the message says how to do it.
    throw DatabaseError(SQLITE_READONLY_ROLLBACK, hot_journal_words(path));
  }
  sqlite3_close_v2(writer);
  log::get(kLogger)->info("Rolled back the unfinished change left in {}-journal", path);
  // A fresh read-only connection now sees the restored, committed state.
  return open_connection(path, SQLITE_OPEN_READONLY);
}

// Runs `work` inside BEGIN IMMEDIATE ... COMMIT; any failure rolls back and
// rethrows. Every transaction here writes: taking the write lock first lets
// the busy timeout wait for another writer instead of failing on a lock
// upgrade.
template <class F>
auto in_transaction(sqlite3* db, F&& work) {
  // BEGIN IMMEDIATE takes the write lock at once, so a busy database is waited for here within the
  // busy timeout rather than failing later.
  execute(db, "BEGIN IMMEDIATE");
  try {
    // One template serves work returning nothing and work returning a value. The value is returned
    // only after COMMIT succeeds, so a failed commit throws instead.
    if constexpr (std::is_void_v<decltype(work())>) {
      work();
      execute(db, "COMMIT");
    } else {
      auto result = work();
      execute(db, "COMMIT");
      return result;
    }
  } catch (...) {
    // ROLLBACK's own result is ignored so that the original exception is the one the caller sees;
    // a failed COMMIT also ends up here.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// An empty optional is stored as SQL NULL, not as 0.
Value optional_real(const std::optional<double>& v) { return v ? Value(*v) : Value(nullptr); }

Value optional_text(const std::optional<std::string>& v) { return v ? Value(*v) : Value(nullptr); }

// The JSON text of a column: ", " and ": " separators, insertion order, ASCII.
std::string json_text(const Json& value) { return py_dumps(value); }

// A filter set to an empty string counts as not set and adds no condition.
bool is_set(const std::optional<std::string>& field) { return field && !field->empty(); }

// The WHERE text and its values: the tenant first, then the set fields in `fields` order.
struct Where {
  // Every query built from this starts scoped to one tenant.
  std::string text = "WHERE tenant_id = ?";
  std::vector<Value> values;
};

// Column names are spliced into the SQL text, while every value goes through a placeholder.
// Example: tenant t1 with category idle and rule_id aws-ebs-001 gives "WHERE tenant_id = ? AND
// category = ? AND rule_id = ? COLLATE NOCASE" with values t1, idle, aws-ebs-001.
Where where_of(const std::string& tenant_id,
               const std::vector<std::pair<const char*, const std::optional<std::string>*>>& fields) {
  Where where;
  where.values.emplace_back(tenant_id);
  for (const auto& [column, field] : fields) {
    if (!is_set(*field)) continue;
    where.text += std::string(" AND ") + column + " = ?";
    // Rule ids are matched without regard to (ASCII) case: "aws-ebs-001" is AWS-EBS-001.
    if (std::string_view(column) == "rule_id") where.text += " COLLATE NOCASE";
    where.values.emplace_back(**field);
  }
  return where;
}

// A money sum rounded to 2 places; SQLite's integer 0 (a sum over nothing) stays 0.
Json rounded(const Json& sum) {
  // A SUM over real values comes back as a float and is rounded to two places. An integer sum,
  // such as COALESCE's 0 when no row matched, is returned unchanged.
  if (sum.is_number_float()) return py_round(sum.get<double>(), 2);
  return sum;
}

// Null and empty values share the fallback key, e.g. findings with no drift_status are counted
// under "none".
std::string group_key(const Json& value, const char* fallback) {
  if (value.is_string() && !value.get<std::string>().empty()) return value.get<std::string>();
  return fallback;
}

// Inserts the envelope's scans row and its findings rows, within the
// caller's transaction, and returns the new scan id.
std::string insert_scan(sqlite3* connection, const output::ScanEnvelope& envelope) {
  // A fresh id on every call, so storing the same envelope twice makes two scans. Finding ids are
  // stored as given, so a repeated finding_id hits the primary key and the whole transaction rolls
  // back.
  const std::string scan_id = uuid4();
  // Regions are stored as a single JSON array text in one column; list_scans parses it back into
  // an array.
  Json regions = Json::array();
  for (const auto& region : envelope.regions) regions.push_back(region);
  // The envelope's integrity_checksum fills manifest_hash, its total is rounded to two places
  // before storing, and metadata_json is left NULL.
  execute(connection,
          "INSERT INTO scans (scan_id, tenant_id, provider, regions, scan_profile, scanned_at, "
          "manifest_hash, finding_count, total_monthly_waste_usd, pricing_basis, discount_factor) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {scan_id, envelope.tenant_id, envelope.provider, json_text(regions), envelope.scan_profile,
           envelope.scanned_at, envelope.integrity_checksum, envelope.finding_count,
           py_round(envelope.total_monthly_waste_usd, 2), envelope.pricing_basis,
           optional_real(envelope.discount_factor)});
  // Every finding row points at the new scans row. The inserts share the caller's transaction, so
  // a failure on any finding undoes the scan as well.
  for (const Finding& f : envelope.findings) {
    // Remediation and drift are optional and stored as NULL when absent, while evidence and tags
    // are always written as JSON text.
    const Value remediation = f.remediation ? Value(json_text(f.remediation->to_dict())) : Value(nullptr);
    const Value drift = f.drift_status ? Value(f.drift_status->text()) : Value(nullptr);
    // This insert names priority_score and priority_label, the two columns the migrations add.
    execute(connection,
            "INSERT INTO findings (finding_id, scan_id, tenant_id, cloud, account_id, region, "
            "resource_id, resource_type, rule_id, category, confidence, blast_radius, drift_status, "
            "ownership_signal, estimated_monthly_waste_usd, cumulative_waste_usd, "
            "adjusted_monthly_waste_usd, pricing_basis, evidence_json, tags_json, remediation_json, "
            "scanned_at, finding_hash, priority_score, priority_label) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {f.finding_id,
             scan_id,
             f.tenant_id,
             f.cloud.text(),
             f.account_id,
             f.region,
             f.resource_id,
             f.resource_type,
             f.rule_id,
             f.category.text(),
             f.confidence.text(),
             f.blast_radius.text(),
             drift,
             f.ownership_signal.text(),
             optional_real(f.estimated_monthly_waste_usd),
             optional_real(f.cumulative_waste_usd),
             optional_real(f.adjusted_monthly_waste_usd),
             f.pricing_basis,
             json_text(f.evidence),
             json_text(f.tags),
             remediation,
             f.scanned_at,
             f.finding_hash,
             optional_real(f.priority_score),
             optional_text(f.priority_label)});
  }
  return scan_id;
}

// Logs the envelope's own finding_count, not a count of the rows inserted.
void log_stored(const std::string& scan_id, const output::ScanEnvelope& envelope) {
  log::get(kLogger)->info("Stored scan {} for tenant {}: {} findings", scan_id, envelope.tenant_id,
                          envelope.finding_count);
}

}  // namespace

// One thread serving a queue of tasks in order.
class FindingsStore::Worker {
 public:
  // The thread starts in the member initialiser. thread_ is declared last, so the mutex, condition
  // and queue are already built when run() begins.
  Worker() : thread_([this] { run(); }) {}
  // Sets stopping_ under the lock, wakes the thread and joins it. Tasks already queued still run
  // first, because run() returns only once the queue is empty.
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }

  // Callable from any thread; the task runs later on the worker thread, in posting order.
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wakeups and a notify that was sent before the wait began.
        ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        // The queue is empty here only when stopping_ is set, so the thread exits only after
        // draining every task.
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs outside the lock so post() is not blocked while a task runs. Tasks from submit catch
      // their exceptions in the packaged_task, so none escape here.
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

template <class T>
std::future<T> FindingsStore::submit(std::function<T()> work) {
  // Whatever SQLite reports reaches the caller in words naming the database.
  auto task = std::make_shared<std::packaged_task<T()>>([this, work = std::move(work)]() -> T {
    try {
      return work();
    } catch (const SqliteFailure& failure) {
      // Only SqliteFailure is translated. DatabaseError and std::runtime_error thrown by the work
      // reach the future unchanged.
      throw DatabaseError(failure.code, in_words(failure, _db_path));
    }
  });
  std::future<T> result = task->get_future();
  worker_->post([task] { (*task)(); });
  return result;
}

// No connection is opened here; the worker thread starts at once and waits for its first task.
FindingsStore::FindingsStore(std::string db_path)
    : _db_path(std::move(db_path)), worker_(std::make_unique<Worker>()) {}

// The close is queued behind any pending tasks, so they finish first. Resetting worker_ then joins
// the thread once it has run the close.
FindingsStore::~FindingsStore() {
  worker_->post([this] {
    // sqlite3_close_v2 defers the close while statements remain open instead of failing, as
    // sqlite3_close can.
    if (_db) sqlite3_close_v2(_db);
    _db = nullptr;
  });
  worker_.reset();
}

// Called inside worker tasks to get the open connection, or to throw the not-initialised error.
sqlite3* FindingsStore::db() const {
  if (!_db) throw std::runtime_error(kNotInitialised);
  return _db;
}

namespace {

// Closes `connection` when `work` throws, and rethrows.
template <class F>
void closing_on_failure(sqlite3* connection, F&& work) {
  try {
    work();
  } catch (...) {
    sqlite3_close_v2(connection);
    throw;
  }
}

constexpr const char* kAlreadyOpen = "FindingsStore already initialised; call close() first.";

}  // namespace

std::future<void> FindingsStore::init_db() {
  return submit<void>([this] {
    // A second open would leave the first connection behind.
    if (_db) throw std::runtime_error(kAlreadyOpen);
    // Creates the file if it is missing; a new, empty file then receives the schema.
    sqlite3* connection = open_connection(_db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // The connection is stored in _db only after every check passes; until then it is closed on
    // any failure.
    closing_on_failure(connection, [&] {
      refuse_foreign_database(connection, _db_path);
      make_schema(connection);
      // Computed after make_schema, so for a database this call has just migrated, both tables are
      // read directly.
      _read_from = read_sources(connection, _db_path);
    });
    _db = connection;
    log::get(kLogger)->info("FindingsStore initialised at {}", _db_path);
  });
}

std::future<std::string> FindingsStore::init_db_storing(const output::ScanEnvelope& envelope) {
  // The envelope is copied into the task, because the caller's reference may be gone by the time
  // the worker runs it.
  return submit<std::string>([this, envelope] {
    if (_db) throw std::runtime_error(kAlreadyOpen);
    sqlite3* connection = open_connection(_db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    std::string scan_id;
    closing_on_failure(connection, [&] {
      refuse_foreign_database(connection, _db_path);
      // Schema creation and the scan insert share one transaction, so if the insert fails, tables
      // or columns created by this call are rolled back with it.
      scan_id = in_transaction(connection, [&] {
        make_schema(connection);
        read_sources(connection, _db_path);  // a table of another shape is named, not half-filled
        return insert_scan(connection, envelope);
      });
      // Computed again after the commit, for the store's later reads.
      _read_from = read_sources(connection, _db_path);
    });
    _db = connection;
    log::get(kLogger)->info("FindingsStore initialised at {}", _db_path);
    log_stored(scan_id, envelope);
    return scan_id;
  });
}

std::future<void> FindingsStore::check_keepable() {
  return submit<void>([this] {
    // Opens a read-only connection, rolling back a hot journal first when one is left, checks the
    // database, and closes the connection again; the store's own connection is neither needed nor
    // changed.
    sqlite3* connection = open_for_reading(_db_path);
    closing_on_failure(connection, [&] {
      refuse_foreign_database(connection, _db_path);
      // Missing tables are accepted here, so a database the schema could complete passes, but an
      // existing table of another shape does not.
      read_sources(connection, _db_path, /*absent_tables_allowed=*/true);
    });
    sqlite3_close_v2(connection);
  });
}

std::future<void> FindingsStore::open_existing(bool writable) {
  return submit<void>([this, writable] {
    if (_db) throw std::runtime_error(kAlreadyOpen);
    // A writable connection rolls a hot journal back itself.
    sqlite3* connection =
        writable ? open_connection(_db_path, SQLITE_OPEN_READWRITE) : open_for_reading(_db_path);
    closing_on_failure(connection, [&] {
      // Stricter than refuse_foreign_database: since nothing creates the schema here, a file with
      // no tables is refused as well.
      if (!holds_our_tables(table_names(connection)))
        throw DatabaseError(SQLITE_ERROR, _db_path +
                                              " is not a Corvane findings database (it holds no scans or "
                                              "findings table); it was left unchanged");
      // Absent tables are not allowed here, so a database holding only one of scans or findings is
      // refused.
      _read_from = read_sources(connection, _db_path);
    });
    _db = connection;
  });
}

std::future<void> FindingsStore::close() {
  return submit<void>([this] {
    if (!_db) return;
    // sqlite3_close fails rather than defers while statements are still open. In that case _db
    // stays set, so the store remains open and the failure goes to the caller.
    if (int rc = sqlite3_close(_db); rc != SQLITE_OK) fail(_db, rc);
    _db = nullptr;
    // Cleared so that a later open computes the read sources for its own database.
    _read_from.clear();
  });
}

// Returns the FROM text recorded at open. _read_from and _db are set and cleared together, and
// read_sources always records both tables.
const std::string& FindingsStore::_from(const std::string& table) const {
  db();  // not open: the not-initialised error, whichever is asked first
  return _read_from.at(table);
}

std::future<std::string> FindingsStore::store_scan(const output::ScanEnvelope& envelope) {
  return submit<std::string>([this, envelope] {
    // Fails with the not-initialised error before any transaction starts.
    sqlite3* connection = db();
    const std::string scan_id = in_transaction(connection, [&] { return insert_scan(connection, envelope); });
    log_stored(scan_id, envelope);
    return scan_id;
  });
}

std::future<std::vector<Finding>> FindingsStore::list_findings(const std::string& tenant_id,
                                                               FindingFilter filters) {
  return submit<std::vector<Finding>>([this, tenant_id, filters] {
    // Nine filters follow the tenant in the WHERE, in this order; unset or empty ones are skipped.
    Where where = where_of(tenant_id, {{"category", &filters.category},
                                       {"confidence", &filters.confidence},
                                       {"region", &filters.region},
                                       {"rule_id", &filters.rule_id},
                                       {"drift_status", &filters.drift_status},
                                       {"blast_radius", &filters.blast_radius},
                                       {"resource_type", &filters.resource_type},
                                       {"scan_id", &filters.scan_id},
                                       {"account_id", &filters.account_id}});
    where.values.emplace_back(filters.limit);
    where.values.emplace_back(filters.offset);
    std::vector<Finding> out;
    // LIMIT and OFFSET are bound last, matching the two final placeholders. Ordering by scanned_at
    // and then the finding_id primary key gives a total order, so pages do not overlap when
    // timestamps are equal.
    for (const Json& row : fetch_all(db(),
                                     "SELECT * FROM " + _from("findings") + " " + where.text +
                                         " ORDER BY scanned_at DESC, finding_id LIMIT ? OFFSET ?",
                                     where.values))
      out.push_back(_row_to_finding(row));
    return out;
  });
}

std::future<std::optional<Finding>> FindingsStore::get_finding(const std::string& tenant_id,
                                                               const std::string& finding_id) {
  return submit<std::optional<Finding>>([this, tenant_id, finding_id]() -> std::optional<Finding> {
    Statement statement(db(),
                        "SELECT * FROM " + _from("findings") + " WHERE tenant_id = ? AND finding_id = ?",
                        {tenant_id, finding_id});
    // tenant_id is part of the match, so a finding that belongs to another tenant comes back as
    // not found.
    if (!statement.step()) return std::nullopt;
    return _row_to_finding(statement.row());
  });
}

std::future<std::vector<Json>> FindingsStore::list_scans(const std::string& tenant_id) {
  return submit<std::vector<Json>>([this, tenant_id] {
    // Columns are named one by one, so metadata_json is not returned.
    std::vector<Json> rows = fetch_all(db(),
                                       "SELECT scan_id, tenant_id, provider, regions, scan_profile, "
                                       "scanned_at, manifest_hash, finding_count, total_monthly_waste_usd, "
                                       "pricing_basis, discount_factor FROM " +
                                           _from("scans") +
                                           " WHERE tenant_id = ? "
                                           "ORDER BY scanned_at DESC",
                                       {tenant_id});
    // regions is a NOT NULL column holding JSON text (see insert_scan), and it is returned as a
    // parsed array.
    for (Json& row : rows) row["regions"] = parse_json(row["regions"].get<std::string>());
    return rows;
  });
}

std::future<std::vector<std::string>> FindingsStore::list_tenants() {
  return submit<std::vector<std::string>>([this] {
    std::vector<std::string> tenants;
    for (const Json& row :
         fetch_all(db(), "SELECT DISTINCT tenant_id FROM " + _from("scans") + " ORDER BY tenant_id", {}))
      tenants.push_back(row["tenant_id"].get<std::string>());
    return tenants;
  });
}

std::future<bool> FindingsStore::delete_scan(const std::string& tenant_id, const std::string& scan_id) {
  return submit<bool>([this, tenant_id, scan_id] {
    sqlite3* connection = db();
    return in_transaction(connection, [&] {
      // Findings are deleted before their scan, so no finding is ever left pointing at a missing
      // scans row.
      execute(connection, "DELETE FROM findings WHERE tenant_id = ? AND scan_id = ?", {tenant_id, scan_id});
      execute(connection, "DELETE FROM scans WHERE tenant_id = ? AND scan_id = ?", {tenant_id, scan_id});
      // sqlite3_changes counts only the last statement, the scans delete, so the result tells
      // whether this tenant had that scan; findings removed with no matching scan still give
      // false.
      return sqlite3_changes(connection) > 0;
    });
  });
}

std::future<Json> FindingsStore::summarize_waste(const std::string& tenant_id, FindingFilter filters) {
  return submit<Json>([this, tenant_id, filters] {
    sqlite3* connection = db();
    // Summaries apply only these five filters; drift, blast radius, resource type and account are
    // not used here.
    const Where where = where_of(tenant_id, {{"category", &filters.category},
                                             {"confidence", &filters.confidence},
                                             {"region", &filters.region},
                                             {"rule_id", &filters.rule_id},
                                             {"scan_id", &filters.scan_id}});
    const std::string monthly = "COALESCE(SUM(estimated_monthly_waste_usd), 0) as monthly_waste_usd";
    auto query = [&](const std::string& select, const std::string& group_by) {
      std::string sql = select + " FROM " + _from("findings") + " " + where.text;
      if (!group_by.empty()) sql += " " + group_by;
      return fetch_all(connection, sql, where.values);
    };
    // With no matching row, COUNT gives 0 and each COALESCE gives integer 0, so exactly one totals
    // row always comes back and [0] is valid.
    const Json totals = query(
        "SELECT COUNT(*) as total_findings, "
        "COALESCE(SUM(estimated_monthly_waste_usd), 0) as total_monthly_waste_usd, "
        "COALESCE(SUM(cumulative_waste_usd), 0) as total_cumulative_waste_usd, "
        "COALESCE(SUM(adjusted_monthly_waste_usd), 0) as total_adjusted_monthly_waste_usd",
        "")[0];
    const auto by_category = query("SELECT category, COUNT(*) as count, " + monthly, "GROUP BY category");
    const auto by_confidence =
        query("SELECT confidence, COUNT(*) as count, " + monthly, "GROUP BY confidence");
    const auto by_blast =
        query("SELECT blast_radius, COUNT(*) as count, " + monthly, "GROUP BY blast_radius");
    // Drift groups carry a count only, with no money sum.
    const auto by_drift = query("SELECT drift_status, COUNT(*) as count", "GROUP BY drift_status");
    const auto by_priority =
        query("SELECT priority_label, COUNT(*) as count, " + monthly, "GROUP BY priority_label");

    std::set<std::string> bases;
    // Scoped by tenant alone, so the basis reflects all of the tenant's findings, not only the
    // filtered ones.
    for (const Json& row : fetch_all(
             connection, "SELECT DISTINCT pricing_basis FROM " + _from("findings") + " WHERE tenant_id = ?",
             {tenant_id})) {
      const Json& basis = row["pricing_basis"];
      if (basis.is_string() && !basis.get<std::string>().empty()) bases.insert(basis.get<std::string>());
    }
    // Example: the bases {on-demand} give on-demand, {on-demand, reserved} give mixed, and no
    // non-empty basis gives on-demand.
    const std::string pricing_basis = bases.empty()       ? "on-demand"
                                      : bases.size() == 1 ? *bases.begin()
                                                          : "mixed";

    // Keys each group by its value, with null or empty values under `fallback`: unscored for
    // priority, and the empty string for the others.
    auto groups = [](const std::vector<Json>& rows, const char* column, const char* fallback) {
      Json out = Json::object();
      for (const Json& row : rows)
        out[group_key(row[column], fallback)] =
            Json{{"count", row["count"]}, {"monthly_waste_usd", rounded(row["monthly_waste_usd"])}};
      return out;
    };
    const Json monthly_total = rounded(totals["total_monthly_waste_usd"]);
    // The annual figure is the already rounded monthly total times 12. An integer monthly 0 gives
    // integer 0, keeping the type SQLite returned.
    const Json annual_total = monthly_total.is_number_float()
                                  ? Json(py_round(monthly_total.get<double>() * 12, 2))
                                  : Json(monthly_total.get<std::int64_t>() * 12);
    Json drift = Json::object();
    for (const Json& row : by_drift) drift[group_key(row["drift_status"], "none")] = row["count"];

    Json summary = Json::object();
    summary["tenant_id"] = tenant_id;
    summary["total_findings"] = totals["total_findings"];
    summary["total_monthly_waste_usd"] = monthly_total;
    summary["total_annual_waste_usd"] = annual_total;
    summary["total_cumulative_waste_usd"] = rounded(totals["total_cumulative_waste_usd"]);
    summary["total_adjusted_monthly_waste_usd"] = rounded(totals["total_adjusted_monthly_waste_usd"]);
    summary["pricing_basis"] = pricing_basis;
    summary["by_category"] = groups(by_category, "category", "");
    summary["by_confidence"] = groups(by_confidence, "confidence", "");
    summary["by_blast_radius"] = groups(by_blast, "blast_radius", "");
    summary["by_priority"] = groups(by_priority, "priority_label", "unscored");
    summary["by_drift_status"] = drift;
    summary["pricing_caveat"] = kPricingCaveat;
    return summary;
  });
}

// Rebuilds the dict that Finding::from_dict reads: the three JSON text columns become parsed
// values under evidence, tags and remediation, and scan_id is left out.
Finding FindingsStore::_row_to_finding(const Json& row) {
  Json data = Json::object();
  // These defaults apply when the row lacks the column; evidence and tags then parse as empty
  // objects.
  Json evidence_text = "{}", tags_text = "{}", remediation_text = nullptr;
  for (const auto& [column, value] : row.items()) {
    if (column == "evidence_json")
      evidence_text = value;
    else if (column == "tags_json")
      tags_text = value;
    else if (column == "remediation_json")
      remediation_text = value;
    else if (column != "scan_id")
      data[column] = value;
  }
  auto parsed = [](const Json& text) {
    // A NULL evidence or tags column becomes an empty object, not null.
    return text.is_string() ? parse_json(text.get<std::string>()) : Json::object();
  };
  data["evidence"] = parsed(evidence_text);
  data["tags"] = parsed(tags_text);
  // Empty remediation text is treated like NULL and gives a null remediation.
  const bool has_remediation = remediation_text.is_string() && !remediation_text.get<std::string>().empty();
  data["remediation"] = has_remediation ? parse_json(remediation_text.get<std::string>()) : Json(nullptr);
  return Finding::from_dict(data);
}

}  // namespace corvane::store
