// What the commands of the front end share: the usage error, the parsing of
// rule and account lists, rule selection, the guarded session and writing
// the result.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "corvane/base/atomic_file.h"
#include "corvane/base/stop_signals.h"
#include "corvane/cli/console.h"
#include "corvane/core/base_rule.h"
#include "corvane/providers/aws/session.h"
#include "corvane/rules/registry.h"

namespace corvane::cli {

// A failure named in one line ("Cannot read scan file ..."); exit status 1.
class CliError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A bad command line named in one line ("Unknown rule id: AWS-FOO-001 ...");
// exit status 2, with a pointer to the command's --help.
class UsageError : public CliError {
 public:
  using CliError::CliError;
};

// Standard output is a pipe whose reader has gone (`corvane rules | head`):
// the command ends quietly, as command-line tools do.
class ReaderGone : public CliError {
 public:
  using CliError::CliError;
};

// The options every command takes for its console output.
struct ConsoleSettings {
  bool quiet = false;     // --quiet: no progress; warnings and errors only
  bool verbose = false;   // --verbose: informational log records too
  bool debug = false;     // --debug: every log record
  bool no_color = false;  // --no-color: no styles, no live display
};

// Adds --quiet, --verbose, --debug and --no-color to `command`, bound to `settings`.
void add_console_options(CLI::App& command, ConsoleSettings& settings);

// Sets the log level and switches colour off as `settings` ask, and keeps
// them for console_settings(). Call once, before the command makes its first
// console.
void apply_console_settings(const ConsoleSettings& settings);

// The settings last applied (defaults before). Read-only after start-up.
const ConsoleSettings& console_settings();

// While it lives, log records go through `console`, so that a live display
// stays intact below them. Not nestable.
class LogThroughConsole {
 public:
  explicit LogThroughConsole(Console& console);
  ~LogThroughConsole();
  LogThroughConsole(const LogThroughConsole&) = delete;
  LogThroughConsole& operator=(const LogThroughConsole&) = delete;
};

inline const std::vector<std::string> SCAN_PROFILES = {"quick", "deep", "audit"};

// The non-empty items of a comma-separated list, spaces around each
// trimmed, order kept.
std::vector<std::string> comma_list(const std::string& text);

// The regions of repeated, comma-separated --region values, in order, each
// once. Throws UsageError naming a value that is not shaped like an AWS
// region name ("us-east-1", "us-gov-west-1"), an empty one included.
std::vector<std::string> parse_regions(const std::vector<std::string>& values);

// The ids of a comma-separated list, spaces around each trimmed, empty items
// dropped, order kept. Throws CliError when no id remains.
std::vector<std::string> parse_rule_ids(const std::string& text);

// The account ids of a comma-separated list, spaces around each trimmed,
// empty items dropped. Throws UsageError naming an id that is not 12 digits.
std::vector<std::string> parse_account_ids(const std::string& text);

// The registered rule classes for `rule_ids` in that order (each id once), or
// every registered class in registry order when absent. Throws UsageError
// "Unknown rule id: <id> ..." for the first id the registry does not hold.
std::vector<RuleClassPtr> select_rules(const RuleRegistry& registry,
                                       const std::optional<std::vector<std::string>>& rule_ids);

// Throws UsageError "<option> is used with <companion>" for the first of
// `options` given on `command`'s line when the option it needs is not:
// without it the option would do nothing, silently.
void refuse_without(const CLI::App& command, std::initializer_list<const char*> options, bool companion_given,
                    const std::string& companion);

// The value `text` of the numeric option `option` read as a decimal whole
// number from `min` to `max`. Anything else (empty, blanks, a sign where the
// range has none, "0x10", "1e3", digits beyond the range) throws UsageError
// "--workers takes a whole number from 1 to 64, not '0x10'".
std::int64_t parse_whole_number(const std::string& option, const std::string& text, std::int64_t min,
                                std::int64_t max);

// The same for a decimal number with an optional fraction ("0.3", "1", ".5"):
// "--discount-factor takes a number from 0 to 1, not ''".
double parse_decimal_number(const std::string& option, const std::string& text, double min, double max);

// Makes `option` take only what parse_whole_number (parse_decimal_number)
// takes for its range, refused as the command line is read; returns it.
// Every numeric option of every command is registered through one of these.
CLI::Option* takes_whole_number(CLI::Option* option, std::int64_t min, std::int64_t max);
CLI::Option* takes_decimal_number(CLI::Option* option, double min, double max);

// Throws UsageError naming `option` when its value is not a name AWS would
// take: an S3 bucket name, an IAM role name, an STS external id. The same
// rules iam-policy applies.
void check_bucket_option(const std::string& option, const std::string& name);
void check_role_name_option(const std::string& option, const std::string& name);
void check_external_id_option(const std::string& option, const std::string& id);

// Throws UsageError for --s3-store without a --s3-store-bucket, a bucket
// without --s3-store, or a bucket S3 would not take by name.
void check_s3_store_options(bool s3_store, const std::optional<std::string>& bucket);

// Throws UsageError unless `profile` is one of SCAN_PROFILES.
void check_scan_profile(const std::string& profile);

// Throws UsageError naming --tenant when `tenant` is empty, blank (spaces
// only) or holds a control character (C0, DEL or C1): a tenant id is typed
// again to reach what was kept under it. Any other text is a tenant id; a
// store may have a rule of its own.
void check_tenant_option(const std::string& tenant);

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
// The same with the text written by `writer` as it is produced (a formatter's
// write), so neither standard output nor the file needs it whole.
void emit(const std::optional<std::string>& output, const std::function<void(std::ostream&)>& writer,
          std::ostream& out);

// While it lives, stop signals wait (StopsHeld): the stores a command keeps
// its results in are replaced whole, together, before a stop takes effect.
// One that came meanwhile takes effect at its end, and the stop's last line
// names the stores kept() named.
class KeepingSection {
 public:
  KeepingSection() = default;
  KeepingSection(const KeepingSection&) = delete;
  KeepingSection& operator=(const KeepingSection&) = delete;

