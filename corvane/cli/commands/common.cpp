#include "corvane/cli/commands/common.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <stdexcept>
#include <system_error>

#include "corvane/base/atomic_file.h"
#include "corvane/base/errors.h"
#include "corvane/base/log.h"
#include "corvane/base/pyfloat.h"
#include "corvane/base/text.h"
#include "corvane/cli/console.h"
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
ConsoleSettings applied_settings;
}  // namespace

const ConsoleSettings& console_settings() { return applied_settings; }

LogThroughConsole::LogThroughConsole(Console& console) {
  log::set_line_writer([&console](const std::string& line) { console.print_text(line); });
}

LogThroughConsole::~LogThroughConsole() { log::set_line_writer(nullptr); }

void apply_console_settings(const ConsoleSettings& settings) {
  applied_settings = settings;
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
    if (names.empty()) throw UsageError("--region must not be empty");
    for (const auto& name : names) {
      if (!std::regex_match(name, shape))
        throw UsageError("--region takes AWS region names such as us-east-1, not '" + name + "'");
      if (std::find(regions.begin(), regions.end(), name) == regions.end()) regions.push_back(name);
    }
  }
  return regions;
}

std::vector<std::string> parse_rule_ids(const std::string& text) {
  auto ids = comma_list(text);
  if (ids.empty()) throw UsageError("--rules needs at least one rule id");
  return ids;
}

std::vector<std::string> parse_account_ids(const std::string& text) {
  auto ids = comma_list(text);
  for (const auto& id : ids) {
    if (id.size() != 12 || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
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

void check_discount_factor(double factor) {
  if (!(factor >= 0.0 && factor <= 1.0))
    throw UsageError("--discount-factor must be between 0 and 1 (the fraction taken off list prices), not " +
                     py_repr(factor));
}

void check_scan_profile(const std::string& profile) {
  if (std::find(SCAN_PROFILES.begin(), SCAN_PROFILES.end(), profile) == SCAN_PROFILES.end())
    throw UsageError("Unknown scan profile: " + profile + ". Choose from: quick, deep, audit");
}

std::size_t ensure_rules_registered() { return load_rule_plugins(default_plugin_dir()).failed.size(); }

std::shared_ptr<aws::SafeBoto3Session> open_session(const std::optional<std::string>& aws_profile,
                                                    const std::optional<std::string>& region) {
  aws::sdk::SessionOptions options;
  options.profile_name = aws_profile;
  options.region_name = region;
  auto sdk_session = std::make_shared<aws::sdk::Session>(options);
  const auto resolved = sdk_session->region_name();
  return std::make_shared<aws::SafeBoto3Session>(sdk_session, resolved);
}

namespace {

bool is_standard_output(const std::optional<std::string>& output) { return !output || *output == "-"; }

}  // namespace

void emit(const std::optional<std::string>& output, const std::string& text, std::ostream& out) {
  emit(output, [&text](std::ostream& stream) { stream << text; }, out);
}

void emit(const std::optional<std::string>& output, const std::function<void(std::ostream&)>& writer,
          std::ostream& out) {
  if (is_standard_output(output)) {
    writer(out);
    out.flush();
    return;
  }
  try {
    write_file_atomically(*output, writer);
  } catch (const std::system_error& e) {
    throw std::runtime_error("Cannot write output file " + *output + ": " + e.code().message());
  }
}

void check_output_writable(const std::optional<std::string>& output) {
  if (is_standard_output(output)) return;
  // The AWS CLI's --output names a format; ours names a file. A bare format
  // name is far more likely that mistake than a file wanted under that name.
  for (const char* format : {"json", "csv", "ndjson"}) {
    if (*output == format)
      throw UsageError("--output names the file to write, not its format: use --format " + *output +
                       " (or --output ./" + *output + " for a file of that name)");
  }
  const std::filesystem::path path(*output);
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec) || ::access(folder.c_str(), W_OK) != 0)
    throw UsageError("Cannot write output file " + *output + ": no writable folder " + folder.string());
  if (std::filesystem::exists(path, ec) &&
      (std::filesystem::is_directory(path, ec) || ::access(path.c_str(), W_OK) != 0))
    throw UsageError("Cannot write output file " + *output + ": not a writable file");
}

}  // namespace corvane::cli
