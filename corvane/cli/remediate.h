// Writing remediation proposals of a saved scan as files. Nothing here runs
// them: they are text for a person to review.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "corvane/cli/commands/common.h"
#include "corvane/core/finding.h"
#include "corvane/core/remediation.h"
#include "corvane/output/manifest.h"
#include "corvane/rules/registry.h"

namespace corvane::cli {

// Reads and verifies a saved scan envelope (report, narrative, remediate,
// dashboard). Throws CliError naming the file when it cannot be read, is not
// JSON, is not a scan file, carries no checksum or does not match it.
output::ScanEnvelope read_verified_envelope(const std::filesystem::path& scan_file);

// The steps of read_verified_envelope for a caller that needs the file's
// text as well (a pipe can be read once): its text, read by
// read_json_file, and the verified envelope of that text. Both throw
// CliError as read_verified_envelope does.
std::string read_scan_text(const std::filesystem::path& scan_file);
output::ScanEnvelope verified_envelope_of(const std::string& text, const std::filesystem::path& scan_file);

// `error`, thrown while a file was read as a scan envelope, as one sentence
// about `subject` ("Scan file s.json", "Baseline b.json"): "... is empty",
// "... is not a scan file: \"tenant_id\" is missing", "...: Integrity
// checksum mismatch: ...".
std::string scan_file_fault(const std::string& subject, const std::exception& error);

// A file-name stem made of `finding_id`: every character other than an ASCII
// letter, digit, "-", "_" or "." becomes "_", leading dots are dropped, at
// most 100 characters are kept; "finding" when nothing remains. The stem
// never names a folder, so the files stay inside the output folder.
std::string artifact_stem(const std::string& finding_id);

// The finding's proposal from its rule's generate_remediation, stamped with
// the proposal banners and kept to the finding's exact names
// (keep_to_exact_names); absent when `registry` does not hold the rule. A
// proposal carried in the scan file is never used: the integrity checksum
// does not cover it.
std::optional<Remediation> proposal_for(const Finding& finding, const RuleRegistry& registry);

// A finding whose rule refused to make its proposal (an identifier too long
// to place in a script, evidence of the wrong kind).
struct RefusedFinding {
  std::string finding_id;
  std::string rule_id;
  std::string resource_id;
  std::string reason;  // the rule's error text
};

struct RemediationFiles {
  std::vector<std::filesystem::path> written;  // in finding order
  std::vector<std::string> without_proposal;   // ids of findings left out
  std::vector<std::string> without_artifacts;  // ids whose proposal is advisory only
  std::vector<RefusedFinding> refused;         // findings whose proposal could not be made
};

// "<finding id> (<rule id>, resource <resource id>): <reason>" for a message
// on the console: control characters become "?", and each value longer than
// 64 characters (the reason: 300) is cut there and ends in "...".
std::string describe_refused(const RefusedFinding& refused);

// Writes, for each finding (or only the one whose id is `finding_id`), the
// present artifacts of its proposal as <stem>.sh, <stem>.tf and
// <stem>.openops.yaml in `out_dir` (made when missing). Files are written
// with mode 0644 and never through a symbolic link; an existing file of that
// name is replaced whole, through a temporary file. Findings without a
// proposal are listed, not fatal; so is a finding whose rule throws while
// making its proposal: it is listed under `refused` and the other findings
// are still written. Throws CliError when `finding_id` names no finding or a
// file cannot be written, and UsageError, before writing anything, when a
// file to write is one of `inputs`.
RemediationFiles write_remediation_files(const output::ScanEnvelope& envelope, const RuleRegistry& registry,
                                         const std::filesystem::path& out_dir,
                                         const std::optional<std::string>& finding_id,
                                         const std::vector<InputFile>& inputs = {});

}  // namespace corvane::cli
