// Reduces untrusted values (resource ids, ARNs, regions, tag and evidence
// values) to characters that are inert in bash, HCL and workflow text before
// a remediation generator places them there.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The characters that are deleted, as a regular expression: everything
// outside ASCII letters, digits, "-", "_", ".", ":", "/" and the space.
inline constexpr std::string_view kSafePattern = "[^a-zA-Z0-9\\-_.:/ ]";

// The longest result, in characters.
inline constexpr std::size_t kMaxLen = 256;

// Deletes every character outside the allowed set (no replacement, no quoting,
// no trimming), then keeps at most the first kMaxLen characters. Works on
// UTF-8 bytes: every byte of a non-ASCII character is outside the set. An
// absent value or the empty text yields "". Pure and thread-safe; never
// throws (beyond allocation).
std::string sanitize_shell_arg(std::string_view value);
std::string sanitize_shell_arg(const std::string& value);
// nullptr counts as absent.
std::string sanitize_shell_arg(const char* value);
std::string sanitize_shell_arg(const std::optional<std::string>& value);

// How many characters of `value` sanitize_shell_arg keeps before its cut at
// kMaxLen: a result shorter than this was cut.
std::size_t sanitized_length(std::string_view value);

}  // namespace corvane
