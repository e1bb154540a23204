/*
 * Implements the shared front-end helpers in four groups: console and log settings; parsing and
 * checking option values; choosing rules and opening the AWS session; and writing results. The
 * numeric parsers feed CLI11 transforms, so a bad value is refused while the command line is read,
 * before any command runs. Output goes to standard output, to a regular file replaced through a
 * FileReplacement, or straight through to a FIFO or device. A process-wide WhatStands record
 * gathers what KeepingSection reports, and the handler from end_on_stop reads it to word its final
 * "Interrupted" line.
 */
#include "corvane/cli/commands/common.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "corvane/base/atomic_file.h"
#include "corvane/base/errors.h"
#include "corvane/base/fd_buffer.h"
#include "corvane/base/log.h"
#include "corvane/base/text.h"
#include "corvane/cli/console.h"
#include "corvane/iam/policy.h"
#include "corvane/providers/aws/sdk/session.h"
#include "corvane/rules/plugin_loader.h"

namespace corvane::cli {

void add_console_options(CLI::App& command, ConsoleSettings& settings) {
  command.add_flag("--quiet,-q", settings.quiet, "No progress display; only warnings and errors");
  command.add_flag("--verbose,-v", settings.verbose, "Also informational log records");
  command.add_flag("--debug", settings.debug, "Every log record, for a bug report");
  command.add_flag("--no-color", settings.no_color, "No colours or live display (as NO_COLOR=1 does)");
}

namespace {
// A file-local copy that console_settings() hands out by reference; apply_console_settings
// overwrites it whole.
ConsoleSettings applied_settings;
}  // namespace

const ConsoleSettings& console_settings() { return applied_settings; }

LogThroughConsole::LogThroughConsole(Console& console) {
  // The lambda holds `console` by reference, so the console must outlive this object; log lines
  // reach it only while the object lives.
  log::set_line_writer([&console](const std::string& line) { console.print_text(line); });
}

// Clears the writer outright instead of restoring an earlier one, which is why a nested instance
// would cut off the outer one's writer when it ends.
LogThroughConsole::~LogThroughConsole() { log::set_line_writer(nullptr); }

void apply_console_settings(const ConsoleSettings& settings) {
  applied_settings = settings;
  // The flags are ranked, not combined: --debug beats --verbose, and with neither only warnings
  // and errors are logged, so "-v --debug" logs at debug level.
  if (settings.debug) {
    log::set_level(spdlog::level::debug);
  } else if (settings.verbose) {
    log::set_level(spdlog::level::info);
  } else {
    log::set_level(spdlog::level::warn);
  }
  if (settings.no_color) disable_color();
}

std::vector<std::string> comma_list(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // Using `<=` lets the loop reach a final empty item after a trailing comma. For "a, ,b," the
  // items are "a", "", "b" and "", and only "a" and "b" are kept; empty text yields no items.
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    std::string item =
        trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start), " \t");
    if (!item.empty()) items.push_back(std::move(item));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

std::vector<std::string> parse_regions(const std::vector<std::string>& values) {
  // Two or three letters, one or more words, a number: us-east-1, us-gov-west-1, ap-southeast-4.
  static const std::regex shape("[a-z]{2,3}(-[a-z]+)+-[0-9]{1,2}");
  std::vector<std::string> regions;
  for (const auto& value : values) {
    const auto names = comma_list(value);
    // Only a --region value with no names at all (empty, or commas only) gets this message; a
    // malformed name is reported just below.
    if (names.empty()) throw UsageError("--region must not be empty");
    for (const auto& name : names) {
      if (!std::regex_match(name, shape))
        throw UsageError("--region takes AWS region names such as us-east-1, not '" + name + "'");
      // Later repeats are dropped and the first occurrence keeps its place. The values
      // "us-east-1,eu-west-1" and "us-east-1" give [us-east-1, eu-west-1].
      if (std::find(regions.begin(), regions.end(), name) == regions.end()) regions.push_back(name);
    }
  }
  return regions;
}

std::vector<std::string> parse_rule_ids(const std::string& text) {
  auto ids = comma_list(text);
  // Unlike parse_account_ids, an empty list is refused here, because --rules with nothing in it
  // would select no rules at all.
  if (ids.empty()) throw UsageError("--rules needs at least one rule id");
  return ids;
}

