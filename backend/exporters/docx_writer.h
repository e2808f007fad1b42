// A small word-processor (DOCX) document writer: headings and paragraphs of
// bold or italic runs, saved as an Office Open XML package in memory.
#pragma once

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

namespace velatone::exporters::docx {

// The package could not be written.
class DocxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Run {
  std::string text;  // UTF-8; "\n" becomes a line break, "\t" a tab
  bool bold = false;
  bool italic = false;
};

struct Paragraph {
  std::string style;  // style id; empty for the default paragraph style
  std::vector<Run> runs;

  // Appends a run and returns it; the reference stays valid until the
  // next add_run on this paragraph.
  Run& add_run(std::string text);
};

// A document built from the writer's own template (US Letter, one-inch
// margins, the styles "Title" and "Heading1").
class Document {
 public:
  // Level 0 is the document title, level 1 a first-level heading; throws
  // std::invalid_argument for other levels. The returned paragraph stays
  // valid while the document lives.
  Paragraph& add_heading(std::string text, int level);
  // A paragraph in the default style, with one run when `text` is not empty.
  Paragraph& add_paragraph(std::string text = {});

  // The DOCX package's bytes. Characters XML cannot carry (control
  // characters other than tab and line breaks) are left out and invalid
  // UTF-8 bytes become U+FFFD; everything else reads back as given.
  // Throws DocxError when the package cannot be written.
  std::string save() const;

  const std::deque<Paragraph>& paragraphs() const { return paragraphs_; }

 private:
  std::deque<Paragraph> paragraphs_;
};

namespace detail {
// The XML of the document body ("word/document.xml").
std::string document_xml(const std::deque<Paragraph>& paragraphs);
}  // namespace detail

}  // namespace velatone::exporters::docx
