#include "corvane/cli/commands/keeping.h"

#include <fmt/format.h>

#include <filesystem>
#include <string_view>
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

namespace {

constexpr std::string_view kJournalSuffix = "-journal";

}  // namespace

void check_database_file(const std::string& path) {
  std::error_code ec;
  // SQLite opens a database by its full path, links followed, and names
  // its journal after it: 512 bytes at most for that name.
  constexpr std::size_t kMostFullPath = 512 - kJournalSuffix.size();
  const std::size_t full =
      std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec).native().size();
  if (!ec && full > kMostFullPath)
    throw UsageError("--db " + path + ": its full path is " + std::to_string(full) +
                     " bytes long, and a findings database can be opened only by one of at most " +
                     std::to_string(kMostFullPath) + " bytes");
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

const MadeBeside& database_journal() {
  static const MadeBeside* const instance = new MadeBeside{
      "the journal written beside it",
      [](const std::filesystem::path& db) { return db.string() + std::string(kJournalSuffix); }};
  return *instance;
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
    // Checked now, changed only when the scan is kept in it.
    store::FindingsStore existing(*settings_.db);
    const StopsHeld held;  // a journal a writer left is rolled back whole
    existing.check_keepable().get();
  }
}

ScanKeeping::~ScanKeeping() = default;

std::optional<drift::DriftSummary> ScanKeeping::compare(std::vector<Finding>& findings,
                                                        const drift::EvaluatedScope& scope) {
  if (!baseline_) return std::nullopt;
  return drift::compare(findings, &*baseline_, &scope);
}

namespace {

// A store's error as the user reads it, naming the store when its own text
// does not.
std::string failure_naming(const std::string& store, const std::string& lead, const std::exception& error) {
  const std::string reason = json_error_words(error);
  if (reason.find(store) != std::string::npos) return reason;
  return lead + store + ": " + reason;
}

}  // namespace

void ScanKeeping::keep(const output::ScanEnvelope& envelope,
                       const std::shared_ptr<aws::sdk::Session>& session, std::ostream& err,
                       KeepingSection& section, KeptIn& kept) {
  if (settings_.db && !dry_run_) {
    try {
      store_in_db(envelope, err, section);
      kept.stores.push_back(*settings_.db);
    } catch (const std::exception& e) {
      kept.failures.push_back(failure_naming(*settings_.db, "Cannot store the scan in ", e));
    }
  }
  if (settings_.s3_store) {
    try {
      kept.stores.push_back(store_in_s3(envelope, session, err, section));
    } catch (const std::exception& e) {
      kept.failures.push_back(failure_naming("s3://" + *settings_.s3_bucket, "Cannot save the scan to ", e));
    }
  }
}

std::string ScanKeeping::store_in_s3(const output::ScanEnvelope& envelope,
                                     const std::shared_ptr<aws::sdk::Session>& session, std::ostream& err,
                                     KeepingSection& section) {
  if (!session) throw CliError("--s3-store needs AWS credentials");
  store::S3ScanStore history(session, *settings_.s3_bucket);
  const std::string key = history.save(envelope.to_dict(), tenant_id_);
  const std::string where = "s3://" + *settings_.s3_bucket + "/" + key;
  section.kept(where);
  if (!console_settings().quiet) err << "Saved scan to " << where << std::endl;
  return where;
}

void ScanKeeping::store_in_db(const output::ScanEnvelope& envelope, std::ostream& err,
                              KeepingSection& section) {
  // Made now, with the scan to keep in it; removed again when the scan
  // cannot be kept in it.
  std::error_code ec;
  const bool made = !std::filesystem::exists(*settings_.db, ec);
  try {
    // An older database is upgraded in the transaction that keeps the scan.
    db_ = std::make_unique<store::FindingsStore>(*settings_.db);
    const std::string scan_id = db_->init_db_storing(envelope).get();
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

std::string keeping_failed(const KeptIn& kept) {
  std::string text;
  for (const auto& failure : kept.failures) text += (text.empty() ? "" : "; ") + failure;
  std::vector<std::string> files;
  bool on_standard_output = false;
  for (const auto& store : kept.stores) {
    if (store == "standard output") {
      on_standard_output = true;
    } else {
      files.push_back(store);
    }
  }
  if (files.empty() && !on_standard_output) return text;
  std::string where;
  for (std::size_t i = 0; i < files.size(); ++i)
    where += (i == 0 ? "in " : i + 1 == files.size() ? " and " : ", ") + files[i];
  if (on_standard_output) where += where.empty() ? "on standard output" : " and on standard output";
  return text + " (the scan itself is " + where + ")";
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
