// The word-processor (DOCX) export.
#pragma once

#include <string>

#include "common/json.h"

namespace velatone::exporters {

// The session as a DOCX package: the title heading, the date paragraph, the
// summary block when there is one, one paragraph per transcript row (bold
// name, italic time, plain text; dividers italic) and the closing notice in
// italic. Throws on a malformed record or when the package cannot be written.
std::string to_docx(const Json& session);

}  // namespace velatone::exporters
