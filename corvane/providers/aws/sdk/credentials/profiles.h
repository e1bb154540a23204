// The shared configuration files: ~/.aws/credentials and ~/.aws/config.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace corvane::aws::sdk::credentials {

using Section = std::map<std::string, std::string>;

// Reads INI text: "[name]" sections of "key = value" lines; "#" and ";"
// start comment lines; indented lines (nested settings such as "s3 =") are
// skipped. Keys are lower-cased.
std::map<std::string, Section> parse_ini(const std::string& text);

// Every profile of both files, config settings overlaid by credentials-file
// settings. In the config file "[profile x]" names profile x and "[default]"
// the default one; in the credentials file "[x]" names profile x.
class Profiles {
 public:
  // Reads AWS_SHARED_CREDENTIALS_FILE (else ~/.aws/credentials) and
  // AWS_CONFIG_FILE (else ~/.aws/config); a missing file is empty.
  static Profiles load();
  // `credentials_file` and `config_file` name the files the texts came
  // from, for messages (file_of).
  static Profiles from_texts(const std::string& credentials_text, const std::string& config_text,
                             const std::string& credentials_file = "the shared credentials file",
                             const std::string& config_file = "the shared config file");

  bool contains(const std::string& profile) const { return profiles_.count(profile) > 0; }
  // The profile's settings; empty when absent.
  const Section& get(const std::string& profile) const;
  // One setting, absent when unset or empty.
  std::optional<std::string> value(const std::string& profile, const std::string& key) const;
  // The file a setting was read from (the credentials file's when both
  // hold it); "" when the profile has no such setting.
  std::string file_of(const std::string& profile, const std::string& key) const;

 private:
  std::map<std::string, Section> profiles_;
  std::map<std::string, Section> files_;  // profile -> key -> file it came from
};

}  // namespace corvane::aws::sdk::credentials