  // `store` ("h.db", "s.json", "s3://bucket/key") now holds the results.
  void kept(const std::string& store);
  // `change` ("scan ID was deleted") now stands: the stop's last line is
  // "Interrupted after <change>".
  void changed(const std::string& change);

 private:
  StopsHeld held_;
};

// An output file's new contents written beside it but not yet in place
// (emit's first half); none for standard output and for a path written
// through (a FIFO, a device), which are written after the stores. Throws
// std::runtime_error "Cannot write output file <path>: <reason>".
std::unique_ptr<FileReplacement> prepare_output(const std::optional<std::string>& output,
                                                const std::function<void(std::ostream&)>& writer);

// Puts a prepared output file in place, within `section`.
void put_in_place(FileReplacement& file, const std::string& output, KeepingSection& section);

// Flushes `out` and throws CliError "Cannot write to standard output:
// <reason>" when a write to it failed (ReaderGone when its reader has gone).
// The reason is the system's when `out` writes through an FdBuffer.
void check_written(std::ostream& out);

// Refuses, before any AWS call, an output file that could not be written at
// the end of the command (UsageError), an empty path, and a bare format name
// ("json", "csv", "ndjson"), which means --format. The file itself is not
// touched; "-" (standard output) always passes. A FIFO or a device needs only
// to be writable itself: it is written through, not replaced. A link is
// followed to the file it leads to, which is made when it does not exist:
// that file's folder must exist.
void check_output_writable(const std::optional<std::string>& output);

// The same check for any file a command writes, named `what` in the message
// ("Cannot write --db h.db: no writable folder ...", "...: it is a folder"),
// the names of the file made beside it (`beside`) held to the file system's
// limits too: output_file_problem.
void check_file_writable(const std::string& what, const std::string& path,
                         const MadeBeside& beside = temporary_file_beside());

// Refuses (UsageError) an --out folder that neither is a writable folder nor
// could be made as one, or whose name the file system would not take for its
// length, before any work.
void check_output_folder(const std::string& option, const std::string& folder);

// A file a command reads, as its messages name it ("the scan file", "--db").
struct InputFile {
  std::string label;
  std::optional<std::string> path;  // absent: not given
};

// Throws UsageError when `output` (named `label`) is the same file as one
// of `inputs`, however either is spelt: the same device and inode, links
// followed; two paths that do not exist yet are the same when they resolve
// to one (links followed, folders made canonical). An absent output or "-"
// is standard output, compared when it is a file (`>> scan.json`).
void refuse_output_that_is_input(const std::optional<std::string>& output, const std::string& label,
                                 const std::vector<InputFile>& inputs);

// What a stop signal (Ctrl+C, SIGTERM, SIGHUP) does while a command runs:
// the temporary files of unfinished writes are removed, "Interrupted" is
// said and the process ends at once with 128 + the signal (130 for Ctrl+C,
// 129 for a hangup). No log record is written after that line. With
// `console`, its live line is erased first and no other thread can write to
// it afterwards. Files already in place stay as they are.
std::function<void(int)> end_on_stop(Console* console);

// From now on the stop's last line says what stands: "Interrupted: nothing
// was changed" until a KeepingSection names a store kept, then "Interrupted
// after the results were kept in h.db and s.json". For the commands that
// keep all their results in KeepingSections.
void say_what_stands_on_stop();

}  // namespace corvane::cli
