/*
 * Writes headings and paragraphs as a DOCX package held in memory. The add calls append to a deque
 * of paragraphs; save() turns that deque into the body XML, puts it beside four fixed parts in a
 * zip archive, closes the archive and reads the finished bytes back from its buffer. Run text is
 * escaped on the way out, so callers pass plain UTF-8. save() leaves the document unchanged and
 * can be called again after more paragraphs are added.
 */
#include "exporters/docx_writer.h"

#include <memory>
#include <string_view>

#include <unicode/utf8.h>
#include <zip.h>

namespace velatone::exporters::docx {
namespace {

constexpr std::string_view XML_HEAD = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// The part names here must match the entry names in save(). The two Overrides give the body and
// the styles their own types; the .rels parts are covered by their extension.
constexpr std::string_view CONTENT_TYPES =
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "<Override PartName=\"/word/styles.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
    "</Types>";

constexpr std::string_view PACKAGE_RELS =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"word/document.xml\"/>"
    "</Relationships>";

// The target is relative to the word/ folder of the part that owns these relationships, unlike the
// package's own, which start at the root.
constexpr std::string_view DOCUMENT_RELS =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
    "Target=\"styles.xml\"/>"
    "</Relationships>";

// The template's look: 11-point body text, a large title and a bold blue
// first-level heading.
constexpr std::string_view STYLES_BODY =
    "<w:docDefaults>"
    "<w:rPrDefault><w:rPr><w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" w:eastAsia=\"Calibri\" "
    "w:cs=\"Calibri\"/><w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/><w:lang w:val=\"en-US\"/></w:rPr></w:rPrDefault>"
    "<w:pPrDefault><w:pPr><w:spacing w:after=\"160\" w:line=\"259\" w:lineRule=\"auto\"/></w:pPr></w:pPrDefault>"
    "</w:docDefaults>"
    "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/>"
    "<w:qFormat/></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Title\"><w:name w:val=\"Title\"/><w:basedOn w:val=\"Normal\"/>"
    "<w:next w:val=\"Normal\"/><w:qFormat/><w:pPr><w:spacing w:after=\"0\" w:line=\"240\" w:lineRule=\"auto\"/>"
    "<w:contextualSpacing/></w:pPr><w:rPr><w:rFonts w:ascii=\"Calibri Light\" w:hAnsi=\"Calibri Light\"/>"
    "<w:spacing w:val=\"-10\"/><w:kern w:val=\"28\"/><w:sz w:val=\"56\"/><w:szCs w:val=\"56\"/></w:rPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/>"
    "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:qFormat/><w:pPr><w:keepNext/><w:keepLines/>"
    "<w:spacing w:before=\"240\" w:after=\"0\"/><w:outlineLvl w:val=\"0\"/></w:pPr><w:rPr><w:b/><w:bCs/>"
    "<w:color w:val=\"2F5496\"/><w:sz w:val=\"32\"/><w:szCs w:val=\"32\"/></w:rPr></w:style>";

// Sizes are in twentieths of a point, 1440 to the inch: 12240 by 15840 is 8.5 by 11 inches. The
// element has to be the last one in the body.
constexpr std::string_view SECTION =
    "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/><w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" "
    "w:left=\"1440\" w:header=\"720\" w:footer=\"720\" w:gutter=\"0\"/></w:sectPr>";

// The gaps in the ranges are the other control characters, the surrogates, U+FFFE and U+FFFF; a
// single one of them would make the whole part ill-formed XML.
bool xml_char(UChar32 c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Word trims and collapses blanks in a text element unless told to keep them.
bool needs_preserve(std::string_view t) {
  return !t.empty() && (t.front() == ' ' || t.back() == ' ' || t.find("  ") != std::string_view::npos);
}

// Expects text that is already escaped. Empty text adds nothing, so a run of only tabs or breaks
// gets no empty elements.
void append_text_element(std::string& out, std::string_view t) {
  if (t.empty()) return;
  out += needs_preserve(t) ? "<w:t xml:space=\"preserve\">" : "<w:t>";
  out += t;
  out += "</w:t>";
}

// The run's content: escaped text elements, with tabs and line breaks as
// their own elements and characters XML forbids left out.
void append_run_content(std::string& out, std::string_view s) {
  // Collects escaped text until a tab or break flushes it, so "a\tb" becomes a text element, a tab
  // element and a second text element.
  std::string piece;
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    // Start of this character, kept because U8_NEXT moves i past it and the original bytes are
    // copied from here.
    int32_t at = i;
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    bool invalid = c < 0;
    if (invalid) c = 0xFFFD;
    switch (c) {
      case '\t':
        append_text_element(out, piece);
        piece.clear();
        out += "<w:tab/>";
        continue;
      case '\r':
        // Skipping the "\r" leaves the "\n" to write the break on the next turn; a lone "\r" falls
        // through and writes its own.
        if (i < n && s[i] == '\n') continue;  // "\r\n" is one break
        [[fallthrough]];
      case '\n':
        append_text_element(out, piece);
        piece.clear();
        out += "<w:br/>";
        continue;
      case '&': piece += "&amp;"; continue;
      case '<': piece += "&lt;"; continue;
      case '>': piece += "&gt;"; continue;
      default: break;
    }
    if (!xml_char(c)) continue;
    // Malformed input must not be copied through, so the bytes of U+FFFD stand in for it.
    if (invalid)
      piece += "\xEF\xBF\xBD";
    else
      piece.append(s.data() + at, i - at);
  }
  append_text_element(out, piece);
}

// Drops one reference to the source; libzip frees it when the last one goes.
struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

}  // namespace

Run& Paragraph::add_run(std::string text) {
  runs.push_back(Run{std::move(text)});
  return runs.back();
}

Paragraph& Document::add_heading(std::string text, int level) {
  if (level < 0 || level > 1) throw std::invalid_argument("heading level must be 0 or 1");
  // A deque keeps references to its elements valid when it grows at the end, which a vector would
  // not.
  Paragraph& p = paragraphs_.emplace_back();
  // These are style ids, not display names, and must match the w:styleId values in STYLES_BODY.
  p.style = level == 0 ? "Title" : "Heading1";
  if (!text.empty()) p.add_run(std::move(text));
  return p;
}

Paragraph& Document::add_paragraph(std::string text) {
  Paragraph& p = paragraphs_.emplace_back();
  if (!text.empty()) p.add_run(std::move(text));
  return p;
}

namespace detail {

std::string document_xml(const std::deque<Paragraph>& paragraphs) {
  std::string out;
  // Only a guess to save reallocations; longer text still fits, as the string grows.
  out.reserve(512 + paragraphs.size() * 256);
  out += XML_HEAD;
  out += "<w:document xmlns:w=\"";
  out += W_NS;
  out += "\"><w:body>";
  for (const Paragraph& p : paragraphs) {
    out += "<w:p>";
    if (!p.style.empty()) {
      out += "<w:pPr><w:pStyle w:val=\"";
      out += p.style;
      out += "\"/></w:pPr>";
    }
    for (const Run& r : p.runs) {
      out += "<w:r>";
      // Run properties have to come before the run's content, so they are written first, and left
      // out when neither flag is set.
      if (r.bold || r.italic) {
        out += "<w:rPr>";
        if (r.bold) out += "<w:b/>";
        if (r.italic) out += "<w:i/>";
        out += "</w:rPr>";
      }
      append_run_content(out, r.text);
      out += "</w:r>";
    }
    out += "</w:p>";
  }
  out += SECTION;
  out += "</w:body></w:document>";
  return out;
}

}  // namespace detail

std::string Document::save() const {
  const std::string styles = std::string(XML_HEAD) + "<w:styles xmlns:w=\"" + std::string(W_NS) + "\">" +
                             std::string(STYLES_BODY) + "</w:styles>";
  // libzip is given pointers into these strings and reads them only in zip_close(), so the array
  // must outlive the archive.
  const std::string parts[][2] = {
      {"[Content_Types].xml", std::string(XML_HEAD) + std::string(CONTENT_TYPES)},
      {"_rels/.rels", std::string(XML_HEAD) + std::string(PACKAGE_RELS)},
      {"word/document.xml", detail::document_xml(paragraphs_)},
      {"word/_rels/document.xml.rels", std::string(XML_HEAD) + std::string(DOCUMENT_RELS)},
      {"word/styles.xml", styles},
  };

  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, SourceFree> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) throw DocxError(std::string("cannot create the package buffer: ") + zip_error_strerror(&error));
  // On success the archive takes over one reference to the buffer; on failure it takes none, and
  // the unique_ptr still frees the buffer.
  zip_t* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
  if (!archive) {
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw DocxError("cannot open the package: " + why);
  }
  zip_error_fini(&error);
  // Closing or discarding the archive drops its reference; this second one belongs to the
  // unique_ptr. It may only be added once the open has succeeded, or the buffer would leak.
  zip_source_keep(buffer.get());  // the bytes are read back after the archive closes

