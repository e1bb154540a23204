#pragma once
// A small page-flow PDF writer: A4 pages in millimetres from the top-left
// corner, cells and wrapped multi-line cells in the base-14 Helvetica faces,
// per-page header and footer hooks, automatic page breaks and a "{nb}"
// total-pages alias in the footer. Every page is kept as a list of drawing operations
// (the recording back end), so layout can be tested without reading PDF;
// `output` replays the lists through libharu.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::output::pdf {

// Red, green, blue from 0 to 255.
using Rgb = std::array<int, 3>;

enum class FontStyle { kRegular, kBold, kItalic };

// Left, centred, right; kJustify stretches every wrapped line but the last.
enum class Align { kLeft, kCenter, kRight, kJustify };

// Where a cell leaves the cursor.
enum class NextPos {
  kRight,     // at the cell's right edge, same line
  kNextLine,  // at the left margin, below the cell
  kBelow,     // below the cell, at the cell's left edge
};

// One recorded drawing step. Lengths in mm from the page's top-left corner.
struct DrawOp {
  enum class Kind { kRect, kLine, kText };
  Kind kind = Kind::kRect;
  // kRect: the filled box. kLine: (x, y) to (x2, y2). kText: the cell's box.
  double x = 0, y = 0, w = 0, h = 0;
  double x2 = 0, y2 = 0;
  Rgb color{};  // fill colour (kRect), draw colour (kLine), text colour (kText)
  double line_width = 0;
  // kText only: Latin-1 bytes, where the text starts, its baseline, its font.
  std::string text;
  double text_x = 0;
  double baseline = 0;
  FontStyle style = FontStyle::kRegular;
  double size_pt = 0;
  double word_spacing = 0;  // mm added to every space (justified lines)
  Align align = Align::kLeft;
  bool in_footer = false;  // drawn by the footer hook
};

struct Page {
  std::vector<DrawOp> ops;
};

// UTF-8 to the Latin-1 bytes the core fonts show. A character outside
// Latin-1, a control character and a byte that is not UTF-8 become "?";
// nothing fails. Newlines are kept when `keep_newlines` is set.
std::string to_latin1(std::string_view utf8, bool keep_newlines = false);

// Width in mm of Latin-1 `text` in Helvetica of `style` at `size_pt`.
double text_width_mm(std::string_view latin1, FontStyle style, double size_pt);

// The document. Not thread-safe; one document belongs to one thread.
class PdfDocument {
 public:
  static constexpr double kPageWidth = 210.0;
  static constexpr double kPageHeight = 297.0;

  // Portrait A4; margins 10 mm; automatic page break 20 mm above the bottom.
  PdfDocument();
  virtual ~PdfDocument() = default;
  PdfDocument(const PdfDocument&) = delete;
  PdfDocument& operator=(const PdfDocument&) = delete;

  // Per-page hooks: `header` runs when a page has been started, `footer`
  // when it is finished (automatic page breaks suspended). The font, colours
  // and line width in force before a hook are restored after it.
  virtual void header() {}
  virtual void footer() {}

  void set_margins(double left, double top, double right);
  void set_auto_page_break(bool on, double bottom_margin);
  // Content streams are deflated unless turned off (tests read them).
  void set_compression(bool on) { compress_ = on; }
  // Replace "{nb}" in the footer's texts with the page count when output.
  void alias_nb_pages() { alias_nb_ = true; }

  // Ends the current page (footer) and starts a new one (header).
  void add_page();
  int page_no() const { return static_cast<int>(pages_.size()); }

  void set_font(FontStyle style, double size_pt);
  void set_text_color(Rgb c) { text_color_ = c; }
  void set_fill_color(Rgb c) { fill_color_ = c; }
  void set_draw_color(Rgb c) { draw_color_ = c; }
  void set_line_width(double mm) { line_width_ = mm; }

  double x() const { return x_; }
  double y() const { return y_; }
  void set_x(double x);
  // Also moves x to the left margin; a negative y counts from the bottom.
  void set_y(double y);
  void set_xy(double x, double y);
  double left_margin() const { return l_margin_; }
  double right_edge() const { return kPageWidth - r_margin_; }
  double page_break_trigger() const { return kPageHeight - b_margin_; }

  // Cell of width `w` (0: to the right margin) and height `h` at the cursor.
  // Starts a new page first when the cell would pass the page-break line.
  // Text is UTF-8, shown without wrapping.
  void cell(double w, double h, std::string_view text = {}, Align align = Align::kLeft, bool fill = false,
            NextPos next = NextPos::kRight);
  // Text wrapped at spaces within `w` (0: to the right margin), one line per
  // `h`; "\n" forces a break. Each line may start a new page. Leaves the
  // cursor below the last line, at the cell's right edge or per `next`.
  void multi_cell(double w, double h, std::string_view text, Align align = Align::kJustify, bool fill = false,
                  NextPos next = NextPos::kRight);
  // How many lines `multi_cell(w, ..., text)` would draw in the current font.
  int line_count(double w, std::string_view text) const;
  // Left margin, `h` down (the last cell's height when absent).
  void ln(double h = -1);

  void rect_fill(double x, double y, double w, double h);
  void line(double x1, double y1, double x2, double y2);

  // True when `h` more mm from the cursor would pass the page-break line.
  bool would_break(double h) const;
  // Starts a new page (keeping x) when `h` more mm would not fit.
  void ensure_room(double h);

  // Width in mm of UTF-8 `text` in the current font.
  double string_width(std::string_view text) const;
  double font_size_mm() const;
  double cell_margin() const { return c_margin_; }

  // The recorded pages, "{nb}" not yet replaced.
  const std::vector<Page>& pages() const { return pages_; }

  // Finishes the last page and returns the PDF file. Call once.
  // Throws std::runtime_error when libharu fails.
  std::string output();

 private:
  struct WrappedLine {
    size_t from, to;      // byte range of the line in the Latin-1 text
    bool stretched;       // broken at a space to fit the width
    double word_spacing;  // mm per space when justified
  };
  std::vector<WrappedLine> wrap(const std::string& latin1, double w, bool justify) const;
  void run_hook(bool& flag, void (PdfDocument::*hook)());
  void end_page();
  void begin_page();
  void put_text_cell(double w, double h, const std::string& latin1, Align align, bool fill,
                     double word_spacing);
  Page& page();

  std::vector<Page> pages_;
  double l_margin_ = 10, t_margin_ = 10, r_margin_ = 10, b_margin_ = 20;
  double c_margin_ = 1.0;
  bool auto_break_ = true;
  bool in_header_ = false, in_footer_ = false;
  bool alias_nb_ = false;
  bool finished_ = false;
  bool compress_ = true;
  double x_ = 10, y_ = 10, lasth_ = 0;
  FontStyle style_ = FontStyle::kRegular;
  double size_pt_ = 12;
  Rgb text_color_{}, fill_color_{}, draw_color_{};
  double line_width_ = 0.2;
};

}  // namespace corvane::output::pdf
