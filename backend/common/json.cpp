#include "json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>

namespace velatone {

std::string format_real(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits in scientific form, e.g. "-1.2345e-05".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string digits;
  for (size_t i = 0; i < e; ++i)
    if (sci[i] != '.') digits += sci[i];
  int exp10 = std::stoi(sci.substr(e + 1));  // value = d.ddd * 10^exp10
  int decpt = exp10 + 1;                     // value = 0.dddd * 10^decpt

  std::string out = negative ? "-" : "";
  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ebuf[32];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    out += ebuf;
  } else if (decpt <= 0) {
    out += "0." + std::string(-decpt, '0') + digits;
  } else if (static_cast<size_t>(decpt) >= digits.size()) {
    out += digits + std::string(decpt - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, decpt) + "." + digits.substr(decpt);
  }
  return out;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i.
char32_t next_code_point(const std::string& s, size_t& i) {
  auto bad = [] { throw std::invalid_argument("text is not valid UTF-8"); };
  unsigned char c = s[i];
  if (c < 0x80) { ++i; return c; }
  int len = (c >= 0xF0 && c <= 0xF4) ? 4 : (c >= 0xE0) && c < 0xF0 ? 3 : (c >= 0xC2 && c < 0xE0) ? 2 : 0;
  if (len == 0 || i + len > s.size()) bad();
  char32_t cp = c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) bad();
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    bad();
  i += len;
  return cp;
}

void append_u_escape(std::string& out, unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xFFFF);
  out += buf;
}

// Like next_code_point, but an invalid or cut sequence gives U+FFFD and is
// stepped over, as UTF-8 decoders that replace do it.
char32_t next_code_point_or_replacement(const std::string& s, size_t& i) {
  size_t at = i;
  try {
    return next_code_point(s, i);
  } catch (const std::invalid_argument&) {
    unsigned char c = s[at];
    size_t len = (c >= 0xF0 && c <= 0xF4) ? 4 : (c >= 0xE0 && c < 0xF0) ? 3 : (c >= 0xC2 && c < 0xE0) ? 2 : 1;
    i = at + 1;
    // The longest start of a valid sequence is replaced as one.
    unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80, hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    if (len > 1 && i < s.size() && static_cast<unsigned char>(s[i]) >= lo && static_cast<unsigned char>(s[i]) <= hi) {
      ++i;
      while (i < s.size() && i < at + len && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return 0xFFFD;
  }
}

// `ascii_only` is the log form, which never refuses text: bad bytes become
// U+FFFD. The file form refuses them.
void append_string(std::string& out, const std::string& s, bool ascii_only) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t cp = ascii_only ? next_code_point_or_replacement(s, i) : next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp < 0x20) {
      append_u_escape(out, cp);
    } else if (ascii_only && cp >= 0x7F) {
      if (cp > 0xFFFF) {
        char32_t v = cp - 0x10000;
        append_u_escape(out, 0xD800 + (v >> 10));
        append_u_escape(out, 0xDC00 + (v & 0x3FF));
      } else {
        append_u_escape(out, cp);
      }
    } else {
      out.append(s, start, i - start);
    }
  }
  out += '"';
}

void append_scalar(std::string& out, const Json& v, bool ascii_only) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Json::value_t::number_float: out += format_real(v.get<double>()); break;
    case Json::value_t::string: append_string(out, v.get_ref<const std::string&>(), ascii_only); break;
    case Json::value_t::binary: throw std::invalid_argument("binary values have no JSON form");
    default: break;
  }
}

void append_file(std::string& out, const Json& v, int depth, bool ascii_only) {
  if (v.is_object() || v.is_array()) {
    bool obj = v.is_object();
    if (v.empty()) { out += obj ? "{}" : "[]"; return; }
    out += obj ? "{\n" : "[\n";
    std::string pad(2 * (depth + 1), ' ');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      if (obj) {
        append_string(out, it.key(), ascii_only);
        out += ": ";
      }
      append_file(out, *it, depth + 1, ascii_only);
    }
    out += "\n" + std::string(2 * depth, ' ') + (obj ? "}" : "]");
    return;
  }
  append_scalar(out, v, ascii_only);
}

void append_log(std::string& out, const Json& v) {
  if (v.is_object() || v.is_array()) {
    bool obj = v.is_object();
    out += obj ? '{' : '[';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      if (obj) {
        append_string(out, it.key(), true);
        out += ": ";
      }
      append_log(out, *it);
    }
    out += obj ? '}' : ']';
    return;
  }
  append_scalar(out, v, true);
}

}  // namespace

std::string json_file_text(const Json& value, bool ascii_only) {
  std::string out;
  append_file(out, value, 0, ascii_only);
  return out;
}

std::string json_log_text(const Json& value) {
  std::string out;
  append_log(out, value);
  return out;
}

