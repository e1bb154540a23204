#include "corvane/output/pdf/pdf_document.h"

#include <hpdf.h>

#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace corvane::output::pdf {
namespace {

constexpr double kPtPerMm = 72.0 / 25.4;
constexpr const char* kFontNames[] = {"Helvetica", "Helvetica-Bold", "Helvetica-Oblique"};
constexpr const char* kEncoding = "WinAnsiEncoding";

int style_index(FontStyle s) { return static_cast<int>(s); }

// Glyph widths in 1/1000 em per Latin-1 byte, read once from libharu's
// copies of the core font metrics.
using WidthTable = std::array<std::array<int, 256>, 3>;

const WidthTable& widths() {
  static WidthTable table{};
  static std::once_flag once;
  std::call_once(once, [] {
    HPDF_Doc doc = HPDF_New(nullptr, nullptr);
    if (doc == nullptr) throw std::runtime_error("PDF writer could not start");
    for (int s = 0; s < 3; ++s) {
      HPDF_Font font = HPDF_GetFont(doc, kFontNames[s], kEncoding);
      for (int b = 0; b < 256; ++b) {
        if (font == nullptr) {
          table[s][b] = 556;
          continue;
        }
        const HPDF_BYTE byte = static_cast<HPDF_BYTE>(b);
        table[s][b] = static_cast<int>(HPDF_Font_TextWidth(font, &byte, 1).width);
      }
    }
    HPDF_Free(doc);
  });
  return table;
}

// Latin-1 bytes the core fonts show through WinAnsiEncoding: printable ASCII
// and 0xA0..0xFF (0x80..0x9F hold other glyphs there).
bool showable(unsigned cp) { return (cp >= 0x20 && cp < 0x7F) || (cp >= 0xA0 && cp <= 0xFF); }

}  // namespace

std::string to_latin1(std::string_view s, bool keep_newlines) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    unsigned cp = 0;
    size_t len = 0;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    }
    bool valid = len > 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms would smuggle ASCII past the checks above.
    if (valid && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)))
      valid = false;
    if (!valid) {
      out += '?';
      ++i;
      continue;
    }
    if (cp == '\r') {
      // dropped: "\r\n" is one break
    } else if (cp == '\n' && keep_newlines) {
      out += '\n';
    } else if (showable(cp)) {
      out += static_cast<char>(cp);
    } else {
      out += '?';
    }
    i += len;
  }
  return out;
}

double text_width_mm(std::string_view latin1, FontStyle style, double size_pt) {
  const auto& t = widths()[style_index(style)];
  long units = 0;
  for (char c : latin1) units += t[static_cast<unsigned char>(c)];
  return static_cast<double>(units) * size_pt / 1000.0 / kPtPerMm;
}

PdfDocument::PdfDocument() { widths(); }

void PdfDocument::set_margins(double left, double top, double right) {
  l_margin_ = left;
  t_margin_ = top;
  r_margin_ = right;
  if (x_ < l_margin_) x_ = l_margin_;
}

void PdfDocument::set_auto_page_break(bool on, double bottom_margin) {
  auto_break_ = on;
  b_margin_ = bottom_margin;
}

Page& PdfDocument::page() {
  if (pages_.empty()) throw std::logic_error("PDF drawing before the first page");
  return pages_.back();
}

void PdfDocument::run_hook(bool& flag, void (PdfDocument::*hook)()) {
  // A hook draws with its own font and colours; the page content goes on
  // with those in force before it.
  const auto style = style_;
  const auto size = size_pt_;
  const auto tc = text_color_, fc = fill_color_, dc = draw_color_;
  const auto lw = line_width_;
  flag = true;
  (this->*hook)();
  flag = false;
  style_ = style;
  size_pt_ = size;
  text_color_ = tc;
  fill_color_ = fc;
  draw_color_ = dc;
  line_width_ = lw;
}

void PdfDocument::end_page() { run_hook(in_footer_, &PdfDocument::footer); }

void PdfDocument::begin_page() {
  pages_.emplace_back();
  x_ = l_margin_;
  y_ = t_margin_;
  run_hook(in_header_, &PdfDocument::header);
}

void PdfDocument::add_page() {
  if (finished_) throw std::logic_error("PDF document already output");
  if (!pages_.empty()) end_page();
  begin_page();
}

void PdfDocument::set_font(FontStyle style, double size_pt) {
  style_ = style;
  size_pt_ = size_pt;
}

void PdfDocument::set_x(double x) { x_ = x >= 0 ? x : kPageWidth + x; }

void PdfDocument::set_y(double y) {
  x_ = l_margin_;
  y_ = y >= 0 ? y : kPageHeight + y;
}

void PdfDocument::set_xy(double x, double y) {
  set_y(y);
  set_x(x);
}

double PdfDocument::font_size_mm() const { return size_pt_ / kPtPerMm; }

