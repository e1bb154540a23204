// The one look of Corvane's console output: the brand colour, the theme of
// named styles that console markup refers to, the branded header line and
// the time column of progress displays.
//
// The constants are made once per process, at load time, and only read
// afterwards, so any thread may read them without a lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cli {

// The brand colour, a 24-bit foreground colour.
inline constexpr std::string_view CHARTREUSE = "#ACE849";

// A style the markup "[name]...[/name]" switches on. The style text is one
// or more words separated by single spaces: "bold", "dim", a standard colour
// ("cyan", "red", "yellow", ...) or a 24-bit colour "#RRGGBB".
struct NamedStyle {
  std::string name;
  std::string style;
};

// An ordered set of named styles. Immutable; safe to share between threads.
class Theme {
 public:
  explicit Theme(std::vector<NamedStyle> styles);
  const std::vector<NamedStyle>& styles() const { return styles_; }
  // The style text of `name`, null when the theme has no such style.
  const std::string* style(std::string_view name) const;

 private:
  std::vector<NamedStyle> styles_;
};

// accent, accent.bold, success, info, error, warning, muted, heading, value,
// value.money, cta: in this order, nothing else.
extern const Theme& CORVANE_THEME;

// Whether the encoding named can represent the cloud glyph U+2601 and the
// em dash U+2014, strictly. False for an empty or unknown name.
bool _encoding_supports_unicode(std::string_view encoding);

// Whether standard error's encoding (the locale's character set) can
// represent U+2601 and U+2014; false when the process has no standard error
// or the encoding is unknown. Its one use is _UNICODE_OK.
bool _console_supports_unicode();

// _console_supports_unicode() as answered once, when the library loaded.
extern const bool _UNICODE_OK;

// The header line of a command's console output, with markup tags, meant for
// a console made with CORVANE_THEME: "☁  [accent]Brennick[/accent]
// [heading]Corvane v<version>[/heading] — <subtitle>", or without the glyph
// and with a hyphen-minus for the dash when _UNICODE_OK is false. `version`
// (without a leading "v") and `subtitle` are inserted as they are.
std::string branded_header(std::string_view version, std::string_view subtitle);
// The same for a given answer of the Unicode probe.
std::string _branded_header(std::string_view version, std::string_view subtitle, bool unicode_ok);

// What a progress display knows of one row when it draws it.
struct ProgressTask {
  std::string description;
  std::optional<double> total;           // amount of work; absent when unknown
  double completed = 0.0;                // amount of work done
  std::optional<double> elapsed;         // seconds since the task started
  std::optional<double> time_remaining;  // estimated seconds left; absent without an estimate
};

// A text with an optional style name of the theme.
struct StyledText {
  std::string text;
  std::optional<std::string> style;
  friend bool operator==(const StyledText&, const StyledText&) = default;
};

// One column of a progress display. Implementations are stateless and may
// render on any thread.
class ProgressColumn {
 public:
  virtual ~ProgressColumn() = default;
  virtual StyledText render(const ProgressTask& task) const = 0;
};

// The elapsed time ("1m 5s elapsed") until a fifth of the work is done and
// an estimate exists, then the remaining time rounded up to a multiple of 30
// seconds, at least 30 ("~1m 30s remaining"), always in the "muted" style;
// the empty text without a style when nothing is known.
class SafeTimeRemainingColumn final : public ProgressColumn {
 public:
  StyledText render(const ProgressTask& task) const override;
};

}  // namespace corvane::cli
