// `corvane scan`: one account, or with --org every member account of the
// organization, in the regions given; or, with --dry-run / --estimate-cost,
// the plan of the AWS calls without making them.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/base/isotime.h"
#include "corvane/base/log.h"
#include "corvane/base/stop_signals.h"
#include "corvane/base/terminal_text.h"
#include "corvane/base/text.h"
#include "corvane/base/work_pool.h"
#include "corvane/cli/account_scanner.h"
#include "corvane/cli/commands/command.h"
#include "corvane/cli/commands/common.h"
#include "corvane/cli/commands/cur_costs.h"
#include "corvane/cli/commands/ingest.h"
#include "corvane/cli/commands/keeping.h"
#include "corvane/cli/commands/narrative.h"
#include "corvane/cli/commands/pricing_snapshot.h"
#include "corvane/cli/console.h"
#include "corvane/core/dry_run.h"
#include "corvane/core/priority.h"
#include "corvane/exemptions/exemption_checker.h"
#include "corvane/output/coverage.h"
#include "corvane/output/formatters.h"
#include "corvane/output/manifest.h"
#include "corvane/output/reader_figures.h"
#include "corvane/pricing/api_costs.h"
#include "corvane/pricing/cost_estimator.h"
#include "corvane/pricing/pricing_client.h"
#include "corvane/pricing/snapshot_loader.h"
#include "corvane/providers/aws/cost_explorer.h"
#include "corvane/providers/aws/multi_account.h"
#include "corvane/providers/aws/sdk/connection_pool.h"
#include "corvane/providers/aws/sdk/session.h"

namespace corvane::cli {

namespace {

// The most --workers. Each worker is a thread with a connection of the
// shared pool, and with --org an account thread too. Against an endpoint
// answering in 50 ms, six accounts in three regions scan in 6.2 s with 5
// workers, 1.4 s with 64 and no faster with 80; from about 100 on, requests
// wait on connections for 30 s, and tens of thousands cannot all be started.
constexpr int kMaxWorkers = 64;

struct ScanSettings {
  std::optional<std::string> aws_profile;  // --profile
  std::vector<std::string> regions;        // --region, repeatable; empty: the session's
  std::optional<std::string> rules;        // --rules, comma-separated ids
  std::string scan_profile = "quick";
  std::string tenant_id = "default";
  std::optional<double> discount_factor;
  std::string format = "json";
  std::optional<std::string> output;  // absent: `out`
  bool dry_run = false;
  bool estimate_cost = false;  // implies a dry run with the per-request cost table

  // Organization-wide scan (--org): every active account of the organization
  // the credentials manage, members through an assumed role.
  bool org = false;
  std::string role_name = "CorvaneReadOnly";  // --role-name
  std::optional<std::string> external_id;     // --external-id
  std::string exclude_accounts;               // --exclude-accounts, comma-separated account ids
  // --workers: rule runs in flight at once (with --org, also accounts
  // scanned at once); 1 runs everything one after the other.
  int workers = 5;

