#include "corvane/base/isotime.h"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace corvane {

using namespace std::chrono;

TimePoint utc_now() { return time_point_cast<microseconds>(system_clock::now()); }

std::string iso_format(TimePoint t) {
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto since_midnight = t - day;
  const auto h = duration_cast<hours>(since_midnight);
  const auto m = duration_cast<minutes>(since_midnight - h);
  const auto s = duration_cast<seconds>(since_midnight - h - m);
  const auto us = (since_midnight - h - m - s).count();
  char buf[64];
  int n =
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    static_cast<int>(h.count()), static_cast<int>(m.count()), static_cast<int>(s.count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (us != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(us));
    out += buf;
  }
  out += "+00:00";
  return out;
}

namespace {

[[noreturn]] void bad(std::string_view text) {
  throw std::invalid_argument("Invalid isoformat string: '" + std::string(text) + "'");
}

int digits(std::string_view text, std::size_t& pos, std::size_t count, std::string_view whole) {
  if (pos + count > text.size()) bad(whole);
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) bad(whole);
    v = v * 10 + (c - '0');
  }
  pos += count;
  return v;
}

void expect(std::string_view text, std::size_t& pos, char c, std::string_view whole) {
  if (pos >= text.size() || text[pos] != c) bad(whole);
  ++pos;
}

}  // namespace

TimePoint parse_iso(std::string_view text) {
  std::size_t pos = 0;
  const int y = digits(text, pos, 4, text);
  if (y < 1) bad(text);
  expect(text, pos, '-', text);
  const int mo = digits(text, pos, 2, text);
  expect(text, pos, '-', text);
  const int d = digits(text, pos, 2, text);
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) bad(text);
  microseconds tod{0};
  minutes offset{0};
  if (pos < text.size()) {
    if (text[pos] != 'T' && text[pos] != ' ') bad(text);
    ++pos;
    const int hh = digits(text, pos, 2, text);
    expect(text, pos, ':', text);
    const int mm = digits(text, pos, 2, text);
    int ss = 0;
    long long frac = 0;
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      ss = digits(text, pos, 2, text);
      if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        ++pos;
        std::size_t n = 0;
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
          if (n < 6) frac = frac * 10 + (text[pos] - '0');
          ++n;
          ++pos;
        }
        if (n == 0) bad(text);
        for (std::size_t k = n; k < 6; ++k) frac *= 10;
      }
    }
    if (hh > 23 || mm > 59 || ss > 59) bad(text);
    tod = hours{hh} + minutes{mm} + seconds{ss} + microseconds{frac};
    if (pos < text.size()) {
      const char z = text[pos];
      if (z == 'Z' || z == 'z') {
        ++pos;
      } else if (z == '+' || z == '-') {
        ++pos;
        const int oh = digits(text, pos, 2, text);
        int om = 0;
        if (pos < text.size() && text[pos] == ':') ++pos;
        if (pos < text.size()) om = digits(text, pos, 2, text);
        if (oh > 23 || om > 59) bad(text);
        offset = minutes{(z == '-' ? -1 : 1) * (oh * 60 + om)};
      } else {
        bad(text);
      }
    }
    if (pos != text.size()) bad(text);
  }
  const TimePoint t{sys_days{ymd}.time_since_epoch() + tod - offset};
  if (t < kEarliestTime || t > kLatestTime) bad(text);
  return t;
}

namespace {

TimePoint from_epoch_micros(double micros, const char* unit, double value) {
  // Compared as reals before any conversion: no integer ever overflows.
  // Both bounds are whole seconds, exact as doubles; the end is exclusive.
  constexpr double kLow = static_cast<double>(kEarliestTime.time_since_epoch().count());
  constexpr double kEnd = static_cast<double>(kLatestTime.time_since_epoch().count() + 1);
  if (!std::isfinite(micros) || micros < kLow || micros >= kEnd) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", value);
    throw std::invalid_argument(std::string("Invalid timestamp: ") + buf + " " + unit +
                                " since the epoch is outside years 1..9999");
  }
  return TimePoint{microseconds{std::llround(micros)}};
}

constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

}  // namespace

TimePoint from_epoch_seconds(double seconds) { return from_epoch_micros(seconds * 1e6, "seconds", seconds); }

TimePoint from_epoch_millis(double millis) { return from_epoch_micros(millis * 1e3, "milliseconds", millis); }

TimePoint parse_rfc822(std::string_view text) {
  const auto fail = [&]() -> TimePoint {
    throw std::invalid_argument("Invalid HTTP date: '" + std::string(text) + "'");
  };
  std::size_t pos = 0;
  if (const auto comma = text.find(','); comma != std::string_view::npos) {
    bool known = false;
    for (auto name : kWeekdayNames) known = known || text.substr(0, comma) == name;
    if (!known) return fail();
    pos = comma + 1;
  }
  const auto space = [&] {
    if (pos >= text.size() || text[pos] != ' ') fail();
    while (pos < text.size() && text[pos] == ' ') ++pos;
  };
  const auto number = [&](std::size_t min_digits, std::size_t max_digits) {
    std::size_t n = 0;
    int v = 0;
    while (pos < text.size() && n < max_digits && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      v = v * 10 + (text[pos++] - '0');
      ++n;
    }
    if (n < min_digits) fail();
    return v;
  };
  const auto colon = [&] {
    if (pos >= text.size() || text[pos] != ':') fail();
    ++pos;
  };
  if (pos > 0) {
    space();
  } else {
    while (pos < text.size() && text[pos] == ' ') ++pos;
  }
  const int d = number(1, 2);
  space();
  int mon = 0;
  for (std::size_t i = 0; i < kMonthNames.size(); ++i)
    if (text.substr(pos, 3) == kMonthNames[i]) mon = static_cast<int>(i) + 1;
  if (mon == 0) return fail();
  pos += 3;
  space();
  const int y = number(4, 4);
  space();
  const int hh = number(2, 2);
  colon();
  const int mm = number(2, 2);
  colon();
  const int ss = number(2, 2);
  if (pos < text.size()) {
    space();
    const std::string_view zone = text.substr(pos);
    if (zone != "GMT" && zone != "UTC" && zone != "+0000") return fail();
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mon)}, day{static_cast<unsigned>(d)}};
  if (y < 1 || !ymd.ok() || hh > 23 || mm > 59 || ss > 59) return fail();
  return TimePoint{sys_days{ymd}} + hours{hh} + minutes{mm} + seconds{ss};
}

double days_between(TimePoint from, TimePoint to) {
  return static_cast<double>((to - from).count()) / 86400e6;
}

}  // namespace corvane
