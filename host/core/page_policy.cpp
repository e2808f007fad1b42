#include "core/page_policy.h"

#include "core/backend_process.h"

namespace velatone::host {

bool message_allowed(const std::string& uri) {
  return uri.rfind(kBaseUrl, 0) == 0;
}

bool navigation_allowed(const std::string& uri) {
  return message_allowed(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

}  // namespace velatone::host
