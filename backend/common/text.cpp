/*
 * Works on UTF-8 strings in three ways. Counting and cutting functions look only at lead and
 * continuation bytes, without decoding; the white space functions decode to code points, test them
 * with is_space and encode again; case mapping and normalization go through ICU strings. The
 * functions keep no state of their own. Decoding never fails, since ill-formed input becomes
 * U+FFFD, so callers that must refuse such input have to ask valid_utf8 first.
 */
#include "text.h"

#include <stdexcept>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace velatone::text {

bool valid_utf8(std::string_view s) {
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    // U8_NEXT advances i past what it read and sets c negative for an ill-formed sequence.
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
  }
  return out;
}

std::string to_utf8(char32_t c) {
  char buf[4];
  int32_t len = 0;
  UBool err = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, c, err);
  // Surrogates and values above U+10FFFF have no UTF-8 form; these bytes are U+FFFD.
  if (err) return "\xEF\xBF\xBD";
  return std::string(buf, len);
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) out += to_utf8(c);
  return out;
}

// Counts the bytes that are not continuation bytes (10xxxxxx), one for each code point in valid
// text: "é" is C3 A9 and counts once.
size_t length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Each round steps over one lead byte and the continuation bytes after it. In "aéb", index 2 is
// byte 3.
size_t byte_offset(std::string_view s, size_t cp) {
  size_t i = 0;
  for (size_t k = 0; k < cp && i < s.size(); ++k) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

size_t cp_offset(std::string_view s, size_t byte) {
  return length(s.substr(0, std::min(byte, s.size())));
}

std::string cut_to_bytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  // s[end] is the first byte left out. While it is a continuation byte the cut would split a
  // character, so the end moves back: "aé" cut to 2 bytes gives "a".
  size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

std::string substr(std::string_view s, size_t start, size_t count) {
  size_t a = byte_offset(s, start);
  std::string_view rest = s.substr(a);
  // Counted from the start of rest, not of s. For "aébc" with start 1 and count 2, a is 1 and b is
  // 3, giving "éb".
  size_t b = count == std::string_view::npos ? rest.size() : byte_offset(rest, count);
  return std::string(rest.substr(0, b));
}

namespace {

icu::UnicodeString to_icu(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string from_icu(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// ICU owns the returned instance and shares it, so callers must not delete it.
const icu::Normalizer2& normalizer(bool compose) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n = compose ? icu::Normalizer2::getNFCInstance(err)
                                      : icu::Normalizer2::getNFDInstance(err);
  if (U_FAILURE(err)) throw std::runtime_error(u_errorName(err));
  return *n;
}

}  // namespace

// The result can differ in length from the input, here and in upper: "ß" becomes "SS". Offsets
// into the original don't carry over.
std::string lower(std::string_view s) {
  icu::UnicodeString u = to_icu(s);
  u.toLower(icu::Locale::getRoot());
  return from_icu(u);
}

std::string upper(std::string_view s) {
  icu::UnicodeString u = to_icu(s);
  u.toUpper(icu::Locale::getRoot());
  return from_icu(u);
}

std::string nfc(std::string_view s) {
  UErrorCode err = U_ZERO_ERROR;
  icu::UnicodeString out = normalizer(true).normalize(to_icu(s), err);
  if (U_FAILURE(err)) throw std::runtime_error(u_errorName(err));
  return from_icu(out);
}

std::string nfd(std::string_view s) {
  UErrorCode err = U_ZERO_ERROR;
  icu::UnicodeString out = normalizer(false).normalize(to_icu(s), err);
  if (U_FAILURE(err)) throw std::runtime_error(u_errorName(err));
  return from_icu(out);
}

bool is_space(char32_t c) {
  // Python counts the information separators U+001C..U+001F as white space.
  return u_isUWhiteSpace(c) || (c >= 0x1C && c <= 0x1F);
}

bool is_alpha(char32_t c) {
  int8_t t = u_charType(c);
  return t == U_UPPERCASE_LETTER || t == U_LOWERCASE_LETTER || t == U_TITLECASE_LETTER ||
         t == U_MODIFIER_LETTER || t == U_OTHER_LETTER;
}

// Letters and the number categories are decided first; the numeric value is only looked up for
// what remains.
bool is_alnum(char32_t c) {
  if (is_alpha(c)) return true;
  int8_t t = u_charType(c);
  if (t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER) return true;
  // Han numerals and the like carry a numeric value without a number category.
  return u_getNumericValue(c) != U_NO_NUMERIC_VALUE;
}

bool is_word(char32_t c) { return c == U'_' || is_alnum(c); }

// Only non-spacing marks count; spacing and enclosing marks give false.
bool is_combining_mark(char32_t c) { return u_charType(c) == U_NON_SPACING_MARK; }

std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> out;
  std::u32string u = to_u32(s);
  std::u32string cur;
  bool in_word = false;
  for (char32_t c : u) {
    if (is_space(c)) {
      // A word is stored only when one is open, so leading, trailing or repeated white space adds
      // no empty strings, and blank text gives an empty list.
      if (in_word) out.push_back(to_utf8(cur));
      cur.clear();
      in_word = false;
    } else {
      cur += c;
      in_word = true;
    }
  }
  if (in_word) out.push_back(to_utf8(cur));
  return out;
}

std::string strip(std::string_view s) {
  std::u32string u = to_u32(s);
  // a and b close in on the text to keep; text of only white space ends with a equal to b and
  // gives "".
  size_t a = 0, b = u.size();
  while (a < b && is_space(u[a])) ++a;
  while (b > a && is_space(u[b - 1])) --b;
  return to_utf8(std::u32string_view(u).substr(a, b - a));
}

std::string collapse_ws(std::string_view s) {
  std::string out;
  for (const std::string& w : split_ws(s)) {
    // Words from split_ws are never empty, so out is empty only before the first one.
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string percent_encode(std::string_view s) {
  static const char* const hex = "0123456789ABCDEF";
  std::string out;
  // Goes byte by byte, so a character outside ASCII becomes several escapes: "é" gives %C3%A9, and
  // a percent sign already in the input becomes %25.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace velatone::text
