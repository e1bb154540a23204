// `corvane dashboard SCAN_FILE [--port N] [--no-open]`: a saved scan in the
// dashboard web application, served on 127.0.0.1 until Ctrl+C
// (corvane/cli/dashview.h).
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include "corvane/cli/commands/command.h"
#include "corvane/cli/commands/common.h"
#include "corvane/cli/dashview.h"
#include "corvane/cli/remediate.h"
#include "corvane/output/coverage.h"
#include "corvane/output/manifest.h"
#include "corvane/output/reader_figures.h"

namespace corvane::cli {

namespace {

struct DashboardSettings {
  std::string scan_file;
  int port = dashview::DEFAULT_PORT;
  bool no_open = false;
};

// The figures the dashboard shows as the reports print them: the headline
// that counts each resource once, the spend share, the absent marker and
// every account and rule run the scan could not evaluate.
std::string dashboard_figures(const output::ScanEnvelope& envelope) {
  Json figures = output::reader_figures_json(envelope, output::category_of_rule);
  figures["failed_runs"] = output::failed_runs_json(envelope.failed_accounts, envelope.failed_rules);
  return figures.dump();
}

int run_dashboard(const DashboardSettings& settings, std::ostream& err) {
  // A path with nothing there is said in the dashboard's own words; the
  // file is read once (it may be a pipe) and refused before anything is
  // served, in the words report uses.
  std::error_code ec;
  if (std::filesystem::status(settings.scan_file, ec).type() == std::filesystem::file_type::not_found)
    throw CliError("File not found: " + settings.scan_file);
  const std::string scan_text = read_scan_text(settings.scan_file);
  const std::string figures = dashboard_figures(verified_envelope_of(scan_text, settings.scan_file));
  std::optional<Console> console;
  if (&err == &std::cerr) {
    console.emplace();
  } else {
    console.emplace(err, CORVANE_THEME, false);
  }
  return dashview::run_browser({.input_file = settings.scan_file,
                                .port = settings.port,
                                .no_open = settings.no_open,
                                .version = output::installation_version(),
                                .scan_text = scan_text,
                                .figures_for = [&figures](const std::string&) { return figures; }},
                               *console);
}

}  // namespace

Command add_dashboard_command(CLI::App& parent) {
  auto settings = std::make_shared<DashboardSettings>();
  auto* cmd = parent.add_subcommand("dashboard", "Open a saved scan in the local web dashboard");
  cmd->add_option("scan_file", settings->scan_file, "Saved scan envelope (JSON)")->required();
  takes_whole_number(cmd->add_option("--port", settings->port,
                                     "First port to try on 127.0.0.1, 1 to 65535 (the next nine follow)")
                         ->capture_default_str(),
                     1, 65535);
  cmd->add_flag("--no-open", settings->no_open, "Do not open a web browser");
  return {cmd, [settings](std::ostream&, std::ostream& err) { return run_dashboard(*settings, err); },
          /*takes_stop_signals=*/true};
}

}  // namespace corvane::cli
