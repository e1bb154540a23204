// `corvane doctor`: whether the installation and the credentials are ready
// for a scan. It checks the rule plug-ins, the credentials and whose they
// are, and the pricing snapshot's age; it lists the IAM actions a scan needs
// without testing them (a permission can only be known by using it).
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvane/base/isotime.h"
#include "corvane/base/terminal_text.h"
#include "corvane/cli/account_scanner.h"
#include "corvane/cli/commands/command.h"
#include "corvane/cli/commands/common.h"
#include "corvane/cli/commands/cur_costs.h"
#include "corvane/cli/commands/pricing_snapshot.h"
#include "corvane/pricing/price_table.h"
#include "corvane/pricing/snapshot_loader.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/rules/plugin_loader.h"

namespace corvane::cli {

namespace {

struct DoctorSettings {
  std::optional<std::string> aws_profile;
  std::optional<std::string> region;
  std::optional<std::string> rules;
  CurSettings cur;  // with --cur-database and --cur-table: is the table readable
  std::optional<std::string> pricing_snapshot;  // --pricing-snapshot, CORVANE_PRICING_SNAPSHOT
};

// "account 111111111111 as arn:aws:iam::111111111111:user/x": STS GetCallerIdentity.
std::string caller_identity(const AwsSessionInterface& session, const std::optional<std::string>& region) {
  aws::sdk::ClientOptions options;
  options.region_name = region.value_or(kFallbackRegion);
  const Json answer = session.client("sts", options)->call("get_caller_identity", Json::object());
  const auto text = [&answer](const char* key) {
    return answer.is_object() && answer.contains(key) && answer[key].is_string()
               ? answer[key].get<std::string>()
               : std::string();
  };
  if (text("Account").empty()) throw std::runtime_error("STS GetCallerIdentity returned no account id");
  return "account " + text("Account") + (text("Arn").empty() ? "" : " as " + text("Arn"));
}

// " (3 day(s) old)" for a date `days` whole days before now; a date after
// now (a clock or a hand that was wrong) is said to be one.
std::string age_words(double days) {
  if (days < 0) return " (dated in the future)";
  return fmt::format(" ({} day(s) old)", static_cast<long long>(days));
}

// The region a scan would call STS in: --region, else the configuration's
// (AWS_REGION, the profile), so a region the scan would fail on fails here.
std::optional<std::string> scan_region(const std::optional<std::string>& region,
                                       const aws::SafeBoto3Session& session) {
  if (region) return region;
  const auto& configured = session.region_name();
  if (!configured || configured->empty()) return std::nullopt;
  return configured;
}

// "prices as of 2025, generated 2026-12-13T00:00:00Z (1 day(s) old)": how
// old the prices are is what matters, and "_meta"."prices_as_of" says it;
// the file's own date says when it was written. A full date gets its age in
// days.
std::string prices_age(const pricing::SnapshotLoader& snapshot) {
  std::string as_of;
  const Json& document = snapshot.load();
  if (document.is_object() && document.contains("_meta") && document["_meta"].is_object()) {
    const Json& meta = document["_meta"];
    if (meta.contains("prices_as_of") && meta["prices_as_of"].is_string())
      as_of = meta["prices_as_of"].get<std::string>();
  }
  std::string text = as_of.empty() ? std::string("prices of unstated date") : "prices as of " + as_of;
  if (!as_of.empty()) {
    try {
      text += age_words(days_between(parse_iso(as_of), utc_now()));
    } catch (const std::exception&) {
      // A year or a month alone has no day count; it is shown as written.
    }
  }
  text += ", generated " + snapshot.generated_at().value_or("(not stated)");
  try {
    if (const auto generated = snapshot.generated_at())
      text += age_words(days_between(parse_iso(*generated), utc_now()));
  } catch (const std::exception&) {
    // "unknown" or another text that is no date-time: shown as written.
  }
  return text;
}

// "holds 89 of the price table's 2720 (type, variant, region) entries": how
// much of what the rules ask the file prices itself, the rest falling to
// the rules' fixed prices.
std::string table_coverage(const pricing::SnapshotLoader& snapshot) {
  const std::string path = pricing::default_price_table_path();
  try {
    const pricing::PriceTable table = pricing::load_price_table(path);
    return fmt::format("holds {} of the price table's {} (type, variant, region) entries",
                       pricing::table_entries_held(table, snapshot.load()), table.entry_count());
  } catch (const std::exception& e) {
    return std::string("entries held unknown: ") + e.what();
  }
}

// "  eu-central-1: 120 of 238 entries; not held: elasticache_node 0/9,
// ec2_instance 40/114": the price table's entries for one region that the
// snapshot prices itself, and the types it prices only in part.
std::string region_coverage_line(const pricing::SnapshotLoader& snapshot, const std::string& region) {
  try {
    const pricing::PriceTable table = pricing::load_price_table(pricing::default_price_table_path());
    std::size_t held = 0, asked = 0;
    std::string lacking;
    for (const auto& type : pricing::region_coverage(table, snapshot.load(), region)) {
      held += type.held;
      asked += type.asked;
      if (type.held < type.asked)
        lacking += fmt::format("{}{} {}/{}", lacking.empty() ? "" : ", ", type.resource_type, type.held, type.asked);
    }
    return fmt::format("  {}: {} of {} entries{}", region, held, asked,
                       lacking.empty() ? std::string() : "; not held: " + lacking);
  } catch (const std::exception& e) {
    return "  " + region + ": entries held unknown: " + e.what();
  }
}

int run_doctor(const DoctorSettings& settings, std::ostream& out, std::ostream& err) {
  refuse_output_that_is_input(std::nullopt, "", {{"--pricing-snapshot", settings.pricing_snapshot}});
  // Everything typed is checked before anything is reported.
  const std::optional<std::vector<std::string>> rule_ids =
      settings.rules ? std::optional(parse_rule_ids(*settings.rules)) : std::nullopt;
  // The credentials are checked in the first region; the snapshot's
  // coverage is shown for each.
  std::vector<std::string> regions;
  if (settings.region) regions = parse_regions({*settings.region});
  const std::optional<std::string> region =
      regions.empty() ? std::nullopt : std::optional<std::string>(regions.front());
  check_cur_settings(settings.cur);
  // Whatever keeps the snapshot from being used (missing, not a snapshot, a
  // price it cannot hold) is a failed check, reported on its line below, in
  // the words the scan refuses it with.
  std::optional<std::string> snapshot_refused;
  try {
    use_pricing_snapshot(settings.pricing_snapshot);
  } catch (const CliError& e) {
    snapshot_refused = e.what();
  }
  const auto chosen_snapshot = chosen_pricing_snapshot(settings.pricing_snapshot);
  const auto report = load_rule_plugins(default_plugin_dir());
  const auto rule_classes = select_rules(registry(), rule_ids);

  bool healthy = true;
  out << "Checks: rule plug-ins, credentials and their identity, pricing snapshot age. "
         "IAM permissions are listed, not tested.\n";
  out << "Rule plug-ins: " << (report.failed.empty() ? "OK, " : "FAILED, ") << registry().get_all().size()
      << " rule(s) registered from " << default_plugin_dir().string() << "\n";
  for (const auto& failure : report.failed) {
    healthy = false;
    out << "  FAILED " << failure.path.filename().string() << ": " << failure.reason << "\n";
  }

  try {
    // The line is whole before it is printed: a failure half-way must not
    // leave "OK" on screen beside it.
    const auto session = open_session(settings.aws_profile, region);
    // The identity is AWS's text.
    const std::string identity =
        without_control_characters(caller_identity(*session, scan_region(region, *session)));
    out << "Credentials: OK, " << identity << "\n";
    if (settings.cur.requested()) out << cur_table_line(settings.cur, *session, healthy) << "\n";
  } catch (const std::exception& e) {
    healthy = false;
    out << "Credentials: FAILED: " << without_control_characters(e.what()) << "\n";
  }

  try {
    if (snapshot_refused) throw std::runtime_error(*snapshot_refused);
    const pricing::SnapshotLoader snapshot;
    // An object without prices reads as a snapshot that prices nothing.
    if (const auto problem = pricing::snapshot_shape_problem(snapshot.load()); !problem.empty())
      throw std::runtime_error(not_a_snapshot(
          chosen_snapshot.value_or(ChosenSnapshot{snapshot.path(), "the installed snapshot"}), problem));
    std::string lines = "Pricing snapshot: OK, " + snapshot.path() + ", " + prices_age(snapshot) + ", " +
                        table_coverage(snapshot) + "\n";
    for (const std::string& asked : regions) lines += region_coverage_line(snapshot, asked) + "\n";
    out << lines;
  } catch (const std::exception& e) {
    healthy = false;
    // The loader's own texts do not all name the file.
    const std::string& path = pricing::default_snapshot_path();
    std::string text = e.what();
    if (text.find(path) == std::string::npos)
      text = (chosen_snapshot ? chosen_snapshot->named_by + " " : std::string()) + path + ": " + text;
    out << "Pricing snapshot: FAILED: " << text << "\n";
  }

  std::set<std::string> actions(COMMON_PERMISSIONS.begin(), COMMON_PERMISSIONS.end());
  for (const auto& rule_class : rule_classes)
    actions.insert(rule_class->required_permissions.begin(), rule_class->required_permissions.end());
  out << "IAM actions a scan with " << (rule_ids ? "the selected" : "every loaded") << " rule(s) needs ("
      << actions.size() << "):\n";
  for (const auto& action : actions) out << "  " << action << "\n";
  out << "Also needed: with --org, " << fmt::format("{}", fmt::join(ORG_PERMISSIONS, " and "))
      << " (and the member role); for the envelope's spend share, ce:GetCostAndUsage.\n";
  out.flush();
  if (!healthy) err << "doctor: some checks failed\n";
  return healthy ? kExitSuccess : kExitRuntimeError;
}

}  // namespace

Command add_doctor_command(CLI::App& parent) {
  auto settings = std::make_shared<DoctorSettings>();
  auto* cmd = parent.add_subcommand(
      "doctor",
      "Check the rule plug-ins, the credentials and the pricing data; list the IAM actions a scan needs");
  cmd->add_option("--profile", settings->aws_profile, "AWS profile of the credentials");
  cmd->add_option("--region", settings->region,
                  "Regions (comma-separated) whose snapshot coverage to show; the credentials are checked in the first");
  cmd->add_option("--rules", settings->rules, "Comma-separated rule ids (default: every loaded rule)");
  add_cur_options(*cmd, settings->cur);
  add_pricing_snapshot_option(*cmd, settings->pricing_snapshot);
  return {cmd, [settings](std::ostream& out, std::ostream& err) { return run_doctor(*settings, out, err); }};
}

}  // namespace corvane::cli
