/*
 * Judges addresses by comparing them with kBaseUrl as a prefix.
 */
#include "core/page_policy.h"

#include "core/backend_process.h"

namespace velatone::host {

bool message_allowed(const std::string& uri) {
  return uri.rfind(kBaseUrl, 0) == 0;
}

bool navigation_allowed(const std::string& uri) {
  return message_allowed(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

bool is_editor_page(const std::string& uri) {
  std::string base = kBaseUrl;
  if (uri.rfind(base, 0) != 0) return false;
  // After the base, "?a=1" or "#top" still names the editor page; "api/record" does not.
  return uri.size() == base.size() || uri[base.size()] == '?' || uri[base.size()] == '#';
}

}  // namespace velatone::host
