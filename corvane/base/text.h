// Small text helpers shared across the code base.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// `text` without leading and trailing characters from `chars`.
inline std::string trim(std::string_view text, std::string_view chars = " \t\r\n") {
  const auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(chars);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace corvane
