/*
 * Turns Json values into text in three layouts, and reads text into Json through two parsers. Each
 * writer builds a Writer with its own separators, key order, escaping and handling of non-finite
 * reals. Writer::write recurses over the value and sends every string and key through
 * append_json_string, which decodes UTF-8 with next_code_point and then copies, re-encodes or
 * escapes each code point. parse_json first scans the text with check_depth, which throws past
 * kMaxJsonDepth and reports an integer -0. It then tries simdjson through parse_fast and
 * json_from_element, and falls back to nlohmann's Json::parse whenever simdjson refuses the text
 * or an integer -0 was seen.
 */
#include "corvane/base/json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "corvane/base/json_element.h"
#include "corvane/base/pyfloat.h"

namespace corvane {
namespace {

// Decodes one UTF-8 sequence at text[i]; advances i. Returns U+FFFD for a
// malformed sequence (one byte consumed).
char32_t next_code_point(const std::string& text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // The lead byte's high bits give the sequence length, and its low bits start the code point:
  // 110xxxxx is 2 bytes, 1110xxxx is 3, 11110xxx is 4. A stray continuation byte or 0xF8 and above
  // takes the else branch.
  int len = 0;
  char32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  // A sequence cut off by the end of the text consumes only its lead byte, so the bytes after it
  // are decoded on their own in the next call.
  if (i + static_cast<std::size_t>(len) > text.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const unsigned char cc = byte(i + static_cast<std::size_t>(k));
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    // Each continuation byte adds 6 bits. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9,
    // which is é.
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

void append_u_escape(std::string& out, unsigned unit) {
  char buf[16];
  // %04x writes lower-case hex padded to four digits. The mask keeps a single UTF-16 unit, so a
  // surrogate pair takes two calls.
  std::snprintf(buf, sizeof buf, "\\u%04x", unit & 0xFFFFu);
  out += buf;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

enum class NonFinite { kBare, kNull };

// kBare writes NaN and the infinities as JavaScript-style words, and kNull writes null for all
// three. Finite reals take Python's repr, so 123.0 stays "123.0" rather than "123".
void append_real(std::string& out, double v, NonFinite mode) {
  if (std::isnan(v)) {
    out += mode == NonFinite::kBare ? "NaN" : "null";
  } else if (std::isinf(v)) {
    out += mode == NonFinite::kNull ? "null" : (v > 0 ? "Infinity" : "-Infinity");
  } else {
    out += py_repr(v);
  }
}

struct Writer {
  // Zero still breaks lines but adds no spaces, as Python's indent=0 does.
  int indent;  // < 0: single line
  bool sort_keys;
  bool ensure_ascii;
  // Callers pass "," when indenting, because a newline follows each separator, and ", " for
  // single-line output.
  const char* item_sep;
  const char* key_sep;
  NonFinite non_finite;

  void newline(std::string& out, int level) const {
    out += '\n';
    out.append(static_cast<std::size_t>(indent * level), ' ');
  }

  // level is the nesting depth used only for indentation. Closing brackets go back to the parent's
  // level.
  void write(std::string& out, const Json& v, int level) const {
    switch (v.type()) {
      case Json::value_t::null:
        out += "null";
        return;
      case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::number_integer:
        out += std::to_string(v.get<std::int64_t>());
        return;
      case Json::value_t::number_unsigned:
        out += std::to_string(v.get<std::uint64_t>());
        return;
      case Json::value_t::number_float:
        append_real(out, v.get<double>(), non_finite);
        return;
      case Json::value_t::string:
        append_json_string(out, v.get_ref<const std::string&>(), ensure_ascii);
        return;
      case Json::value_t::array: {
        // Empty containers stay on one line even when indenting, as json.dumps writes them.
        if (v.empty()) {
          out += "[]";
          return;
        }
        out += '[';
        bool first = true;
        for (const auto& item : v) {
          if (!first) out += item_sep;
          first = false;
          // When indenting, each item starts on its own line one level deeper, and the separator
          // goes before that newline.
          if (indent >= 0) newline(out, level + 1);
          write(out, item, level + 1);
        }
        if (indent >= 0) newline(out, level);
        out += ']';
        return;
      }
      case Json::value_t::object: {
        if (v.empty()) {
          out += "{}";
          return;
        }
        out += '{';
        bool first = true;
        // Writes one member with the same separator and newline rules as an array item, so the
        // sorted and unsorted paths share the layout.
        const auto member = [&](const std::string& key, const Json& value) {
          if (!first) out += item_sep;
          first = false;
          if (indent >= 0) newline(out, level + 1);
          append_json_string(out, key, ensure_ascii);
          out += key_sep;
          write(out, value, level + 1);
        };
        if (sort_keys) {
          // Sorting pointers avoids copying keys and values. stable_sort keeps equal keys in their
          // stored order.
          std::vector<std::pair<const std::string*, const Json*>> members;
          members.reserve(v.size());
          for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
          // UTF-8 byte order is code point order.
          std::stable_sort(members.begin(), members.end(),
                           [](const auto& a, const auto& b) { return *a.first < *b.first; });
          for (const auto& [key, value] : members) member(*key, *value);
        } else {
          for (auto it = v.begin(); it != v.end(); ++it) member(it.key(), it.value());
        }
        if (indent >= 0) newline(out, level);
        out += '}';
        return;
      }
      // These kinds have no JSON text, so they are written as null.
      case Json::value_t::binary:
      case Json::value_t::discarded:
        out += "null";
        return;
    }
  }
};

}  // namespace

// Scans the text left to right. Runs of plain ASCII are copied in one append, and every other
// character is decoded and escaped or re-encoded one code point at a time.
void append_json_string(std::string& out, const std::string& text, bool ensure_ascii) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Printable ASCII other than the two escaped characters goes out as a run.
    std::size_t run = i;
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(text, i, run - i);
      i = run;
      continue;
    }
    // Reached only for a byte outside the printable run, so the decoder sees a quote, a backslash,
    // a control byte, DEL or a multi-byte lead.
    const char32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (cp < 0x20 || (ensure_ascii && cp >= 0x7F)) {
      if (cp >= 0x10000) {
        // Splits into a UTF-16 surrogate pair. For U+1F600, v is 0xF600, the high unit is 0xD800 +
        // 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
        const char32_t v = cp - 0x10000;
        append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
        append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
      } else {
        append_u_escape(out, static_cast<unsigned>(cp));
      }
    } else {
      append_utf8(out, cp);
    }
  }
  out += '"';
}

std::string canonical_dumps(const Json& value) {
  std::string out;
  // Sorted keys, no whitespace, ASCII only and bare non-finite reals: the fixed form used for
  // content hashes.
  Writer{-1, true, true, ",", ":", NonFinite::kBare}.write(out, value, 0);
  return out;
}

void append_py_dumps(std::string& out, const Json& value, const DumpOptions& options, int level) {
  // The key separator is always ": "; only the item separator changes with indentation.
  const bool indented = options.indent >= 0;
  Writer{options.indent, options.sort_keys, options.ensure_ascii, indented ? "," : ", ",
         ": ",           NonFinite::kNull}
      .write(out, value, level);
}

std::string py_dumps(const Json& value, const DumpOptions& options) {
  std::string out;
  append_py_dumps(out, value, options, 0);
  return out;
}

std::string compact_dumps(const Json& value) {
  std::string out;
  Writer{-1, false, true, ",", ":", NonFinite::kNull}.write(out, value, 0);
  return out;
}

namespace {

// Counts brackets outside strings; malformed text is left to the parser.
// Tells whether an integer "-0" stands outside strings: nlohmann reads it as
// a signed zero, simdjson as an unsigned one, so only nlohmann may read it.
bool check_depth(const std::string& text) {
  // A single pass with no allocation, so a text of 100,000 open brackets is refused before either
  // parser builds anything.
  int depth = 0;
  bool in_string = false;
  bool negative_zero = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string and brackets after it are
        // still treated as string content.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The error's byte is i + 1, the 1-based position of the first bracket past the limit, which
      // json_fault turns back into a line and column.
      if (++depth > kMaxJsonDepth)
        throw Json::parse_error::create(
            101, i + 1, "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels", nullptr);
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '0') {
      const char next = i + 2 < text.size() ? text[i + 2] : '\0';
      if (!(next == '.' || next == 'e' || next == 'E' || (next >= '0' && next <= '9'))) negative_zero = true;
    }
  }
  return negative_zero;
}

