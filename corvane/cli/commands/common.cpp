#include "corvane/cli/commands/common.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>

#include "corvane/base/atomic_file.h"
#include "corvane/base/errors.h"
#include "corvane/base/pyfloat.h"
#include "corvane/base/text.h"
#include "corvane/providers/aws/sdk/session.h"
#include "corvane/rules/plugin_loader.h"

namespace corvane::cli {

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

std::vector<std::string> parse_rule_ids(const std::string& text) {
  auto ids = comma_list(text);
  if (ids.empty()) throw CliError("--rules needs at least one rule id");
  return ids;
}

std::vector<std::string> parse_account_ids(const std::string& text) {
  auto ids = comma_list(text);
  for (const auto& id : ids) {
    if (id.size() != 12 || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw CliError("--exclude-accounts takes 12-digit AWS account ids, not " + id);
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
      throw CliError("Unknown rule id: " + id + " (run 'corvane rules' to list the loaded rules)");
    }
  }
  return out;
}

void check_discount_factor(double factor) {
  if (!(factor >= 0.0 && factor <= 1.0))
    throw CliError("--discount-factor must be between 0 and 1 (the fraction taken off list prices), not " +
                   py_repr(factor));
}

void check_scan_profile(const std::string& profile) {
  if (std::find(SCAN_PROFILES.begin(), SCAN_PROFILES.end(), profile) == SCAN_PROFILES.end())
    throw CliError("Unknown scan profile: " + profile + ". Choose from: quick, deep, audit");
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
  if (is_standard_output(output)) {
    out << text;
    out.flush();
    return;
  }
  try {
    write_file_atomically(*output, text);
  } catch (const std::system_error& e) {
    throw std::runtime_error("Cannot write output file " + *output + ": " + e.code().message());
  }
}

void check_output_writable(const std::optional<std::string>& output) {
  if (is_standard_output(output)) return;
  const std::filesystem::path path(*output);
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec) || ::access(folder.c_str(), W_OK) != 0)
    throw CliError("Cannot write output file " + *output + ": no writable folder " + folder.string());
  if (std::filesystem::exists(path, ec) &&
      (std::filesystem::is_directory(path, ec) || ::access(path.c_str(), W_OK) != 0))
    throw CliError("Cannot write output file " + *output + ": not a writable file");
}

}  // namespace corvane::cli
