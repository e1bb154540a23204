/*
 * Builds the console theme, the Unicode probe and the progress time column declared in theme.h.
 * The theme is made once in a function-local static that CORVANE_THEME is bound to. _UNICODE_OK is
 * worked out once at load by asking iconv whether the locale's character set can hold the cloud
 * glyph and the em dash. branded_header reads only that stored answer, while _branded_header takes
 * the answer as a parameter so both forms can be tested.
 */
#include "corvane/cli/theme.h"

#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

namespace corvane::cli {

namespace {

const Theme& make_corvane_theme() {
  // The order of entries is the order styles() returns and the order the theme test checks.
  static const Theme theme({
      {"accent", std::string(CHARTREUSE)},
      {"accent.bold", "bold " + std::string(CHARTREUSE)},
      {"success", std::string(CHARTREUSE)},
      {"info", "cyan"},
      {"error", "red"},
      {"warning", "yellow"},
      {"muted", "dim"},
      {"heading", "bold"},
      {"value", "bold"},
      {"value.money", "bold red"},
      {"cta", "bold " + std::string(CHARTREUSE)},
  });
  return theme;
}

// The locale's character set, which is what standard error encodes text in.
std::string stderr_encoding() {
  // F_GETFD fails with -1 when descriptor 2 is not open, and the empty name then makes the probe
  // answer false.
  if (::fcntl(STDERR_FILENO, F_GETFD) == -1) return "";
  // An empty locale name takes LC_CTYPE from the environment without changing the process's global
  // locale.
  const locale_t locale = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) return "";
  const char* codeset = ::nl_langinfo_l(CODESET, locale);
  // The codeset string is copied before freelocale, since it belongs to the locale being freed.
  std::string name = codeset != nullptr ? codeset : "";
  ::freelocale(locale);
  return name;
}

}  // namespace

Theme::Theme(std::vector<NamedStyle> styles) : styles_(std::move(styles)) {}

const std::string* Theme::style(std::string_view name) const {
  // A linear search in which the first entry with the name wins.
  for (const auto& named : styles_)
    if (named.name == name) return &named.style;
  return nullptr;
}

const Theme& CORVANE_THEME = make_corvane_theme();

bool _encoding_supports_unicode(std::string_view encoding) {
  // iconv reads an empty name as "the locale's", which is not what was asked.
  if (encoding.empty()) return false;
  // Converts from UTF-8 into the named encoding; iconv_open returns (iconv_t)-1 for a name it does
  // not know.
  const iconv_t cd = ::iconv_open(std::string(encoding).c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char input[] = "\u2601\u2014";
  char output[64];
  char* in = input;
  // The trailing NUL is left out, so only the two characters' UTF-8 bytes are converted.
  std::size_t in_left = sizeof input - 1;
  char* out = output;
  std::size_t out_left = sizeof output;
  // iconv returns the number of irreversible conversions, or (size_t)-1 on error.
  const std::size_t converted = ::iconv(cd, &in, &in_left, &out, &out_left);
  ::iconv_close(cd);
  // A character the encoding lacks fails the call (EILSEQ) or, in some
  // converters, counts as an irreversible replacement: both mean no.
  return converted == 0 && in_left == 0;
}

bool _console_supports_unicode() { return _encoding_supports_unicode(stderr_encoding()); }

// Computed during static initialization, so later changes to the locale or standard error do not
// change it.
const bool _UNICODE_OK = _console_supports_unicode();

std::string _branded_header(std::string_view version, std::string_view subtitle, bool unicode_ok) {
  std::string out = unicode_ok ? "\u2601  [accent]Brennick[/accent] [heading]Corvane v"
                               : "[accent]Brennick[/accent] [heading]Corvane v";
  out += version;
  out += unicode_ok ? "[/heading] \u2014 " : "[/heading] - ";
  out += subtitle;
  return out;
}

std::string branded_header(std::string_view version, std::string_view subtitle) {
  return _branded_header(version, subtitle, _UNICODE_OK);
}

StyledText SafeTimeRemainingColumn::render(const ProgressTask& task) const {
  // A total of 0 is not too early, because 0 < 0 is false, so an estimate is shown at once.
  const bool too_early = !task.total || task.completed < *task.total * 0.2 || !task.time_remaining;
  if (too_early) {
    if (!task.elapsed) return {"", std::nullopt};
    // Elapsed seconds are truncated, never rounded: 59.99 gives 59 and "59s elapsed", while 65.0
    // gives 1 minute 5 seconds.
    const auto s = static_cast<std::int64_t>(std::trunc(*task.elapsed));
    const std::int64_t m = s / 60;
    const std::int64_t n = s - 60 * m;
    if (m > 0) return {fmt::format("{}m {}s elapsed", m, n), "muted"};
    return {fmt::format("{}s elapsed", n), "muted"};
  }
  // Rounds up to a multiple of 30: 61 / 30 = 2.03, whose ceiling is 3, giving 90. A value of zero,
  // a negative value or anything up to 30 is raised to 30.
  const double q = *task.time_remaining / 30.0;
  auto t = static_cast<std::int64_t>(30 * std::ceil(q));
  if (t <= 30) t = 30;
  const std::int64_t m = t / 60;
  const std::int64_t n = t - 60 * m;
  // 90 seconds gives "~1m 30s"; 60 gives "~1m". 3599 gives ceil(119.97) = 120, which is 3600
  // seconds or "~60m", since minutes are never split into hours.
  if (m > 0 && n > 0) return {fmt::format("~{}m {}s remaining", m, n), "muted"};
  if (m > 0) return {fmt::format("~{}m remaining", m), "muted"};
  return {fmt::format("~{}s remaining", n), "muted"};
}

}  // namespace corvane::cli
