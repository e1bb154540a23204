#include "corvane/cli/remediate.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>
#include <system_error>

#include "corvane/base/atomic_file.h"
#include "corvane/base/errors.h"
#include "corvane/base/files.h"
#include "corvane/base/json.h"
#include "corvane/base/json_words.h"
#include "corvane/base/terminal_text.h"
#include "corvane/cli/commands/common.h"
#include "corvane/output/scan_reader.h"
#include "corvane/remediation/exact_names.h"

namespace corvane::cli {

namespace {

std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// Writes `text` to `path` (new files 0644) through a temporary file, so an
// interrupted or failed write leaves no part-written script. A symbolic link
// placed in the folder is refused rather than followed.
void write_text_file(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec))
    throw CliError("Cannot write " + path.string() + ": it is a symbolic link");
  try {
    write_file_atomically(path, text, 0644);
  } catch (const std::system_error& e) {
    throw CliError("Cannot write " + path.string() + ": " + e.code().message());
  }
}

// Without a checksum there is nothing to verify against.
bool carries_checksum(const Json& document) {
  const auto has_checksum = [&](const char* key) {
    const auto it = document.is_object() ? document.find(key) : document.end();
    return it != document.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
  };
  return has_checksum("integrity_checksum") || has_checksum("manifest_hash");
}

// `text` for a terminal: without control characters, at most `limit` bytes
// (never a split UTF-8 character) and then "...".
std::string readable(std::string_view text, std::size_t limit) {
  const std::string out = without_control_characters(text);
  if (out.size() <= limit) return out;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  return out.substr(0, cut) + "...";
}

}  // namespace

std::string describe_refused(const RefusedFinding& refused) {
  constexpr std::size_t kShown = 64;
  return readable(refused.finding_id, kShown) + " (" + readable(refused.rule_id, kShown) + ", resource " +
         readable(refused.resource_id, kShown) + "): " + readable(refused.reason, 300);
}

output::ScanEnvelope read_verified_envelope(const std::filesystem::path& scan_file) {
  // A well-formed file is read in one pass; anything else is read below,
  // which words the errors.
  if (auto envelope = output::read_scan_file(scan_file, /*verify=*/true, carries_checksum))
    return std::move(*envelope);
  return verified_envelope_of(read_scan_text(scan_file), scan_file);
}

std::string read_scan_text(const std::filesystem::path& scan_file) {
  try {
    return read_json_file(scan_file);
  } catch (const JsonFileError& e) {
    if (e.error_number() == EISDIR)
      throw CliError("Cannot read scan file " + scan_file.string() + ": it is a folder, not a file");
    if (e.error_number() != 0)
      throw CliError("Cannot read scan file " + scan_file.string() + ": " + std::strerror(e.error_number()));
    throw CliError("Scan file " + std::string(e.what()));
  }
}

output::ScanEnvelope verified_envelope_of(const std::string& text, const std::filesystem::path& scan_file) {
  const std::string subject = "Scan file " + scan_file.string();
  try {
    const Json document = parse_json_file_text(text, scan_file);
    // Anything but an object is no scan file at all: from_dict says so, as
    // it does for a baseline.
    if (document.is_object() && !carries_checksum(document))
      throw CliError(subject + " carries no integrity checksum; it cannot be verified");
    return output::ScanEnvelope::from_dict(document, /*verify=*/true);
  } catch (const CliError&) {
    throw;
  } catch (const std::exception& e) {
    throw CliError(scan_file_fault(subject, e));
  }
}

std::string scan_file_fault(const std::string& subject, const std::exception& error) {
  if (const auto* json = dynamic_cast<const JsonFileError*>(&error)) return subject + " " + json->reason();
  if (dynamic_cast<const KeyError*>(&error))
    return subject + " is not a scan file: \"" + one_line(error.what()) + "\" is missing";
  if (dynamic_cast<const TypeError*>(&error))
    return subject + " is not a scan file: " + one_line(error.what());
  // "Integrity checksum mismatch: ...", a value no finding may hold.
  return subject + ": " + one_line(json_error_words(error));
}