  bool ai_narrative = false;  // --ai-narrative: the model writes the narrative
  std::optional<std::string> ingest;  // --ingest compute-optimizer,cost-hub
  KeepSettings keep;          // --db, --s3-store, --s3-store-bucket, --baseline
  CurSettings cur;            // --cur-*: actual costs from the Cost and Usage Report
  std::optional<std::string> pricing_snapshot;  // --pricing-snapshot, CORVANE_PRICING_SNAPSHOT
};

// The sources --ingest names; none without it.
std::vector<std::string> ingest_sources(const ScanSettings& settings) {
  return settings.ingest ? parse_ingest_sources(*settings.ingest) : std::vector<std::string>{};
}

// The requested regions, else the session's, else an error naming the fix.
std::vector<std::string> scan_regions(const ScanSettings& settings) {
  auto regions = parse_regions(settings.regions);
  if (!regions.empty()) return regions;
  aws::sdk::SessionOptions options;
  options.profile_name = settings.aws_profile;
  const aws::sdk::Session probe(options);
  if (probe.region_name() && !probe.region_name()->empty()) return {*probe.region_name()};
  throw UsageError("No region given: pass --region or set AWS_REGION");
}

// The monthly waste as a percentage of the total spend Cost Explorer reports
// for the lookback window (the organization's, through a management
// account). Absent when Cost Explorer refuses or fails, or reports no spend:
// a share of an unknown total is not zero.
std::optional<double> spend_share(const AwsSessionInterface& session, double monthly_waste_usd,
                                  int lookback_days) {
  static const auto logger = log::get("corvane.cli.scan");
  try {
    aws::CostExplorerClient cost_explorer(session);
    const auto [start, end] = aws::CostExplorerClient::make_date_range(lookback_days);
    const auto spend = cost_explorer.get_total_monthly_spend(start, end);
    if (!spend) {
      logger->info("Total spend not available (Cost Explorer refused access); spend_context_pct left empty");
      return std::nullopt;
    }
    if (!(*spend > 0)) return std::nullopt;
    return monthly_waste_usd / *spend * 100.0;
  } catch (const std::exception& e) {
    logger->warn("Total spend could not be read from Cost Explorer: {}; spend_context_pct left empty",
                 e.what());
    return std::nullopt;
  }
}

// The scan's monthly waste as its summary line gives it: each resource
// once, "at least" when the scan is partial, and the overlap said when
// there is one ("at least $2,013.50/mo (37 findings on 30 resources; 6
// resources with several findings counted once)").
std::string headline_waste(const output::ScanEnvelope& envelope) {
  const auto figures = output::reader_figures(envelope);
  const auto overlap = output::overlap_line(figures);
  return output::at_least(figures) + "$" + aws::format_money(figures.monthly_waste_usd) + "/mo" +
         (overlap ? " (" + *overlap + ")" : "");
}

// " (IAM action needed: ec2:DescribeVolumes)" when `error` is an AWS refusal
// of an operation that one of `rules` is permitted by name; else "".
std::string needed_action(const std::string& error, const std::vector<RuleClassPtr>& rules,
                          const std::vector<std::string>& rule_ids) {
  for (const auto& rule : rules) {
    if (std::find(rule_ids.begin(), rule_ids.end(), rule->rule_id) == rule_ids.end()) continue;
    const std::string action = output::refused_action(error, rule->required_permissions);
    if (!action.empty()) return " (IAM action needed: " + action + ")";
  }
  return "";
}

// Warns about the rule runs that failed or skipped resources, before the
// summary line that counts them. Runs that failed with the same error share
// one line with their count, so one missing permission reads as one warning.
void warn_failed_rules(const output::ScanEnvelope& envelope, const std::vector<RuleClassPtr>& rules,
                       std::ostream& err) {
  const auto where = [](const Json& failure) {
    std::string text = failure.value("rule_id", "?") + " in " + failure.value("region", "?");
    if (failure.contains("account_id")) text += " of account " + failure.value("account_id", "?");
    return text;
  };
  std::vector<std::pair<std::string, std::vector<const Json*>>> groups;  // by error, first seen first
  for (const auto& failure : envelope.failed_rules) {
    const std::string error = failure.value("error", "?");
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == error; });
    if (group == groups.end()) group = groups.insert(groups.end(), {error, {}});
    group->second.push_back(&failure);
  }
  constexpr std::size_t kNamed = 5;
  for (const auto& [error, failures] : groups) {
    std::vector<std::string> rule_ids;
    for (const Json* failure : failures) rule_ids.push_back(failure->value("rule_id", "?"));
    // The error texts quote AWS replies.
    const std::string shown = without_control_characters(error + needed_action(error, rules, rule_ids));
    if (failures.size() == 1) {
      const Json& failure = *failures.front();
      std::string rule = failure.value("rule_id", "?") + " failed in " + failure.value("region", "?");
      if (failure.contains("account_id")) rule += " of account " + failure.value("account_id", "?");
      err << "warning: rule " << without_control_characters(rule) << ": " << shown << "\n";
      continue;
    }
    // Runs of one account (every run of a one-account scan) name it once.
    const std::string account = failures.front()->value("account_id", "");
    const bool one_account =
        !account.empty() && std::all_of(failures.begin(), failures.end(), [&](const Json* failure) {
          return failure->value("account_id", "") == account;
        });
    std::string named;
    for (std::size_t i = 0; i < failures.size() && i < kNamed; ++i) {
      const Json& failure = *failures[i];
      named += (i ? ", " : "") + (one_account ? failure.value("rule_id", "?") + " in " + failure.value("region", "?")
                                              : where(failure));
    }
    if (failures.size() > kNamed) named += ", +" + std::to_string(failures.size() - kNamed) + " more";
    err << "warning: " << failures.size() << " rule runs failed"
        << without_control_characters(one_account ? " in account " + account : "") << ": " << shown << " ("
        << without_control_characters(named) << ")\n";
  }
}