double PdfDocument::string_width(std::string_view text) const {
  return text_width_mm(to_latin1(text), style_, size_pt_);
}

bool PdfDocument::would_break(double h) const {
  return auto_break_ && !in_header_ && !in_footer_ && y_ + h > page_break_trigger();
}

void PdfDocument::ensure_room(double h) {
  if (!would_break(h)) return;
  const double x = x_;
  add_page();
  x_ = x;
}

void PdfDocument::put_text_cell(double w, double h, const std::string& latin1, Align align, bool fill,
                                double word_spacing) {
  if (fill) {
    page().ops.push_back(
        {.kind = DrawOp::Kind::kRect, .x = x_, .y = y_, .w = w, .h = h, .color = fill_color_});
  }
  if (latin1.empty()) return;
  const double width = text_width_mm(latin1, style_, size_pt_);
  double dx = c_margin_;
  if (align == Align::kRight) dx = w - c_margin_ - width;
  if (align == Align::kCenter) dx = (w - width) / 2;
  page().ops.push_back({.kind = DrawOp::Kind::kText,
                        .x = x_,
                        .y = y_,
                        .w = w,
                        .h = h,
                        .color = text_color_,
                        .text = latin1,
                        .text_x = x_ + dx,
                        .baseline = y_ + 0.5 * h + 0.3 * font_size_mm(),
                        .style = style_,
                        .size_pt = size_pt_,
                        .word_spacing = word_spacing,
                        .align = align,
                        .in_footer = in_footer_});
}

void PdfDocument::cell(double w, double h, std::string_view text, Align align, bool fill, NextPos next) {
  ensure_room(h);
  if (w == 0) w = right_edge() - x_;
  put_text_cell(w, h, to_latin1(text), align, fill, 0);
  lasth_ = h;
  switch (next) {
    case NextPos::kRight:
      x_ += w;
      break;
    case NextPos::kNextLine:
      x_ = l_margin_;
      y_ += h;
      break;
    case NextPos::kBelow:
      y_ += h;
      break;
  }
}

std::vector<PdfDocument::WrappedLine> PdfDocument::wrap(const std::string& s, double w, bool justify) const {
  const double wmax = w - 2 * c_margin_;
  const auto& cw = widths()[style_index(style_)];
  const double unit = size_pt_ / 1000.0 / kPtPerMm;
  std::vector<WrappedLine> lines;
  size_t i = 0, j = 0;
  long sep = -1;
  double l = 0, ls = 0;
  int ns = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      lines.push_back({j, i, false, 0});
      ++i;
      sep = -1;
      j = i;
      l = 0;
      ns = 0;
      continue;
    }
    if (c == ' ') {
      sep = static_cast<long>(i);
      ls = l;
      ++ns;
    }
    l += cw[c] * unit;
    if (l > wmax) {
      if (sep == -1) {
        if (i == j) ++i;
        lines.push_back({j, i, false, 0});
      } else {
        const double ws = justify && ns > 1 ? (wmax - ls) / (ns - 1) : 0;
        lines.push_back({j, static_cast<size_t>(sep), true, ws});
        i = static_cast<size_t>(sep) + 1;
      }
      sep = -1;
      j = i;
      l = 0;
      ns = 0;
    } else {
      ++i;
    }
  }
  lines.push_back({j, i, false, 0});
  return lines;
}

int PdfDocument::line_count(double w, std::string_view text) const {
  if (w == 0) w = right_edge() - x_;
  std::string s = to_latin1(text, true);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return static_cast<int>(wrap(s, w, false).size());
}

void PdfDocument::multi_cell(double w, double h, std::string_view text, Align align, bool fill,
                             NextPos next) {
  if (w == 0) w = right_edge() - x_;
  const double start_x = x_;
  std::string s = to_latin1(text, true);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  // Stretched lines keep the alignment asked for; a paragraph's last line
  // and lines ended by "\n" are never stretched.
  const Align last_align = align == Align::kJustify ? Align::kLeft : align;
  for (const auto& line : wrap(s, w, align == Align::kJustify)) {
    ensure_room(h);
    put_text_cell(w, h, s.substr(line.from, line.to - line.from), line.stretched ? align : last_align, fill,
                  line.word_spacing);
    lasth_ = h;
    y_ += h;
  }
  switch (next) {
    case NextPos::kRight:
      x_ = start_x + w;
      break;
    case NextPos::kNextLine:
      x_ = l_margin_;
      break;
    case NextPos::kBelow:
      x_ = start_x;
      break;
  }
}

void PdfDocument::ln(double h) {
  x_ = l_margin_;
  y_ += h < 0 ? lasth_ : h;
}

void PdfDocument::rect_fill(double x, double y, double w, double h) {
  page().ops.push_back({.kind = DrawOp::Kind::kRect, .x = x, .y = y, .w = w, .h = h, .color = fill_color_});
}

