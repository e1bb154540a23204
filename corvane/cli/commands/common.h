// What the commands of the front end share: the usage error, the parsing of
// rule and account lists, rule selection, the guarded session and writing
// the result.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/core/base_rule.h"
#include "corvane/providers/aws/session.h"
#include "corvane/rules/registry.h"

namespace corvane::cli {

// Bad input named in one line ("Unknown rule id: AWS-FOO-001 ...").
class CliError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline const std::vector<std::string> SCAN_PROFILES = {"quick", "deep", "audit"};

// The non-empty items of a comma-separated list, spaces around each
// trimmed, order kept.
std::vector<std::string> comma_list(const std::string& text);

// The ids of a comma-separated list, spaces around each trimmed, empty items
// dropped, order kept. Throws CliError when no id remains.
std::vector<std::string> parse_rule_ids(const std::string& text);

// The account ids of a comma-separated list, spaces around each trimmed,
// empty items dropped. Throws CliError naming an id that is not 12 digits.
std::vector<std::string> parse_account_ids(const std::string& text);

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

// The guarded session over the standard credential chain. `region`
// overrides the profile's and the environment's region.
std::shared_ptr<aws::SafeBoto3Session> open_session(const std::optional<std::string>& aws_profile,
                                                    const std::optional<std::string>& region);

// Writes `text` to the `output` file, or to `out` when absent or "-". The
// file is replaced whole through a temporary file beside it, so an earlier
// file survives any failure untouched. Throws std::runtime_error "Cannot
// write output file <path>: <reason>" when the file cannot be written (a
// failure of the run, not of its command line).
void emit(const std::optional<std::string>& output, const std::string& text, std::ostream& out);

// Refuses, before any AWS call, an output file that could not be written at
// the end of the command (CliError). The file itself is not touched; "-"
// (standard output) always passes.
void check_output_writable(const std::optional<std::string>& output);

}  // namespace corvane::cli
