// The flowing PDF export.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "exporters/flow.h"

namespace velatone::exporters {

// The session as a PDF on US Letter pages: title, date line, summary block
// when there is one, one paragraph per transcript row (bold name, grey time,
// text; dividers grey italic) and the closing notice, flowing over as many
// pages as needed. The document's title is the record's title as stored.
// Throws on a malformed record or when the PDF cannot be written.
std::string to_pdf(const Json& session);

namespace detail {

// Ampersands, less-than and greater-than signs as entities, so that text
// shows as written inside markup.
std::string escape(std::string_view text);

// The flow of paragraphs and spacers that to_pdf lays out.
std::vector<pdf::Flowable> pdf_flow(const Json& session);

}  // namespace detail
}  // namespace velatone::exporters