void PdfDocument::line(double x1, double y1, double x2, double y2) {
  page().ops.push_back({.kind = DrawOp::Kind::kLine,
                        .x = x1,
                        .y = y1,
                        .x2 = x2,
                        .y2 = y2,
                        .color = draw_color_,
                        .line_width = line_width_});
}

namespace {

struct HaruError {
  HPDF_STATUS code = 0;
  HPDF_STATUS detail = 0;
};

void on_haru_error(HPDF_STATUS code, HPDF_STATUS detail, void* data) {
  auto* e = static_cast<HaruError*>(data);
  if (e->code == 0) {
    e->code = code;
    e->detail = detail;
  }
}

float to_unit(int v) { return static_cast<float>(v) / 255.0f; }

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

}  // namespace

std::string PdfDocument::output() {
  if (finished_) throw std::logic_error("PDF document already output");
  if (pages_.empty()) add_page();
  end_page();
  finished_ = true;

  HaruError err;
  std::unique_ptr<std::remove_pointer_t<HPDF_Doc>, decltype(&HPDF_Free)> doc(HPDF_New(on_haru_error, &err),
                                                                             HPDF_Free);
  if (!doc) throw std::runtime_error("PDF writer could not start");
  auto check = [&] {
    if (err.code != 0) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "PDF writer failed (error 0x%04X, detail %u)",
                    static_cast<unsigned>(err.code), static_cast<unsigned>(err.detail));
      throw std::runtime_error(buf);
    }
  };
  if (compress_) HPDF_SetCompressionMode(doc.get(), HPDF_COMP_ALL);
  HPDF_Font fonts[3];
  for (int s = 0; s < 3; ++s) fonts[s] = HPDF_GetFont(doc.get(), kFontNames[s], kEncoding);
  check();

  const std::string nb = std::to_string(pages_.size());
  const double page_h = kPageHeight * kPtPerMm;
  auto px = [](double mm) { return static_cast<HPDF_REAL>(mm * kPtPerMm); };
  auto py = [&](double mm) { return static_cast<HPDF_REAL>(page_h - mm * kPtPerMm); };

  for (const auto& p : pages_) {
    HPDF_Page pg = HPDF_AddPage(doc.get());
    HPDF_Page_SetWidth(pg, px(kPageWidth));
    HPDF_Page_SetHeight(pg, static_cast<HPDF_REAL>(page_h));
    for (const auto& op : p.ops) {
      switch (op.kind) {
        case DrawOp::Kind::kRect:
          HPDF_Page_SetRGBFill(pg, to_unit(op.color[0]), to_unit(op.color[1]), to_unit(op.color[2]));
          HPDF_Page_Rectangle(pg, px(op.x), py(op.y + op.h), px(op.w), px(op.h));
          HPDF_Page_Fill(pg);
          break;
        case DrawOp::Kind::kLine:
          HPDF_Page_SetRGBStroke(pg, to_unit(op.color[0]), to_unit(op.color[1]), to_unit(op.color[2]));
          HPDF_Page_SetLineWidth(pg, px(op.line_width));
          HPDF_Page_MoveTo(pg, px(op.x), py(op.y));
          HPDF_Page_LineTo(pg, px(op.x2), py(op.y2));
          HPDF_Page_Stroke(pg);
          break;
        case DrawOp::Kind::kText: {
          // Only the footer's page line holds the alias; data text elsewhere
          // that happens to read "{nb}" stays as written.
          std::string text = alias_nb_ && op.in_footer ? replace_all(op.text, "{nb}", nb) : op.text;
          HPDF_Page_SetRGBFill(pg, to_unit(op.color[0]), to_unit(op.color[1]), to_unit(op.color[2]));
          HPDF_Page_BeginText(pg);
          HPDF_Page_SetFontAndSize(pg, fonts[style_index(op.style)], static_cast<HPDF_REAL>(op.size_pt));
          HPDF_Page_SetWordSpace(pg, px(op.word_spacing));
          // libharu writes the string as an escaped literal: no text can
          // close it and add operators of its own.
          HPDF_Page_TextOut(pg, px(op.text_x), py(op.baseline), text.c_str());
          HPDF_Page_EndText(pg);
          break;
        }
      }
    }
    check();
  }

  if (HPDF_SaveToStream(doc.get()) != HPDF_OK) check();
  check();
  const HPDF_UINT32 size = HPDF_GetStreamSize(doc.get());
  std::string bytes(size, '\0');
  HPDF_UINT32 got = size;
  HPDF_ReadFromStream(doc.get(), reinterpret_cast<HPDF_BYTE*>(bytes.data()), &got);
  if (err.code == HPDF_STREAM_EOF) err = {};  // reading the whole stream ends at its end
  check();
  bytes.resize(got);
  return bytes;
}

}  // namespace corvane::output::pdf
