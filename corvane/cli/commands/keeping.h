// What `corvane scan` does with --db, --s3-store and --baseline: the scan
// is compared with a saved baseline before its envelope is made, and the
// envelope is kept in the SQLite store and the S3 history afterwards.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "corvane/base/atomic_file.h"
#include "corvane/core/finding.h"
#include "corvane/drift/engine.h"
#include "corvane/output/manifest.h"
#include "corvane/providers/aws/sdk/session.h"

namespace corvane::store {
class FindingsStore;
}

namespace corvane::cli {

// Where a scan is kept and what it is compared with.
struct KeepSettings {
  std::optional<std::string> db;         // --db PATH: the SQLite store (created if absent)
  bool s3_store = false;                 // --s3-store
  std::optional<std::string> s3_bucket;  // --s3-store-bucket BUCKET
  std::optional<std::string> baseline;   // --baseline FILE: a saved scan envelope
};

// Registers --db, --s3-store, --s3-store-bucket and --baseline on `cmd`.
void add_keep_options(CLI::App& cmd, KeepSettings& settings);

// Throws UsageError when `path`, given as --db, exists and is not a regular
// file (a FIFO, a device, a folder): it can hold no findings database; or
// when its full path is longer than a database can be opened by.
void check_database_file(const std::string& path);

// The journal made beside a findings database while it changes, for
// check_file_writable.
const MadeBeside& database_journal();

// Throws UsageError naming --tenant when the S3 history would refuse
// `tenant` (its own rule, checked before any request).
void check_s3_history_tenant(const std::string& tenant);

class KeepingSection;

// Where a scan went: the stores that hold it, in the order they were kept
// ("s.json", "h.db", "s3://bucket/key", "standard output"), and the error of
// each store that failed, naming it.
struct KeptIn {
  std::vector<std::string> stores;
  std::vector<std::string> failures;
};

// The scan's side of keeping. Made before anything is scanned, so bad
// options and an unreadable baseline stop the scan before any AWS call.
class ScanKeeping {
 public:
  // Checks an existing --db database now, read-only, so a file that cannot
  // hold the scan fails before the scan; the database is made or upgraded
  // only when the scan is kept, so a scan that keeps nothing leaves it as
  // it was, or leaves none. Throws UsageError for --s3-store without a
  // bucket (or a bucket without --s3-store), an empty --db, a tenant id the
  // S3 history refuses (with --s3-store) and a baseline of another tenant
  // (naming both), and what FindingsStore::check_keepable and
  // drift::load_baseline throw. With `dry_run` the options are checked and
  // the baseline read, but no database is opened or created.
  ScanKeeping(KeepSettings settings, std::string tenant_id, bool dry_run = false);
  ~ScanKeeping();

  // Marks the findings' drift against the baseline; none without one.
  // Baseline findings outside `scope` (what the scan evaluated) are counted
  // as not re-evaluated, never resolved.
  std::optional<drift::DriftSummary> compare(std::vector<Finding>& findings,
                                             const drift::EvaluatedScope& scope);

  // Stores the envelope in --db, then in --s3-store, as asked, within
  // `section` (which names each store kept), names where on `err` and adds
  // each store to `kept`. `session` is the SDK session the S3 history makes
  // its own client from. A store that fails costs no other: its error,
  // naming it, is added to kept.failures (a database made for this scan is
  // then removed).
  void keep(const output::ScanEnvelope& envelope, const std::shared_ptr<aws::sdk::Session>& session,
            std::ostream& err, KeepingSection& section, KeptIn& kept);

 private:
  void store_in_db(const output::ScanEnvelope& envelope, std::ostream& err, KeepingSection& section);
  std::string store_in_s3(const output::ScanEnvelope& envelope,
                          const std::shared_ptr<aws::sdk::Session>& session, std::ostream& err,
                          KeepingSection& section);

  KeepSettings settings_;
  std::string tenant_id_;
  bool dry_run_;
  std::optional<std::vector<Finding>> baseline_;
  std::unique_ptr<store::FindingsStore> db_;
};

// The error of a scan that could not be kept everywhere: each failure, then
// where the scan is ("(the scan itself is in s.json and on standard
// output)"), when anywhere.
std::string keeping_failed(const KeptIn& kept);

// "Drift: 2 new, 5 recurring, 1 resolved (+12.5% findings)"; with baseline
// findings not re-evaluated, ", 3 not re-evaluated" after "resolved"; for a
// partial scan, ". " and the partial-scan notice at the end.
std::string drift_line(const drift::DriftSummary& summary, const output::ScanEnvelope& envelope);

}  // namespace corvane::cli
