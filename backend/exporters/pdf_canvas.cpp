#include "exporters/pdf_canvas.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <hpdf.h>
#include <hpdf_utils.h>

#include "common/text.h"

// libharu clears a 512-byte scratch buffer one byte at a time for every
// page operator it writes (each font, colour and text position), and copies
// into its streams one byte at a time: about a sixth of a PDF's drawing and
// a quarter of a numbered transcript's. The library's own calls of these two
// functions go through the dynamic linker, so these definitions in the
// program take their place. They do exactly what the library's do (the same
// bytes written, the end of the destination returned, an overlapping copy
// made forwards byte by byte), with the C library's routines where they may.
extern "C" void* HPDF_MemSet(void* s, HPDF_BYTE c, HPDF_UINT n) {
  if (n > 0) std::memset(s, c, n);
  return static_cast<HPDF_BYTE*>(s) + n;
}

extern "C" HPDF_BYTE* HPDF_MemCpy(HPDF_BYTE* out, const HPDF_BYTE* in, HPDF_UINT n) {
  const auto to = reinterpret_cast<std::uintptr_t>(out), from = reinterpret_cast<std::uintptr_t>(in);
  if (to + n <= from || from + n <= to) {
    if (n > 0) std::memcpy(out, in, n);
    return out + n;
  }
  while (n-- > 0) *out++ = *in++;
  return out;
}

namespace velatone::exporters::pdf {
namespace {

HPDF_REAL real(double v) { return static_cast<HPDF_REAL>(v); }

}  // namespace

struct PdfCanvas::Document {
  HPDF_Doc doc = nullptr;
  HPDF_Page page = nullptr;
  bool in_text = false;
  std::array<HPDF_Font, 6> fonts{};
  // What the current page's content has set, so repeats are skipped.
  bool font_set = false, fill_set = false, stroke_set = false;
  Font font = Font::Helvetica;
  double size = 0;
  Color fill, stroke;

  ~Document() {
    if (doc) HPDF_Free(doc);
  }

  void check(HPDF_STATUS status, const char* what) {
    if (status == HPDF_OK) return;
    char buf[160];
    std::snprintf(buf, sizeof buf, "PDF library error 0x%04lX (detail %lu) while %s",
                  static_cast<unsigned long>(status), static_cast<unsigned long>(HPDF_GetErrorDetail(doc)), what);
    throw PdfError(buf);
  }

  HPDF_Page current_page(const Canvas& canvas) {
    if (page) return page;
    page = HPDF_AddPage(doc);
    if (!page) check(HPDF_GetError(doc), "adding a page");
    check(HPDF_Page_SetWidth(page, real(canvas.width())), "sizing a page");
    check(HPDF_Page_SetHeight(page, real(canvas.height())), "sizing a page");
    font_set = fill_set = stroke_set = false;
    in_text = false;
    return page;
  }

  void text_mode(bool on) {
    if (in_text == on) return;
    check(on ? HPDF_Page_BeginText(page) : HPDF_Page_EndText(page), "drawing text");
    in_text = on;
  }

  HPDF_Font font_handle(Font f) {
    HPDF_Font& handle = fonts[static_cast<size_t>(f)];
    if (!handle) {
      handle = HPDF_GetFont(doc, std::string(font_name(f)).c_str(), "WinAnsiEncoding");
      if (!handle) check(HPDF_GetError(doc), "loading a font");
    }
    return handle;
  }

  // Brings the page's text state up to the canvas's font and fill colour.
  HPDF_Page text_page(const Canvas& canvas) {
    HPDF_Page p = current_page(canvas);
    text_mode(true);
    if (!font_set || font != canvas.font() || size != canvas.font_size()) {
      check(HPDF_Page_SetFontAndSize(p, font_handle(canvas.font()), real(canvas.font_size())), "setting the font");
      font = canvas.font();
      size = canvas.font_size();
      font_set = true;
    }
    if (!fill_set || fill != canvas.fill_color()) {
      fill = canvas.fill_color();
      check(HPDF_Page_SetRGBFill(p, real(fill.r), real(fill.g), real(fill.b)), "setting the fill colour");
      fill_set = true;
    }
    return p;
  }

