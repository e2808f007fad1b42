#include "core/uri.h"

#include <arpa/inet.h>

#include <string>

namespace velatone::host {

namespace {

bool alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex(char c) { return digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool unreserved(char c) { return alpha(c) || digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool sub_delim(char c) {
  return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' ||
         c == ';' || c == '=';
}

// Whether every character of `s` is unreserved, a sub-delimiter, one of
// `extra`, or part of a well-formed percent-encoding.
bool made_of(std::string_view s, std::string_view extra) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) return false;
      i += 2;
    } else if (!unreserved(c) && !sub_delim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool ip_future(std::string_view s) {
  if (s.size() < 4 || (s[0] != 'v' && s[0] != 'V')) return false;
  size_t dot = s.find('.');
  if (dot == std::string_view::npos || dot < 2 || dot + 1 >= s.size()) return false;
  for (size_t i = 1; i < dot; ++i)
    if (!hex(s[i])) return false;
  for (char c : s.substr(dot + 1))
    if (!unreserved(c) && !sub_delim(c) && c != ':') return false;
  return true;
}

bool ipv6(std::string_view s) {
  // The address forms of RFC 3986 are the ones inet_pton reads (no zone).
  if (s.empty() || s.size() > 45) return false;
  unsigned char out[16];
  return inet_pton(AF_INET6, std::string(s).c_str(), out) == 1;
}

// authority = [ userinfo "@" ] host [ ":" port ]
bool authority(std::string_view s) {
  size_t at = s.rfind('@');
  if (at != std::string_view::npos) {
    if (!made_of(s.substr(0, at), ":")) return false;
    s = s.substr(at + 1);
  }
  std::string_view host = s, port;
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view literal = s.substr(1, close - 1);
    if (!ipv6(literal) && !ip_future(literal)) return false;
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else {
    size_t colon = s.rfind(':');
    if (colon != std::string_view::npos) {
      host = s.substr(0, colon);
      port = s.substr(colon + 1);
    }
    if (!made_of(host, "")) return false;  // reg-name (an IPv4 address is one)
  }
  for (char c : port)
    if (!digit(c)) return false;
  return true;
}

}  // namespace

bool is_uri(std::string_view text) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !alpha(text[0])) return false;
  for (char c : text.substr(0, colon))
    if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return false;
  std::string_view rest = text.substr(colon + 1);

  std::string_view fragment, query;
  bool has_fragment = false, has_query = false;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    has_fragment = true;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    has_query = true;
  }
  if (has_fragment && !made_of(fragment, ":@/?")) return false;
  if (has_query && !made_of(query, ":@/?")) return false;

  std::string_view path = rest;
  if (rest.substr(0, 2) == "//") {
    size_t slash = rest.find('/', 2);
    std::string_view auth = rest.substr(2, slash == std::string_view::npos ? std::string_view::npos : slash - 2);
    if (!authority(auth)) return false;
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // path-abempty, path-absolute, path-rootless or path-empty: segments of
  // pchar between slashes (an empty first segment after the authority is
  // the only "//" a path may begin with, which the split above took).
  return made_of(path, ":@/");
}

}  // namespace velatone::host
