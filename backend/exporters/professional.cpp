/*
 * Draws a transcript as a cover page with particulars and a boxed note, followed by pages of
 * numbered lines with times in the right margin. numbered_lines first turns the whole session into
 * one list, because the page count comes from its length; draw_professional then cuts that list
 * into pages. wrap_lines breaks by character count instead of measured width, which suits the
 * transcript's lines because Courier gives its characters one width. Drawing goes through the
 * Canvas interface, and to_professional_pdf supplies the PDF canvas.
 */
#include "exporters/professional.h"

#include <set>
#include <stdexcept>

#include "common/text.h"
#include "exporters/pdf_canvas.h"
#include "exporters/rows.h"

namespace velatone::exporters {
namespace {

using pdf::Color;
using pdf::Font;

constexpr Color GREY{0.45, 0.45, 0.45};
constexpr Color RULE_GREY{0.6, 0.6, 0.6};
constexpr double STEP = 24.5;  // between numbered lines
// A title of up to 48 characters heads the pages whole; a longer one is cut to 45 and an ellipsis,
// 46 in total.
constexpr size_t SHORT_TITLE_CHARS = 48;
constexpr std::string_view FOOTER =
    "Professional transcript by Velatone (automated, not certified). Times in the right margin refer to the "
    "recording.";

bool is_blank(char32_t c) { return c == U' '; }

// A word's chunks: it is cut after each hyphen with two letters on each
// side ("well-known"), so that a line may end inside it; shorter pieces
// ("e-mail") stay whole.
void add_word_chunks(std::u32string_view word, std::vector<std::u32string>& chunks) {
  size_t from = 0;
  // The bounds keep h - 2 and h + 2 inside the word. In 'well-known' the hyphen at 4 qualifies and
  // stays with the left chunk.
  for (size_t h = 2; h + 2 < word.size(); ++h) {
    if (word[h] == U'-' && text::is_alpha(word[h - 2]) && text::is_alpha(word[h - 1]) &&
        text::is_alpha(word[h + 1]) && text::is_alpha(word[h + 2])) {
      chunks.emplace_back(word.substr(from, h + 1 - from));
      from = h + 1;
    }
  }
  chunks.emplace_back(word.substr(from));
}

// Gives runs of blanks and pieces of words in order; joined again they make up t, so no character
// is lost before wrapping.
std::vector<std::u32string> chunks_of(std::u32string_view t) {
  std::vector<std::u32string> chunks;
  size_t i = 0;
  while (i < t.size()) {
    size_t j = i;
    bool blank = is_blank(t[i]);
    while (j < t.size() && is_blank(t[j]) == blank) ++j;
    if (blank)
      chunks.emplace_back(t.substr(i, j - i));
    else
      add_word_chunks(t.substr(i, j - i), chunks);
    i = j;
  }
  return chunks;
}

bool all_blank(std::u32string_view s) {
  for (char32_t c : s)
    if (!is_blank(c)) return false;
  return true;
}

}  // namespace

// Widths count code points, not bytes. Leading blanks of the text survive when other text shares
// their line, and a text of nothing but blanks gives no lines.
std::vector<std::string> wrap_lines(std::string_view text_in, int width) {
  if (width < 1) throw std::invalid_argument("line width must be at least 1");
  const size_t w = static_cast<size_t>(width);

  // Tabs to the next multiple of 8 columns, then every white space
  // character to one blank.
  std::u32string t;
  size_t column = 0;
  for (char32_t c : text::to_u32(text_in)) {
    if (c == U'\t') {
      // From column 5 a tab adds 3 blanks, from column 8 a full 8.
      size_t n = 8 - column % 8;
      t.append(n, U' ');
      column += n;
      continue;
    }
    // Tab stops count from the last line break, though the break itself becomes a blank.
    column = (c == U'\n' || c == U'\r') ? 0 : column + 1;
    if (c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f') c = U' ';
    t.push_back(c);
  }

  std::vector<std::u32string> chunks = chunks_of(t);
  std::vector<std::string> lines;
  size_t k = 0;
  while (k < chunks.size()) {
    // Blanks that would start a line are dropped once a line has been
    // written; before that they belong to the start of the text.
    if (!lines.empty() && all_blank(chunks[k])) ++k;
    std::u32string line;
    while (k < chunks.size() && line.size() + chunks[k].size() <= w) line += chunks[k++];
    if (k < chunks.size() && chunks[k].size() > w) {
      // A chunk longer than a whole line fills this one, cut after its last
      // hyphen in the room when that hyphen follows something else.
      std::u32string& chunk = chunks[k];
      // When the line is already full, room is 0 and nothing is cut; the chunk meets an empty line
      // on the next pass, so the loop still gets on.
      size_t room = w - line.size();
      size_t end = room;
      // With 10 characters of room, '123456-7890123' is cut after its hyphen at 6, leaving
      // '7890123'. A chunk of hyphens alone is cut at 10.
      size_t hyphen = room ? chunk.rfind(U'-', room - 1) : std::u32string::npos;
      if (hyphen != std::u32string::npos && hyphen > 0 &&
          chunk.find_first_not_of(U'-') < hyphen)
        end = hyphen + 1;
      line += chunk.substr(0, end);
      chunk.erase(0, end);
    }
    size_t keep = line.size();
    while (keep > 0 && line[keep - 1] == U' ') --keep;
    line.resize(keep);
    if (!line.empty()) lines.push_back(text::to_utf8(line));
  }
  return lines;
}

namespace detail {

std::vector<NumberedLine> numbered_lines(const Json& session) {
  std::vector<NumberedLine> out;
  for (const ExportRow& row : rows(session)) {
    if (row.is_divider()) {
      std::u32string d = text::to_u32(row.text);
      size_t a = d.find_first_not_of(U"\u2014 ");
      size_t b = d.find_last_not_of(U"\u2014 ");
      std::string core = a == std::u32string::npos ? std::string() : text::to_utf8(d.substr(a, b - a + 1));
      // The numbers are string lengths: 11 for the text found and 23 for its replacement, which
      // the search then skips.
      for (size_t at = core.find(" of silence"); at != std::string::npos; at = core.find(" of silence", at)) {
        core.replace(at, 11, " pause in the recording");
        at += 23;
      }
      out.push_back({"          (" + core + ".)", std::nullopt});
      continue;
    }
    // The five blanks indent the first line; wrap_lines drops blanks that would start later ones.
    // The row's time goes with the first line, so a long speech shows it once.
    std::vector<std::string> lines = wrap_lines("     " + text::upper(*row.speaker) + ":  " + row.text, LINE_CHARS);
    for (size_t i = 0; i < lines.size(); ++i)
      out.push_back({std::move(lines[i]), i == 0 ? row.time : std::nullopt});
  }
  return out;
}

void draw_professional(const Json& session, pdf::Canvas& c) {
  const double W = c.width(), H = c.height();
  // Must live as long as options, which may refer to it.
  Json none = Json::object();
  auto found = session.find("professional");
  const Json& options = found != session.end() && present(*found) ? *found : none;
  if (!options.is_object()) throw std::invalid_argument("professional is not an object");

  std::string heading = optional_text(options, "title");
  if (heading.empty()) heading = session.at("title").get<std::string>();
  std::string ref = optional_text(options, "reference");
  std::string kind = optional_text(options, "kind");
  std::string location = optional_text(options, "location");
  std::string prepared_for = optional_text(options, "prepared_for");
  std::string when = subtitle(session);
  const Json& speakers = session.at("speakers");
  if (!speakers.is_object()) throw std::invalid_argument("speakers is not a map of names");
  std::vector<NumberedLine> lines = numbered_lines(session);

  c.set_title(heading + ": transcript");
  c.set_author("Velatone");
  auto centered = [&](double y, std::string_view text, Font font = Font::CourierBold, double size = 12) {
    c.set_font(font, size);
    c.draw_centred_string(W / 2, y, text);
  };

  // Cover page.
  double y = H - 144;
  // Courier at 12 points advances 7.2 per character, so 52 characters take about 374 points of the
  // page's width.
  for (const std::string& line : wrap_lines(text::upper(heading), 52)) {
    centered(y, line);
    y -= 18;
  }
  if (!ref.empty()) {
    y -= 6;
    centered(y, "Ref. " + ref, Font::Courier, 12);
    y -= 18;
  }
  y -= 30;
  centered(y, kind.empty() ? std::string("TRANSCRIPT") : "TRANSCRIPT OF " + text::upper(kind));
  y -= 18;
  centered(y, "(from audio recording)", Font::Courier, 11);
  y -= 40;

  // centered changes the font, so it is set again for the table below. The longest label, 18
  // characters at 6.6 points, ends near 227, clear of the values at 250.
  c.set_font(Font::Courier, 11);
  auto dur = session.find("duration");
  double duration = dur != session.end() && present(*dur) ? dur->get<double>() : 0.0;
  // A set shows a name shared by two speaker ids once, and sorts by name rather than by id.
  std::set<std::string> names;
  for (const auto& [id, name] : speakers.items()) names.insert(name.get<std::string>());
  std::string speaker_list;
  for (const std::string& n : names) speaker_list += (speaker_list.empty() ? "" : ", ") + n;
  std::vector<std::pair<std::string, std::string>> particulars{{"Date of recording:", when}, {"Length:", ts(duration)}};
  if (!location.empty()) particulars.emplace_back("Location:", location);
  particulars.emplace_back("Speakers:", names.empty() ? std::string("None identified") : speaker_list);
  if (!prepared_for.empty()) particulars.emplace_back("Prepared for:", prepared_for);
  for (const auto& [label, value] : particulars) {
    std::vector<std::string> value_lines = wrap_lines(value, 40);
    // An empty value still takes one line; otherwise y would not move and the next label would be
    // drawn over this one.
    if (value_lines.empty()) value_lines.emplace_back();
    c.draw_string(108, y, label);
    for (const std::string& v : value_lines) {
      c.draw_string(250, y, v);
      y -= 16;
    }
  }

  y -= 24;
  std::vector<std::string> note = wrap_lines("NOT A CERTIFIED TRANSCRIPT. " + std::string(NOT_CERTIFIED), 80);
  double n = static_cast<double>(note.size());
  c.set_stroke_color(GREY);
  // Drawn before y moves. With 4 lines the box runs from y - 46 to y + 16, around baselines from y
  // down to y - 36.
  c.rect(96, y - 12 * n + 2, W - 192, 12 * n + 14);
  c.set_font(Font::HelveticaOblique, 9);
  c.set_fill_color(GREY);
  for (const std::string& line : note) {
    c.draw_string(106, y, line);
    y -= 12;
  }
  c.set_fill_color(pdf::BLACK);
  c.show_page();

  // Numbered pages.
  std::string short_title = text::length(heading) <= SHORT_TITLE_CHARS ? heading : text::substr(heading, 0, 45) + "\u2026";
  const double top = H - 108;
  // Rounds up, and keeps one numbered page when there are no lines.
  const size_t pages = std::max<size_t>(1, (lines.size() + LINES_PER_PAGE - 1) / LINES_PER_PAGE);
  for (size_t p = 0; p < pages; ++p) {
    c.set_font(Font::Courier, 10);
    c.set_fill_color(GREY);
    c.draw_string(72, H - 60, short_title);
    // The cover counts as page 1, so the first numbered page is 2.
    c.draw_right_string(W - 72, H - 60, "Page " + std::to_string(p + 2));
    c.set_stroke_color(RULE_GREY);
    for (double x : {104.0, 107.0, W - 70})
      c.line(x, top + 18, x, top - STEP * (LINES_PER_PAGE - 1) - 10);
    for (size_t i = 0; i < static_cast<size_t>(LINES_PER_PAGE); ++i) {
      double ly = top - static_cast<double>(i) * STEP;
      c.set_font(Font::Courier, 10);
      c.set_fill_color(GREY);
      c.draw_right_string(96, ly, std::to_string(i + 1));
      size_t index = p * LINES_PER_PAGE + i;
      // Goes on instead of stopping, so that a short last page still gets its full column of
      // numbers.
      if (index >= lines.size()) continue;
      c.set_font(Font::Courier, 12);
      c.set_fill_color(pdf::BLACK);
      c.draw_string(114, ly, lines[index].text);
      if (lines[index].time) {
        c.set_font(Font::Helvetica, 7);
        c.set_fill_color(GREY);
        c.draw_string(W - 64, ly + 1, *lines[index].time);
      }
    }
    c.set_font(Font::HelveticaOblique, 7.5);
    c.set_fill_color(GREY);
    c.draw_centred_string(W / 2, 40, FOOTER);
    c.set_fill_color(pdf::BLACK);
    c.show_page();
  }
}

}  // namespace detail

std::string to_professional_pdf(const Json& session) {
  pdf::PdfCanvas canvas(pdf::LETTER_WIDTH, pdf::LETTER_HEIGHT);
  detail::draw_professional(session, canvas);
  // draw_professional has already shown its last page, so no page is open when the canvas is
  // saved.
  return canvas.save();
}

}  // namespace velatone::exporters
