#include "exporters/formats.h"

#include <stdexcept>

#include "exporters/docx.h"
#include "exporters/text.h"

namespace velatone::exporters {
namespace {

std::string pdf_not_built(const Json&) { throw std::logic_error("PDF export is not available in this build"); }

}  // namespace

const std::array<Format, 4>& FORMATS() {
  static const std::array<Format, 4> formats{{
      {"docx", to_docx, "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"pdf", pdf_not_built, "application/pdf"},
      {"txt", to_txt, "text/plain"},
      {"professional", pdf_not_built, "application/pdf"},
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

std::string_view extension(std::string_view key) {
  auto it = EXTENSIONS().find(key);
  return it != EXTENSIONS().end() ? std::string_view(it->second) : key;
}

}  // namespace velatone::exporters
