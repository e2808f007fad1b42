/*
 * Builds the document strictly in reading order, since each add call appends to its end: title,
 * subtitle, optional summary, transcript rows, notice, then save().
 */
#include "exporters/docx.h"

#include "exporters/docx_writer.h"
#include "exporters/rows.h"

namespace velatone::exporters {

std::string to_docx(const Json& session) {
  docx::Document doc;
  doc.add_heading(session.at("title").get<std::string>(), 0);
  doc.add_paragraph(detail::subtitle(session));
  std::string summary = detail::summary(session);
  if (!summary.empty()) {
    doc.add_heading("Summary", 1);
    for (std::string& line : detail::summary_lines(summary)) doc.add_paragraph(std::move(line));
    doc.add_paragraph().add_run(std::string(SUMMARY_NOTE)).italic = true;
    // Without a summary, the rows follow the subtitle with no heading of their own.
    doc.add_heading("Transcript", 1);
  }
  for (ExportRow& row : detail::rows(session)) {
    docx::Paragraph& p = doc.add_paragraph();
    if (row.is_divider()) {
      p.add_run(std::move(row.text)).italic = true;
      // Dividers stop here, as the code below dereferences speaker and time.
      continue;
    }
    p.add_run(*row.speaker + "  ").bold = true;
    p.add_run("[" + *row.time + "]  ").italic = true;
    p.add_run(std::move(row.text));
  }
  doc.add_paragraph().add_run(std::string(NOTICE)).italic = true;
  return doc.save();
}

}  // namespace velatone::exporters
