#include "corvane/base/terminal_text.h"

#include <cstddef>

namespace corvane {

namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

// Length of the valid UTF-8 sequence at `at` (2 to 4), or 0.
std::size_t utf8_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  char32_t min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  char32_t cp = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (next & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

// Index just past the escape sequence that starts with ESC at `at`.
std::size_t past_escape(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  if (i >= text.size()) return i;
  const char kind = text[i++];
  if (kind == '[') {  // CSI: parameter and intermediate bytes, then one final byte
    while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x20 &&
           static_cast<unsigned char>(text[i]) <= 0x3F)
      ++i;
    while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x20 &&
           static_cast<unsigned char>(text[i]) <= 0x2F)
      ++i;
    if (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x40 &&
        static_cast<unsigned char>(text[i]) <= 0x7E)
      ++i;
    return i;
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    // A control string runs to its terminator (or the end of the text).
    while (i < text.size()) {
      if (text[i] == kBel) return i + 1;
      if (text[i] == kEsc && i + 1 < text.size() && text[i + 1] == '\\') return i + 2;
      ++i;
    }
    return i;
  }
  return i;  // a two-character sequence (ESC c, ESC 7, ...)
}

}  // namespace

std::string without_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (text[i] == kEsc) {
      i = past_escape(text, i);
    } else if (byte < 0x80) {
      if (byte >= 0x20 ? byte != 0x7F : (text[i] == '\n' || text[i] == '\t')) out += text[i];
      ++i;
    } else if (const std::size_t length = utf8_length(text, i); length == 0) {
      ++i;  // not UTF-8: a terminal in an 8-bit mode could read it as C1
    } else {
      const bool c1 = length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
      if (!c1) out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string with_control_characters_escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto escaped = [](std::string& out, const char* prefix, unsigned char value) {
    out += prefix;
    out += kHex[value >> 4];
    out += kHex[value & 0xF];
  };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte >= 0x20 ? byte != 0x7F : (text[i] == '\n' || text[i] == '\t'))
        out += text[i];
      else
        escaped(out, "\\u00", byte);
      ++i;
    } else if (const std::size_t length = utf8_length(text, i); length == 0) {
      escaped(out, "\\x", byte);
      ++i;
    } else {
      const auto second = static_cast<unsigned char>(text[i + 1]);
      if (length == 2 && byte == 0xC2 && second <= 0x9F)
        escaped(out, "\\u00", second);
      else
        out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace corvane
