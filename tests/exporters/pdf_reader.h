// Reads real PDFs back with poppler's command-line tools.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/process.h"
#include "support/temp_dir.h"

namespace velatone::testing {

inline bool poppler_available() {
  try {
    return run_process({"pdftotext", "-v"}).status == 0 && run_process({"pdfinfo", "-v"}).status == 0;
  } catch (const ProcessStartError&) {
    return false;
  }
}

// Runs a poppler tool on the document; `args` go before the file name and
// `after` after it.
inline std::string poppler(const std::string& tool, const std::string& pdf, std::vector<std::string> args,
                           std::vector<std::string> after = {}) {
  TempDir dir;
  auto path = dir.path() / "doc.pdf";
  write_text(path, pdf);
  std::vector<std::string> argv{tool};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(path.string());
  argv.insert(argv.end(), after.begin(), after.end());
  ProcessResult r = run_process(argv);
  EXPECT_EQ(r.status, 0) << tool << ": " << r.err;
  EXPECT_EQ(r.err, "") << tool << " complained about the document";
  return r.out;
}

// The document's text, page after page (pages end in a form feed).
inline std::string pdf_text(const std::string& pdf, bool layout = false) {
  return layout ? poppler("pdftotext", pdf, {"-layout", "-enc", "UTF-8"}, {"-"})
                : poppler("pdftotext", pdf, {"-enc", "UTF-8"}, {"-"});
}

// One field of the document information ("Title", "Author", "Pages").
inline std::string pdf_info(const std::string& pdf, const std::string& field) {
  std::string out = poppler("pdfinfo", pdf, {"-enc", "UTF-8"});
  size_t at = out.find(field + ":");
  if (at == std::string::npos) return {};
  size_t start = out.find_first_not_of(' ', at + field.size() + 1);
  return out.substr(start, out.find('\n', start) - start);
}

#define SKIP_WITHOUT_POPPLER() \
  if (!::velatone::testing::poppler_available()) GTEST_SKIP() << "poppler-utils (pdftotext, pdfinfo) is not installed; run scripts/setup"

}  // namespace velatone::testing