// simdjson's reading of well-formed text, the same value nlohmann's parser
// gives; nothing for anything it refuses (malformed text, numbers past 64
// bits or past the largest double, a byte-order mark), which nlohmann then
// reads or refuses with its own error text. The text holds no integer -0.
std::optional<Json> parse_fast(const std::string& text) {
  // A parser keeps buffers sized for the largest text it read: small texts
  // (most replies) reuse one a thread, large ones get their own.
  constexpr std::size_t kReusedUpTo = 1 << 16;
  // simdjson's tree of a text takes several times the text; past this size
  // nlohmann's reading, which builds only the value, uses less memory.
  constexpr std::size_t kLargest = 32u << 20;
  // Larger texts return nothing, which sends them to Json::parse.
  if (text.size() > kLargest) return std::nullopt;
  thread_local simdjson::dom::parser reused;
  simdjson::dom::parser own;
  // The parser is chosen by text size: the thread-local one for texts up to 64 KiB, and a fresh
  // one destroyed on return for anything larger.
  simdjson::dom::parser& parser = text.size() <= kReusedUpTo ? reused : own;
  simdjson::dom::element root;
  // Any simdjson error, including a byte-order mark or a number out of range, returns nothing and
  // leaves the reading and the error text to nlohmann.
  if (parser.parse(text).get(root) != simdjson::SUCCESS) return std::nullopt;
  // The element points into the parser's buffers, so it is converted to an independent Json before
  // the parser is destroyed or reused.
  return json_from_element(root);
}

}  // namespace

