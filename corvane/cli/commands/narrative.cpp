// `corvane narrative SCAN_FILE [--ai-narrative]`: the executive narrative of
// a saved scan as one text. The scan file's checksum is verified first.
#include "corvane/cli/commands/narrative.h"

#include <cstdlib>
#include <string>

#include "corvane/base/terminal_text.h"
#include "corvane/cli/commands/command.h"
#include "corvane/cli/commands/common.h"
#include "corvane/cli/remediate.h"
#include "corvane/output/coverage.h"
#include "corvane/output/ghostwriter.h"

namespace corvane::cli {

output::ExecutiveNarrative make_narrative(const output::ScanEnvelope& envelope, bool ai, std::ostream& err) {
  if (ai) {
    const char* key = std::getenv("ANTHROPIC_API_KEY");
    if (key == nullptr || *key == '\0') {
      err << "warning: --ai-narrative needs ANTHROPIC_API_KEY in the environment; using the deterministic "
             "narrative\n";
    } else {
      output::GhostwriterOptions options;
      options.base_url = output::anthropic_base_url_from_environment();
      try {
        auto narrative = output::generate_ghostwriter(envelope, key, options);
        output::tell_partial_scan(narrative, envelope, output::refused_action_of_rule);
        return narrative;
      } catch (const output::AINarrativeError& e) {
        err << "warning: AI narrative failed (" << without_control_characters(e.what())
            << "); using the deterministic narrative\n";
      }
    }
  }
  return output::generate_narrative(envelope, output::refused_action_of_rule, output::category_of_rule);
}

namespace {

struct NarrativeSettings {
  std::string scan_file;
  bool ai_narrative = false;
};

// With --ai-narrative the model writes it now; otherwise the narrative the
// scan file holds, else the deterministic one.
int run_narrative(const NarrativeSettings& settings, std::ostream& out, std::ostream& err) {
  refuse_output_that_is_input(std::nullopt, "", {{"the scan file", settings.scan_file}});
  const auto envelope = read_verified_envelope(settings.scan_file);
  output::ExecutiveNarrative narrative;
  if (!settings.ai_narrative && envelope.narrative && envelope.narrative->is_object()) {
    narrative = output::ExecutiveNarrative::from_dict(*envelope.narrative);
    // A stored narrative may predate the notice or its full list.
    output::tell_partial_scan(narrative, envelope, output::refused_action_of_rule);
  } else {
    narrative = make_narrative(envelope, settings.ai_narrative, err);
  }
  // Stored or written by a model: outside text either way.
  out << without_control_characters(narrative.full_text()) << "\n";
  return kExitSuccess;
}

}  // namespace

Command add_narrative_command(CLI::App& parent) {
  auto settings = std::make_shared<NarrativeSettings>();
  auto* cmd = parent.add_subcommand("narrative", "Print the executive narrative of a saved scan");
  cmd->add_option("scan_file", settings->scan_file, "Saved scan envelope (JSON)")->required();
  cmd->add_flag("--ai-narrative", settings->ai_narrative,
                "Have the Anthropic Messages API write it (key from ANTHROPIC_API_KEY); falls back to the "
                "deterministic narrative");
  return {cmd,
          [settings](std::ostream& out, std::ostream& err) { return run_narrative(*settings, out, err); }};
}

}  // namespace corvane::cli
