// Small text helpers shared across the code base.
#pragma once

#include <cctype>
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

// `text` with ASCII letters in lower case.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A category value as a label: "_" becomes " ", then a letter is upper case
// when it starts the text or follows a non-letter, lower case otherwise
// ("ec2_spot" -> "Ec2 Spot").
inline std::string title_label(std::string_view category) {
  std::string out(category);
  bool after_letter = false;
  for (auto& c : out) {
    if (c == '_') c = ' ';
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      c = static_cast<char>(after_letter ? std::tolower(u) : std::toupper(u));
      after_letter = true;
    } else {
      after_letter = false;
    }
  }
  return out;
}

}  // namespace corvane