// Every (type, region) the pricing snapshot could not price during the
// scan, said once with how to get the prices, instead of once per resource.
void warn_unpriced(std::ostream& err) {
  if (const auto summary = pricing::unpriced_summary())
    err << "warning: " << without_control_characters(*summary) << "\n";
}

// What a partial scan left out, for its summary line: "2 rule run(s) failed
// or skipped resources, 1 account(s) not scanned" (only the non-zero parts).
std::string partial_note(const output::ScanEnvelope& envelope) {
  std::string note;
  if (!envelope.failed_rules.empty())
    note += std::to_string(envelope.failed_rules.size()) + " rule run(s) failed or skipped resources";
  if (!envelope.failed_accounts.empty())
    note += (note.empty() ? "" : ", ") + std::to_string(envelope.failed_accounts.size()) +
            " account(s) not scanned";
  return note;
}

// What a scan evaluated, for drift: the rules run, the regions, the
// accounts scanned and the rule runs that failed or skipped resources (an
// entry without "account_id" is `own_account`'s, as a one-account scan
// writes them).
drift::EvaluatedScope evaluated_scope(const std::string& tenant_id, const std::vector<RuleClassPtr>& rule_classes,
                                      const std::vector<std::string>& regions, std::set<std::string> accounts,
                                      const std::vector<Json>& failed_rules, const std::string& own_account = "") {
  drift::EvaluatedScope scope;
  scope.tenant_id = tenant_id;
  for (const auto& rule_class : rule_classes) {
    scope.rule_ids.insert(rule_class->rule_id);
    if (rule_class->is_global) scope.account_wide.insert(rule_class->rule_id);
  }
  scope.regions.insert(regions.begin(), regions.end());
  scope.accounts = std::move(accounts);
  for (const Json& failure : failed_rules)
    scope.incomplete_runs.insert({failure.value("rule_id", ""), failure.value("account_id", own_account),
                                  failure.value("region", "")});
  return scope;
}

// Nothing usable: some rule run or account failed and no rule run of any
// account returned, so not one resource was evaluated.
bool nothing_evaluated(const output::ScanEnvelope& envelope, std::size_t runs_completed) {
  return envelope.is_partial() && runs_completed == 0;
}

// The exit status of a scan whose output was written: 1 when nothing was
// evaluated, 3 when partial, else 0.
int written_scan_status(const output::ScanEnvelope& envelope, std::size_t runs_completed) {
  if (nothing_evaluated(envelope, runs_completed)) return kExitRuntimeError;
  return envelope.is_partial() ? kExitPartial : kExitSuccess;
}

// ", written to FILE" for the summary line; nothing for standard output.
std::string written_to(const std::optional<std::string>& output) {
  if (!output || *output == "-") return "";
  return ", written to " + *output;
}

// The scan's output through the formatter. On standard output a JSON
// document gets a final line feed so the shell prompt does not stick to its
// closing brace, and CSV on a terminal writes out the data's control
// characters as JSON does; files, pipes and redirects keep the formatter's
// bytes.
void emit_scan(const std::optional<std::string>& output, const output::BaseFormatter& formatter,
               const output::ScanEnvelope& envelope, std::ostream& out) {
  const bool to_standard_output = !output || *output == "-";
  const bool json_to_terminal_stream =
      to_standard_output && dynamic_cast<const output::JsonFormatter*>(&formatter) != nullptr;
  const output::CsvFormatter escaping_csv(/*escape_controls=*/true);
  const bool csv_to_terminal = to_standard_output && &out == &std::cout && ::isatty(STDOUT_FILENO) == 1 &&
                               dynamic_cast<const output::CsvFormatter*>(&formatter) != nullptr;
  const output::BaseFormatter& shown = csv_to_terminal ? escaping_csv : formatter;
  emit(output, [&](std::ostream& stream) {
    shown.write(envelope, stream);
    if (json_to_terminal_stream) stream << '\n';
  }, out);
}

