#include "corvane/exemptions/exemption_checker.h"

#include <cstdint>
#include <utility>

#include "corvane/base/log.h"

namespace corvane {

using namespace std::chrono;

namespace {

const char* kLoggerName = "corvane.exemptions.exemption_checker";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the UTF-8 sequence at `pos` (advancing past it); an invalid lead
// byte counts as one code point of its own, so nothing is ever skipped.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t extra = 0;
  char32_t cp = lead;
  if (lead >= 0xF0 && lead < 0xF8) {
    extra = 3;
    cp = lead & 0x07;
  } else if (lead >= 0xE0) {
    extra = 2;
    cp = lead & 0x0F;
  } else if (lead >= 0xC0) {
    extra = 1;
    cp = lead & 0x1F;
  }
  if (extra == 0 || pos + extra >= text.size()) {
    ++pos;
    return lead;
  }
  for (std::size_t i = 1; i <= extra; ++i) {
    const auto c = static_cast<unsigned char>(text[pos + i]);
    if ((c & 0xC0) != 0x80) {
      ++pos;
      return lead;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  pos += extra + 1;
  return cp;
}

// White space as Unicode (and Python's str.strip) defines it.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The lower-cased text when it lower-cases to plain ASCII, else nothing: the
// parked keys and values are ASCII, and of all non-ASCII letters only the
// Kelvin sign lower-cases to one ASCII letter (k).
std::optional<std::string> ascii_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = next_code_point(text, pos);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    } else if (c == 0x212A) {
      out.push_back('k');
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// `text` without Unicode white space at either end.
std::string_view strip_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t pos = begin;
    if (!is_unicode_space(next_code_point(text, pos))) break;
    begin = pos;
  }
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    const char32_t c = next_code_point(text, pos);
    if (!is_unicode_space(c)) end = pos;
  }
  return text.substr(begin, end - begin);
}

// A cursor over the exemption text; every reader returns false when the text
// does not continue as it expects.
struct Reader {
  std::string_view text;
  std::size_t pos = 0;

  bool at_end() const { return pos >= text.size(); }
  char peek() const { return at_end() ? '\0' : text[pos]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos;
    return true;
  }
  bool number(std::size_t width, int& value) {
    if (pos + width > text.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      if (!is_digit(text[pos + i])) return false;
      value = value * 10 + (text[pos + i] - '0');
    }
    pos += width;
    return true;
  }
};

// Monday of ISO week 1: the Monday of the week holding January 4.
sys_days iso_week_one(int y) {
  const sys_days jan4{year{y} / January / 4};
  const weekday wd{jan4};
  return jan4 - (wd - Monday);
}

