/*
 * Turns a bracket markup into ANSI escape sequences and writes lines through Console, which can
 * keep a live block of rows at the bottom of the terminal and erases and redraws it around each
 * ordinary line. Progress keeps task rows under its own mutex and builds markup for each one
 * through snapshot_locked, row_markup and its columns. On a terminal it redraws all rows as
 * Console's live block; otherwise it prints one line per advance. An optional refresher thread
 * redraws on a timer until stop sets stopped_ and joins it. The Progress mutex is taken before the
 * Console mutex, never the reverse.
 */
#include "corvane/cli/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include <fmt/format.h>

#include "corvane/base/pyfloat.h"
#include "corvane/base/terminal_text.h"

namespace corvane::cli {

namespace {

// Gives 0–15 for a hex digit and -1 for anything else, so sgr_parameters can reject the whole
// colour word.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Maps the eight basic colour names to SGR foreground codes; any other word gives nullptr, and the
// caller then tries the #rrggbb form.
const char* standard_colour(std::string_view word) {
  static const std::pair<std::string_view, const char*> colours[] = {
      {"black", "30"}, {"red", "31"},     {"green", "32"}, {"yellow", "33"},
      {"blue", "34"},  {"magenta", "35"}, {"cyan", "36"},  {"white", "37"},
  };
  for (const auto& [name, code] : colours)
    if (word == name) return code;
  return nullptr;
}

// What a run of markup text was switched to: the escape sequence that sets it.
std::string sgr_for(const std::vector<std::string>& open, const Theme& theme) {
  std::string params;
  for (const auto& name : open) {
    const std::string* style = theme.style(name);
    if (style == nullptr) continue;
    const std::string p = sgr_parameters(*style);
    if (p.empty()) continue;
    if (!params.empty()) params += ';';
    params += p;
  }
  // Each change starts with a full reset and then sets every open style again, so closing an inner
  // tag restores exactly the outer ones; open styles "bold" and "red" give ESC[0m then ESC[1;31m.
  return "\x1b[0m" + (params.empty() ? std::string() : "\x1b[" + params + "m");
}

std::string number_text(double value) {
  // Whole values below 1e15 in magnitude print without a decimal point (3.0 gives "3"), and the
  // bound keeps the long long cast in range; NaN, infinities and fractions go through py_repr.
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15)
    return std::to_string(static_cast<long long>(value));
  return py_repr(value);
}

}  // namespace

