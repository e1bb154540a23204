#include "corvane/remediation/sanitize.h"

#include <array>

namespace corvane {
namespace {

// The allowed set as a byte table, built once at load.
constexpr std::array<bool, 256> make_allowed() {
  std::array<bool, 256> allowed{};
  for (int c = 'a'; c <= 'z'; ++c) allowed[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) allowed[c] = true;
  for (int c = '0'; c <= '9'; ++c) allowed[c] = true;
  for (unsigned char c : std::string_view("-_.:/ ")) allowed[c] = true;
  return allowed;
}

constexpr std::array<bool, 256> kAllowed = make_allowed();

}  // namespace

std::string sanitize_shell_arg(std::string_view value) {
  std::string out;
  out.reserve(value.size() < kMaxLen ? value.size() : kMaxLen);
  for (char ch : value) {
    if (!kAllowed[static_cast<unsigned char>(ch)]) continue;
    out.push_back(ch);
    if (out.size() == kMaxLen) break;
  }
  return out;
}

std::size_t sanitized_length(std::string_view value) {
  std::size_t kept = 0;
  for (char ch : value) kept += kAllowed[static_cast<unsigned char>(ch)] ? 1 : 0;
  return kept;
}

std::string sanitize_shell_arg(const std::string& value) {
  return sanitize_shell_arg(std::string_view(value));
}

std::string sanitize_shell_arg(const char* value) {
  return value == nullptr ? std::string() : sanitize_shell_arg(std::string_view(value));
}

std::string sanitize_shell_arg(const std::optional<std::string>& value) {
  return value ? sanitize_shell_arg(std::string_view(*value)) : std::string();
}

}  // namespace corvane