std::optional<sys_days> read_date(Reader& in) {
  int y = 0;
  if (!in.number(4, y) || y < 1) return std::nullopt;
  const bool extended = in.take('-');
  if (in.take('W')) {
    int week = 0;
    if (!in.number(2, week)) return std::nullopt;
    int dow = 1;
    if (extended) {
      // 2026-W22-3; a hyphen followed by anything else ends the date.
      if (in.peek() == '-' && in.pos + 1 < in.text.size() && is_digit(in.text[in.pos + 1]) &&
          (in.pos + 2 >= in.text.size() || !is_digit(in.text[in.pos + 2]))) {
        in.pos += 1;
        if (!in.number(1, dow)) return std::nullopt;
      }
    } else if (is_digit(in.peek())) {
      // 2026W223: one day digit, unless what follows reads as a time of day.
      std::size_t run = 0;
      while (in.pos + run < in.text.size() && is_digit(in.text[in.pos + run])) ++run;
      if (run == 1) {
        if (!in.number(1, dow)) return std::nullopt;
      }
    }
    const sys_days first = iso_week_one(y);
    const int last_week = static_cast<int>((iso_week_one(y + 1) - first).count() / 7);
    if (week < 1 || week > last_week || dow < 1 || dow > 7) return std::nullopt;
    return first + days{(week - 1) * 7 + (dow - 1)};
  }
  int m = 0;
  int d = 0;
  if (!in.number(2, m)) return std::nullopt;
  if (extended && !in.take('-')) return std::nullopt;
  if (!in.number(2, d)) return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

// HH, HH:MM, HH:MM:SS or their forms without colons; a fraction only after
// the seconds.
std::optional<microseconds> read_time(Reader& in) {
  int h = 0;
  int m = 0;
  int s = 0;
  long long frac = 0;
  if (!in.number(2, h)) return std::nullopt;
  if (!in.at_end() && in.peek() != 'Z' && in.peek() != '+' && in.peek() != '-') {
    const bool colons = in.take(':');
    if (!in.number(2, m)) return std::nullopt;
    if (!in.at_end() && in.peek() != 'Z' && in.peek() != '+' && in.peek() != '-') {
      if (colons && !in.take(':')) return std::nullopt;
      if (!in.number(2, s)) return std::nullopt;
      if (in.take('.') || in.take(',')) {
        std::size_t n = 0;
        while (is_digit(in.peek())) {
          if (n < 6) frac = frac * 10 + (in.peek() - '0');
          ++n;
          ++in.pos;
        }
        if (n == 0) return std::nullopt;
        for (std::size_t k = n; k < 6; ++k) frac *= 10;
      }
    }
  }
  if (h > 23 || m > 59 || s > 59) return std::nullopt;
  return hours{h} + minutes{m} + seconds{s} + microseconds{frac};
}

// "Z", or a sign and HH, HH:MM, HHMM, HH:MM:SS or HHMMSS; below 24 hours.
std::optional<seconds> read_offset(Reader& in) {
  if (in.take('Z')) return seconds{0};
  const char sign = in.peek();
  if (sign != '+' && sign != '-') return std::nullopt;
  ++in.pos;
  int h = 0;
  int m = 0;
  int s = 0;
  if (!in.number(2, h)) return std::nullopt;
  if (!in.at_end()) {
    const bool colons = in.take(':');
    if (!in.number(2, m)) return std::nullopt;
    if (!in.at_end()) {
      if (colons && !in.take(':')) return std::nullopt;
      if (!in.number(2, s)) return std::nullopt;
    }
  }
  if (h > 23 || m > 59 || s > 59) return std::nullopt;
  const seconds magnitude = hours{h} + minutes{m} + seconds{s};
  return sign == '-' ? -magnitude : magnitude;
}

}  // namespace

std::optional<ExemptionDate> parse_exemption_date(std::string_view text) {
  Reader in{text};
  const auto date = read_date(in);
  if (!date) return std::nullopt;
  ExemptionDate out{TimePoint{date->time_since_epoch()}, std::nullopt};
  if (in.at_end()) return out;

  // Exactly one separator character of any kind (one UTF-8 code point).
  next_code_point(text, in.pos);
  const auto time_of_day = read_time(in);
  if (!time_of_day) return std::nullopt;
  out.local += *time_of_day;
  if (!in.at_end()) {
    out.offset = read_offset(in);
    if (!out.offset || !in.at_end()) return std::nullopt;
  }
  return out;
}

ExemptionChecker::ExemptionChecker(std::string exempt_tag_key) : _exempt_tag_key(std::move(exempt_tag_key)) {}

const std::string* ExemptionChecker::exemption_value(const TagMap& tags) const {
  const auto it = tags.find(_exempt_tag_key);
  if (it == tags.end() || it->second.empty()) return nullptr;
  return &it->second;
}

bool ExemptionChecker::is_exempt(const TagMap& tags, TimePoint scan_time) const {
  const std::string* value = exemption_value(tags);
  if (value == nullptr) return false;
  const auto until = parse_exemption_date(*value);
  if (!until) {
    log::get(kLoggerName)->warn("Invalid exemption tag value '{}' — expected ISO date", *value);
    return false;
  }
  return until->instant() > scan_time;
}

bool ExemptionChecker::is_expired_exemption(const TagMap& tags, TimePoint scan_time) const {
  const std::string* value = exemption_value(tags);
  if (value == nullptr) return false;
  const auto until = parse_exemption_date(*value);
  return until && until->instant() <= scan_time;
}

bool ExemptionChecker::is_parked(const TagMap& tags) const {
  for (const auto& [key, value] : tags) {
    const auto lowered_key = ascii_lower(key);
    if (!lowered_key || !_PARKED_TAG_KEYS.contains(*lowered_key)) continue;
    const auto lowered_value = ascii_lower(strip_unicode(value));
    if (lowered_value && _PARKED_TAG_VALUES.contains(*lowered_value)) return true;
  }
  return false;
}

}  // namespace corvane
