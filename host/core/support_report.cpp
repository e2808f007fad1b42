/*
 * Builds the names, request body and mail texts of a support report from a note and a report id,
 * and turns such texts into mailto links. report_id reduces a reply header to an id fit for a file
 * name or a subject line. Links are made in two ways: compose_link encodes a new message, while
 * rebuild_mail_link takes an existing link apart, decodes its parts and encodes them afresh. The
 * functions share no state.
 */
#include "core/support_report.h"

#include <glib.h>

#include "common/text.h"

namespace velatone::host {

std::string report_id(const std::optional<std::string>& header) {
  // Nine characters are the prefix's three plus six digits, so "VT-00A1F9" passes while
  // "VT-00a1f9" falls back to "report".
  if (!header || header->size() != 9 || header->compare(0, 3, "VT-") != 0) return "report";
  for (size_t i = 3; i < 9; ++i) {
    char c = (*header)[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return "report";
  }
  return *header;
}

std::string support_file_name(const std::string& id) { return "Velatone-Support-" + id + ".zip"; }

std::string support_subject(const std::string& id) { return "Velatone support (" + id + ")"; }

std::string support_email_body(const std::string& note, const std::string& id) {
  return (note.empty() ? std::string() : note + "\n\n") + "Report ID: " + id + " (attached)";
}

std::string support_link_body(const std::string& id, const std::string& file_name) {
  return "Report ID: " + id + ". Please attach the file " + file_name + " from the folder that just opened.";
}

Json support_request_body(const std::string& note, const Json& client) {
  return Json{{"note", note}, {"client", client.is_object() ? client : Json::object()}};
}

bool plain_mail_address(const std::string& address) {
  if (address.empty() || address[0] == '-') return false;
  // Read as unsigned, bytes from 0x80 up pass this test; as signed characters they would be
  // negative and fall under the 0x20 limit.
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7f || c == ':' || c == '?' || c == '&' || c == '/') return false;
  }
  return true;
}

std::string mail_link(const std::string& address, const std::string& subject, const std::string& body) {
  return "mailto:" + address + "?subject=" + text::percent_encode(subject) + "&body=" + text::percent_encode(body);
}

std::string compose_link(const std::string& address, const std::string& subject, const std::string& body) {
  std::string to;
  for (char c : address) to += c == '@' ? std::string("@") : text::percent_encode(std::string(1, c));
  return mail_link(to, subject, body);
}

namespace {

std::optional<std::string> unescape(const std::string& text) {
  char* raw = g_uri_unescape_string(text.c_str(), nullptr);
  if (!raw) return std::nullopt;
  std::string out = raw;
  g_free(raw);
  return out;
}

}  // namespace

std::optional<std::string> rebuild_mail_link(const std::string& link) {
  if (link.rfind("mailto:", 0) != 0) return std::nullopt;
  std::string rest = link.substr(7);
  size_t q = rest.find('?');
  auto address = unescape(rest.substr(0, q));
  // The check runs on the decoded address, so "a%3Fb", which becomes "a?b", is refused.
  if (!address || !plain_mail_address(*address)) return std::nullopt;
  std::optional<std::string> subject, body;
  if (q != std::string::npos) {
    std::string query = rest.substr(q + 1);
    size_t pos = 0;
    // The bound includes the end: after a trailing "&" one empty field is read, then the loop
    // breaks.
    while (pos <= query.size()) {
      size_t amp = query.find('&', pos);
      std::string field = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      size_t eq = field.find('=');
      std::string name = field.substr(0, eq);
      std::string value = eq == std::string::npos ? "" : field.substr(eq + 1);
      // The first subject that decodes wins and later ones are ignored; the body follows the same
      // rule.
      if (name == "subject" && !subject) subject = unescape(value);
      if (name == "body" && !body) body = unescape(value);
      if (amp == std::string::npos) break;
      pos = amp + 1;
    }
  }
  std::string out = "mailto:" + *address;
  // Whichever field comes first takes the "?" and the next one "&", so a body alone still gives
  // "?body=".
  char sep = '?';
  if (subject) {
    out += sep + std::string("subject=") + text::percent_encode(*subject);
    sep = '&';
  }
  if (body) out += sep + std::string("body=") + text::percent_encode(*body);
  return out;
}

}  // namespace velatone::host