// Strips control characters, then puts a backslash before each '[' and '\', the two characters
// render_markup unescapes, so "a[b]" becomes "a\[b]" and prints literally.
std::string escape(std::string_view raw) {
  const std::string text = without_control_characters(raw);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '[' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Words are split on single spaces; empty and unknown words add nothing. For example, "bold
// #ff8000" gives "1;38;2;255;128;0".
std::string sgr_parameters(std::string_view style_text) {
  std::string out;
  const auto add = [&out](const std::string& p) {
    if (!out.empty()) out += ';';
    out += p;
  };
  std::size_t pos = 0;
  while (pos < style_text.size()) {
    std::size_t end = style_text.find(' ', pos);
    if (end == std::string_view::npos) end = style_text.size();
    const std::string_view word = style_text.substr(pos, end - pos);
    pos = end + 1;
    if (word == "bold") {
      add("1");
    } else if (word == "dim") {
      add("2");
    } else if (word == "italic") {
      add("3");
    } else if (word == "underline") {
      add("4");
    } else if (const char* code = standard_colour(word)) {
      add(code);
    } else if (word.size() == 7 && word[0] == '#') {
      int rgb[3];
      bool ok = true;
      for (int i = 0; i < 3; ++i) {
        const int hi = hex_value(word[1 + 2 * i]);
        const int lo = hex_value(word[2 + 2 * i]);
        // A single bad digit keeps ok false, and then the colour is dropped and rgb is not used.
        ok = ok && hi >= 0 && lo >= 0;
        rgb[i] = hi * 16 + lo;
      }
      if (ok)
        add("38;2;" + std::to_string(rgb[0]) + ";" + std::to_string(rgb[1]) + ";" + std::to_string(rgb[2]));
    }
  }
  return out;
}

// "[name]" opens a theme style, "[/name]" closes the latest open one of that name and "[/]" closes
// the latest of all. A bracket whose name has no theme style, or a '[' with no ']', is copied as
// text. With ansi false the tags are removed and no escapes are written, which gives the plain
// text.
std::string render_markup(std::string_view markup, const Theme& theme, bool ansi) {
  std::string out;
  std::vector<std::string> open;
  bool styled = false;  // an escape sequence was written and not yet reset
  std::size_t pos = 0;
  while (pos < markup.size()) {
    const char c = markup[pos];
    // Only "\[" and "\\" are escapes; a backslash before anything else is kept as it is.
    if (c == '\\' && pos + 1 < markup.size() && (markup[pos + 1] == '[' || markup[pos + 1] == '\\')) {
      out.push_back(markup[pos + 1]);
      pos += 2;
      continue;
    }
    if (c == '[') {
      const std::size_t close = markup.find(']', pos + 1);
      if (close != std::string_view::npos) {
        const std::string_view inner = markup.substr(pos + 1, close - pos - 1);
        const bool closing = !inner.empty() && inner[0] == '/';
        const std::string_view name = closing ? inner.substr(1) : inner;
        bool tag = false;
        if (closing && name.empty()) {
          tag = true;
          if (!open.empty()) open.pop_back();
        } else if (theme.style(name) != nullptr) {
          tag = true;
          if (!closing) {
            open.emplace_back(name);
          } else {
            for (auto it = open.rbegin(); it != open.rend(); ++it) {
              if (*it == name) {
                // The base of a reverse iterator points one past its element, so
                // std::next(it).base() is the matched element itself.
                open.erase(std::next(it).base());
                break;
              }
            }
          }
        }
        if (tag) {
          if (ansi) {
            out += sgr_for(open, theme);
            styled = !open.empty();
          }
          pos = close + 1;
          continue;
        }
      }
    }
    out.push_back(c);
    ++pos;
  }
  // A tag left open would let its style run into later output, so a final reset is written.
  if (ansi && styled) out += "\x1b[0m";
  return out;
}

namespace {

std::atomic<bool> color_disabled{false};

// Returns 0 when the query fails, and show_live takes that as an unknown width and does not cut
// rows.
std::size_t stderr_width() {
  struct winsize size {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace

bool stderr_is_terminal() {
  if (::isatty(STDERR_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  // An unset TERM still counts as a terminal; "dumb" does not, so no escapes are sent to it.
  return term == nullptr || std::string_view(term) != "dumb";
}

void disable_color() { color_disabled = true; }

bool color_enabled() { return !color_disabled && std::getenv("NO_COLOR") == nullptr && stderr_is_terminal(); }

// One flag decides both colour and whether live rows are drawn at all; the width is only queried
// when that flag holds.
Console::Console(const Theme& theme)
    : Console(std::cerr, theme, color_enabled(), color_enabled() ? stderr_width() : 0) {}

Console::Console(std::ostream& out, const Theme& theme, bool terminal, std::size_t width)
    : out_(out), theme_(theme), terminal_(terminal), width_(width) {}

void Console::print(std::string_view markup) {
  const std::lock_guard<std::mutex> lock(mutex_);
  write_line_locked(render_markup(markup, theme_, terminal_));
}

void Console::print_text(std::string_view text) {
  const std::lock_guard<std::mutex> lock(mutex_);
  write_line_locked(std::string(text));
}

// The caller holds mutex_. A shown live block is erased, the line written and the block redrawn,
// so live rows stay below ordinary output.
void Console::write_line_locked(const std::string& line) {
  if (live_.empty()) {
    out_ << line << "\n" << std::flush;
    return;
  }
  out_ << erase_live_locked() << line << "\n" << draw_live_locked() << std::flush;
}

// The live area ends on its last row, without a line break: back to the
// start of its first row, then erase to the end of the screen.
std::string Console::erase_live_locked() const {
  if (live_.empty()) return "";
  std::string out;
  // Three rows give ESC[2A then \r ESC[J; one row needs only the carriage return.
  if (live_.size() > 1) out += fmt::format("\x1b[{}A", live_.size() - 1);
  return out + "\r\x1b[J";
}

// Rows are joined with no newline after the last, which is the cursor position erase_live_locked
// expects.
std::string Console::draw_live_locked() const {
  std::string out;
  for (std::size_t i = 0; i < live_.size(); ++i) {
    if (i > 0) out += "\n";
    out += live_[i];
  }
  return out;
}

void Console::show_live(const std::vector<std::string>& rows) {
  if (!terminal_) return;
  std::vector<std::string> rendered;
  for (const auto& row : rows) {
    // A row wider than the terminal would wrap and leave its start behind
    // when erased: such a row is cut, plain.
    std::string line = render_markup(row, theme_, true);
    if (width_ > 1) {
      const std::string plain = render_markup(row, theme_, false);
      // With width 80, a row whose plain text has 85 bytes becomes its first 79 bytes without
      // colour; a row exactly 80 wide is cut too, so the cursor never wraps.
      if (plain.size() >= width_) line = plain.substr(0, width_ - 1);
    }
    rendered.push_back(std::move(line));
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  // The erase sequence depends on the old row count, so it is built before live_ is replaced.
  const std::string erase = erase_live_locked();
  live_ = std::move(rendered);
  out_ << erase << draw_live_locked() << std::flush;
}

void Console::clear_live() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (live_.empty()) return;
  out_ << erase_live_locked() << std::flush;
  live_.clear();
}

// _exit skips destructors and atexit handlers. Holding the mutex keeps other threads from writing
// after the final line.
void Console::end_process(std::string_view text, int status) {
  mutex_.lock();  // never released: the process ends holding it
  try {
    out_ << erase_live_locked() << text << "\n" << std::flush;
  } catch (...) {
    // The process ends all the same.
  }
  ::_exit(status);
}

Progress::Progress(Console& console, std::vector<std::shared_ptr<const ProgressColumn>> columns, Clock clock)
    : console_(console), columns_(std::move(columns)), clock_(std::move(clock)) {
  // The default clock gives steady_clock seconds as a double; only differences between its
  // readings are used.
  if (!clock_) {
    clock_ = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
  }
}

Progress::~Progress() { stop(); }

std::size_t Progress::add_task(std::string description, std::optional<double> total) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The returned index is the task's handle for advance and snapshot; rows are never removed, so
  // it stays valid.
  rows_.push_back({std::move(description), total, 0.0, clock_()});
  if (!stopped_) redraw_locked();
  return rows_.size() - 1;
}

void Progress::advance(std::size_t task, double amount, std::optional<std::string> description) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // An unknown index throws std::out_of_range before anything changes.
  Row& row = rows_.at(task);
  row.completed += amount;
  if (description) row.description = std::move(*description);
  // After stop the counts still change, but nothing is drawn.
  if (stopped_) return;
  if (console_.is_terminal()) {
    redraw_locked();
  } else {
    console_.print(row_markup(snapshot_locked(task)));
  }
}

ProgressTask Progress::snapshot(std::size_t task) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return snapshot_locked(task);
}

ProgressTask Progress::snapshot_locked(std::size_t task) const {
  const Row& row = rows_.at(task);
  ProgressTask out;
  out.description = row.description;
  out.total = row.total;
  out.completed = row.completed;
  const double elapsed = clock_() - row.started;
  out.elapsed = elapsed;
  if (row.total && row.completed > 0 && elapsed > 0) {
    const double left = *row.total - row.completed;
    // Remaining time is what is left divided by the rate so far. With a total of 100 and 25 done
    // after 10 s, the rate is 2.5 per second and the 75 left give 30 s. The value stays unset
    // without a total, progress or elapsed time.
    out.time_remaining = left <= 0 ? 0.0 : left / (row.completed / elapsed);
  }
  return out;
}

std::string Progress::row_markup(const ProgressTask& task) const {
  // The description goes in as markup as given, while column text is escaped so it prints
  // literally.
  std::string out = task.description;
  out += ' ';
  out += number_text(task.completed);
  if (task.total) {
    out += '/';
    out += number_text(*task.total);
  }
  for (const auto& column : columns_) {
    const StyledText cell = column->render(task);
    if (cell.text.empty()) continue;
    out += ' ';
    if (cell.style) {
      // Style "muted" and text "~5s remaining" give "[muted]~5s remaining[/muted]".
      out += fmt::format("[{0}]{1}[/{0}]", *cell.style, escape(cell.text));
    } else {
      out += escape(cell.text);
    }
  }
  return out;
}

void Progress::redraw_locked() {
  if (!console_.is_terminal()) return;
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < rows_.size(); ++i) rows.push_back(row_markup(snapshot_locked(i)));
  console_.show_live(rows);
}

void Progress::refresh_every(std::chrono::milliseconds period) {
  // At most one refresher runs, and none when the console is not a terminal.
  if (!console_.is_terminal() || refresher_.joinable()) return;
  refresher_ = std::thread([this, period] {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_.wait_for(lock, period, [this] { return stopped_; })) redraw_locked();
  });
}

void Progress::stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    // Clearing under the Progress mutex means no redraw can draw the rows again afterwards.
    console_.clear_live();
  }
  stopping_.notify_all();
  // The join happens outside the lock because the refresher must take the mutex to see stopped_
  // and leave.
  if (refresher_.joinable()) refresher_.join();
}

// A finished task gets an empty cell; otherwise the time remaining is shown when known, and the
// elapsed time when it is not.
StyledText PaceTimeColumn::render(const ProgressTask& task) const {
  const auto minutes_seconds = [](std::int64_t s, std::string_view what) {
    if (s >= 60) return fmt::format("{}m {}s {}", s / 60, s % 60, what);
    return fmt::format("{}s {}", s, what);
  };
  if (task.total && task.completed >= *task.total) return {"", std::nullopt};
  if (task.completed > 0 && task.time_remaining) {
    // Rounds up and shows at least one second: 0.2 gives "~1s remaining" and 75.3 gives "~1m 16s
    // remaining".
    const auto left = static_cast<std::int64_t>(std::ceil(*task.time_remaining));
    return {"~" + minutes_seconds(std::max<std::int64_t>(left, 1), "remaining"), "muted"};
  }
  if (!task.elapsed) return {"", std::nullopt};
  // Elapsed seconds are truncated, so 61.9 gives "1m 1s elapsed".
  return {minutes_seconds(static_cast<std::int64_t>(std::trunc(*task.elapsed)), "elapsed"), "muted"};
}

}  // namespace corvane::cli
