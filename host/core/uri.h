// Addresses as RFC 3986 writes them: the host opens nothing else.
#pragma once

#include <string_view>

namespace velatone::host {

// Whether `text` is a URI by RFC 3986's grammar, exactly: a scheme, ":", the
// hierarchical part (an authority after "//", with a bracketed IPv6 or future
// literal checked as such), an optional query and fragment; every other
// character percent-encoded with two hex digits. No white space, no
// characters outside ASCII, no second "#".
bool is_uri(std::string_view text);

}  // namespace velatone::host
