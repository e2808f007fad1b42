/*
 * Parses inline markup into styled runs, then sets them as lines and pages on a canvas.
 * make_paragraph does the parsing up front; build later walks the items in order. For a paragraph,
 * the runs become measured words, the words are packed into lines, and the lines are drawn from
 * the top of the frame down. One Cursor is shared by the whole walk, so an item's place depends on
 * what came before it. Coordinates grow upwards, so moving on means lowering y.
 */
#include "exporters/flow.h"

#include <array>
#include <cmath>

#include <unicode/utf8.h>

#include "common/text.h"

namespace velatone::exporters::pdf {
namespace {

constexpr double MARGIN = 72;     // one inch on every side
constexpr double EPSILON = 1e-6;  // room for rounding when filling a frame

// Built on the first call and kept for the life of the program, so a Paragraph can hold a pointer
// into it. The numbers are size, leading, space before and space after. Title and Heading2 have a
// bold face in the regular slot, so a b tag changes nothing there.
const std::array<ParagraphStyle, 4>& style_sheet() {
  using F = Font;
  static const std::array<ParagraphStyle, 4> sheet{{
      {"Normal", F::Helvetica, F::HelveticaBold, F::HelveticaOblique, F::HelveticaBoldOblique, 10, 12, 0, 0},
      {"BodyText", F::Helvetica, F::HelveticaBold, F::HelveticaOblique, F::HelveticaBoldOblique, 10, 12, 6, 0},
      {"Title", F::HelveticaBold, F::HelveticaBold, F::HelveticaBoldOblique, F::HelveticaBoldOblique, 18, 22, 0, 6,
       Align::Centre},
      {"Heading2", F::HelveticaBold, F::HelveticaBold, F::HelveticaBoldOblique, F::HelveticaBoldOblique, 14, 17, 12,
       6},
  }};
  return sheet;
}

Font font_of(const ParagraphStyle& s, const TextRun& r) {
  return r.bold ? (r.italic ? s.bold_italic : s.bold) : (r.italic ? s.italic : s.regular);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "#rrggbb" as a colour.
Color parse_color(std::string_view v, std::string_view tag) {
  if (v.size() != 7 || v[0] != '#') throw MarkupError("bad colour in <" + std::string(tag) + ">");
  double parts[3];
  for (int i = 0; i < 3; ++i) {
    int hi = hex_digit(v[1 + 2 * i]), lo = hex_digit(v[2 + 2 * i]);
    if (hi < 0 || lo < 0) throw MarkupError("bad colour in <" + std::string(tag) + ">");
    // For '#777777' each pair is 7 * 16 + 7 = 119, and 119 / 255 is about 0.467.
    parts[i] = (hi * 16 + lo) / 255.0;
  }
  return {parts[0], parts[1], parts[2]};
}

// The colour of a font tag's one attribute: color='...' or color="...".
Color font_tag_color(std::string_view tag) {
  std::string_view rest = tag.substr(4);
  size_t i = 0;
  while (i < rest.size() && rest[i] == ' ') ++i;
  rest = rest.substr(i);
  if (rest.substr(0, 6) != "color=" || rest.size() < 8) throw MarkupError("unknown tag <" + std::string(tag) + ">");
  char quote = rest[6];
  size_t close = rest.find(quote, 7);
  if ((quote != '\'' && quote != '"') || close == std::string_view::npos)
    throw MarkupError("unknown tag <" + std::string(tag) + ">");
  for (size_t j = close + 1; j < rest.size(); ++j)
    if (rest[j] != ' ') throw MarkupError("unknown tag <" + std::string(tag) + ">");
  return parse_color(rest.substr(7, close - 7), tag);
}

std::string_view entity_text(std::string_view name) {
  if (name == "amp") return "&";
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  throw MarkupError("unknown entity &" + std::string(name) + ";");
}

// One piece of a word in one font and colour.
struct Piece {
  std::string text;
  Font font;
  Color color;
  double width;
};

// A word: pieces with no blank between them, and the width of the blank
// that follows it (none after the paragraph's last word).
struct Word {
  std::vector<Piece> pieces;
  double width = 0;
  Font gap_font = Font::Helvetica;
  double gap = 0;
};

// Words end at white space, not at run borders: bold 'ab' followed directly by plain 'c' is one
// word of two pieces, and no line breaks between them unless the word is wider than the frame.
std::vector<Word> words_of(const Paragraph& p) {
  const ParagraphStyle& s = *p.style;
  std::vector<Word> words;
  Word current;
  bool in_word = false;
  auto finish_word = [&](Font gap_font) {
    if (!in_word) return;
    for (Piece& piece : current.pieces) {
      piece.width = text_width(piece.text, piece.font, s.size);
      current.width += piece.width;
    }
    current.gap_font = gap_font;
    current.gap = text_width(" ", gap_font, s.size);
    words.push_back(std::move(current));
    current = Word{};
    in_word = false;
  };
  for (const TextRun& run : p.runs) {
    Font f = font_of(s, run);
    const std::string& t = run.text;
    int32_t i = 0, n = static_cast<int32_t>(t.size());
    while (i < n) {
      int32_t at = i;
      UChar32 c;
      // U8_NEXT moves i past one character and gives a negative c for malformed bytes, which stay
      // in the word as they are.
      U8_NEXT(t.data(), i, n, c);
      if (c >= 0 && velatone::text::is_space(static_cast<char32_t>(c))) {
        finish_word(f);
        continue;
      }
      if (!in_word || current.pieces.back().font != f || current.pieces.back().color != run.color)
        current.pieces.push_back({std::string(), f, run.color, 0});
      current.pieces.back().text.append(t, at, i - at);
      in_word = true;
    }
  }
  finish_word(Font::Helvetica);
  if (!words.empty()) words.back().gap = 0;
  return words;
}

// A word wider than the frame, cut between characters into words that each
// fit (at least one character each).
std::vector<Word> cut_word(const Word& word, double room, double size) {
  std::vector<Word> out(1);
  for (const Piece& piece : word.pieces) {
    const std::string& t = piece.text;
    int32_t i = 0, n = static_cast<int32_t>(t.size());
    while (i < n) {
      int32_t at = i;
      U8_FWD_1(t.data(), i, n);
      std::string_view ch(t.data() + at, i - at);
      double w = text_width(ch, piece.font, size);
      // The test for pieces lets a character wider than the room stand alone instead of leaving an
      // empty word behind.
      if (out.back().width + w > room + EPSILON && !out.back().pieces.empty()) out.emplace_back();
      Word& w_out = out.back();
      if (w_out.pieces.empty() || w_out.pieces.back().font != piece.font || w_out.pieces.back().color != piece.color)
        w_out.pieces.push_back({std::string(), piece.font, piece.color, 0});
      w_out.pieces.back().text.append(ch);
      w_out.pieces.back().width += w;
      w_out.width += w;
    }
  }
  out.back().gap = word.gap;
  out.back().gap_font = word.gap_font;
  return out;
}

struct Line {
  std::vector<Word> words;
  double width = 0;
};

// Greedy: a word joins the current line while it fits. A line's width leaves out the gap after its
// last word, which centring relies on. In a room of 100, words of 60 and 30 with gaps of 5 make
// 95; a further word of 10 would make 110 and opens a new line.
std::vector<Line> break_lines(std::vector<Word> words, double room, double size) {
  std::vector<Line> lines;
  Line line;
  auto add = [&](Word&& w) {
    double need = (line.words.empty() ? 0 : line.words.back().gap) + w.width;
    if (!line.words.empty() && line.width + need > room + EPSILON) {
      lines.push_back(std::move(line));
      line = Line{};
      need = w.width;
    }
    line.width += need;
    line.words.push_back(std::move(w));
  };
  for (Word& w : words) {
    if (w.width <= room + EPSILON) {
      add(std::move(w));
      continue;
    }
    // A word that must be cut starts on a fresh line rather than filling up the current one.
    if (!line.words.empty()) {
      lines.push_back(std::move(line));
      line = Line{};
    }
    std::vector<Word> parts = cut_word(w, room, size);
    for (size_t k = 0; k + 1 < parts.size(); ++k) {
      double width = parts[k].width;
      lines.push_back(Line{{std::move(parts[k])}, width});
    }
    // The last part goes through add, so the words after it can share its line.
    add(std::move(parts.back()));
  }
  if (!line.words.empty()) lines.push_back(std::move(line));
  return lines;
}

// Draws one line with as few text strings as its fonts and colours allow.
void draw_line(Canvas& canvas, const Line& line, double x, double y, double size) {
  std::string text;
  Font font = Font::Helvetica;
  Color color;
  double start = x;
  auto flush = [&] {
    if (text.empty()) return;
    canvas.set_font(font, size);
    canvas.set_fill_color(color);
    canvas.draw_string(start, y, text);
    text.clear();
  };
  for (size_t k = 0; k < line.words.size(); ++k) {
    const Word& w = line.words[k];
    if (k > 0) {
      // The blank joins the string when the next word goes on in its look.
      const Word& prev = line.words[k - 1];
      const Piece& next = w.pieces.front();
      if (!text.empty() && font == prev.gap_font && next.font == font && next.color == color)
        text += ' ';
      else
        flush();
      // Whether the blank was joined or left out by a flush, x moves past it, so a string started
      // next lands in its place.
      x += prev.gap;
    }
    for (const Piece& p : w.pieces) {
      if (text.empty() || p.font != font || p.color != color) {
        flush();
        font = p.font;
        color = p.color;
        start = x;
      }
      text += p.text;
      x += p.width;
    }
  }
  flush();
}

// Where the next item goes, and whether the page holds anything yet.
struct Cursor {
  Canvas& canvas;
  Frame frame;
  double y;
  bool page_used = false;

  double top() const { return frame.bottom + frame.height; }
  // On a page 792 points high the frame runs from 72 to 720 and holds 54 lines of leading 12; the
  // last takes y from 84 to exactly 72, where rounding could refuse it without EPSILON.
  bool fits(double h) const { return y - h >= frame.bottom - EPSILON; }
  void new_page() {
    canvas.show_page();
    y = top();
    page_used = false;
  }
};

void lay_out(Cursor& at, const Paragraph& p) {
  const ParagraphStyle& s = *p.style;
  std::vector<Line> lines = break_lines(words_of(p), at.frame.width, s.size);
  // Space before a paragraph applies below other content; where it does not fit, a new page
  // replaces it.
  if (at.page_used) {
    if (at.fits(s.space_before))
      at.y -= s.space_before;
    else
      at.new_page();
  }
  for (const Line& line : lines) {
    // Without the page_used test, a leading taller than the frame would show an empty page before
    // the line.
    if (!at.fits(s.leading) && at.page_used) at.new_page();
    double x = at.frame.left;
    if (s.align == Align::Centre) x += (at.frame.width - line.width) / 2;
    // The baseline sits a fifth of the size above the bottom of the line's slot: with y = 720,
    // size 10 and leading 12 it is 710.
    draw_line(at.canvas, line, x, at.y - s.leading + 0.2 * s.size, s.size);
    at.y -= s.leading;
    at.page_used = true;
  }
  // No test for room here: y may drop below the frame, and the next item on a used page then finds
  // that it does not fit and turns the page.
  at.y -= s.space_after;
}

void lay_out(Cursor& at, const Spacer& sp) {
  if (!at.page_used) return;
  if (!at.fits(sp.height)) {
    at.new_page();
    return;
  }
  at.y -= sp.height;
}

}  // namespace

const ParagraphStyle& style(std::string_view name) {
  for (const ParagraphStyle& s : style_sheet())
    if (s.name == name) return s;
  throw std::out_of_range("no paragraph style named " + std::string(name));
}

// Keeps the address of style, so the style must outlive the paragraph. Bold and italic are
// counters, so nested b tags need as many closing tags before the weight drops.
Paragraph make_paragraph(std::string markup, const ParagraphStyle& style) {
  Paragraph p{std::move(markup), &style, {}};
  std::vector<std::string> open;  // tag names, innermost last
  // BLACK stays at the bottom, as a closing tag pops a colour only after matching an open font
  // tag; back() therefore has something to return.
  std::vector<Color> colors{BLACK};
  int bold = 0, italic = 0;
  std::string text;
  auto look = [&] { return TextRun{{}, bold > 0, italic > 0, colors.back()}; };
  auto flush = [&] {
    if (text.empty()) return;
    TextRun r = look();
    // Normalised per stretch, so a base letter and a combining mark with a tag between them are
    // not composed.
    r.text = velatone::text::nfc(text);
    text.clear();
    if (!p.runs.empty() && p.runs.back().bold == r.bold && p.runs.back().italic == r.italic &&
        p.runs.back().color == r.color)
      p.runs.back().text += r.text;
    else
      p.runs.push_back(std::move(r));
  };
  std::string_view m = p.markup;
  size_t i = 0;
  while (i < m.size()) {
    char c = m[i];
    if (c == '&') {
      size_t semi = m.find(';', i);
      if (semi == std::string_view::npos) throw MarkupError("unfinished entity in markup");
      // Decoded characters go to text, which is not scanned again, so an escaped less-than sign
      // does not open a tag.
      text += entity_text(m.substr(i + 1, semi - i - 1));
      i = semi + 1;
      continue;
    }
    if (c != '<') {
      text += c;
      ++i;
      continue;
    }
    size_t close = m.find('>', i);
    if (close == std::string_view::npos) throw MarkupError("unfinished tag in markup");
    std::string_view tag = m.substr(i + 1, close - i - 1);
    i = close + 1;
    // The text so far belongs to the old look, so it is flushed before the tag changes the state.
    flush();
    if (!tag.empty() && tag[0] == '/') {
      std::string_view name = tag.substr(1);
      if (open.empty() || open.back() != name) throw MarkupError("unexpected </" + std::string(name) + ">");
      open.pop_back();
      if (name == "b") --bold;
      if (name == "i") --italic;
      if (name == "font") colors.pop_back();
    } else if (tag == "b") {
      open.emplace_back("b");
      ++bold;
    } else if (tag == "i") {
      open.emplace_back("i");
      ++italic;
    } else if (tag.substr(0, 5) == "font ") {
      colors.push_back(font_tag_color(tag));
      open.emplace_back("font");
    } else {
      throw MarkupError("unknown tag <" + std::string(tag) + ">");
    }
  }
  if (!open.empty()) throw MarkupError("<" + open.back() + "> is not closed");
  flush();
  return p;
}

Frame page_frame(const Canvas& canvas) {
  return {MARGIN, MARGIN, canvas.width() - 2 * MARGIN, canvas.height() - 2 * MARGIN};
}

void build(const std::vector<Flowable>& flow, Canvas& canvas) {
  Frame frame = page_frame(canvas);
  Cursor at{canvas, frame, frame.bottom + frame.height};
  for (const Flowable& item : flow) std::visit([&at](const auto& x) { lay_out(at, x); }, item);
  // Ends the last page, and gives an empty flow one empty page.
  canvas.show_page();
}

}  // namespace velatone::exporters::pdf
