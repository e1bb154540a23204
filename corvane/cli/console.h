// Console output on standard error with markup styles from a theme, and a
// live progress display.
//
// Markup: "[name]" switches on the theme's style `name`, "[/name]" switches
// it off and "[/]" switches off the last one still on. A bracket that does
// not form such a tag with a style of the theme is ordinary text, and "\["
// is a literal "[" ("\\" a literal backslash), which is what `escape` writes.
// Outside text (account names, AWS error texts, resource names) must pass
// through `escape` before it is placed into markup.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane/cli/theme.h"

namespace corvane::cli {

// True when standard error is a terminal whose TERM is not "dumb".
bool stderr_is_terminal();

// Switches styles and live displays off for the rest of the process
// (--no-color). Call before the first console is made.
void disable_color();

// Whether consoles on standard error use escape sequences (styles, live
// displays): standard error is a terminal, TERM is not "dumb", NO_COLOR is
// not set (whatever its value) and disable_color() was not called.
bool color_enabled();

// `text` made safe to place into markup: it then shows exactly as written.
std::string escape(std::string_view text);

// The SGR parameters of a style text ("bold #ACE849" -> "1;38;2;172;232;73").
// Words it does not know are left out.
std::string sgr_parameters(std::string_view style_text);

// `markup` with its tags resolved against `theme`: as ANSI escape sequences
// when `ansi` is true (the style reset at the end when one was on), else as
// plain text with the tags removed. Escapes become the characters they stand for.
std::string render_markup(std::string_view markup, const Theme& theme, bool ansi);

// Writes whole lines of markup to one stream, below which a terminal
// console may keep a live area (the rows of a progress display). Every
// print is one line, written under the console's own lock, so lines of
// several threads never interleave; a print while the live area is shown
// erases it, writes the line and draws the area again below it. The stream
// must outlive the console.
class Console {
 public:
  // Bound to standard error; styled when color_enabled().
  explicit Console(const Theme& theme = CORVANE_THEME);
  // Bound to `out`, rendering styles and live areas exactly when `terminal`
  // is true. `width` is the terminal's width in columns (0: unknown); live
  // rows are cut to fit it, so that none wraps.
  Console(std::ostream& out, const Theme& theme, bool terminal, std::size_t width = 0);
  virtual ~Console() = default;

  // Renders `markup` and writes it with a line break, flushing the stream.
  // Errors of the stream (when it throws) propagate.
  virtual void print(std::string_view markup = "");
  // Writes `text` as it is (no markup) with a line break, as print does.
  virtual void print_text(std::string_view text);

  // Replaces the live area with `rows` (markup, one line each). Off a
  // terminal it draws nothing.
  void show_live(const std::vector<std::string>& rows);
  // Erases the live area from the screen; later prints go where it was.
  void clear_live();

  // Erases the live area, writes `text` as print_text does and ends the
  // process with `status` (_exit: nothing else is flushed or destroyed),
  // still holding the console's lock, so that no other thread's line or
  // redraw can come after it. For the action of a stop signal.
  [[noreturn]] void end_process(std::string_view text, int status);

  bool is_terminal() const { return terminal_; }
  const Theme& theme() const { return theme_; }

 private:
  std::string erase_live_locked() const;
  std::string draw_live_locked() const;
  void write_line_locked(const std::string& line);

  std::ostream& out_;
  const Theme& theme_;
  bool terminal_;
  std::size_t width_;
  std::mutex mutex_;
  std::vector<std::string> live_;  // rendered rows, shown while not empty
};

// The standard columns of a row: the description (markup), then
// "completed/total" (or just completed when the total is unknown), then the
// extra columns in order, separated by single spaces.
//
// On a terminal the rows are the console's live area, drawn again at every
// change and erased by stop(); elsewhere each advance writes the advanced
// row as one plain line. Safe to advance from several threads at once.
class Progress {
 public:
  // Seconds on a monotonic clock; injected in tests.
  using Clock = std::function<double()>;

  Progress(Console& console, std::vector<std::shared_ptr<const ProgressColumn>> columns,
           Clock clock = nullptr);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // A new row; returns its id. The task's clock starts now.
  std::size_t add_task(std::string description, std::optional<double> total = std::nullopt);
  // Adds `amount` to the row's completed work (and replaces its description
  // when one is given). Throws std::out_of_range for an unknown id.
  void advance(std::size_t task, double amount = 1.0, std::optional<std::string> description = std::nullopt);
  // The row's values as a column sees them now.
  ProgressTask snapshot(std::size_t task) const;
  // On a terminal, draws the rows again every `period` until stop(), so that
  // time columns move while nothing else does. Call at most once.
  void refresh_every(std::chrono::milliseconds period);
  // Ends the live display and erases it from the screen; later changes draw nothing.
  void stop();

  // The rendered markup of one row.
  std::string row_markup(const ProgressTask& task) const;

 private:
  struct Row {
    std::string description;
    std::optional<double> total;
    double completed = 0.0;
    double started = 0.0;
  };
  ProgressTask snapshot_locked(std::size_t task) const;
  void redraw_locked();

  Console& console_;
  std::vector<std::shared_ptr<const ProgressColumn>> columns_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::vector<Row> rows_;
  bool stopped_ = false;
  std::condition_variable stopping_;  // wakes the refresher at stop()
  std::thread refresher_;
};

// The time column of the scan's live line: the elapsed time ("12s elapsed")
// until one unit of work is done, then the time left at the pace so far,
// rounded up to whole seconds ("~1m 5s remaining", "~4s remaining"), in the
// "muted" style; the empty text when nothing is known or the work is done.
class PaceTimeColumn final : public ProgressColumn {
 public:
  StyledText render(const ProgressTask& task) const override;
};

}  // namespace corvane::cli