// The scan kept in every store asked for before anything goes to standard
// output, so a reader that leaves early costs no store: the output file
// written beside its place, then, with stops waiting, put in place and the
// scan stored in --db and --s3-store; last, standard output or a FIFO or
// device given as --output. A store that fails costs no other: the scan
// still goes everywhere else, and the error names what failed and where the
// scan is.
void keep_scan(const std::optional<std::string>& output, const output::BaseFormatter& formatter,
               const output::ScanEnvelope& envelope, ScanKeeping& keeping,
               const std::shared_ptr<aws::sdk::Session>& session, std::ostream& out, std::ostream& err) {
  KeptIn kept;
  std::unique_ptr<FileReplacement> file;
  try {
    file = prepare_output(output, [&](std::ostream& stream) { formatter.write(envelope, stream); });
  } catch (const std::runtime_error& e) {
    kept.failures.push_back(e.what());  // "Cannot write output file s.json: ..." names it
  }
  const bool written_last = !file && kept.failures.empty();
  {
    KeepingSection section;
    if (file) {
      try {
        put_in_place(*file, *output, section);
        kept.stores.push_back(*output);
      } catch (const std::runtime_error& e) {
        kept.failures.push_back(e.what());
      }
    }
    keeping.keep(envelope, session, err, section, kept);
  }
  if (written_last) {
    try {
      emit_scan(output, formatter, envelope, out);
      kept.stores.push_back(!output || *output == "-" ? "standard output" : *output);
    } catch (const ReaderGone&) {
      if (kept.failures.empty()) throw;  // quietly, as every store asked for holds the scan
    } catch (const std::runtime_error& e) {
      kept.failures.push_back(e.what());
    }
  }
  if (!kept.failures.empty()) throw CliError(keeping_failed(kept));
}

// The closing line of a scan that evaluated nothing.
void say_nothing_evaluated(std::ostream& err) {
  err << "Scan failed: no rule run succeeded, nothing was evaluated (see warnings above); "
         "the output lists the failures" << std::endl;
}