  // Copies the message before discarding, because the text belongs to the archive. It always
  // throws, so the code after a call to it does not run.
  auto fail = [&](const std::string& what) {
    std::string why = zip_strerror(archive);
    zip_discard(archive);
    throw DocxError(what + ": " + why);
  };
  for (const auto& part : parts) {
    zip_source_t* src = zip_source_buffer(archive, part[1].data(), part[1].size(), 0);
    if (!src) fail("cannot add " + part[0]);
    zip_int64_t index = zip_file_add(archive, part[0].c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // The archive owns the source only once it has been added, so after a failed add it must be
      // freed here.
      zip_source_free(src);
      fail("cannot add " + part[0]);
    }
    // A fixed time, 1980-01-01 00:00, set as DOS fields so that the same
    // document gives the same bytes in every time zone.
    if (zip_file_set_dostime(archive, static_cast<zip_uint64_t>(index), 0, (0 << 9) | (1 << 5) | 1, 0) < 0)
      fail("cannot date " + part[0]);
  }
  // The entries are compressed and written at this point. A failed close leaves the archive open,
  // so fail() can still read its error and discard it.
  if (zip_close(archive) < 0) fail("cannot write the package");

  zip_source_t* src = buffer.get();
  if (zip_source_open(src) < 0) throw DocxError("cannot read the package back");
  std::string bytes;
  // The position at the end of the buffer gives the package's size; the second seek returns to the
  // start for reading.
  if (zip_source_seek(src, 0, SEEK_END) == 0) {
    zip_int64_t size = zip_source_tell(src);
    if (size >= 0 && zip_source_seek(src, 0, SEEK_SET) == 0) {
      bytes.resize(static_cast<size_t>(size));
      zip_int64_t got = size ? zip_source_read(src, bytes.data(), static_cast<zip_uint64_t>(size)) : 0;
      // A short or failed read empties the result, so the single check below covers failures of
      // seeking, telling and reading alike. A written package is never empty, as it holds five
      // entries.
      if (got != size) bytes.clear();
    }
  }
  zip_source_close(src);
  if (bytes.empty()) throw DocxError("cannot read the package back");
  return bytes;
}

}  // namespace velatone::exporters::docx
