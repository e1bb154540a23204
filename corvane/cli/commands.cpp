/*
 * Implements the command handlers behind the corvane CLI: scan, remediate, rules and doctor.
 * run_scan first validates every option, then loads the rule plug-ins into the shared registry,
 * selects rules and resolves regions. From there it takes one of three paths: a dry-run plan, an
 * organization-wide scan, or a single-account scan. The two scan paths both score findings, wrap
 * them in a ScanEnvelope, format it and write it through emit. The rule registry is filled only by
 * load_rule_plugins, so ensure_rules_registered must run before select_rules or anything else that
 * reads registry().
 */
#include "corvane/cli/commands.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>

#include <fmt/format.h>

#include "corvane/base/errors.h"
#include "corvane/base/isotime.h"
#include "corvane/base/pyfloat.h"
#include "corvane/base/text.h"
#include "corvane/cli/account_scanner.h"
#include "corvane/cli/console.h"
#include "corvane/cli/remediate.h"
#include "corvane/core/dry_run.h"
#include "corvane/core/priority.h"
#include "corvane/exemptions/exemption_checker.h"
#include "corvane/output/coverage.h"
#include "corvane/output/formatters.h"
#include "corvane/output/manifest.h"
#include "corvane/pricing/api_costs.h"
#include "corvane/pricing/cost_estimator.h"
#include "corvane/pricing/pricing_client.h"
#include "corvane/pricing/snapshot_loader.h"
#include "corvane/providers/aws/multi_account.h"
#include "corvane/providers/aws/sdk/session.h"
#include "corvane/providers/aws/session.h"
#include "corvane/rules/plugin_loader.h"

namespace corvane::cli {

namespace {

// The guarded session over the standard credential chain. `region` overrides
// the profile's and the environment's region.
std::shared_ptr<aws::SafeBoto3Session> open_session(const std::optional<std::string>& aws_profile,
                                                    const std::optional<std::string>& region) {
  aws::sdk::SessionOptions options;
  options.profile_name = aws_profile;
  options.region_name = region;
  auto sdk_session = std::make_shared<aws::sdk::Session>(options);
  // The region the SDK session settled on, after the override, the profile and the environment, is
  // handed to the guarded session.
  const auto resolved = sdk_session->region_name();
  return std::make_shared<aws::SafeBoto3Session>(sdk_session, resolved);
}

// The requested regions, else the session's, else an error naming the fix.
std::vector<std::string> scan_regions(const ScanSettings& settings) {
  std::vector<std::string> regions;
  for (const auto& region : settings.regions) {
    // Whitespace-only entries are rejected after trimming, so `--region " "` fails here rather
    // than at the first AWS call.
    const std::string r = trim(region, " \t");
    if (r.empty()) throw CliError("--region must not be empty");
    // Duplicates are dropped and first-seen order is kept, so "us-east-1,us-east-1,eu-west-1"
    // gives two regions.
    if (std::find(regions.begin(), regions.end(), r) == regions.end()) regions.push_back(r);
  }
  if (!regions.empty()) return regions;
  // The probe session gets only the profile and no region override, so its region comes from the
  // profile or the environment.
  aws::sdk::SessionOptions options;
  options.profile_name = settings.aws_profile;
  const aws::sdk::Session probe(options);
  if (probe.region_name() && !probe.region_name()->empty()) return {*probe.region_name()};
  throw CliError("No region given: pass --region or set AWS_REGION");
}

// Writes `text` to the --output file, or to `out`.
void emit(const std::optional<std::string>& output, const std::string& text, std::ostream& out) {
  if (!output) {
    out << text;
    out.flush();
    return;
  }
  // Binary mode writes the text byte for byte, and trunc replaces any existing file.
  std::ofstream file(*output, std::ios::binary | std::ios::trunc);
  if (!file) throw CliError("Cannot write output file " + *output);
  file << text;
  // Write errors can surface only when the buffer is flushed on close, so the stream is checked
  // again afterwards.
  file.close();
  if (!file) throw CliError("Cannot write output file " + *output);
}

// Refuses, before any AWS call, an output file that could not be written at
// the end of the scan. The file itself is not touched yet.
void check_output_writable(const std::optional<std::string>& output) {
  if (!output) return;
  const std::filesystem::path path(*output);
  std::filesystem::path folder = path.parent_path();
  // A bare file name has an empty parent path, so the current directory is checked instead.
  if (folder.empty()) folder = ".";
  // The error_code overloads keep the filesystem checks from throwing; a failed is_directory
  // returns false and becomes a CliError.
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec) || ::access(folder.c_str(), W_OK) != 0)
    throw CliError("Cannot write output file " + *output + ": no writable folder " + folder.string());
  // A file that does not exist yet passes once its folder is writable; an existing one must be a
  // writable non-directory.
  if (std::filesystem::exists(path, ec) &&
      (std::filesystem::is_directory(path, ec) || ::access(path.c_str(), W_OK) != 0))
    throw CliError("Cannot write output file " + *output + ": not a writable file");
}

}  // namespace

