// The commands of the corvane front end, apart from option parsing: each
// takes its settings, writes its result to `out` and its progress and
// warnings to `err`, and returns the process exit status. Bad input is
// reported by throwing CliError (or the error of the part that refused it);
// main() prints the message as one line and exits non-zero.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/core/base_rule.h"
#include "corvane/rules/registry.h"

namespace corvane::cli {

// Bad input named in one line ("Unknown rule id: AWS-FOO-001 ...").
class CliError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline const std::vector<std::string> SCAN_PROFILES = {"quick", "deep", "audit"};

// The ids of a comma-separated list, spaces around each trimmed, empty items
// dropped, order kept. Throws CliError when no id remains.
std::vector<std::string> parse_rule_ids(const std::string& text);

// The registered rule classes for `rule_ids` in that order (each id once), or
// every registered class in registry order when absent. Throws CliError
// "Unknown rule id: <id> ..." for the first id the registry does not hold.
std::vector<RuleClassPtr> select_rules(const RuleRegistry& registry,
                                       const std::optional<std::vector<std::string>>& rule_ids);

// Throws CliError unless 0 <= factor <= 1 (a factor above 1 would make the
// discounted amounts negative; NaN is refused too).
void check_discount_factor(double factor);

// Throws CliError unless `profile` is one of SCAN_PROFILES.
void check_scan_profile(const std::string& profile);

// Loads the installed rule plug-ins (the start-up step). Failures are logged
// by the loader; returns the number of plug-ins that failed.
std::size_t ensure_rules_registered();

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
  int workers = 5;                            // --workers; 1 scans the accounts one after the other
};

// The account ids of a comma-separated list, spaces around each trimmed,
// empty items dropped. Throws CliError naming an id that is not 12 digits.
std::vector<std::string> parse_account_ids(const std::string& text);

// `corvane scan`. A dry run makes no AWS call and writes the planner's JSON;
// a scan writes the envelope in the chosen format. Progress goes to `err`.
// With `org`, the envelope carries the per-account summaries and the
// management account id; accounts that could not be scanned are named on `err`.
int run_scan(const ScanSettings& settings, std::ostream& out, std::ostream& err);

struct RemediateSettings {
  std::string scan_file;
  std::string out_dir;
  std::optional<std::string> finding_id;  // absent: every finding
};

// `corvane remediate`. Verifies the envelope's checksum, then writes each
// finding's stamped proposal into `out_dir` (see remediate.h).
int run_remediate(const RemediateSettings& settings, std::ostream& out, std::ostream& err);

// `corvane rules`: the coverage catalogue, one rule a line.
int run_rules(std::ostream& out, std::ostream& err);

struct DoctorSettings {
  std::optional<std::string> aws_profile;
  std::optional<std::string> region;
  std::optional<std::string> rules;
};

// `corvane doctor`: credentials, plug-ins, the permissions the enabled rules
// need and the pricing snapshot's age. Exit 0 only when all are usable.
int run_doctor(const DoctorSettings& settings, std::ostream& out, std::ostream& err);

}  // namespace corvane::cli
