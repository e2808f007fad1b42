/*
 * Holds the export formats in one table and answers lookups on it by key. The tables are built on
 * first use and live as long as the program, so pointers into them stay valid.
 */
#include "exporters/formats.h"

#include "exporters/docx.h"
#include "exporters/pdf.h"
#include "exporters/professional.h"
#include "exporters/text.h"

namespace velatone::exporters {

const std::array<Format, 4>& FORMATS() {
  static const std::array<Format, 4> formats{{
      {"docx", to_docx, "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"pdf", to_pdf, "application/pdf"},
      {"txt", to_txt, "text/plain"},
      {"professional", to_professional_pdf, "application/pdf"},
  }};
  return formats;
}

const Format* find_format(std::string_view key) {
  for (const Format& f : FORMATS())
    if (f.key == key) return &f;
  return nullptr;
}

const std::map<std::string, std::string, std::less<>>& EXTENSIONS() {
  static const std::map<std::string, std::string, std::less<>> extensions{{"professional", "pdf"}};
  return extensions;
}

// The result may view the caller's key, which must then outlive it: 'professional' gives 'pdf',
// 'docx' gives itself back.
std::string_view extension(std::string_view key) {
  auto it = EXTENSIONS().find(key);
  return it != EXTENSIONS().end() ? std::string_view(it->second) : key;
}

}  // namespace velatone::exporters
