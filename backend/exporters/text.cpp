/*
 * Builds the plain-text export in one string, fetching the date, summary and rows first, so a
 * malformed record throws before any output is put together.
 */
#include "exporters/text.h"

#include "exporters/rows.h"

namespace velatone::exporters {

std::string to_txt(const Json& session) {
  const std::string& title = session.at("title").get_ref<const std::string&>();
  std::string date = detail::subtitle(session);
  std::string summary = detail::summary(session);
  std::vector<ExportRow> rows = detail::rows(session);

  std::string out;
  out.reserve(256 + rows.size() * 96);
  auto entry = [&out](std::string_view s) {
    out += s;
    out += '\n';
  };
  entry(title);
  entry(date);
  entry("");
  if (!summary.empty()) {
    entry("SUMMARY");
    entry(summary);
    out += '(';
    out += SUMMARY_NOTE;
    entry(")");
    entry("");
    entry("TRANSCRIPT");
    entry("");
  }
  for (const ExportRow& row : rows) {
    if (row.is_divider()) {
      // This line feed and the two that entry("\n") adds put one blank line on each side of the
      // divider.
      out += '\n';
      out += row.text;
      entry("\n");
    } else {
      out += '[';
      // Safe to dereference without a test: rows sets time and speaker together for every row that
      // is not a divider.
      out += *row.time;
      out += "] ";
      out += *row.speaker;
      out += ": ";
      entry(row.text);
    }
  }
  entry("");
  out += NOTICE;
  return out;
}

}  // namespace velatone::exporters
