// Making a text fit a width: shortened in the middle (ids) or clipped at
// its end with "..." (labels). Code points are never split.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The code points of UTF-8 `text`, each as its bytes.
inline std::vector<std::string_view> code_point_list(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t j = i + 1;
    while (j < text.size() && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) ++j;
    out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

inline std::size_t code_point_count(std::string_view text) { return code_point_list(text).size(); }

// The first `n` code points of UTF-8 `text`.
inline std::string first_code_points(std::string_view text, std::size_t n) {
  std::string out;
  const auto points = code_point_list(text);
  for (std::size_t i = 0; i < n && i < points.size(); ++i) out += points[i];
  return out;
}

// `text` whole when `fits` accepts it; otherwise the longest form that keeps
// its start and its end around "..." and that `fits` accepts, the end given
// the larger share (ids that share a long start differ at their ends).
// Nothing shorter than "..." is returned.
inline std::string shorten_middle(std::string_view text, const std::function<bool(std::string_view)>& fits) {
  if (fits(text)) return std::string(text);
  const auto points = code_point_list(text);
  for (std::size_t keep = points.size() - 1; keep > 0; --keep) {
    const std::size_t head = keep * 2 / 5, tail = keep - head;
    std::string candidate;
    for (std::size_t i = 0; i < head; ++i) candidate += points[i];
    candidate += "...";
    for (std::size_t i = points.size() - tail; i < points.size(); ++i) candidate += points[i];
    if (fits(candidate)) return candidate;
  }
  return "...";
}

// `text` in at most `width` code points, shortened in the middle as above.
inline std::string shorten_middle(std::string_view text, std::size_t width) {
  return shorten_middle(text, [width](std::string_view t) { return code_point_count(t) <= width; });
}

// `text` whole when `fits` accepts it; otherwise its longest start followed
// by "..." that `fits` accepts ("..." alone at the least).
inline std::string clip_end(std::string_view text, const std::function<bool(std::string_view)>& fits) {
  if (fits(text)) return std::string(text);
  const auto points = code_point_list(text);
  for (std::size_t keep = points.size() - 1; keep > 0; --keep) {
    std::string candidate;
    for (std::size_t i = 0; i < keep; ++i) candidate += points[i];
    // A cut never leaves a space before the mark.
    while (!candidate.empty() && candidate.back() == ' ') candidate.pop_back();
    candidate += "...";
    if (fits(candidate)) return candidate;
  }
  return "...";
}

// `text` in at most `width` code points, its end replaced by "..." when cut.
inline std::string clip_end(std::string_view text, std::size_t width) {
  return clip_end(text, [width](std::string_view t) { return code_point_count(t) <= width; });
}

}  // namespace corvane
