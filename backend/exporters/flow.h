// A small flowing layout on a canvas: paragraphs of inline markup in named
// styles and fixed spacers, broken into lines by the fonts' widths and into
// pages of a frame inside one-inch margins.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "exporters/canvas.h"

namespace velatone::exporters::pdf {

// Markup that is not well formed or uses an unknown tag or entity.
class MarkupError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

enum class Align { Left, Centre };

struct ParagraphStyle {
  std::string name;
  Font regular, bold, italic, bold_italic;
  double size;          // points
  double leading;       // distance between baselines
  double space_before;  // dropped at the top of a page
  double space_after;
  Align align = Align::Left;
};

// The sample style sheet: "Normal", "BodyText", "Title", "Heading2".
// Throws std::out_of_range for another name.
const ParagraphStyle& style(std::string_view name);

// A stretch of text in one look.
struct TextRun {
  std::string text;
  bool bold = false;
  bool italic = false;
  Color color = BLACK;
  bool operator==(const TextRun&) const = default;
};

// A paragraph of inline markup: <b>, <i>, <font color='#rrggbb'> and the
// entities &amp; &lt; &gt; &quot; &apos;. Runs of white space are one
// breakable blank.
struct Paragraph {
  std::string markup;
  const ParagraphStyle* style;
  std::vector<TextRun> runs;
};

// Parses the markup; throws MarkupError when it is not well formed.
Paragraph make_paragraph(std::string markup, const ParagraphStyle& style);

// Empty room of a given size in points; dropped when it would start a page.
struct Spacer {
  double width, height;
  bool operator==(const Spacer&) const = default;
};

using Flowable = std::variant<Paragraph, Spacer>;

// The area text flows in.
struct Frame {
  double left, bottom, width, height;
};
// The page inside one-inch margins.
Frame page_frame(const Canvas& canvas);

// Lays the flow out on the canvas from its current page on, breaking lines
// at blanks (a word wider than the frame is cut between characters) and
// pages when the frame is full (a paragraph taller than a page goes on over
// as many pages as it needs). Every page it fills is shown; the caller
// saves the canvas.
void build(const std::vector<Flowable>& flow, Canvas& canvas);

}  // namespace velatone::exporters::pdf
