#include "corvane/cli/commands/keeping.h"

#include <fmt/format.h>

#include "corvane/base/json_words.h"
#include "corvane/cli/commands/common.h"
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

ScanKeeping::ScanKeeping(KeepSettings settings, std::string tenant_id, bool dry_run)
    : settings_(std::move(settings)), tenant_id_(std::move(tenant_id)) {
  check_s3_store_options(settings_.s3_store, settings_.s3_bucket);
  if (settings_.db && settings_.db->empty()) throw UsageError("--db needs a file path");
  if (settings_.s3_store) store::validate_tenant_id(tenant_id_);
  if (settings_.baseline) {
    output::ScanEnvelope baseline = [&] {
      try {
        return drift::load_baseline_envelope(*settings_.baseline);
      } catch (const std::exception& e) {
        // "Baseline file not found: <path>" names it already; the others do not.
        const std::string words = json_error_words(e);
        if (words.find(*settings_.baseline) != std::string::npos) throw;
        throw CliError("Baseline " + *settings_.baseline + " cannot be used: " + words);
      }
    }();
    // Another tenant's findings would only seem to recur or resolve.
    if (baseline.tenant_id != tenant_id_)
      throw UsageError("Baseline " + *settings_.baseline + " is a scan of tenant '" + baseline.tenant_id +
                       "', not of tenant '" + tenant_id_ + "' (--tenant)");
    baseline_ = std::move(baseline.findings);
  }
  if (settings_.db && !dry_run) {
    db_ = std::make_unique<store::FindingsStore>(*settings_.db);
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
                       const std::optional<std::string>& written_to) {
  if (!written_to) return store(envelope, session, err);
  try {
    store(envelope, session, err);
  } catch (const std::exception& e) {
    throw CliError(std::string(e.what()) + " (the scan itself is in " + *written_to + ")");
  }
}

void ScanKeeping::store(const output::ScanEnvelope& envelope,
                        const std::shared_ptr<aws::sdk::Session>& session, std::ostream& err) {
  if (db_) {
    const std::string scan_id = db_->store_scan(envelope).get();
    if (!console_settings().quiet) err << "Stored scan " << scan_id << " in " << *settings_.db << std::endl;
  }
  if (settings_.s3_store) {
    if (!session) throw CliError("--s3-store needs AWS credentials");
    store::S3ScanStore history(session, *settings_.s3_bucket);
    const std::string key = history.save(envelope.to_dict(), tenant_id_);
    if (!console_settings().quiet)
      err << "Saved scan to s3://" << *settings_.s3_bucket << "/" << key << std::endl;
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