std::vector<std::string> parse_account_ids(const std::string& text) {
  // An empty list passes and means that no account is excluded.
  auto ids = comma_list(text);
  for (const auto& id : ids) {
    if (!iam::is_valid_account_id(id))
      throw UsageError("--exclude-accounts takes 12-digit AWS account ids, not " + id);
  }
  return ids;
}

std::vector<RuleClassPtr> select_rules(const RuleRegistry& registry,
                                       const std::optional<std::vector<std::string>>& rule_ids) {
  if (!rule_ids) return registry.get_all();
  std::vector<RuleClassPtr> out;
  std::set<std::string> seen;
  for (const auto& id : *rule_ids) {
    // `seen` drops repeated ids, so "A,B,A" selects A then B, and the order in which ids were
    // first given is kept.
    if (!seen.insert(id).second) continue;
    try {
      out.push_back(registry.get(id));
    } catch (const KeyError&) {
      throw UsageError("Unknown rule id: " + id + " (run 'corvane rules' to list the loaded rules)");
    }
  }
  return out;
}

void refuse_without(const CLI::App& command, std::initializer_list<const char*> options, bool companion_given,
                    const std::string& companion) {
  if (companion_given) return;
  for (const char* option : options)
    if (command.count(option) > 0) throw UsageError(std::string(option) + " is used with " + companion);
}

