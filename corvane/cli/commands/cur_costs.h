// What `corvane scan` and `corvane doctor` do with --cur-database,
// --cur-table, --cur-output-location, --cur-region and --cur-lookback-days:
// the Cost and Usage Report table is checked before the scan, and after it
// the findings' estimates give way to the actual costs the report shows.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "corvane/base/json.h"
#include "corvane/core/finding.h"
#include "corvane/core/scan_services.h"
#include "corvane/pricing/cur/athena_client.h"

namespace corvane::cli {

// The failed-rules entry of a CUR enrichment that could not be done whole.
inline constexpr const char* kCurFailureId = "CUR-ENRICHMENT";

struct CurSettings {
  std::optional<std::string> database;         // --cur-database
  std::optional<std::string> table;            // --cur-table
  std::optional<std::string> output_location;  // --cur-output-location s3://BUCKET/PREFIX/
  std::string region = "us-east-1";            // --cur-region
  bool region_given = false;                   // --cur-region was on the command line
  int lookback_days = 30;                      // --cur-lookback-days
  bool lookback_given = false;                 // --cur-lookback-days was on the command line

  bool requested() const { return database.has_value() || table.has_value(); }
};

// Registers the five --cur-* options on `cmd`.
void add_cur_options(CLI::App& cmd, CurSettings& settings);

// Throws UsageError naming the option: a database or table given without
// the other, an empty database, a table name other than letters, digits and
// underscores, an output location that is not an s3:// URI, a region not
// shaped like one, a look-back below 1. Sends nothing.
void check_cur_settings(const CurSettings& settings);

// One scan's CUR enrichment. Made before the scan: it checks that the table
// can be read, so a wrong table is known before anything is scanned.
class CurCosts {
 public:
  // `sleeper` absent: the real sleep between Athena status checks.
  CurCosts(const CurSettings& settings, const AwsSessionInterface& session, cur::PollSleeper sleeper = {});
  ~CurCosts();

  // Puts the report's costs into `findings`. When the table check failed,
  // a query failed or a row was skipped, appends one entry to
  // `failed_rules` ({"rule_id": "CUR-ENRICHMENT", "region", "error"}), so
  // the scan is partial: estimates kept for want of a working query are
  // never passed off as "no cost data".
  void enrich(std::vector<Finding>& findings, std::vector<Json>& failed_rules);

  // "Actual costs from the CUR: 2 of 7 finding(s) (cur_db.cur_table, last 30 day(s))".
  std::string summary() const;

 private:
  CurSettings settings_;
  std::unique_ptr<cur::AthenaClient> client_;
  std::string problem_;  // why the table cannot be used; empty when it can
  std::size_t replaced_ = 0;
  std::size_t findings_ = 0;
};

// doctor's line: "CUR table: OK, cur_db.cur_table can be read in us-east-1"
// or "CUR table: FAILED: ...". Sets `healthy` to false on failure.
std::string cur_table_line(const CurSettings& settings, const AwsSessionInterface& session, bool& healthy);

}  // namespace corvane::cli