// The organization-wide scan of `corvane scan --org`: one scan time for every
// account, the per-account scanner run for each account on the pool, the
// envelope with per-account summaries and the management account id.
int scan_organization(const ScanSettings& settings, const std::vector<RuleClassPtr>& rule_classes,
                      const std::vector<std::string>& regions, const output::BaseFormatter& formatter,
                      ScanKeeping& keeping, std::ostream& out, std::ostream& err) {
  const auto session = open_session(settings.aws_profile, regions.front());
  const auto pricing = std::make_shared<const pricing::PricingClient>(session.get());
  const pricing::CostEstimator estimator(pricing, settings.discount_factor);
  const ExemptionChecker exemption_checker;  // the default "corvane:exempt" tag
  const TimePoint scan_time = utc_now();
  std::optional<CurCosts> cur;
  if (settings.cur.requested()) cur.emplace(settings.cur, *session);

  // The organization scan's lines go to `err`, styled only on a terminal.
  std::optional<Console> console;
  if (&err == &std::cerr) {
    console.emplace();
  } else {
    console.emplace(err, CORVANE_THEME, false);
  }
  const StopAction stop_scan_on_console(end_on_stop(&*console));

  aws::MultiAccountOptions options;
  options.cost_estimator = &estimator;
  options.exemption_checker = &exemption_checker;
  options.tenant_id = settings.tenant_id;
  options.exclude_accounts = parse_account_ids(settings.exclude_accounts);
  options.external_id = settings.external_id;
  options.max_workers = settings.workers;
  options.console = &*console;

  std::atomic<std::size_t> runs_completed{0};
  const auto sources = ingest_sources(settings);
  std::mutex ingested_mutex;
  IngestCounts ingested;
  const auto scan_account = [scan_time, &runs_completed, &sources, &ingested_mutex,
                             &ingested](const aws::AccountScanRequest& request) {
    const AWSScanner scanner(request.session, request.rules, request.cost_estimator,
                             request.exemption_checker, request.tenant_id);
    AccountScanOptions account_options;
    account_options.scan_time = scan_time;
    account_options.account_id = request.account.account_id;
    account_options.pool = request.rule_pool;
    auto outcome = scanner.scan_with_status(request.regions, request.on_rule_progress, account_options);
    runs_completed += outcome.runs_completed;
    // Each account's recommendations are read with its own session.
    std::vector<Json> ingest_failures;
    if (!sources.empty()) {
      const auto counts = ingest_and_merge(request.session, sources, request.tenant_id, outcome.regions,
                                           request.account.account_id, outcome.findings, ingest_failures);
      const std::lock_guard<std::mutex> guard(ingested_mutex);
      ingested += counts;
    }
    // The organization listing names the account; its findings carry the name.
    for (auto& finding : outcome.findings) finding.account_name = request.account.account_name;
    aws::AccountScan scanned;
    scanned.findings = std::move(outcome.findings);
    // Rule failures of many accounts meet in one list: each names its account.
    for (const auto& failure : outcome.failed_rules) {
      Json entry = failure.to_dict();
      entry["account_id"] = request.account.account_id;
      scanned.failed_rules.push_back(std::move(entry));
    }
    for (auto& entry : ingest_failures) {
      entry["account_id"] = request.account.account_id;
      scanned.failed_rules.push_back(std::move(entry));
    }
    return scanned;
  };
  const aws::MultiAccountScanner scanner(session, settings.role_name, instantiate_rules(rule_classes),
                                         scan_account, options);
  auto result = scanner.scan(regions);
  // Every account the organization listed was excluded: a scan of nothing
  // is no result.
  if (result.account_results.empty() && result.failed_accounts.empty() && !options.exclude_accounts.empty())
    throw CliError(
        "No account is left to scan: --exclude-accounts names every active account of the organization");

  // The scan's result names no management account; the credentials' own account is it.
  std::optional<std::string> management_account;
  try {
    management_account = caller_account_id(*session, std::string(kFallbackRegion));
  } catch (const std::exception&) {
    management_account.reset();
  }

  if (cur) {
    // The cost report is read with the management account's credentials.
    const std::size_t before = result.failed_rules.size();
    cur->enrich(result.findings, result.failed_rules);
    for (std::size_t i = before; management_account && i < result.failed_rules.size(); ++i)
      result.failed_rules[i]["account_id"] = *management_account;
  }
  PriorityEngine().score_batch(result.findings);
  std::set<std::string> scanned_accounts;
  for (const auto& summary : result.account_results) scanned_accounts.insert(summary.account_id);
  const auto drift = keeping.compare(result.findings, evaluated_scope(settings.tenant_id, rule_classes, regions,
                                                                     std::move(scanned_accounts),
                                                                     result.failed_rules));

  output::ScanEnvelopeOptions envelope_options;
  envelope_options.discount_factor = settings.discount_factor;
  envelope_options.scanned_at = iso_format(scan_time);
  envelope_options.failed_rules = std::move(result.failed_rules);
  for (const auto& failed : result.failed_accounts)
    envelope_options.failed_accounts.push_back(failed.to_dict());
  for (const auto& summary : result.account_results)
    envelope_options.account_summaries.push_back(summary.to_dict());
  envelope_options.org_management_account_id = management_account;
  output::ScanEnvelope envelope(settings.tenant_id, "aws", regions, settings.scan_profile,
                                std::move(result.findings), std::move(envelope_options));
  envelope.spend_context_pct = spend_share(*session, envelope.total_monthly_waste_usd,
                                           static_cast<int>(AccountScanOptions{}.lookback_days));
  envelope.narrative = make_narrative(envelope, settings.ai_narrative, err).to_dict();

  keep_scan(settings.output, formatter, envelope, keeping, session->_session, out, err);

  // Each failed account already has its FAILED line above the totals.
  warn_failed_rules(envelope, rule_classes, err);
  warn_unpriced(err);
  if (nothing_evaluated(envelope, runs_completed)) {
    say_nothing_evaluated(err);
    return kExitRuntimeError;
  }
  if (envelope.is_partial())
    err << "Partial result: " << partial_note(envelope) << "; the totals leave them out"
        << written_to(settings.output) << "\n";
  else if (settings.output && *settings.output != "-")
    err << "Result written to " << *settings.output << "\n";
  // The accounts' lines and the organization's total count each resource once too.
  err << "Each resource counted once: " << headline_waste(envelope) << "\n";
  if (!sources.empty()) err << ingest_line(ingested) << "\n";
  if (cur) err << cur->summary() << "\n";
  if (drift) err << drift_line(*drift, envelope) << "\n";
  err << std::flush;
  return written_scan_status(envelope, runs_completed);
}

