// `corvane history`: the scans kept in the SQLite findings store (--db) or
// the S3 scan history (--s3-store-bucket), for one tenant (--tenant):
// list, show, summary, delete, link and tenants. Results are JSON on
// standard output (links as plain lines), messages on standard error.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/base/errors.h"
#include "corvane/base/json.h"
#include "corvane/base/terminal_text.h"
#include "corvane/base/pyfloat.h"
#include "corvane/base/text.h"
#include "corvane/cli/commands/command.h"
#include "corvane/cli/commands/common.h"
#include "corvane/cli/commands/keeping.h"
#include "corvane/core/enums.h"
#include "corvane/iam/policy.h"
#include "corvane/output/reader_figures.h"
#include "corvane/providers/aws/sdk/session.h"
#include "corvane/store/bucketvault.h"
#include "corvane/store/database.h"

namespace corvane::cli {

namespace {

const std::vector<std::string> kActions = {"list", "show", "summary", "delete", "link", "tenants"};

struct HistorySettings {
  std::string action;               // one of kActions
  std::optional<std::string> scan;  // SCAN: a scan id (--db) or an object key (S3)
  std::optional<std::string> db;
  std::optional<std::string> s3_bucket;
  std::optional<std::string> aws_profile;
  std::string tenant_id = "default";
  // Filters of `show`; `summary` honours rule, category, confidence and region.
  std::optional<std::string> rule_id;
  std::optional<std::string> category;
  std::optional<std::string> confidence;
  std::optional<std::string> region;
  std::optional<std::string> account_id;
  std::optional<std::string> status;
  std::int64_t limit = 100;
  std::int64_t offset = 0;
  int expires_in = 3600;  // link lifetime in seconds
};

void write_json(std::ostream& out, const Json& value) { out << py_dumps(value, {.indent = 2}) << "\n"; }

Json findings_json(const std::vector<Finding>& findings) {
  Json out = Json::array();
  for (const auto& f : findings) out.push_back(f.to_dict());
  return out;
}

// Opens the SQLite store at `path`. History never creates or alters a
// database: a mistyped path is named instead of answered with an empty one,
// and only `delete` may change rows. A database from before a migration is
// read as it stands.
std::unique_ptr<store::FindingsStore> open_database(const std::string& path, bool writable) {
  check_database_file(path);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw CliError("No findings database at " + path);
  // SQLite would open a file it cannot change for reading and fail at the
  // first change in its own words; the journal beside it needs the folder.
  if (writable) check_file_writable("--db", path, database_journal());
  auto db = std::make_unique<store::FindingsStore>(path);
  db->open_existing(writable).get();
  return db;
}

bool is_set(const std::optional<std::string>& text) { return text && !text->empty(); }

// The findings of a stored envelope object that pass the equality filters, paged.
Json filter_findings(const Json& findings, const HistorySettings& s) {
  const std::vector<std::pair<const char*, const std::optional<std::string>*>> tests = {
      {"rule_id", &s.rule_id}, {"category", &s.category},     {"confidence", &s.confidence},
      {"region", &s.region},   {"account_id", &s.account_id}, {"drift_status", &s.status}};
  Json out = Json::array();
  std::int64_t skipped = 0;
  for (const Json& f : findings) {
    bool keep = true;
    for (const auto& [key, wanted] : tests) {
      if (!is_set(*wanted)) continue;
      const bool match =
          f.contains(key) && (key == std::string("rule_id") && f[key].is_string()
                                  ? ascii_lower(f[key].get<std::string>()) == ascii_lower(**wanted)
                                  : f[key] == **wanted);
      if (!match) keep = false;
    }
    if (!keep) continue;
    if (skipped++ < s.offset) continue;
    if (static_cast<std::int64_t>(out.size()) >= s.limit) break;
    out.push_back(f);
  }
  return out;
}

// Throws CliError, as `show` words it, unless the tenant has the scan s.scan.
void require_scan(store::FindingsStore& db, const HistorySettings& s) {
  for (const auto& row : db.list_scans(s.tenant_id).get())
    if (row["scan_id"] == *s.scan) return;
  throw CliError("No scan " + *s.scan + " for tenant " + s.tenant_id + " in " + *s.db);
}

// A database answers for every tenant it holds, exactly as kept: also one
// an earlier version kept that --tenant would refuse today.
void check_database_tenant(store::FindingsStore& db, const std::string& tenant) {
  try {
    check_tenant_option(tenant);
  } catch (const UsageError&) {
    const auto held = db.list_tenants().get();
    if (std::find(held.begin(), held.end(), tenant) == held.end()) throw;
  }
}

int history_in_database(const HistorySettings& s, std::ostream& out, std::ostream& err) {
  refuse_output_that_is_input(std::nullopt, "", {{"--db", s.db}});
  if (s.action == "delete") say_what_stands_on_stop();
  const auto db = open_database(*s.db, s.action == "delete");
  const std::string& tenant = s.tenant_id;
  if (s.action != "tenants") check_database_tenant(*db, tenant);
  // The whole result is made before any of it is written: a command that
  // fails writes nothing to standard output.
  std::optional<Json> result;
  if (s.action == "list") {
    Json scans = Json::array();
    for (auto& row : db->list_scans(tenant).get()) scans.push_back(std::move(row));
    result = std::move(scans);
  } else if (s.action == "show") {
    require_scan(*db, s);
    store::FindingFilter filter{.category = s.category,
                                .confidence = s.confidence,
                                .region = s.region,
                                .rule_id = s.rule_id,
                                .drift_status = s.status,
                                .scan_id = s.scan,
                                .account_id = s.account_id,
                                .limit = s.limit,
                                .offset = s.offset};
    result = findings_json(db->list_findings(tenant, filter).get());
  } else if (s.action == "summary") {
    if (is_set(s.scan)) {
      require_scan(*db, s);
    } else {
      // Summing every kept scan counts a finding once per scan it is in: say over how many.
      const std::size_t scans = db->list_scans(tenant).get().size();  // read first: no half line on failure
      err << "Summary over all " << scans << " stored scan(s) of tenant " << with_control_characters_escaped(tenant)
          << "; give a scan id for one scan\n";
    }
    store::FindingFilter filter{.category = s.category,
                                .confidence = s.confidence,
                                .region = s.region,
                                .rule_id = s.rule_id,
                                .scan_id = s.scan};
    result = db->summarize_waste(tenant, filter).get();
    // The stored totals add every finding; a reader's headline counts each resource once.
    store::FindingFilter all = filter;
    all.limit = -1;
    const auto figures = output::reader_figures(db->list_findings(tenant, all).get());
    err << "Each resource counted once: $" << format_money(figures.monthly_waste_usd) << "/mo";
    if (const auto overlap = output::overlap_line(figures)) err << " (" << *overlap << ")";
    err << "\n";
  } else if (s.action == "delete") {
    // The deletion commits whole before a stop ends the command, and the
    // stop's last line says whether it did.
    KeepingSection section;
    if (!db->delete_scan(tenant, *s.scan).get())
      throw CliError("No scan " + *s.scan + " for tenant " + tenant + " in " + *s.db);
    section.changed("scan " + *s.scan + " was deleted");
    // An earlier version may have kept a tenant id holding control characters.
    err << "Deleted scan " << *s.scan << " of tenant " << with_control_characters_escaped(tenant) << "\n";
  } else if (s.action == "tenants") {
    result = Json(db->list_tenants().get());
  }
  db->close().get();
  if (result) write_json(out, *result);
  return 0;
}

int history_in_bucket(const HistorySettings& s, std::ostream& out, std::ostream& err) {
  aws::sdk::SessionOptions options;
  options.profile_name = s.aws_profile;
  store::S3ScanStore history(std::make_shared<aws::sdk::Session>(options), *s.s3_bucket);
  const std::string& tenant = s.tenant_id;
  // S3 deletes and links a key that names nothing without a word.
  if ((s.action == "show" || s.action == "delete" || s.action == "link") &&
      !history.has_scan(*s.scan, tenant))
    throw CliError("No scan " + *s.scan + " for tenant " + tenant + " in s3://" + *s.s3_bucket);
  if (s.action == "list") {
    Json scans = Json::array();
    for (const auto& r : history.list_scans(tenant, s.limit))
      scans.push_back({{"tenant_id", r.tenant_id},
                       {"timestamp", r.timestamp},
                       {"s3_key", r.s3_key},
                       {"size_bytes", r.size_bytes},
                       {"last_modified", r.last_modified ? Json(*r.last_modified) : Json(nullptr)}});
    write_json(out, scans);
  } else if (s.action == "show") {
    auto envelope = history.load(*s.scan, tenant);
    if (!envelope) throw CliError("Stored object " + *s.scan + " holds no scan");
    const bool filtered = is_set(s.rule_id) || is_set(s.category) || is_set(s.confidence) ||
                          is_set(s.region) || is_set(s.account_id) || is_set(s.status) || s.offset != 0 ||
                          s.limit != 100;
    if (filtered) (*envelope)["findings"] = filter_findings(envelope->value("findings", Json::array()), s);
    write_json(out, *envelope);
  } else if (s.action == "delete") {
    history.delete_scan(*s.scan, tenant);
    err << "Deleted s3://" << *s.s3_bucket << "/" << *s.scan << "\n";
  } else if (s.action == "link") {
    // The links are the result the user asked for: they go to standard output only.
    // Both are made before either is printed: a refused input prints neither.
    const store::ScanLinks links = history.get_links(*s.scan, tenant, s.expires_in);
    out << links.presigned_url << "\n";
    out << links.dashboard_url << "\n";
  } else if (s.action == "tenants") {
    write_json(out, Json(history.list_tenants()));
  }
  return 0;
}

template <class E>
std::string words_of() {
  std::string words;
  for (const auto& [member, text] : EnumInfo<E>::members)
    words += (words.empty() ? "" : ", ") + std::string(text);
  return words;
}

// A filter of a set of words takes its value in any case ("high" is HIGH)
// and refuses a word outside the set, naming the set: an unknown word would
// only answer with nothing found.
template <class E>
void match_filter_word(std::optional<std::string>& value, const char* option) {
  if (!value) return;
  for (const auto& [member, text] : EnumInfo<E>::members) {
    if (ascii_lower(text) == ascii_lower(*value)) {
      value = std::string(text);
      return;
    }
  }
  throw UsageError(std::string(option) + " takes " + words_of<E>() + ", not '" + *value + "'");
}

// What each option of `history` takes, as a refusal of an empty value says it
// (the numbers are refused as the command line is read), and every option an
// action may leave unapplied.
const std::vector<std::pair<std::string, std::string>>& option_values() {
  static const std::vector<std::pair<std::string, std::string>> values = {
      {"scan", "a scan id (--db) or an object key (--s3-store-bucket)"},
      {"--db", "the path of a findings database"},
      {"--s3-store-bucket", "the name of the bucket of the S3 scan history"},
      {"--profile", "the name of an AWS profile"},
      {"--tenant", "a tenant id"},
      {"--rule", "a rule id such as AWS-EBS-001"},
      {"--category", words_of<Category>()},
      {"--confidence", words_of<Confidence>()},
      {"--region", "a region name such as us-east-1"},
      {"--account", "a 12-digit AWS account id"},
      {"--status", words_of<DriftStatus>()},
      {"--limit", "a whole number"},
      {"--offset", "a whole number"},
      {"--expires-in", "a number of seconds from 1 to 604800"}};
  return values;
}

// The options each action applies beyond its store (--db or
// --s3-store-bucket, and --profile with the bucket) and its SCAN.
std::vector<std::string> applied_options(const std::string& action, bool in_bucket) {
  if (action == "list")
    return in_bucket ? std::vector<std::string>{"--tenant", "--limit"} : std::vector<std::string>{"--tenant"};
  if (action == "show")
    return {"--tenant",  "--rule",   "--category", "--confidence", "--region",
            "--account", "--status", "--limit",    "--offset"};
  if (action == "summary") return {"--tenant", "--rule", "--category", "--confidence", "--region"};
  if (action == "delete") return {"--tenant"};
  if (action == "link") return {"--tenant", "--expires-in"};
  return {};  // tenants: every tenant of the store
}

const CLI::Option* given_option(const CLI::App& command, const std::string& name) {
  const CLI::Option* option = command.get_option_no_throw(name);
  return option != nullptr && option->count() > 0 ? option : nullptr;
}

// Refuses an option given with an empty value: an empty filter would be
// read as none, an empty number as 0.
void refuse_empty_values(const CLI::App& command) {
  for (const auto& [name, takes] : option_values()) {
    const CLI::Option* option = given_option(command, name);
    if (option == nullptr || name == "--tenant") continue;  // a database may hold the empty tenant
    for (const auto& value : option->results())
      if (value.empty())
        throw UsageError((name == "scan" ? "SCAN" : name) + " takes " + takes + ", not an empty value");
  }
}

// Refuses the options the action does not apply, which it would ignore
// without a word, naming the ones it takes.
void refuse_unapplied_options(const CLI::App& command, const HistorySettings& s) {
  const bool in_bucket = s.s3_bucket.has_value();
  refuse_without(command, {"--profile"}, in_bucket, "--s3-store-bucket");
  const std::vector<std::string> applied = applied_options(s.action, in_bucket);
  auto joined = [](const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
  };
  std::vector<std::string> ignored;
  for (const auto& [name, takes] : option_values()) {
    if (name == "scan" || name == "--db" || name == "--s3-store-bucket" || name == "--profile") continue;
    if (given_option(command, name) != nullptr &&
        std::find(applied.begin(), applied.end(), name) == applied.end())
      ignored.push_back(name);
  }
  if (ignored.empty()) return;
  throw UsageError("history " + s.action + " does not apply " + joined(ignored) + ": " +
                   (applied.empty() ? "it takes only the store"
                                    : std::string("with ") + (in_bucket ? "--s3-store-bucket" : "--db") +
                                          " it takes " + joined(applied)));
}

int run_history(const CLI::App& command, HistorySettings s, std::ostream& out, std::ostream& err) {
  if (std::find(kActions.begin(), kActions.end(), s.action) == kActions.end())
    throw UsageError("Unknown history action: " + s.action + " (list, show, summary, delete, link, tenants)");
  if (s.db.has_value() == s.s3_bucket.has_value())
    throw UsageError("history needs exactly one store: --db PATH or --s3-store-bucket BUCKET");
  if (s.db && s.action == "link")
    throw UsageError("history link needs the S3 history: give --s3-store-bucket BUCKET");
  if (s.s3_bucket && s.action == "summary")
    throw UsageError("history summary reads the SQLite store: give --db PATH");
  refuse_empty_values(command);
  const bool needs_scan = s.action == "show" || s.action == "delete" || s.action == "link";
  if (needs_scan && !is_set(s.scan)) throw UsageError("history " + s.action + " needs a SCAN");
  if (!needs_scan && s.scan && s.action != "summary")
    throw UsageError("history " + s.action + " takes no SCAN");
  // The S3 history's rules for tenant ids and keys, checked before any
  // request; a database is asked which tenants it holds.
  if (s.s3_bucket) {
    check_tenant_option(s.tenant_id);
    check_s3_history_tenant(s.tenant_id);
    if (needs_scan) {
      try {
        store::validate_scan_key(*s.scan, s.tenant_id);
      } catch (const ValueError& e) {
        throw UsageError(e.what());
      }
    }
  }
  if (s.account_id && !iam::is_valid_account_id(*s.account_id))
    throw UsageError("--account takes a 12-digit AWS account id, not '" + *s.account_id + "'");
  match_filter_word<Category>(s.category, "--category");
  match_filter_word<Confidence>(s.confidence, "--confidence");
  match_filter_word<DriftStatus>(s.status, "--status");
  refuse_unapplied_options(command, s);
  if (s.db) return history_in_database(s, out, err);
  return history_in_bucket(s, out, err);
}

}  // namespace

Command add_history_command(CLI::App& parent) {
  auto s = std::make_shared<HistorySettings>();
  auto* cmd = parent.add_subcommand("history", "List, show, summarise, delete and link kept scans");
  cmd->add_option("action", s->action, "list, show, summary, delete, link or tenants")->required();
  cmd->add_option("scan", s->scan, "The scan: its id in --db, its object key in the S3 history");
  cmd->add_option("--db", s->db, "SQLite findings database");
  cmd->add_option("--s3-store-bucket", s->s3_bucket, "Bucket of the S3 scan history");
  cmd->add_option("--profile", s->aws_profile, "AWS profile of the credentials (S3 history)");
  cmd->add_option("--tenant", s->tenant_id, "Tenant id (every action but tenants)")->capture_default_str();
  cmd->add_option("--rule", s->rule_id, "Only findings of this rule id, in any case (show, summary)");
  cmd->add_option("--category", s->category,
                  "Only findings of this category: orphaned, idle, ... (show, summary)");
  cmd->add_option("--confidence", s->confidence,
                  "Only findings of this confidence: HIGH, MEDIUM, LOW (show, summary)");
  cmd->add_option("--region", s->region, "Only findings in this region (show, summary)");
  cmd->add_option("--account", s->account_id, "Only findings of this 12-digit account id (show)");
  cmd->add_option("--status", s->status,
                  "Only findings of this drift status: NEW, RECURRING, RESOLVED (show)");
  constexpr auto kMostRows = std::numeric_limits<std::int64_t>::max();
  takes_whole_number(cmd->add_option("--limit", s->limit, "Findings (show) or scans (S3 list) at most")
                         ->capture_default_str(),
                     0, kMostRows);
  takes_whole_number(
      cmd->add_option("--offset", s->offset, "Findings skipped first (show)")->capture_default_str(), 0,
      kMostRows);
  takes_whole_number(
      cmd->add_option("--expires-in", s->expires_in, "Lifetime of a link in seconds, 1 to 604800 (link)")
          ->capture_default_str(),
      1, store::kMaxPresignSeconds);
  return {cmd, [s, cmd](std::ostream& out, std::ostream& err) { return run_history(*cmd, *s, out, err); }};
}

}  // namespace corvane::cli
