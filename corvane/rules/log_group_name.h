// Whether a CloudWatch Logs group name may stand in a generated command. The
// shell-argument sanitiser deletes "#" (which log-group names may hold) and
// cuts at 256 characters (names run to 512), so a sanitised name can be
// another group's: a command must then not be written at all.
#pragma once

#include <string>
#include <string_view>

#include "corvane/remediation/sanitize.h"

namespace corvane::rules {

// The longest log group name AWS accepts.
inline constexpr std::size_t kMaxLogGroupNameLength = 512;

// True for a name AWS accepts: 1 to 512 of A-Z, a-z, 0-9, ".", "-", "_",
// "/" and "#".
inline bool is_log_group_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxLogGroupNameLength) return false;
  for (const char ch : name) {
    const bool allowed = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                         ch == '.' || ch == '-' || ch == '_' || ch == '/' || ch == '#';
    if (!allowed) return false;
  }
  return true;
}

// Why `name` cannot stand in a command, or "" when it can: it must be a log
// group name AWS accepts and pass the sanitiser unchanged. The reason is
// plain text without quotes, fit for a quoted YAML value.
inline std::string log_group_command_refusal(std::string_view name) {
  if (!is_log_group_name(name)) return "the name is not a valid CloudWatch Logs group name";
  if (sanitize_shell_arg(name) != name) {
    return name.size() > kMaxLen
               ? "the name is longer than " + std::to_string(kMaxLen) +
                     " characters and sanitising would cut it to another group's name"
               : "the name holds a hash sign and sanitising would remove it, naming another group";
  }
  return "";
}

}  // namespace corvane::rules
