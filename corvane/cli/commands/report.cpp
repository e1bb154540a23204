// `corvane report SCAN_FILE --format html|executive-html|pdf|onepager --output FILE`: a
// report of a saved scan (checksum verified first). Reports read only the
// scan file and never call AWS; the file is replaced only once complete.
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>

#include "corvane/cli/commands/command.h"
#include "corvane/cli/commands/common.h"
#include "corvane/cli/remediate.h"
#include "corvane/output/coverage.h"
#include "corvane/output/executive_html.h"
#include "corvane/output/executive_pdf.h"
#include "corvane/output/html_report.h"
#include "corvane/output/narrative.h"
#include "corvane/output/onepager.h"

namespace corvane::cli {

namespace {

struct ReportSettings {
  std::string scan_file;
  std::string format;
  std::optional<std::string> output;  // absent or "-": standard output
};

int run_report(const ReportSettings& settings, std::ostream& out, std::ostream&) {
  say_what_stands_on_stop();
  check_output_writable(settings.output);
  refuse_output_that_is_input(settings.output, "--output", {{"the scan file", settings.scan_file}});
  // A PDF on a terminal is a screenful of binary, and can leave it in a bad state.
  const bool to_standard_output = !settings.output || *settings.output == "-";
  if ((settings.format == "pdf" || settings.format == "onepager") && to_standard_output &&
      &out == &std::cout && ::isatty(STDOUT_FILENO) == 1)
    throw UsageError("--format " + settings.format +
                     " writes a PDF: give --output FILE, or redirect standard output to a file");
  const auto envelope = read_verified_envelope(settings.scan_file);
  // The HTML pages are written as they render: a page of many findings is never held whole.
  if (settings.format == "html") {
    const output::webbook::HtmlReportGenerator generator;
    emit(
        settings.output, [&](std::ostream& stream) { generator.write(envelope, stream); }, out);
    return kExitSuccess;
  }
  if (settings.format == "onepager") {
    emit(settings.output,
         output::onepager::generate_onepager(envelope, output::refused_action_of_rule,
                                             output::category_of_rule),
         out);
    return kExitSuccess;
  }
  // The executive report tells the scan's own narrative when it has one.
  std::optional<output::ExecutiveNarrative> narrative;
  if (envelope.narrative && envelope.narrative->is_object())
    narrative = output::ExecutiveNarrative::from_dict(*envelope.narrative);
  if (settings.format == "pdf") {
    emit(settings.output, output::boardbook::generate_executive_pdf(envelope, narrative), out);
    return kExitSuccess;
  }
  emit(
      settings.output,
      [&](std::ostream& stream) { output::boardbook::write_executive_html(envelope, narrative, stream); },
      out);
  return kExitSuccess;
}

}  // namespace

Command add_report_command(CLI::App& parent) {
  auto settings = std::make_shared<ReportSettings>();
  auto* cmd = parent.add_subcommand("report", "Render a report of a saved scan");
  cmd->add_option("scan_file", settings->scan_file, "Saved scan envelope (JSON)")->required();
  cmd->add_option("--format", settings->format,
                  "Report: html (full), executive-html, pdf (executive) or onepager (one-page PDF)")
      ->required()
      ->check(CLI::IsMember({"html", "executive-html", "pdf", "onepager"}));
  cmd->add_option("--output", settings->output, "Write the report to this file instead of standard output");
  return {cmd, [settings](std::ostream& out, std::ostream& err) { return run_report(*settings, out, err); }};
}

}  // namespace corvane::cli