std::string artifact_stem(const std::string& finding_id) {
  std::string stem;
  for (const char c : finding_id) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
    if (stem.empty() && c == '.') continue;
    stem.push_back(keep ? c : '_');
    if (stem.size() == 100) break;
  }
  return stem.empty() ? "finding" : stem;
}

std::optional<Remediation> proposal_for(const Finding& finding, const RuleRegistry& registry) {
  // A proposal stored in the file is not used: the checksum covers finding
  // hashes, not proposals, so a stored script could be anyone's text.
  RuleClassPtr rule_class;
  try {
    rule_class = registry.get(finding.rule_id);
  } catch (const KeyError&) {
    return std::nullopt;
  }
  const auto rule = rule_class->factory();
  return keep_to_exact_names(finding, rule->generate_remediation(finding));
}

RemediationFiles write_remediation_files(const output::ScanEnvelope& envelope, const RuleRegistry& registry,
                                         const std::filesystem::path& out_dir,
                                         const std::optional<std::string>& finding_id,
                                         const std::vector<InputFile>& inputs) {
  std::vector<const Finding*> chosen;
  for (const auto& finding : envelope.findings)
    if (!finding_id || finding.finding_id == *finding_id) chosen.push_back(&finding);
  if (finding_id && chosen.empty()) throw CliError("No finding with id " + *finding_id + " in the scan file");

  RemediationFiles result;
  std::set<std::string> used;
  // Every file is named before the first is written: one that would replace
  // an input stops the command with nothing written.
  std::vector<std::pair<std::filesystem::path, const std::string*>> planned;
  std::vector<Remediation> proposals;
  proposals.reserve(chosen.size());
  for (const Finding* finding : chosen) {
    // A rule that cannot make one finding's proposal costs that finding only.
    std::optional<Remediation> proposal;
    try {
      proposal = proposal_for(*finding, registry);
    } catch (const std::exception& error) {
      result.refused.push_back({finding->finding_id, finding->rule_id, finding->resource_id, error.what()});
      continue;
    }
    if (!proposal) {
      result.without_proposal.push_back(finding->finding_id);
      continue;
    }
    const Remediation& kept = proposals.emplace_back(std::move(*proposal));
    // Two ids that clean up alike must not overwrite each other's files.
    std::string stem = artifact_stem(finding->finding_id);
    for (int n = 2; used.count(stem); ++n)
      stem = artifact_stem(finding->finding_id) + "-" + std::to_string(n);
    used.insert(stem);

    const std::pair<const std::optional<std::string>*, const char*> artifacts[] = {
        {&kept.cli_script, ".sh"}, {&kept.terraform, ".tf"}, {&kept.openops, ".openops.yaml"}};
    if (std::none_of(std::begin(artifacts), std::end(artifacts),
                     [](const auto& a) { return *a.first && !(*a.first)->empty(); })) {
      result.without_artifacts.push_back(finding->finding_id);
      continue;
    }
    for (const auto& [artifact, suffix] : artifacts)
      if (*artifact && !(*artifact)->empty()) planned.emplace_back(out_dir / (stem + suffix), &**artifact);
  }
  for (const auto& [path, text] : planned) {
    refuse_output_that_is_input(path.string(), "--out file", inputs);
    if (const std::string problem = write_names_problem(path); !problem.empty())
      throw UsageError("Cannot write --out file " + path.string() + ": " + problem);
  }

  std::error_code ec;
  std::filesystem::create_directories(out_dir, ec);
  if (ec || !std::filesystem::is_directory(out_dir))
    throw CliError("Cannot create output folder " + out_dir.string() + (ec ? ": " + ec.message() : ""));
  for (const auto& [path, text] : planned) {
    write_text_file(path, *text);
    result.written.push_back(path);
  }
  return result;
}

}  // namespace corvane::cli
