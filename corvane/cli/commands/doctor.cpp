// `corvane doctor`: whether the installation and the credentials are ready
// for a scan.
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "corvane/base/isotime.h"
#include "corvane/cli/account_scanner.h"
#include "corvane/cli/commands/command.h"
#include "corvane/cli/commands/common.h"
#include "corvane/pricing/snapshot_loader.h"
#include "corvane/rules/plugin_loader.h"

namespace corvane::cli {

namespace {

struct DoctorSettings {
  std::optional<std::string> aws_profile;
  std::optional<std::string> region;
  std::optional<std::string> rules;
};

int run_doctor(const DoctorSettings& settings, std::ostream& out, std::ostream& err) {
  bool healthy = true;

  const auto report = load_rule_plugins(default_plugin_dir());
  out << "Rule plug-ins: " << registry().get_all().size() << " rule(s) registered from "
      << default_plugin_dir().string() << "\n";
  for (const auto& failure : report.failed) {
    healthy = false;
    out << "  FAILED " << failure.path.filename().string() << ": " << failure.reason << "\n";
  }

  const std::optional<std::vector<std::string>> rule_ids =
      settings.rules ? std::optional(parse_rule_ids(*settings.rules)) : std::nullopt;
  const auto rule_classes = select_rules(registry(), rule_ids);
  std::set<std::string> actions;
  for (const auto& rule_class : rule_classes)
    actions.insert(rule_class->required_permissions.begin(), rule_class->required_permissions.end());
  out << "IAM actions the enabled rules need (" << actions.size() << "):\n";
  for (const auto& action : actions) out << "  " << action << "\n";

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
  if (!healthy) err << "doctor: some checks failed\n";
  return healthy ? 0 : 1;
}

}  // namespace

Command add_doctor_command(CLI::App& parent) {
  auto settings = std::make_shared<DoctorSettings>();
  auto* cmd = parent.add_subcommand("doctor", "Check credentials, plug-ins, permissions and pricing data");
  cmd->add_option("--profile", settings->aws_profile, "AWS profile of the credentials");
  cmd->add_option("--region", settings->region, "Region for the credential check");
  cmd->add_option("--rules", settings->rules, "Comma-separated rule ids (default: every loaded rule)");
  return {cmd, [settings](std::ostream& out, std::ostream& err) { return run_doctor(*settings, out, err); }};
}

}  // namespace corvane::cli
