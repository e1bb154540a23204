// The multi-tenant SQLite findings store: one `scans` row per stored scan
// envelope and one `findings` row per finding, each tagged with its tenant.
//
// Every operation but construction, `db` and `_row_to_finding` runs on the
// store's own worker thread, which owns the one connection and runs the
// operations one at a time, whole, in the order they were asked for; each
// returns a future of its result. Every value reaches SQL as a bound
// parameter; statements are joined from fixed texts only.
//
// The database layout is documented in docs/formats/findings-database.md.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/base/json.h"
#include "corvane/core/finding.h"
#include "corvane/output/manifest.h"

struct sqlite3;

namespace corvane::store {

// The schema script: two tables and nine indexes, each IF NOT EXISTS.
extern const char* const _SCHEMA_SQL;
// Additive column migrations, run in order after the schema; a failure (the
// column exists) is ignored.
extern const std::vector<std::string> _MIGRATIONS;

// An error of the store: what SQLite reported, said in words naming the
// database ("h.db: the disk is full"), never in SQLite's, or a database the
// store refuses (another program's, a table of another shape).
class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  // SQLite's extended result code.
  int code() const { return code_; }

 private:
  int code_;
};

// Equality filters and paging of the findings queries. A text field that is
// absent or empty adds no condition. `rule_id` matches without regard to
// ASCII case.
struct FindingFilter {
  std::optional<std::string> category;
  std::optional<std::string> confidence;
  std::optional<std::string> region;
  std::optional<std::string> rule_id;
  std::optional<std::string> drift_status;
  std::optional<std::string> blast_radius;
  std::optional<std::string> resource_type;
  std::optional<std::string> scan_id;
  std::optional<std::string> account_id;  // list_findings only
  std::int64_t limit = 100;               // list_findings only
  std::int64_t offset = 0;                // list_findings only
};

// How long a statement waits for another connection's lock (another scan
// storing, a history command reading) before it fails with "database is
// locked".
inline constexpr int kBusyTimeoutMs = 5000;

class FindingsStore {
 public:
  // Opens nothing. ":memory:" names a private in-memory database.
  explicit FindingsStore(std::string db_path = ":memory:");
  // Closes the connection (errors ignored) after the operations already asked for.
  ~FindingsStore();
  FindingsStore(const FindingsStore&) = delete;
  FindingsStore& operator=(const FindingsStore&) = delete;

  const std::string& db_path() const { return _db_path; }

  // The open connection. Throws std::runtime_error "FindingsStore not
  // initialised. Call init_db() first." when the store is not open. For
  // inspection while no operation is pending.
  sqlite3* db() const;

  // Opens (creating) the database, runs the schema and the migrations. The
  // path is a file path, never a URI; statements wait up to kBusyTimeoutMs
  // for a lock. Throws DatabaseError when the file cannot be opened, when it
  // holds tables of another program and none of ours (nothing is changed),
  // or the schema fails (the store then stays closed), std::runtime_error
  // "FindingsStore already initialised; call close() first." when it is open.
  std::future<void> init_db();
  // Opens (creating) the database and, in one transaction, brings its
  // schema up to date and stores the envelope as store_scan does: a
  // database is upgraded only with a scan kept in it, and a failure leaves
  // it as it was. Returns the new scan id; the store stays open. Throws
  // what init_db and store_scan throw.
  std::future<std::string> init_db_storing(const output::ScanEnvelope& envelope);
  // Refuses (DatabaseError) an existing database a scan could not be kept
  // in: no SQLite database, another program's, or a table of another shape
  // (see open_existing). One without tables passes. Changes nothing and
  // leaves nothing open.
  std::future<void> check_keepable();
  // Opens the database for reading (and with `writable`, for changes to
  // its rows) without creating anything: no file, no table, no migration.
  // A database from before a migration is read as it stands: the columns
  // the migrations add read as NULL where it lacks them. A change a writer
  // left unfinished (a hot journal) is rolled back first, restoring the
  // last committed state.
  // Throws DatabaseError naming the path when it cannot be opened, is no
  // SQLite database, holds no scans or findings table, lacks a column no
  // migration adds (naming it), or holds a hot journal this user may not
  // roll back; the file is left as it was.
  std::future<void> open_existing(bool writable = false);
  // Closes the connection; does nothing when none is open.
  std::future<void> close();

  // Stores the envelope's scans row and all its findings in one transaction
  // and returns the new scan id (a UUID v4). Any failure (a duplicate
  // finding id, a full disk) rolls the transaction back, so a scan is
  // stored whole or not at all, and the error propagates.
  std::future<std::string> store_scan(const output::ScanEnvelope& envelope);

  // The tenant's findings matching `filters`, newest `scanned_at` first, then
  // by finding id so pages neither repeat nor skip rows.
  std::future<std::vector<Finding>> list_findings(const std::string& tenant_id, FindingFilter filters = {});
  // The tenant's finding of that id, or none (also for another tenant's id).
  std::future<std::optional<Finding>> get_finding(const std::string& tenant_id,
                                                  const std::string& finding_id);
  // The tenant's scans, newest first: objects of the keys scan_id, tenant_id,
  // provider, regions (a list), scan_profile, scanned_at, manifest_hash,
  // finding_count, total_monthly_waste_usd, pricing_basis, discount_factor.
  std::future<std::vector<Json>> list_scans(const std::string& tenant_id);
  // Removes the tenant's scan and its findings in one transaction (rolled
  // back on failure). True when a scans row was removed.
  std::future<bool> delete_scan(const std::string& tenant_id, const std::string& scan_id);
  // Every tenant id that has a stored scan, in code-point order.
  std::future<std::vector<std::string>> list_tenants();
  // The tenant waste summary (13 keys). Filters: category, confidence,
  // region, rule_id and scan_id; the pricing basis covers all the tenant's findings.
  std::future<Json> summarize_waste(const std::string& tenant_id, FindingFilter filters = {});

  // The finding of one `findings` row read as a column-name -> value object.
  // Throws what JSON parsing and Finding::from_dict throw.
  static Finding _row_to_finding(const Json& row);

 private:
  class Worker;

  // Runs `work` on the worker thread; its result or exception goes to the future.
  template <class T>
  std::future<T> submit(std::function<T()> work);

  // What reads name in FROM for a table of the open database (see read_from).
  const std::string& _from(const std::string& table) const;

  std::string _db_path;
  sqlite3* _db = nullptr;  // touched only on the worker thread (db() excepted)
  // Per table, set when the store opens: a database from before a migration
  // is read as it stands, the columns the migrations add as NULL.
  std::map<std::string, std::string> _read_from;
  std::unique_ptr<Worker> worker_;
};

}  // namespace corvane::store
