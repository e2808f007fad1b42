// The plain-text export.
#pragma once

#include <string>

#include "common/json.h"

namespace velatone::exporters {

// The session as UTF-8 text (no byte-order mark, "\n" line ends, none after
// the last line): title, date line, summary block when there is one, the
// transcript rows and the closing notice. Throws on a malformed record.
std::string to_txt(const Json& session);

}  // namespace velatone::exporters
