// The corvane command line. For now: --version and the rule listing.
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "corvane/core/enums.h"
#include "corvane/rules/plugin_loader.h"
#include "corvane/rules/registry.h"

namespace {

// Loads the installed plug-ins and prints one line per registered rule.
// Returns 1 when a plug-in could not be loaded (the loader logged why).
int list_rules() {
  const auto report = corvane::load_rule_plugins(corvane::default_plugin_dir());
  for (const auto& rule : corvane::registry().get_all()) {
    fmt::print("{:<22} {:<20} {}\n", rule->rule_id, corvane::to_text(rule->category), rule->resource_type);
  }
  std::fflush(stdout);
  return report.failed.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Corvane: a read-only cost-waste scanner for AWS", "corvane"};
  app.set_version_flag("--version", std::string("corvane ") + CORVANE_VERSION);
  app.require_subcommand(1);
  auto* rules = app.add_subcommand("rules", "List the registered detection rules");
  CLI11_PARSE(app, argc, argv);
  if (rules->parsed()) return list_rules();
  return 0;
}
