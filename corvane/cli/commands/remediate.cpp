// `corvane remediate SCAN_FILE --out DIR`: verifies a saved scan and writes
// each finding's proposal as files. Nothing is run.
#include <optional>
#include <string>

#include "corvane/base/terminal_text.h"
#include "corvane/cli/commands/command.h"
#include "corvane/cli/commands/common.h"
#include "corvane/cli/remediate.h"

namespace corvane::cli {

namespace {

struct RemediateSettings {
  std::string scan_file;
  std::string out_dir;
  std::optional<std::string> finding_id;  // absent: every finding
};

int run_remediate(const RemediateSettings& settings, std::ostream& out, std::ostream& err) {
  check_output_folder("--out", settings.out_dir);
  const std::vector<InputFile> inputs = {{"the scan file", settings.scan_file}};
  refuse_output_that_is_input(std::nullopt, "", inputs);  // the list of files written
  const auto envelope = read_verified_envelope(settings.scan_file);
  ensure_rules_registered();
  const auto files =
      write_remediation_files(envelope, registry(), settings.out_dir, settings.finding_id, inputs);
  // Finding ids come from the file: shown only without control characters.
  for (const auto& id : files.without_proposal)
    err << "warning: finding " << without_control_characters(id)
        << ": its rule is not loaded; no proposal written\n";
  const bool quiet = console_settings().quiet;
  for (const auto& id : files.without_artifacts)
    if (!quiet)
      err << "finding " << without_control_characters(id)
          << ": advisory proposal, no script, snippet or workflow to write\n";
  for (const auto& refused : files.refused)
    err << "error: no proposal written for finding " << describe_refused(refused) << "\n";
  for (const auto& path : files.written) out << path.string() << "\n";
  if (!quiet) err << "Wrote " << files.written.size() << " file(s) to " << settings.out_dir << "\n";
  err << std::flush;
  // The other findings' files are written: a partial result.
  return files.refused.empty() ? kExitSuccess : kExitPartial;
}

}  // namespace

Command add_remediate_command(CLI::App& parent) {
  auto settings = std::make_shared<RemediateSettings>();
  auto* cmd = parent.add_subcommand("remediate", "Write the remediation proposals of a saved scan");
  cmd->add_option("scan_file", settings->scan_file, "Saved scan envelope (JSON)")->required();
  cmd->add_option("--out", settings->out_dir, "Folder to write the proposals into")->required();
  cmd->add_option("--finding", settings->finding_id, "Only this finding id");
  cmd->footer(
      "Exit status:\n"
      "  0  every proposal was written\n"
      "  3  the other proposals were written, but a rule refused to make one (named on an error: line)\n"
      "  1  the scan file could not be read or verified, or a file could not be written\n"
      "  2  usage error");
  return {cmd,
          [settings](std::ostream& out, std::ostream& err) { return run_remediate(*settings, out, err); }};
}

}  // namespace corvane::cli
