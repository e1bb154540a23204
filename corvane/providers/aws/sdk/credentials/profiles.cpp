/*
 * Turns the shared credentials and config texts into per-profile key/value maps. load picks the
 * two paths from the environment and passes both texts to from_texts. from_texts parses each text
 * with parse_ini and merges config sections first and credentials sections second, so a key
 * present in both keeps the credentials value. Beside each value, files_ records the file it came
 * from, for file_of.
 */
#include "corvane/providers/aws/sdk/credentials/profiles.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

#include "corvane/base/files.h"
#include "corvane/base/text.h"

namespace corvane::aws::sdk::credentials {
namespace {

// An unset or empty variable falls back to HOME + "/.aws/" + file_name. With HOME unset, that
// gives "/.aws/credentials", and a "~/x" value then stays unexpanded.
std::string path_from_env(const char* variable, const char* file_name) {
  if (const char* path = std::getenv(variable); path && *path) {
    std::string p = path;
    if (p.rfind("~/", 0) == 0)
      if (const char* home = std::getenv("HOME")) p = std::string(home) + p.substr(1);
    return p;
  }
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.aws/" + file_name;
}

}  // namespace

// Drops these lines: lines before any header, lines after a header lacking ']', lines without '=',
// and indented lines. A repeated header reopens the same section, so its later keys overwrite
// earlier ones.
std::map<std::string, Section> parse_ini(const std::string& text) {
  std::map<std::string, Section> sections;
  Section* current = nullptr;
  std::istringstream lines(text);
  std::string raw;
  while (std::getline(lines, raw)) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      auto close = line.find(']');
      if (close == std::string::npos) {
        current = nullptr;
        continue;
      }
      // This test comes before the indentation test, so an indented "[x]" still opens a section.
      // "[ dev ]" gives "dev", and any text after ']' is ignored.
      current = &sections[trim(line.substr(1, close - 1))];
      continue;
    }
    // A nested block's lines are indented under their parent key.
    if (!current || raw[0] == ' ' || raw[0] == '\t') continue;
    // Splits at the first '=', so "a = b=c" gives key "a" and value "b=c".
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq));
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    (*current)[key] = trim(line.substr(eq + 1));
  }
  return sections;
}

Profiles Profiles::load() {
  const std::string credentials_file = path_from_env("AWS_SHARED_CREDENTIALS_FILE", "credentials");
  const std::string config_file = path_from_env("AWS_CONFIG_FILE", "config");
  return from_texts(read_file(credentials_file).value_or(""), read_file(config_file).value_or(""),
                    credentials_file, config_file);
}

Profiles Profiles::from_texts(const std::string& credentials_text, const std::string& config_text,
                              const std::string& credentials_file, const std::string& config_file) {
  Profiles profiles;
  for (auto& [name, section] : parse_ini(config_text)) {
    std::string profile;
    // Section names are already trimmed, so "[profile  dev]" gives "dev", while "[profiledev]" and
    // a bare "[profile]" are skipped.
    if (name == "default") {
      profile = "default";
    } else if (name.rfind("profile", 0) == 0 && name.size() > 7 &&
               std::isspace(static_cast<unsigned char>(name[7]))) {
      profile = trim(name.substr(7));
    } else {
      continue;  // sso-session and services sections are not profiles
    }
    for (auto& [key, value] : section) {
      profiles.profiles_[profile][key] = value;
      profiles.files_[profile][key] = config_file;
    }
  }
  // Section names here are taken verbatim, "default" included.
  for (auto& [name, section] : parse_ini(credentials_text)) {
    for (auto& [key, value] : section) {
      profiles.profiles_[name][key] = value;
      profiles.files_[name][key] = credentials_file;
    }
  }
  return profiles;
}

const Section& Profiles::get(const std::string& profile) const {
  static const Section kEmpty;
  auto it = profiles_.find(profile);
  return it == profiles_.end() ? kEmpty : it->second;
}

std::optional<std::string> Profiles::value(const std::string& profile, const std::string& key) const {
  const Section& section = get(profile);
  auto it = section.find(key);
  // An empty setting such as "region =" reads as unset.
  if (it == section.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::string Profiles::file_of(const std::string& profile, const std::string& key) const {
  const auto found = files_.find(profile);
  if (found == files_.end()) return "";
  const auto it = found->second.find(key);
  return it == found->second.end() ? "" : it->second;
}

}  // namespace corvane::aws::sdk::credentials
