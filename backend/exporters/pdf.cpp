/*
 * Turns a session record into a PDF in two steps: pdf_flow builds a list of paragraphs and
 * spacers, and to_pdf lays that list out on a canvas and returns the saved bytes. Paragraphs are
 * written as markup, so the title, the summary lines, speaker names and row text pass through
 * escape before tags are put around them.
 */
#include "exporters/pdf.h"

#include "exporters/pdf_canvas.h"
#include "exporters/rows.h"

namespace velatone::exporters {
namespace {

constexpr std::string_view GREY_ITALIC_OPEN = "<i><font color='#777777'>";
constexpr std::string_view GREY_ITALIC_CLOSE = "</font></i>";

std::string grey_italic(std::string_view text) {
  return std::string(GREY_ITALIC_OPEN) + detail::escape(text) + std::string(GREY_ITALIC_CLOSE);
}

}  // namespace

namespace detail {

// Works in one pass over the input, so an ampersand that it writes itself is not escaped again.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::vector<pdf::Flowable> pdf_flow(const Json& session) {
  using pdf::make_paragraph;
  using pdf::Spacer;
  const pdf::ParagraphStyle& body = pdf::style("BodyText");
  const pdf::ParagraphStyle& heading = pdf::style("Heading2");

  std::vector<pdf::Flowable> flow;
  flow.push_back(make_paragraph(escape(session.at("title").get_ref<const std::string&>()), pdf::style("Title")));
  flow.push_back(make_paragraph(subtitle(session), pdf::style("Normal")));
  flow.push_back(Spacer{1.0, 14.0});
  std::string summary_text = summary(session);
  // The Transcript heading belongs to the summary block: without a summary the rows follow the
  // spacer directly.
  if (!summary_text.empty()) {
    flow.push_back(make_paragraph("Summary", heading));
    for (const std::string& line : summary_lines(summary_text)) flow.push_back(make_paragraph(escape(line), body));
    flow.push_back(make_paragraph(grey_italic(SUMMARY_NOTE), body));
    flow.push_back(make_paragraph("Transcript", heading));
  }
  std::vector<ExportRow> all_rows = rows(session);
  // Two items for a spoken row, and two for the spacer and notice at the end; a divider takes one.
  flow.reserve(flow.size() + all_rows.size() * 2 + 2);
  for (const ExportRow& row : all_rows) {
    if (row.is_divider()) {
      flow.push_back(make_paragraph(grey_italic(row.text), body));
      continue;
    }
    flow.push_back(make_paragraph("<b>" + escape(*row.speaker) + "</b> <font color='#777777'>[" + *row.time +
                                      "]</font> " + escape(row.text),
                                  body));
    flow.push_back(Spacer{1.0, 4.0});
  }
  flow.push_back(Spacer{1.0, 10.0});
  flow.push_back(make_paragraph(grey_italic(NOTICE), body));
  return flow;
}

}  // namespace detail

std::string to_pdf(const Json& session) {
  std::vector<pdf::Flowable> flow = detail::pdf_flow(session);
  pdf::PdfCanvas canvas(pdf::LETTER_WIDTH, pdf::LETTER_HEIGHT);
  // The raw title, not the escaped one, since document information is not markup.
  canvas.set_title(session.at("title").get_ref<const std::string&>());
  pdf::build(flow, canvas);
  return canvas.save();
}

}  // namespace velatone::exporters
