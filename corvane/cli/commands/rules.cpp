// `corvane rules`: the coverage catalogue of the loaded rule plug-ins.
#include <fmt/format.h>

#include "corvane/cli/commands/command.h"
#include "corvane/cli/commands/common.h"
#include "corvane/output/coverage.h"

namespace corvane::cli {

namespace {

int run_rules(std::ostream& out, std::ostream& err) {
  const std::size_t failed = ensure_rules_registered();
  for (const auto& row : output::get_rule_coverage_data())
    out << fmt::format("{:<20} {:<28} {:<24} {}\n", row.rule_id, row.category_label, row.resource_type,
                       row.description);
  out.flush();
  if (failed) err << "warning: " << failed << " rule plug-in(s) could not be loaded (see the log above)\n";
  return failed ? kExitRuntimeError : kExitSuccess;
}

}  // namespace

Command add_rules_command(CLI::App& parent) {
  auto* cmd = parent.add_subcommand("rules", "List the detection rules (coverage catalogue)");
  return {cmd, run_rules};
}

}  // namespace corvane::cli
