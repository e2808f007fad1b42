// The support report and summary replies the host gives the page itself:
// texts, names and the rules that keep outside text out of paths and links.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"

namespace velatone::host {

inline constexpr const char* kSummaryUnavailable = "On-device summaries aren't available on Linux.";
// The full description of the summarizer's failure, as logged.
inline constexpr const char* kSummaryErrorDescription =
    "Error Domain=summary Code=1 \"On-device summaries aren't available on Linux.\"";

// The report id from the reply's "X-Report-Id": used only when it is "VT-"
// and six upper-case hex digits, else "report".
std::string report_id(const std::optional<std::string>& header);

// "Velatone-Support-" + id + ".zip".
std::string support_file_name(const std::string& id);
// "Velatone support (" + id + ")".
std::string support_subject(const std::string& id);
// The note and a blank line when there is a note, then "Report ID: … (attached)".
std::string support_email_body(const std::string& note, const std::string& id);
// The body of the mail link after saving.
std::string support_link_body(const std::string& id, const std::string& file_name);

// The request body {note, client}.
Json support_request_body(const std::string& note, const Json& client);

// A mail address that cannot carry anything but a recipient: not empty, no
// ":", "?", "&", "/", white space or control characters, no leading "-".
bool plain_mail_address(const std::string& address);


// "mailto:" + address + "?subject=" + encoded subject + "&body=" + encoded body.
std::string mail_link(const std::string& address, const std::string& subject, const std::string& body);

// The new e-mail as one "mailto:" link for xdg-email: the address (plain) with
// only "@" left as it is, subject and body percent-encoded in full. Handed
// over this way, nothing of the note reaches the shell's echo inside
// xdg-email, which would read backslash escapes and a leading "-n" in its
// own --subject and --body.
std::string compose_link(const std::string& address, const std::string& subject, const std::string& body);

// A "mailto:" link from the page rebuilt from its address, subject and body
// only (other fields, such as attachments, dropped); none when the address
// is not plain or the link is not a mailto link.
std::optional<std::string> rebuild_mail_link(const std::string& link);

}  // namespace velatone::host
