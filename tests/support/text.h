// Splitting program output in tests.
#pragma once

#include <string>
#include <vector>

namespace corvane::testing {

// The pieces of `text` between occurrences of `separator`; a separator at the
// very end opens no empty last piece, and "" has no pieces.
inline std::vector<std::string> lines_of(const std::string& text, const std::string& separator = "\n") {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find(separator, start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + separator.size();
  }
  return lines;
}

}  // namespace corvane::testing