namespace {

// nlohmann has no NaN/Infinity literals, which the writers emit for
// non-finite reals. A document that holds them is read through a copy in
// which each one stands as a marked string, turned back afterwards.
struct NonFinite {
  std::string_view word;
  double value;
};
const NonFinite NON_FINITE[] = {{"-Infinity", -HUGE_VAL}, {"Infinity", HUGE_VAL}, {"NaN", NAN}};

// A marker no real text is expected to hold: DEL and a random tag drawn once
// per process.
const std::string& non_finite_marker() {
  static const std::string marker = [] {
    std::random_device rd;
    char buf[40];
    std::snprintf(buf, sizeof buf, "\x7fnf%08x%08x:", rd(), rd());
    return std::string(buf);
  }();
  return marker;
}

// The text with every NaN, Infinity and -Infinity outside strings written as
// a marked string; nullopt when there is none.
std::optional<std::string> mark_non_finite(const std::string& text) {
  std::string out;
  bool changed = false, in_string = false;
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    for (size_t k = 0; k < std::size(NON_FINITE); ++k) {
      std::string_view w = NON_FINITE[k].word;
      if (text.compare(i, w.size(), w) != 0) continue;
      out.append(text, copied, i - copied);
      out += '"' + non_finite_marker() + std::to_string(k) + '"';
      i += w.size() - 1;
      copied = i + 1;
      changed = true;
      break;
    }
  }
  if (!changed) return std::nullopt;
  out.append(text, copied);
  return out;
}

// The word a marked string stands for, if it is one.
const NonFinite* marked(const std::string& s) {
  const std::string& marker = non_finite_marker();
  if (s.size() != marker.size() + 1 || !s.starts_with(marker)) return nullptr;
  size_t k = static_cast<size_t>(s.back() - '0');
  return k < std::size(NON_FINITE) ? &NON_FINITE[k] : nullptr;
}

// Turns the marked strings back into numbers. False when one stands as an
// object's name: the words are values, never names.
bool unmark_non_finite(Json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (marked(it.key()) || !unmark_non_finite(it.value())) return false;
    return true;
  }
  if (v.is_array()) {
    for (auto& item : v)
      if (!unmark_non_finite(item)) return false;
    return true;
  }
  if (v.is_string())
    if (const NonFinite* word = marked(v.get_ref<const std::string&>())) v = word->value;
  return true;
}

// The parser's position after `consumed` characters of `text`, counted as
// the parser counts them (a line feed ends a line; columns from 0 after it).
nlohmann::detail::position_t position_at(const std::string& text, size_t consumed) {
  nlohmann::detail::position_t pos;
  pos.chars_read_total = consumed;
  const size_t end = std::min(consumed, text.size());
  size_t line_start = 0;
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++pos.lines_read;
      line_start = i + 1;
    }
  }
  pos.chars_read_current_line = consumed - line_start;
  return pos;
}

// The parser's message without the text it quotes: "...; last read: '<the
// text>'" goes, the kind of fault and the token it expected stay.
std::string without_quoted_text(const std::string& detail) {
  const std::string last_read = "; last read: '";
  size_t cut = detail.find(last_read);
  if (cut == std::string::npos) return detail;
  std::string out = detail.substr(0, cut);
  // The parser may add the token it expected after the quote.
  static const char* const TOKENS[] = {"<uninitialized>", "true literal", "false literal", "null literal",
                                       "string literal", "number literal", "'['", "'{'", "']'", "'}'", "':'",
                                       "','", "<parse error>", "end of input", "'[', '{', or a literal",
                                       "unknown token"};
  for (const char* token : TOKENS) {
    std::string suffix = std::string("'; expected ") + token;
    if (detail.size() >= cut + last_read.size() + suffix.size() && detail.ends_with(suffix))
      return out + suffix.substr(1);
  }
  return out;
}

// The same error, its message keeping the position and the kind of fault
// but none of the document's own text.
Json::parse_error content_free(const Json::parse_error& e, const std::string& text) {
  std::string what = e.what();
  size_t colon = what.find(": ");
  std::string detail = colon == std::string::npos ? std::string() : what.substr(colon + 2);
  return Json::parse_error::create(e.id, position_at(text, e.byte), without_quoted_text(detail), nullptr);
}

// Refuses text nested deeper than MAX_JSON_DEPTH before it is parsed: the
// parsed value would be copied, compared and written by recursion.
void check_depth(const std::string& text) {
  size_t depth = 0;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < n && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_JSON_DEPTH)
        throw Json::parse_error::create(
            101, position_at(text, i + 1),
            "syntax error while parsing value - nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels",
            nullptr);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

Json parse_text(const std::string& text) {
  check_depth(text);
  try {
    return Json::parse(text);
  } catch (const Json::parse_error&) {
    std::optional<std::string> marked = mark_non_finite(text);
    if (!marked) throw;
    Json value = Json::parse(*marked, nullptr, false);
    // Either way the text is not JSON: the first error stands.
    if (value.is_discarded() || !unmark_non_finite(value)) throw;
    return value;
  }
}

}  // namespace

Json parse_json(const std::string& text) {
  try {
    return parse_text(text);
  } catch (const Json::parse_error& e) {
    throw content_free(e, text);
  } catch (const Json::out_of_range& e) {
    // A number too large for a double; the message would quote it.
    if (e.id == 406) throw Json::out_of_range::create(406, "number overflow", nullptr);
    throw;
  }
}

}  // namespace velatone
