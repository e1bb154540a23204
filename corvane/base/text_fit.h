// Making a text fit a width: shortened in the middle (ids) or clipped at
// its end with "..." (labels). Code points are never split.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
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

// Each of `texts` shortened in the middle as above, except that two
// different texts never come out alike: a text whose shortened form another
// text shares keeps instead the stretch where it differs from those others,
// grown on both sides as far as `fits` accepts, with "..." where it was cut
// ("arn:aws:ce:111111111111:savings-plan-coverage" and its twin of account
// 2222... keep their account ids).
inline std::vector<std::string> shorten_apart(const std::vector<std::string>& texts,
                                              const std::function<bool(std::string_view)>& fits) {
  std::vector<std::string> out;
  std::map<std::string, std::vector<std::size_t>> by_form;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    out.push_back(shorten_middle(texts[i], fits));
    by_form[out.back()].push_back(i);
  }
  for (const auto& [form, members] : by_form) {
    for (const std::size_t i : members) {
      const auto points = code_point_list(texts[i]);
      if (points.empty()) continue;
      // From the first to the last place where it parts from the other
      // texts of the form.
      std::size_t lo = points.size(), hi = 0;
      bool apart = false;
      for (const std::size_t j : members) {
        if (texts[j] == texts[i]) continue;
        apart = true;
        const auto other = code_point_list(texts[j]);
        const std::size_t shorter = std::min(points.size(), other.size());
        std::size_t head = 0, tail = 0;
        while (head < shorter && points[head] == other[head]) ++head;
        while (tail < shorter - head && points[points.size() - 1 - tail] == other[other.size() - 1 - tail])
          ++tail;
        lo = std::min(lo, std::min(head, points.size() - 1));
        hi = std::max(hi, points.size() - 1 - std::min(tail, points.size() - 1));
      }
      if (!apart) continue;  // no other text: the form stands
      hi = std::max(hi, lo);
      const auto stretch = [&](std::size_t a, std::size_t b) {
        std::string s = a > 0 ? "..." : "";
        for (std::size_t k = a; k <= b; ++k) s += points[k];
        return b + 1 < points.size() ? s + "..." : s;
      };
      std::size_t a = lo, b = hi;
      while (b > a && !fits(stretch(a, b))) --b;  // the difference's start first
      if (!fits(stretch(a, b))) continue;         // too narrow to tell them apart at all
      for (bool grew = true; grew;) {
        grew = false;
        if (b + 1 < points.size() && fits(stretch(a, b + 1))) {
          ++b;
          grew = true;
        }
        if (a > 0 && fits(stretch(a - 1, b))) {
          --a;
          grew = true;
        }
      }
      out[i] = stretch(a, b);
    }
  }
  return out;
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