int run_scan(const ScanSettings& settings, const CLI::App& command, std::ostream& out, std::ostream& err) {
  say_what_stands_on_stop();
  // Everything the user typed is checked before any AWS call.
  check_scan_profile(settings.scan_profile);
  check_tenant_option(settings.tenant_id);
  refuse_without(command, {"--role-name", "--external-id", "--exclude-accounts"}, settings.org, "--org");
  if (settings.org) {
    check_role_name_option("--role-name", settings.role_name);
    if (settings.external_id) check_external_id_option("--external-id", *settings.external_id);
    parse_account_ids(settings.exclude_accounts);
  }
  const auto sources = ingest_sources(settings);
  check_cur_settings(settings.cur);
  use_pricing_snapshot(settings.pricing_snapshot);
  std::unique_ptr<output::BaseFormatter> formatter;
  try {
    formatter = output::get_formatter(settings.format);
  } catch (const std::exception& e) {
    throw UsageError(e.what());
  }
  if ((settings.dry_run || settings.estimate_cost) &&
      dynamic_cast<const output::JsonFormatter*>(formatter.get()) == nullptr)
    throw UsageError("--dry-run and --estimate-cost write the plan as JSON; --format " + settings.format +
                     " does not apply to them");
  check_output_writable(settings.output);
  if (settings.keep.db) check_file_writable("--db", *settings.keep.db, database_journal());
  // The scan's own inputs are never overwritten by its results.
  const auto snapshot = chosen_pricing_snapshot(settings.pricing_snapshot);
  const std::vector<InputFile> inputs = {{"--baseline", settings.keep.baseline},
                                         {snapshot ? snapshot->named_by : "--pricing-snapshot",
                                          snapshot ? std::optional(snapshot->path) : std::nullopt}};
  if (settings.keep.db) refuse_output_that_is_input(settings.keep.db, "--db", inputs);
  std::vector<InputFile> with_db = inputs;
  with_db.push_back({"--db", settings.keep.db});
  refuse_output_that_is_input(settings.output, "--output", with_db);
  const std::optional<std::vector<std::string>> rule_ids =
      settings.rules ? std::optional(parse_rule_ids(*settings.rules)) : std::nullopt;

  // With an allocator arena per worker thread, the findings each run keeps
  // pin memory in every arena and the peak grew with the accounts scanned
  // (146 MB for 200 accounts, 88 MB in two arenas at the same speed behind
  // AWS latency). Set before the first worker starts.
  ::mallopt(M_ARENA_MAX, 2);

  ensure_rules_registered();
  const auto rule_classes = select_rules(registry(), rule_ids);
  const auto regions = scan_regions(settings);
  ScanKeeping keeping(settings.keep, settings.tenant_id, settings.dry_run || settings.estimate_cost);

  if (settings.dry_run || settings.estimate_cost) {
    std::vector<PlannedRule> planned;
    for (const auto& rule_class : rule_classes) planned.push_back(planned_rule(*rule_class));
    std::optional<CostModel> cost_model;
    if (settings.estimate_cost) cost_model = CALLMETER.cost_model();
    const DryRunPlanner planner(std::move(planned), regions, std::nullopt, settings.scan_profile, cost_model);
    emit(settings.output, planner.plan().to_json() + "\n", out);
    return kExitSuccess;
  }

  const StopAction stop_scan(end_on_stop(nullptr));

  // --workers bounds the requests in flight, account-level ones (caller
  // identity, AssumeRole) included, whatever the threads.
  aws::sdk::ConnectionPool::shared()->set_max_in_flight(static_cast<std::size_t>(settings.workers));

  if (settings.org) return scan_organization(settings, rule_classes, regions, *formatter, keeping, out, err);

  const auto session = open_session(settings.aws_profile, regions.front());
  const auto pricing = std::make_shared<const pricing::PricingClient>(session.get());
  const pricing::CostEstimator estimator(pricing, settings.discount_factor);

  const std::string account_id = caller_account_id(*session, regions.front());
  std::optional<CurCosts> cur;
  if (settings.cur.requested()) cur.emplace(settings.cur, *session);

  const ExemptionChecker exemption_checker;  // the default "corvane:exempt" tag
  const AWSScanner scanner(*session, instantiate_rules(rule_classes), &estimator, &exemption_checker,
                           settings.tenant_id);
  AccountScanOptions options;
  options.account_id = account_id;

  // On a styled terminal one live line names the running rule run, with the
  // time left at the pace so far, and log records print above it; elsewhere
  // one plain line per rule run, which logs and tests read. --quiet: neither.
  const bool quiet = console_settings().quiet;
  std::size_t runs = 0;  // account-wide rules run once, the others once per region
  for (const auto& rule_class : rule_classes) runs += rule_class->is_global ? 1 : regions.size();
  // Every line of the scan phase, workers' included, goes through one
  // console, which a stop takes for good before it writes its own line:
  // nothing is printed after it.
  std::optional<Console> console;
  if (&err == &std::cerr) {
    console.emplace();
  } else {
    console.emplace(err, CORVANE_THEME, false);
  }
  const StopAction stop_scan_on_console(end_on_stop(&*console));  // ends before the console does
  std::optional<LogThroughConsole> log_through_console(std::in_place, *console);
  std::optional<Progress> progress;
  std::size_t task = 0;
  const bool live = console->is_terminal() && !quiet;
  if (live) console->print(branded_header(output::installation_version(), "cost-waste scan"));
  const std::string opening = "Scanning account " + account_id + " in " + std::to_string(regions.size()) +
                              " region(s) with " + std::to_string(rule_classes.size()) + " rule(s)";
  if (live) {
    console->print(escape(opening));
    progress.emplace(*console,
                     std::vector<std::shared_ptr<const ProgressColumn>>{std::make_shared<PaceTimeColumn>()});
    task = progress->add_task("Scanning", double(runs));
    progress->refresh_every(std::chrono::seconds(1));  // the time column moves between runs too
  } else if (!quiet) {
    console->print_text(opening);
  }
  // Runs start in serial order, one call at a time, so the plain lines read
  // as a serial scan's; with several workers they end on several threads.
  // The live line names the latest run started that is still going, and how
  // many others are.
  std::mutex running_mutex;
  std::vector<std::string> running;
  const auto running_text = [&] {
    if (running.empty()) return std::string("Scanning");
    std::string text = "Scanning " + escape(running.back());
    if (running.size() > 1) text += " and " + std::to_string(running.size() - 1) + " more";
    return text;
  };
  if (progress) {
    options.on_finished = [&](const std::string& rule_id, const std::string& region) {
      const std::lock_guard<std::mutex> guard(running_mutex);
      const auto done = std::find(running.begin(), running.end(), rule_id + " in " + region);
      if (done != running.end()) running.erase(done);
      progress->advance(task, 1.0, running_text());
    };
  }
  std::optional<WorkPool> pool;
  if (settings.workers > 1 && runs > 1)
    pool.emplace(std::min(static_cast<std::size_t>(settings.workers), runs));
  options.pool = pool ? &*pool : nullptr;
  auto outcome = scanner.scan_with_status(
      regions,
      [&](const std::string& rule_id, const std::string& region) {
        const std::string run = rule_id + " in " + region;
        if (progress) {
          const std::lock_guard<std::mutex> guard(running_mutex);
          running.push_back(run);
          progress->advance(task, 0.0, running_text());
        } else if (!quiet) {
          console->print_text("  " + run);
        }
      },
      options);
  pool.reset();
  if (progress) progress->stop();
  log_through_console.reset();

  std::vector<Json> ingest_failures;
  std::optional<IngestCounts> ingested;
  if (!sources.empty())
    ingested = ingest_and_merge(*session, sources, settings.tenant_id, outcome.regions, account_id,
                                outcome.findings, ingest_failures);
  std::vector<Json> cur_failures;
  if (cur) cur->enrich(outcome.findings, cur_failures);

  PriorityEngine().score_batch(outcome.findings);
  output::ScanEnvelopeOptions envelope_options;
  // Every failure names the scanned account, as an organization scan's do:
  // files of accounts scanned one by one stay apart.
  for (const auto& failure : outcome.failed_rules) envelope_options.failed_rules.push_back(failure.to_dict());
  for (auto* failures : {&ingest_failures, &cur_failures}) {
    for (auto& failure : *failures) {
      failure["account_id"] = account_id;
      envelope_options.failed_rules.push_back(std::move(failure));
    }
  }
  const auto drift =
      keeping.compare(outcome.findings, evaluated_scope(settings.tenant_id, rule_classes, outcome.regions,
                                                        {account_id}, envelope_options.failed_rules, account_id));

  envelope_options.discount_factor = settings.discount_factor;
  envelope_options.scanned_at = iso_format(outcome.scan_time);
  output::ScanEnvelope envelope(settings.tenant_id, "aws", outcome.regions, settings.scan_profile,
                                std::move(outcome.findings), std::move(envelope_options));
  envelope.spend_context_pct =
      spend_share(*session, envelope.total_monthly_waste_usd, static_cast<int>(options.lookback_days));
  envelope.narrative = make_narrative(envelope, settings.ai_narrative, err).to_dict();

  keep_scan(settings.output, *formatter, envelope, keeping, session->_session, out, err);

  // Failed runs are warned about once, here; --quiet keeps the warnings
  // and a partial summary, and drops the rest.
  warn_failed_rules(envelope, rule_classes, err);
  warn_unpriced(err);
  if (nothing_evaluated(envelope, outcome.runs_completed)) {
    say_nothing_evaluated(err);
    return kExitRuntimeError;
  }
  if (!quiet || envelope.is_partial()) {
    err << (envelope.is_partial() ? "Scan partial: " : "Scan complete: ") << envelope.finding_count
        << " finding(s), " << headline_waste(envelope) << written_to(settings.output);
    if (envelope.is_partial()) err << "; " << partial_note(envelope) << " (see warnings above)";
    err << std::endl;
    if (cur) err << cur->summary() << std::endl;
  }
  if (ingested && !quiet) err << ingest_line(*ingested) << std::endl;
  if (drift && !quiet) err << drift_line(*drift, envelope) << std::endl;
  return written_scan_status(envelope, outcome.runs_completed);
}

}  // namespace

