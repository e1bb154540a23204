#include "corvane/cli/commands/keeping.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "corvane/base/atomic_file.h"
#include "corvane/base/errors.h"
#include "corvane/base/json_words.h"
#include "corvane/base/stop_signals.h"
#include "corvane/cli/commands/common.h"
#include "corvane/cli/remediate.h"
#include "corvane/output/partial_scan.h"
#include "corvane/store/bucketvault.h"
#include "corvane/store/database.h"

namespace corvane::cli {

void add_keep_options(CLI::App& cmd, KeepSettings& settings) {
  cmd.add_option("--db", settings.db, "Store the scan in this SQLite findings database (created if absent)");
  cmd.add_flag("--s3-store", settings.s3_store, "Save the scan to the S3 scan history");
  cmd.add_option("--s3-store-bucket", settings.s3_bucket, "Bucket of the S3 scan history (with --s3-store)");
  cmd.add_option("--baseline", settings.baseline,
                 "Saved scan envelope to compare with: findings are marked new, recurring or resolved");
}

void check_database_file(const std::string& path) {
  std::error_code ec;
  const auto type = std::filesystem::status(path, ec).type();
  if (type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::regular) return;
  const char* kind =
      type == std::filesystem::file_type::fifo        ? "a FIFO"
      : type == std::filesystem::file_type::directory ? "a folder"
      : type == std::filesystem::file_type::socket    ? "a socket"
      : type == std::filesystem::file_type::block || type == std::filesystem::file_type::character
          ? "a device"
          : "not a regular file";
  throw UsageError("--db " + path + " is " + kind + ": a findings database is a regular file");
}

void check_s3_history_tenant(const std::string& tenant) {
  try {
    store::validate_tenant_id(tenant);
  } catch (const ValueError& e) {
    throw UsageError(std::string("--tenant: ") + e.what());
  }
}

ScanKeeping::ScanKeeping(KeepSettings settings, std::string tenant_id, bool dry_run)
    : settings_(std::move(settings)), tenant_id_(std::move(tenant_id)), dry_run_(dry_run) {
  check_s3_store_options(settings_.s3_store, settings_.s3_bucket);
  if (settings_.db && settings_.db->empty()) throw UsageError("--db needs a file path");
  if (settings_.db) check_database_file(*settings_.db);
  if (settings_.s3_store) check_s3_history_tenant(tenant_id_);
  if (settings_.baseline) {
    output::ScanEnvelope baseline = [&] {
      try {
        return drift::load_baseline_envelope(*settings_.baseline);
      } catch (const FileNotFoundError&) {
        throw;  // "Baseline file not found: <path>" names it already
      } catch (const std::exception& e) {
        throw CliError(scan_file_fault("Baseline " + *settings_.baseline, e));
      }
    }();
    // Another tenant's findings would only seem to recur or resolve.
    if (baseline.tenant_id != tenant_id_)
      throw UsageError("Baseline " + *settings_.baseline + " is a scan of tenant '" + baseline.tenant_id +
                       "', not of tenant '" + tenant_id_ + "' (--tenant)");
    baseline_ = std::move(baseline.findings);
  }
  std::error_code ec;
  if (settings_.db && !dry_run && std::filesystem::exists(*settings_.db, ec)) {
    db_ = std::make_unique<store::FindingsStore>(*settings_.db);
    const StopsHeld held;  // a migration is finished whole: no journal left
    db_->init_db().get();
  }
}

ScanKeeping::~ScanKeeping() = default;

std::optional<drift::DriftSummary> ScanKeeping::compare(std::vector<Finding>& findings,
                                                        const drift::EvaluatedScope& scope) {
  if (!baseline_) return std::nullopt;
  return drift::compare(findings, &*baseline_, &scope);
}

void ScanKeeping::keep(const output::ScanEnvelope& envelope,
                       const std::shared_ptr<aws::sdk::Session>& session, std::ostream& err,
                       KeepingSection& section, const std::optional<std::string>& written_to) {
  if (!written_to) return store(envelope, session, err, section);
  try {
    store(envelope, session, err, section);
  } catch (const std::exception& e) {
    throw CliError(std::string(e.what()) + " (the scan itself is in " + *written_to + ")");
  }
}

void ScanKeeping::store(const output::ScanEnvelope& envelope,
                        const std::shared_ptr<aws::sdk::Session>& session, std::ostream& err,
                        KeepingSection& section) {
  if (settings_.db && !dry_run_) store_in_db(envelope, err, section);
  if (settings_.s3_store) {
    if (!session) throw CliError("--s3-store needs AWS credentials");
    store::S3ScanStore history(session, *settings_.s3_bucket);
    const std::string key = history.save(envelope.to_dict(), tenant_id_);
    const std::string where = "s3://" + *settings_.s3_bucket + "/" + key;
    section.kept(where);
    if (!console_settings().quiet) err << "Saved scan to " << where << std::endl;
  }
}

void ScanKeeping::store_in_db(const output::ScanEnvelope& envelope, std::ostream& err,
                              KeepingSection& section) {
  // Made now, with the scan to keep in it; removed again when the scan
  // cannot be kept in it.
  std::error_code ec;
  const bool made = !db_ && !std::filesystem::exists(*settings_.db, ec);
  try {
    if (!db_) {
      db_ = std::make_unique<store::FindingsStore>(*settings_.db);
      db_->init_db().get();
    }
    const std::string scan_id = db_->store_scan(envelope).get();
    section.kept(*settings_.db);
    if (!console_settings().quiet) err << "Stored scan " << scan_id << " in " << *settings_.db << std::endl;
  } catch (...) {
    if (made) {
      db_.reset();
      try {
        std::filesystem::remove(link_target(*settings_.db), ec);
      } catch (const std::system_error&) {
        // Links that go round: nothing was made.
      }
    }
    throw;
  }
}

std::string drift_line(const drift::DriftSummary& summary, const output::ScanEnvelope& envelope) {
  std::string line = fmt::format("Drift: {} new, {} recurring, {} resolved", summary.new_count,
                                 summary.recurring, summary.resolved);
  if (summary.not_reevaluated > 0) line += fmt::format(", {} not re-evaluated", summary.not_reevaluated);
  line += fmt::format(" ({:+.1f}% findings)", summary.percentage_change);
  if (const auto notice = output::partial_scan_notice(envelope)) line += ". " + *notice;
  return line;
}

}  // namespace corvane::cli