Json json_from_element(simdjson::dom::element element) {
  using simdjson::dom::element_type;
  switch (element.type()) {
    case element_type::ARRAY: {
      // value_unsafe skips simdjson's error check, which is sound here because type() has just
      // fixed the kind.
      const simdjson::dom::array items = element.get_array().value_unsafe();
      Json array = Json::array();
      array.get_ref<Json::array_t&>().reserve(items.size());
      for (simdjson::dom::element item : items) array.push_back(json_from_element(item));
      return array;
    }
    case element_type::OBJECT: {
      const simdjson::dom::object fields = element.get_object().value_unsafe();
      Json object = Json::object();
      // Reserving by the field count avoids regrowth; with repeated keys, fewer entries end up
      // stored.
      object.get_ref<Json::object_t&>().reserve(fields.size());
      // operator[] keeps the first position and the last value of a repeated
      // key, as nlohmann's parser does.
      for (simdjson::dom::key_value_pair field : fields)
        object[std::string(field.key)] = json_from_element(field.value);
      return object;
    }
    case element_type::INT64: {
      // nlohmann's parser keeps non-negative integers unsigned.
      const std::int64_t v = element.get_int64().value_unsafe();
      // For example, 5 becomes an unsigned integer and -5 a signed one, matching the kinds
      // nlohmann assigns.
      return v >= 0 ? Json(static_cast<std::uint64_t>(v)) : Json(v);
    }
    case element_type::UINT64:
      return Json(element.get_uint64().value_unsafe());
    case element_type::DOUBLE:
      return Json(element.get_double().value_unsafe());
    case element_type::STRING:
      return Json(std::string(element.get_string().value_unsafe()));
    case element_type::BOOL:
      return Json(element.get_bool().value_unsafe());
    case element_type::NULL_VALUE:
      break;
  }
  return Json(nullptr);
}

Json parse_json(const std::string& text) {
  // Runs on every input, so the depth limit holds on both parsing paths.
  const bool negative_zero = check_depth(text);
  if (!negative_zero) {
    if (auto value = parse_fast(text)) return std::move(*value);
  }
  // Reached for an integer -0, for text over 32 MiB and for anything simdjson refuses, so most
  // parse errors carry nlohmann's message.
  return Json::parse(text);
}

}  // namespace corvane
