// The numbered professional transcript: a cover page with the particulars
// of the recording and a not-certified statement, then pages of exactly
// LINES_PER_PAGE numbered fixed-width lines with each turn's time in the
// right margin.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "exporters/canvas.h"

namespace velatone::exporters {

// One printed line of the numbered pages; `time` only on the first line of
// a speaker row.
struct NumberedLine {
  std::string text;
  std::optional<std::string> time;
  bool operator==(const NumberedLine&) const = default;
};

// The session as the numbered professional transcript (PDF bytes). Throws
// on a malformed record or when the PDF cannot be written.
std::string to_professional_pdf(const Json& session);

// Greedy wrapping of `text` into lines of at most `width` characters: tabs
// expanded to multiples of 8, each white space character a blank, breaks at
// blanks and after a hyphen inside a word (between two letters on each side),
// a word longer than `width` cut to fill the line. No line ends in blanks;
// blanks at the very start of the text stay. Throws std::invalid_argument
// when `width` is below 1.
std::vector<std::string> wrap_lines(std::string_view text, int width);

namespace detail {

// The whole transcript as printable lines, in order.
std::vector<NumberedLine> numbered_lines(const Json& session);

// Draws the cover and the numbered pages on the canvas (US Letter) and sets
// its title and author; the caller saves it.
void draw_professional(const Json& session, pdf::Canvas& canvas);

}  // namespace detail
}  // namespace velatone::exporters