namespace {

// "from 1 to 64", the bounds as a person writes them (0, not 0.0).
template <typename T>
std::string number_range(T min, T max) {
  return fmt::format("from {} to {}", min, max);
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A check for CLI11 that refuses with the parser's sentence and hands on
// the number in plain digits: CLI11's own conversion would read "016" as
// octal and "0x10" as hexadecimal.
CLI::Validator number_validator(const std::function<std::string(const std::string&)>& parse) {
  return CLI::Validator(
      [parse](std::string& value) {
        try {
          value = parse(value);
        } catch (const UsageError& e) {
          return std::string(e.what());
        }
        return std::string();
      },
      "");
}

}  // namespace

std::int64_t parse_whole_number(const std::string& option, const std::string& text, std::int64_t min,
                                std::int64_t max) {
  // `refuse` always throws; its return type only lets the calls below read as `return refuse()`.
  const auto refuse = [&]() -> std::int64_t {
    throw UsageError(option + " takes a whole number " + number_range(min, max) + ", not '" + text + "'");
  };
  // The sign is stripped only for the digit check: "-5" checks "5", while "+5", " 5", "-" and ""
  // fail all_digits.
  const std::string_view digits =
      !text.empty() && text.front() == '-' ? std::string_view(text).substr(1) : text;
  if (!all_digits(digits)) return refuse();
  std::int64_t value = 0;
  // from_chars reads the full text, sign included, and always in base 10, so "016" becomes 16.
  // Out-of-range input such as twenty nines sets an error and is refused like a value past min or
  // max.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < min || value > max) return refuse();
  return value;
}

double parse_decimal_number(const std::string& option, const std::string& text, double min, double max) {
  const auto refuse = [&]() -> double {
    throw UsageError(option + " takes a number " + number_range(min, max) + ", not '" + text + "'");
  };
  // Digits with at most one point among them, and a minus sign only first:
  // no exponent, no hexadecimal, no "nan" or "inf".
  std::string_view number = text;
  if (!number.empty() && number.front() == '-') number.remove_prefix(1);
  const auto point = number.find('.');
  const std::string_view whole = number.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : number.substr(point + 1);
  // "1.", ".5" and "1.25" pass the shape check; "." (both parts empty), "1.2.3" (fraction "2.3")
  // and "1e3" fail it.
  if (!(whole.empty() || all_digits(whole)) || !(fraction.empty() || all_digits(fraction)) ||
      (whole.empty() && fraction.empty()))
    return refuse();
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Written as a negated in-range test, so a NaN would be refused as well; the value is compared
  // against the full text only after the shape check has passed.
  if (error != std::errc() || end != text.data() + text.size() || !(value >= min && value <= max))
    return refuse();
  return value;
}

CLI::Option* takes_whole_number(CLI::Option* option, std::int64_t min, std::int64_t max) {
  const std::string name = option->get_name();
  // The accepted value is handed on re-spelt in decimal, for example "007" becomes "7".
  return option->transform(number_validator([name, min, max](const std::string& text) {
    return std::to_string(parse_whole_number(name, text, min, max));
  }));
}

CLI::Option* takes_decimal_number(CLI::Option* option, double min, double max) {
  const std::string name = option->get_name();
  return option->transform(number_validator([name, min, max](const std::string& text) {
    // fmt's shortest form re-spells the value, so "0.50" is handed on as "0.5" and ".5" as "0.5".
    return fmt::format("{}", parse_decimal_number(name, text, min, max));
  }));
}

void check_bucket_option(const std::string& option, const std::string& name) {
  if (!iam::is_valid_bucket_name(name))
    throw UsageError(option + " takes an S3 bucket name, not '" + name + "': " + iam::kBucketNameForm);
}

void check_role_name_option(const std::string& option, const std::string& name) {
  if (!iam::is_valid_role_name(name))
    throw UsageError(option + " takes an IAM role name, not '" + name + "': " + iam::kRoleNameForm);
}

void check_external_id_option(const std::string& option, const std::string& id) {
  if (!iam::is_valid_external_id(id))
    throw UsageError(option + " takes an external id, not '" + id + "': " + iam::kExternalIdForm);
}

void check_s3_store_options(bool s3_store, const std::optional<std::string>& bucket) {
  // The checks run in order: --s3-store with a missing or empty bucket; then a bucket given
  // without --s3-store, even an empty one; then the bucket's name.
  if (s3_store && (!bucket || bucket->empty())) throw UsageError("--s3-store needs --s3-store-bucket BUCKET");
  if (!s3_store && bucket) throw UsageError("--s3-store-bucket is used with --s3-store");
  if (bucket) check_bucket_option("--s3-store-bucket", *bucket);
}

void check_scan_profile(const std::string& profile) {
  // The match is exact and case-sensitive, so "Quick" is refused.
  if (std::find(SCAN_PROFILES.begin(), SCAN_PROFILES.end(), profile) == SCAN_PROFILES.end())
    throw UsageError("Unknown scan profile: " + profile + ". Choose from: quick, deep, audit");
}

void check_tenant_option(const std::string& tenant) {
  if (tenant.empty()) throw UsageError("--tenant takes a tenant id, not an empty value");
  // Only spaces count as blank here; a tab-only value fails the control-character loop below
  // instead.
  if (tenant.find_first_not_of(' ') == std::string::npos)
    throw UsageError("--tenant takes a tenant id, not a blank value");
  for (std::size_t i = 0; i < tenant.size(); ++i) {
    const auto byte = static_cast<unsigned char>(tenant[i]);
    const auto next = i + 1 < tenant.size() ? static_cast<unsigned char>(tenant[i + 1]) : 0;
    // Bytes C2 80 to C2 9F are the UTF-8 encoding of U+0080 to U+009F (C1 controls, such as C2 85
    // for NEL), so these are refused as well as C0 controls and DEL.
    const bool c1 = byte == 0xC2 && next >= 0x80 && next <= 0x9F;
    if (byte < 0x20 || byte == 0x7F || c1)
      throw UsageError("--tenant takes a tenant id without control characters (line breaks, tabs, escapes)");
  }
}

// The loader reports failures in its `failed` list; only their count is returned here.
std::size_t ensure_rules_registered() { return load_rule_plugins(default_plugin_dir()).failed.size(); }

std::shared_ptr<aws::SafeBoto3Session> open_session(const std::optional<std::string>& aws_profile,
                                                    const std::optional<std::string>& region) {
  aws::sdk::SessionOptions options;
  options.profile_name = aws_profile;
  options.region_name = region;
  auto sdk_session = std::make_shared<aws::sdk::Session>(options);
  // The SDK session settles the region: the given one, or else the one from the profile or
  // environment. The guarded session gets that resolved value.
  const auto resolved = sdk_session->region_name();
  return std::make_shared<aws::SafeBoto3Session>(sdk_session, resolved);
}

namespace {

namespace fs = std::filesystem;

bool is_standard_output(const std::optional<std::string>& output) { return !output || *output == "-"; }

// What a stop's last line says (say_what_stands_on_stop).
struct WhatStands {
  std::mutex mutex;
  // `said` is set only by say_what_stands_on_stop; until then the stop line is a plain
  // "Interrupted", whatever was recorded.
  bool said = false;                // guarded by mutex
  std::vector<std::string> stores;  // guarded by mutex: the stores kept, in order
  std::string change;               // guarded by mutex: what a command changed, if not results kept
};

WhatStands& what_stands() {
  // The instance is never deleted, so a handler that runs during static destruction still finds it
  // alive.
  static WhatStands* const instance = new WhatStands;  // the stop may come while exit handlers run
  return *instance;
}

std::string interrupted_line() {
  WhatStands& w = what_stands();
  const std::lock_guard<std::mutex> lock(w.mutex);
  if (!w.said) return "Interrupted";
  // A recorded change outranks any stores kept.
  if (!w.change.empty()) return "Interrupted after " + w.change;
  if (w.stores.empty()) return "Interrupted: nothing was changed";
  std::string names;
  for (std::size_t i = 0; i < w.stores.size(); ++i)
    names += (i == 0 ? "" : i + 1 == w.stores.size() ? " and " : ", ") + w.stores[i];
  return "Interrupted after the results were kept in " + names;
}

}  // namespace

void KeepingSection::kept(const std::string& store) {
  WhatStands& w = what_stands();
  const std::lock_guard<std::mutex> lock(w.mutex);
  w.stores.push_back(store);
}

void KeepingSection::changed(const std::string& change) {
  WhatStands& w = what_stands();
  const std::lock_guard<std::mutex> lock(w.mutex);
  // Each call replaces the previous change, so the last one recorded is the one the stop line
  // names.
  w.change = change;
}

void say_what_stands_on_stop() {
  WhatStands& w = what_stands();
  const std::lock_guard<std::mutex> lock(w.mutex);
  w.said = true;
}

std::unique_ptr<FileReplacement> prepare_output(const std::optional<std::string>& output,
                                                const std::function<void(std::ostream&)>& writer) {
  // A null result tells emit to write the text directly (standard output, or a path written
  // through) instead of through a replacement file.
  if (is_standard_output(output) || is_written_through(*output)) return nullptr;
  try {
    return std::make_unique<FileReplacement>(*output, writer);
  } catch (const std::system_error& e) {
    throw std::runtime_error("Cannot write output file " + *output + ": " + e.code().message());
  }
}

void put_in_place(FileReplacement& file, const std::string& output, KeepingSection& section) {
  try {
    // If commit throws, `kept` is never called, so the stop line does not claim a store that
    // failed to commit.
    file.commit();
  } catch (const std::system_error& e) {
    throw std::runtime_error("Cannot write output file " + output + ": " + e.code().message());
  }
  section.kept(output);
}

void emit(const std::optional<std::string>& output, const std::string& text, std::ostream& out) {
  emit(
      output, [&text](std::ostream& stream) { stream << text; }, out);
}

void emit(const std::optional<std::string>& output, const std::function<void(std::ostream&)>& writer,
          std::ostream& out) {
  // On standard output the text streams straight to `out`; check_written then turns a failed or
  // broken-pipe write into CliError or ReaderGone.
  if (is_standard_output(output)) {
    writer(out);
    check_written(out);
    return;
  }
  if (const auto file = prepare_output(output, writer)) {
    // The section's own lifetime holds off stop signals while the file is moved into place; a
    // signal that arrives meanwhile takes effect when the section ends.
    KeepingSection section;
    put_in_place(*file, *output, section);
    return;
  }
  try {
    write_file_atomically(*output, writer);  // written through
  } catch (const std::system_error& e) {
    throw std::runtime_error("Cannot write output file " + *output + ": " + e.code().message());
  }
}

void check_written(std::ostream& out) {
  out.flush();
  if (out.good()) return;
  // Only an FdBuffer can report the system error number; any other stream buffer falls back to
  // "the write failed".
  const auto* buffer = dynamic_cast<const FdBuffer*>(out.rdbuf());
  const int error = buffer != nullptr ? buffer->error() : 0;
  // EPIPE means the reader of a pipe has gone; it is reported as ReaderGone so the command can end
  // quietly.
  if (error == EPIPE) throw ReaderGone("Standard output was closed by its reader");
  throw CliError("Cannot write to standard output: " +
                 (error != 0 ? std::generic_category().message(error) : std::string("the write failed")));
}

void check_output_writable(const std::optional<std::string>& output) {
  if (is_standard_output(output)) return;
  if (output->empty())
    throw UsageError("--output needs a file path (or - for standard output), not an empty one");
  // The AWS CLI's --output names a format; ours names a file. A bare format
  // name is far more likely that mistake than a file wanted under that name.
  for (const char* format : {"json", "csv", "ndjson"}) {
    if (*output == format)
      throw UsageError("--output names the file to write, not its format: use --format " + *output +
                       " (or --output ./" + *output + " for a file of that name)");
  }
  // The path itself can still be refused here, by output_file_problem.
  check_file_writable("output file", *output);
}

void check_file_writable(const std::string& what, const std::string& given, const MadeBeside& beside) {
  if (given.empty()) throw UsageError("Cannot write " + what + ": the path given is empty");
  // An empty problem text means the path is usable.
  if (const std::string problem = output_file_problem(given, beside); !problem.empty())
    throw UsageError("Cannot write " + what + " " + given + ": " + problem);
}

void check_output_folder(const std::string& option, const std::string& folder) {
  if (folder.empty()) throw UsageError(option + " needs a folder");
  if (const std::string problem = name_length_problem(folder); !problem.empty())
    throw UsageError("Cannot write to " + option + " " + folder + ": " + problem);
  // The nearest folder that exists must take the new ones.
  fs::path existing(folder);
  std::error_code ec;
  // This walks up from `folder` to its nearest existing ancestor. For a relative "a/b" where
  // neither exists, it goes "a/b", then "a", then "", and the test below turns "" into the current
  // folder. fs::exists follows links, so a dangling link counts as missing and is caught by the
  // is_symlink test.
  while (!fs::exists(existing, ec) && existing.has_relative_path()) {
    // A link to nothing would be neither followed nor replaced by a folder.
    if (fs::is_symlink(existing, ec))
      throw UsageError("Cannot write to " + option + " " + folder + ": " +
                       (existing == fs::path(folder) ? std::string("it") : existing.string()) +
                       " is a link to " + fs::read_symlink(existing, ec).string() + ", which does not exist");
    existing = existing.parent_path();
  }
  if (existing.empty()) existing = ".";
  if (!fs::is_directory(existing, ec))
    throw UsageError("Cannot write to " + option + " " + folder + ": " + existing.string() +
                     " is not a folder");
  // Creating entries in a folder needs both write and search permission on it.
  if (::access(existing.c_str(), W_OK | X_OK) != 0)
    throw UsageError("Cannot write to " + option + " " + folder + ": the folder " + existing.string() +
                     " is not writable");
}

void refuse_output_that_is_input(const std::optional<std::string>& output, const std::string& label,
                                 const std::vector<InputFile>& inputs) {
  std::optional<FileKey> written;
  if (is_standard_output(output)) {
    struct stat st {};
    // Standard output is compared only when it is a regular file, as with `>> scan.json`; pipes
    // and terminals skip the check.
    if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode))
      written = FileKey{std::pair(st.st_dev, st.st_ino), {}};
  } else {
    written = file_key(*output);
  }
  // Without a key for the output there is nothing to compare, and the check passes.
  if (!written) return;
  for (const auto& input : inputs) {
    // Inputs with no path or an empty path are skipped; the first match found is the one reported.
    if (!input.path || input.path->empty() || file_key(*input.path) != written) continue;
    const std::string what = is_standard_output(output) ? "standard output" : label + " " + *output;
    throw UsageError(what + " is the same file as " + input.label + " " + *input.path +
                     ", which it would overwrite: write to another file");
  }
}

std::function<void(int)> end_on_stop(Console* console) {
  return [console](int signal) {
    // Unfinished temporary files are removed first, so they are gone even if anything later in the
    // handler fails.
    remove_unfinished_files();
    // A record being written ends first; none is written after the stop's line.
    log::set_line_writer([](const std::string&) {});
    // The status is 128 plus the signal number: 143 for SIGTERM (15).
    const int status = 128 + signal;
    const std::string line = interrupted_line();
    if (console != nullptr) console->end_process(line, status);
    const std::string said = line + "\n";
    // A raw write to the stderr descriptor skips the stream machinery, and _exit then ends the
    // process without running exit handlers or static destructors.
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, said.data(), said.size());
    ::_exit(status);
  };
}

}  // namespace corvane::cli