namespace {

// The non-empty, trimmed items of a comma-separated list.
std::vector<std::string> comma_list(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // The `<=` lets a trailing empty item after the last comma be examined; the loop always ends
  // through the npos break. Tracing "a, ,b,": items "a", "" (skipped after trimming) and "b", then
  // the empty tail, so the result is {"a","b"}. An empty string gives an empty list.
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    std::string item =
        trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start), " \t");
    if (!item.empty()) items.push_back(std::move(item));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

}  // namespace

std::vector<std::string> parse_rule_ids(const std::string& text) {
  auto ids = comma_list(text);
  // Input made only of commas or blanks, such as ",,", ends up here.
  if (ids.empty()) throw CliError("--rules needs at least one rule id");
  return ids;
}

std::vector<std::string> parse_account_ids(const std::string& text) {
  auto ids = comma_list(text);
  for (const auto& id : ids) {
    // Each id must be exactly twelve ASCII digits. An empty string yields no ids and therefore
    // passes.
    if (id.size() != 12 || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw CliError("--exclude-accounts takes 12-digit AWS account ids, not " + id);
  }
  return ids;
}

std::vector<RuleClassPtr> select_rules(const RuleRegistry& registry,
                                       const std::optional<std::vector<std::string>>& rule_ids) {
  // Without --rules, every registered rule is scanned.
  if (!rule_ids) return registry.get_all();
  std::vector<RuleClassPtr> out;
  std::set<std::string> seen;
  for (const auto& id : *rule_ids) {
    // Repeated ids are skipped, and the result keeps first-seen order.
    if (!seen.insert(id).second) continue;
    try {
      out.push_back(registry.get(id));
    } catch (const KeyError&) {
      // A KeyError from the registry lookup is turned into a CliError that names the id.
      throw CliError("Unknown rule id: " + id + " (run 'corvane rules' to list the loaded rules)");
    }
  }
  return out;
}

void check_discount_factor(double factor) {
  // The check is written as a negated range test so that NaN, which fails every comparison, is
  // rejected too.
  if (!(factor >= 0.0 && factor <= 1.0))
    throw CliError("--discount-factor must be between 0 and 1 (the fraction taken off list prices), not " +
                   py_repr(factor));
}

void check_scan_profile(const std::string& profile) {
  if (std::find(SCAN_PROFILES.begin(), SCAN_PROFILES.end(), profile) == SCAN_PROFILES.end())
    throw CliError("Unknown scan profile: " + profile + ". Choose from: quick, deep, audit");
}

// The plug-ins that do load register themselves into registry(); only the count of failed loads is
// returned.
std::size_t ensure_rules_registered() { return load_rule_plugins(default_plugin_dir()).failed.size(); }

namespace {

// The organization-wide scan of `corvane scan --org`: one scan time for every
// account, the per-account scanner run for each account on the pool, the
// envelope with per-account summaries and the management account id.
int scan_organization(const ScanSettings& settings, const std::vector<RuleClassPtr>& rule_classes,
                      const std::vector<std::string>& regions, const output::BaseFormatter& formatter,
                      std::ostream& out, std::ostream& err) {
  // The management session and the pricing client use the first requested region.
  const auto session = open_session(settings.aws_profile, regions.front());
  const auto pricing = std::make_shared<const pricing::PricingClient>(session.get());
  const pricing::CostEstimator estimator(pricing, settings.discount_factor);
  const ExemptionChecker exemption_checker;  // the default "corvane:exempt" tag
  // Every account's scan is stamped with this single time, so all findings in the envelope share
  // one scan time.
  const TimePoint scan_time = utc_now();

  // The organization scan's lines go to `err`, styled only on a terminal.
  std::optional<Console> console;
  // For std::cerr the default Console is used; any other stream gets a Console built over that
  // stream with the flag off.
  if (&err == &std::cerr) {
    console.emplace();
  } else {
    console.emplace(err, CORVANE_THEME, false);
  }

  aws::MultiAccountOptions options;
  options.cost_estimator = &estimator;
  options.exemption_checker = &exemption_checker;
  options.tenant_id = settings.tenant_id;
  // Already validated in run_scan, so this parse does not throw here.
  options.exclude_accounts = parse_account_ids(settings.exclude_accounts);
  options.external_id = settings.external_id;
  options.max_workers = settings.workers;
  // The console lives until the end of this function, which outlasts scanner.scan, so the pointer
  // stays valid for the whole scan.
  options.console = &*console;

  // The lambda is called once per account. It captures only scan_time and takes the session,
  // rules, estimator, checker and tenant from the request. Failed rule runs are turned into
  // dictionaries for the envelope.
  const auto scan_account = [scan_time](const aws::AccountScanRequest& request) {
    const AWSScanner scanner(request.session, request.rules, request.cost_estimator,
                             request.exemption_checker, request.tenant_id);
    AccountScanOptions account_options;
    account_options.scan_time = scan_time;
    account_options.account_id = request.account.account_id;
    auto outcome = scanner.scan_with_status(request.regions, request.on_rule_progress, account_options);
    aws::AccountScan scanned;
    scanned.findings = std::move(outcome.findings);
    for (const auto& failure : outcome.failed_rules) scanned.failed_rules.push_back(failure.to_dict());
    return scanned;
  };
  const aws::MultiAccountScanner scanner(session, settings.role_name, instantiate_rules(rule_classes),
                                         scan_account, options);
  auto result = scanner.scan(regions);

  // The scan's result names no management account; the credentials' own account is it.
  std::optional<std::string> management_account;
  // A failed caller lookup leaves the management id empty instead of discarding a finished scan.
  try {
    management_account = caller_account_id(*session, std::string(kFallbackRegion));
  } catch (const std::exception&) {
    management_account.reset();
  }

  // Priorities are scored before the envelope is built, so they appear in the formatted output.
  PriorityEngine().score_batch(result.findings);

  output::ScanEnvelopeOptions envelope_options;
  envelope_options.discount_factor = settings.discount_factor;
  envelope_options.scanned_at = iso_format(scan_time);
  envelope_options.failed_rules = std::move(result.failed_rules);
  for (const auto& summary : result.account_results)
    envelope_options.account_summaries.push_back(summary.to_dict());
  envelope_options.org_management_account_id = management_account;
  const output::ScanEnvelope envelope(settings.tenant_id, "aws", regions, settings.scan_profile,
                                      std::move(result.findings), std::move(envelope_options));

  emit(settings.output, formatter.format(envelope), out);

  // Accounts that could not be scanned only produce warnings; the exit code stays 0.
  for (const auto& failed : result.failed_accounts)
    err << "warning: account " << failed.account_id << " (" << failed.account_name
        << ") was not scanned: " << failed.error << "\n";
  err << std::flush;
  return 0;
}

}  // namespace

int run_scan(const ScanSettings& settings, std::ostream& out, std::ostream& err) {
  // Everything the user typed is checked before any AWS call.
  check_scan_profile(settings.scan_profile);
  if (settings.org) {
    if (settings.workers < 1)
      throw CliError("--workers must be at least 1, not " + std::to_string(settings.workers));
    if (trim(settings.role_name, " \t").empty()) throw CliError("--role-name must not be empty");
    // Only validates the list; the result is discarded and parsed again in scan_organization.
    parse_account_ids(settings.exclude_accounts);
  }
  if (settings.discount_factor) check_discount_factor(*settings.discount_factor);
  const auto formatter = output::get_formatter(settings.format);
  check_output_writable(settings.output);
  const std::optional<std::vector<std::string>> rule_ids =
      settings.rules ? std::optional(parse_rule_ids(*settings.rules)) : std::nullopt;

  // The count of failed plug-ins is ignored here; select_rules then sees only the rules that did
  // load.
  ensure_rules_registered();
  const auto rule_classes = select_rules(registry(), rule_ids);
  const auto regions = scan_regions(settings);

  // Both modes emit a JSON plan instead of the chosen format, and no session or pricing client is
  // opened on this path.
  if (settings.dry_run || settings.estimate_cost) {
    std::vector<PlannedRule> planned;
    for (const auto& rule_class : rule_classes) planned.push_back(planned_rule(*rule_class));
    std::optional<CostModel> cost_model;
    // The cost model is attached only for --estimate-cost, so a plain dry run plans without costs.
    if (settings.estimate_cost) cost_model = CALLMETER.cost_model();
    const DryRunPlanner planner(std::move(planned), regions, std::nullopt, settings.scan_profile, cost_model);
    emit(settings.output, planner.plan().to_json() + "\n", out);
    return 0;
  }

  if (settings.org) return scan_organization(settings, rule_classes, regions, *formatter, out, err);

  const auto session = open_session(settings.aws_profile, regions.front());
  const auto pricing = std::make_shared<const pricing::PricingClient>(session.get());
  const pricing::CostEstimator estimator(pricing, settings.discount_factor);

  // The caller's account is looked up in the first region and is used for the progress line and
  // the scan options.
  const std::string account_id = caller_account_id(*session, regions.front());

  const ExemptionChecker exemption_checker;  // the default "corvane:exempt" tag
  const AWSScanner scanner(*session, instantiate_rules(rule_classes), &estimator, &exemption_checker,
                           settings.tenant_id);
  AccountScanOptions options;
  options.account_id = account_id;

  // On a terminal a live display with the time column; elsewhere one plain
  // line per rule run, which logs and tests read.
  std::optional<Console> console;
  std::optional<Progress> progress;
  std::size_t task = 0;
  // A live display is used only when err is std::cerr and stderr is a terminal; any other stream
  // gets plain lines.
  if (&err == &std::cerr && stderr_is_terminal()) {
    console.emplace();
    console->print(branded_header(output::installation_version(), "cost-waste scan"));
    progress.emplace(*console, std::vector<std::shared_ptr<const ProgressColumn>>{
                                   std::make_shared<SafeTimeRemainingColumn>()});
  }
  err << "Scanning account " << account_id << " in " << regions.size() << " region(s) with "
      << rule_classes.size() << " rule(s)" << std::endl;
  if (progress) {
    // For example, three rules, one of them global, across two regions give 1 + 2 + 2 = 5 runs as
    // the progress total.
    double runs = 0;  // account-wide rules run once, the others once per region
    for (const auto& rule_class : rule_classes) runs += rule_class->is_global ? 1.0 : double(regions.size());
    task = progress->add_task("Scanning", runs);
  }
  auto outcome = scanner.scan_with_status(
      regions,
      [&](const std::string& rule_id, const std::string& region) {
        if (progress) {
          // The rule id and region pass through escape before they are shown in the live display.
          progress->advance(task, 1.0, escape(rule_id) + " in " + escape(region));
        } else {
          err << "  " << rule_id << " in " << region << std::endl;
        }
      },
      options);
  // The display is stopped before the report is written and the warnings are printed.
  if (progress) progress->stop();

  PriorityEngine().score_batch(outcome.findings);

  output::ScanEnvelopeOptions envelope_options;
  envelope_options.discount_factor = settings.discount_factor;
  // The envelope takes its scan time and region list from the scanner's outcome, not from the
  // values passed in.
  envelope_options.scanned_at = iso_format(outcome.scan_time);
  for (const auto& failure : outcome.failed_rules) envelope_options.failed_rules.push_back(failure.to_dict());
  const output::ScanEnvelope envelope(settings.tenant_id, "aws", outcome.regions, settings.scan_profile,
                                      std::move(outcome.findings), std::move(envelope_options));

  emit(settings.output, formatter->format(envelope), out);

  // Failed rule runs are reported as warnings and counted in the summary, but the exit code
  // remains 0.
  for (const auto& failure : outcome.failed_rules)
    err << "warning: rule " << failure.rule_id << " failed in " << failure.region << ": " << failure.error
        << "\n";
  err << "Scan complete: " << envelope.finding_count << " finding(s), $"
      << aws::format_money(envelope.total_monthly_waste_usd) << "/mo";
  if (!outcome.failed_rules.empty()) err << ", " << outcome.failed_rules.size() << " failed rule run(s)";
  err << std::endl;
  return 0;
}

int run_remediate(const RemediateSettings& settings, std::ostream& out, std::ostream& err) {
  // The remediation files are built from the scan file read through read_verified_envelope.
  const auto envelope = read_verified_envelope(settings.scan_file);
  // The registry must be filled before proposals are written, because each proposal is looked up
  // through its finding's rule.
  ensure_rules_registered();
  const auto files = write_remediation_files(envelope, registry(), settings.out_dir, settings.finding_id);
  for (const auto& id : files.without_proposal)
    err << "warning: finding " << id << ": its rule is not loaded; no proposal written\n";
  for (const auto& id : files.without_artifacts)
    err << "finding " << id << ": advisory proposal, no script, snippet or workflow to write\n";
  // Only the written paths go to `out`, one per line, so the output can be piped; all diagnostics
  // go to `err`.
  for (const auto& path : files.written) out << path.string() << "\n";
  err << "Wrote " << files.written.size() << " file(s) to " << settings.out_dir << std::endl;
  return 0;
}

int run_rules(std::ostream& out, std::ostream& err) {
  // Even when some plug-ins fail, the table of loaded rules is still printed; the exit code is
  // then 1.
  const std::size_t failed = ensure_rules_registered();
  for (const auto& row : output::get_rule_coverage_data())
    out << fmt::format("{:<20} {:<28} {:<24} {}\n", row.rule_id, row.category_label, row.resource_type,
                       row.description);
  out.flush();
  if (failed) err << "warning: " << failed << " rule plug-in(s) could not be loaded (see the log above)\n";
  return failed ? 1 : 0;
}

int run_doctor(const DoctorSettings& settings, std::ostream& out, std::ostream& err) {
  bool healthy = true;

  // The plug-ins are loaded directly, rather than through ensure_rules_registered, so each
  // failure's file and reason can be listed.
  const auto report = load_rule_plugins(default_plugin_dir());
  out << "Rule plug-ins: " << registry().get_all().size() << " rule(s) registered from "
      << default_plugin_dir().string() << "\n";
  for (const auto& failure : report.failed) {
    healthy = false;
    out << "  FAILED " << failure.path.filename().string() << ": " << failure.reason << "\n";
  }

  // --rules narrows the IAM action list. A malformed list throws here, before the credential and
  // pricing checks run.
  const std::optional<std::vector<std::string>> rule_ids =
      settings.rules ? std::optional(parse_rule_ids(*settings.rules)) : std::nullopt;
  const auto rule_classes = select_rules(registry(), rule_ids);
  // The std::set merges actions shared by several rules and prints them in sorted order.
  std::set<std::string> actions;
  for (const auto& rule_class : rule_classes)
    actions.insert(rule_class->required_permissions.begin(), rule_class->required_permissions.end());
  out << "IAM actions the enabled rules need (" << actions.size() << "):\n";
  for (const auto& action : actions) out << "  " << action << "\n";

  // A credential failure is recorded and reported instead of thrown, so the pricing check still
  // runs.
  try {
    const auto session = open_session(settings.aws_profile, settings.region);
    const std::string account = caller_account_id(*session, settings.region);
    out << "Credentials: OK, account " << account << "\n";
  } catch (const std::exception& e) {
    healthy = false;
    out << "Credentials: FAILED: " << e.what() << "\n";
  }

  try {
    const pricing::SnapshotLoader snapshot;
    const auto generated = snapshot.generated_at();
    std::string age = "unknown age";
    if (generated) {
      // An unparsable generation time leaves the age as "unknown age" without failing the check.
      try {
        age = fmt::format("{} day(s) old",
                          static_cast<long long>(days_between(parse_iso(*generated), utc_now())));
      } catch (const std::exception&) {
      }
    }
    out << "Pricing snapshot: " << snapshot.path() << ", generated " << generated.value_or("(not stated)")
        << " (" << age << ")\n";
  } catch (const std::exception& e) {
    healthy = false;
    out << "Pricing snapshot: FAILED: " << e.what() << "\n";
  }
  out.flush();
  // Exits with 1 when any plug-in, credential or snapshot check failed, and with 0 otherwise.
  if (!healthy) err << "doctor: some checks failed\n";
  return healthy ? 0 : 1;
}

}  // namespace corvane::cli