Command add_scan_command(CLI::App& parent) {
  auto settings = std::make_shared<ScanSettings>();
  auto* cmd = parent.add_subcommand(
      "scan", "Scan an account (with --org, every account of the organization) and write the findings");
  cmd->add_option("--profile", settings->aws_profile, "AWS profile of the credentials");
  cmd->add_option("--region", settings->regions,
                  "Regions to scan, comma-separated or repeated (default: the session's region)")
      ->allow_extra_args(false);
  cmd->add_option("--rules", settings->rules, "Comma-separated rule ids (default: every loaded rule)");
  cmd->add_option("--scan-profile", settings->scan_profile, "Scan profile: quick, deep or audit")
      ->capture_default_str();
  cmd->add_option("--tenant", settings->tenant_id, "Tenant id")->capture_default_str();
  takes_decimal_number(cmd->add_option("--discount-factor", settings->discount_factor,
                                       "Fraction taken off list prices, from 0 to 1 (0.3: 30% off)"),
                       0, 1);
  cmd->add_option("--format", settings->format, "Output format: json, csv or ndjson")->capture_default_str();
  cmd->add_option("--output", settings->output,
                  "Write the output to this file (replaced only once complete); - for standard output");
  cmd->add_flag("--dry-run", settings->dry_run, "List the AWS calls the scan would make; call nothing");
  cmd->add_flag("--estimate-cost", settings->estimate_cost, "Dry run with the cost of the planned calls");
  cmd->add_flag("--org", settings->org, "Scan every active account of the AWS Organization");
  cmd->add_option("--role-name", settings->role_name, "Role assumed in member accounts (with --org)")
      ->capture_default_str();
  cmd->add_option("--external-id", settings->external_id, "External id for the member role (with --org)");
  cmd->add_option("--exclude-accounts", settings->exclude_accounts,
                  "Comma-separated account ids left out of the organization scan");
  takes_whole_number(cmd->add_option("--workers", settings->workers,
                                     "Rule runs at the same time, 1 to " + std::to_string(kMaxWorkers) +
                                         "; with --org, also accounts (1: one after the other)")
                         ->capture_default_str(),
                     1, kMaxWorkers);
  cmd->add_flag("--ai-narrative", settings->ai_narrative,
                "Have the Anthropic Messages API write the executive narrative (key from ANTHROPIC_API_KEY); "
                "falls back to the deterministic narrative");
  cmd->add_option("--ingest", settings->ingest,
                  "Merge AWS's own recommendations after the scan: compute-optimizer, cost-hub (comma-separated)");
  cmd->footer(
      "Exit status:\n"
      "  0  the scan is complete\n"
      "  3  the output was written but is partial: an account could not be scanned, a rule run failed\n"
      "     or skipped resources, an --ingest source could not be read, or the CUR costs asked for could\n"
      "     not all be read (see failed_accounts and failed_rules)\n"
      "  1  nothing usable: an error before or during the scan, or no rule run succeeded\n"
      "  2  usage error");
  add_keep_options(*cmd, settings->keep);
  add_cur_options(*cmd, settings->cur);
  add_pricing_snapshot_option(*cmd, settings->pricing_snapshot);
  return {cmd, [settings, cmd](std::ostream& out, std::ostream& err) {
            return run_scan(*settings, *cmd, out, err);
          }};
}

}  // namespace corvane::cli