  // Leaves text mode and brings the stroke colour up to the canvas's.
  HPDF_Page path_page(const Canvas& canvas) {
    HPDF_Page p = current_page(canvas);
    text_mode(false);
    if (!stroke_set || stroke != canvas.stroke_color()) {
      stroke = canvas.stroke_color();
      check(HPDF_Page_SetRGBStroke(p, real(stroke.r), real(stroke.g), real(stroke.b)), "setting the stroke colour");
      stroke_set = true;
    }
    return p;
  }

  // Information entries are written as UTF-16 text; characters the
  // library cannot carry there (NUL, which would end its C string, and
  // characters beyond the first plane) become U+FFFD. The library refuses
  // an entry of more than 65,535 bytes of UTF-8: a longer one is cut after
  // the last whole character that fits.
  void set_info(HPDF_InfoType attr, std::string_view value) {
    std::u32string cps = text::to_u32(value);
    for (char32_t& c : cps)
      if (c == 0 || c > 0xFFFF) c = 0xFFFD;
    std::string utf8 = text::to_utf8(cps);
    if (utf8.size() > HPDF_LIMIT_MAX_STRING_LEN) {
      size_t cut = HPDF_LIMIT_MAX_STRING_LEN;
      while ((static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
      utf8.resize(cut);
    }
    check(HPDF_SetInfoAttr(doc, attr, utf8.c_str()), "setting the document information");
  }

  void end_page() {
    if (!page) return;
    text_mode(false);
    page = nullptr;
  }
};

PdfCanvas::PdfCanvas(double width, double height) : Canvas(width, height), doc_(std::make_unique<Document>()) {
  Document& d = *doc_;
  d.doc = HPDF_New(nullptr, nullptr);
  if (!d.doc) throw PdfError("the PDF library cannot start a document");
  d.check(HPDF_SetCompressionMode(d.doc, HPDF_COMP_ALL), "turning on compression");
  d.check(HPDF_UseUTFEncodings(d.doc), "loading the UTF-8 encoder");
  d.check(HPDF_SetCurrentEncoder(d.doc, "UTF-8"), "choosing the UTF-8 encoder");
}

PdfCanvas::~PdfCanvas() = default;

void PdfCanvas::set_title(std::string_view title) { doc_->set_info(HPDF_INFO_TITLE, title); }
void PdfCanvas::set_author(std::string_view author) { doc_->set_info(HPDF_INFO_AUTHOR, author); }

void PdfCanvas::draw_string(double x, double y, std::string_view text) {
  HPDF_Page page = doc_->text_page(*this);
  std::string bytes = to_cp1252(text);
  doc_->check(HPDF_Page_TextOut(page, real(x), real(y), bytes.c_str()), "drawing text");
}

void PdfCanvas::line(double x1, double y1, double x2, double y2) {
  HPDF_Page page = doc_->path_page(*this);
  doc_->check(HPDF_Page_MoveTo(page, real(x1), real(y1)), "drawing a line");
  doc_->check(HPDF_Page_LineTo(page, real(x2), real(y2)), "drawing a line");
  doc_->check(HPDF_Page_Stroke(page), "drawing a line");
}

void PdfCanvas::rect(double x, double y, double w, double h) {
  HPDF_Page page = doc_->path_page(*this);
  doc_->check(HPDF_Page_Rectangle(page, real(x), real(y), real(w), real(h)), "drawing a rectangle");
  doc_->check(HPDF_Page_Stroke(page), "drawing a rectangle");
}

void PdfCanvas::show_page() {
  doc_->current_page(*this);  // a page shown without drawing is an empty page
  doc_->end_page();
}

std::string PdfCanvas::save() {
  Document& d = *doc_;
  if (d.page) d.end_page();
  if (!HPDF_GetCurrentPage(d.doc)) {
    d.current_page(*this);
    d.end_page();
  }
  d.check(HPDF_SaveToStream(d.doc), "writing the document");
  std::string out(HPDF_GetStreamSize(d.doc), '\0');
  HPDF_UINT32 size = static_cast<HPDF_UINT32>(out.size());
  HPDF_STATUS st = out.empty() ? HPDF_OK : HPDF_ReadFromStream(d.doc, reinterpret_cast<HPDF_BYTE*>(out.data()), &size);
  if (st != HPDF_OK && st != HPDF_STREAM_EOF) d.check(st, "reading the document back");
  out.resize(size);
  return out;
}

}  // namespace velatone::exporters::pdf
