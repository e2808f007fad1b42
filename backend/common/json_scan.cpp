#include "json_scan.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace velatone {

namespace {

// A validating scanner over JSON text. It follows the grammar that
// parse_json accepts: RFC 8259 values and the words NaN, Infinity and
// -Infinity, a byte order mark at the start skipped, strings of well-formed UTF-8 with valid escapes (surrogates only
// in pairs), no number that overflows a double, and no nesting deeper than MAX_JSON_DEPTH.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") p_ += 3;
  }

  // Scans the document; on success `top` is the first significant byte and
  // `members` holds the spans of top-level members (name span, value span).
  bool scan(char& top, std::vector<std::pair<std::string_view, std::string_view>>& members) {
    skip_ws();
    if (p_ == end_) return false;
    top = *p_;
    std::vector<char> stack;  // open containers: '{' or '['
    const char* value_start = nullptr;
    std::string_view key;
    for (;;) {
      // One value.
      skip_ws();
      if (p_ == end_) return false;
      if (stack.size() == 1 && stack[0] == '{') value_start = p_;
      char c = *p_;
      if (c == '{' || c == '[') {
        if (stack.size() == MAX_JSON_DEPTH) return false;  // parse_json gives the error
        ++p_;
        skip_ws();
        if (p_ != end_ && *p_ == (c == '{' ? '}' : ']')) {
          ++p_;  // empty container: a complete value
        } else {
          stack.push_back(c);
          if (c == '{' && !member_name(stack, key)) return false;
          continue;
        }
      } else if (c == '"') {
        if (!string()) return false;
      } else if (c == 't') {
        if (!literal("true")) return false;
      } else if (c == 'f') {
        if (!literal("false")) return false;
      } else if (c == 'n') {
        if (!literal("null")) return false;
      } else if (c == 'N') {
        if (!literal("NaN")) return false;
      } else if (c == 'I') {
        if (!literal("Infinity")) return false;
      } else if (c == '-' && end_ - p_ > 1 && p_[1] == 'I') {
        if (!literal("-Infinity")) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!number()) return false;
      } else {
        return false;
      }
      // After a complete value: close containers, or go on to the next.
      for (;;) {
        if (stack.size() == 1 && stack[0] == '{' && value_start) {
          members.emplace_back(key, std::string_view(value_start, p_ - value_start));
          value_start = nullptr;
        }
        skip_ws();
        if (stack.empty()) return p_ == end_;
        if (p_ == end_) return false;
        char open = stack.back();
        if (*p_ == ',') {
          ++p_;
          if (open == '{' && !member_name(stack, key)) return false;
          break;
        }
        if (*p_ != (open == '{' ? '}' : ']')) return false;
        ++p_;
        stack.pop_back();
      }
    }
  }

 private:
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // A member's name and its colon; the name's span (quotes included) goes to
  // `key` at the top level.
  bool member_name(const std::vector<char>& stack, std::string_view& key) {
    skip_ws();
    const char* start = p_;
    if (p_ == end_ || *p_ != '"' || !string()) return false;
    if (stack.size() == 1) key = std::string_view(start, p_ - start);
    skip_ws();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool unicode_escape(int& unit) {  // after "\u"
    if (end_ - p_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(p_[i]);
      if (h < 0) return false;
      unit = unit * 16 + h;
    }
    p_ += 4;
    return true;
  }

  static bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

  // One multi-byte UTF-8 sequence starting at p_.
  bool utf8() {
    auto b = [&](int i) { return static_cast<unsigned char>(p_[i]); };
    unsigned char c = b(0);
    ptrdiff_t left = end_ - p_;
    if (in(c, 0xC2, 0xDF)) {
      if (left < 2 || !in(b(1), 0x80, 0xBF)) return false;
      p_ += 2;
      return true;
    }
    if (in(c, 0xE0, 0xEF)) {
      if (left < 3) return false;
      unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      if (!in(b(1), lo, hi) || !in(b(2), 0x80, 0xBF)) return false;
      p_ += 3;
      return true;
    }
    if (in(c, 0xF0, 0xF4)) {
      if (left < 4) return false;
      unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      if (!in(b(1), lo, hi) || !in(b(2), 0x80, 0xBF) || !in(b(3), 0x80, 0xBF)) return false;
      p_ += 4;
      return true;
    }
    return false;
  }

  bool string() {  // at the opening quote
    ++p_;
    for (;;) {
      if (p_ == end_) return false;
      unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c < 0x80 && c != '\\') {
        ++p_;
        continue;
      }
      if (c >= 0x80) {
        if (!utf8()) return false;
        continue;
      }
      ++p_;  // backslash
      if (p_ == end_) return false;
      char e = *p_++;
      if (e == 'u') {
        int unit;
        if (!unicode_escape(unit)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          if (!unicode_escape(unit) || unit < 0xDC00 || unit > 0xDFFF) return false;
        }
      } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
        return false;
      }
    }
  }

  bool number() {
    const char* start = p_;
    auto digit = [&] { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; };
    if (*p_ == '-') ++p_;
    if (!digit()) return false;
    long int_digits = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit()) ++p_, ++int_digits;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    long exponent = 0;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool negative = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) negative = *p_++ == '-';
      if (!digit()) return false;
      while (digit()) {
        if (exponent < 100000) exponent = exponent * 10 + (*p_ - '0');
        ++p_;
      }
      if (negative) exponent = -exponent;
    }
    // Only a number of very large magnitude can overflow: check those exactly.
    if (int_digits + exponent > 300) {
      std::string copy(start, p_);
      if (!std::isfinite(std::strtod(copy.c_str(), nullptr))) return false;
    }
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<Json> parse_json_members(std::string_view text, std::initializer_list<std::string_view> keys) {
  Scanner scanner(text);
  char top = 0;
  std::vector<std::pair<std::string_view, std::string_view>> members;
  if (!scanner.scan(top, members)) {
    // Let the full parser give its own error for the text.
    Json whole = parse_json(std::string(text));
    if (!whole.is_object()) return std::nullopt;
    Json out = Json::object();
    for (auto it = whole.begin(); it != whole.end(); ++it)
      for (std::string_view k : keys)
        if (it.key() == k) out[it.key()] = it.value();
    return out;
  }
  if (top != '{') return std::nullopt;
  Json out = Json::object();
  for (const auto& [quoted, value] : members) {
    std::string_view raw = quoted.substr(1, quoted.size() - 2);
    std::string name = raw.find('\\') == std::string_view::npos ? std::string(raw)
                                                                : parse_json(std::string(quoted)).get<std::string>();
    for (std::string_view k : keys)
      if (name == k) out[name] = parse_json(std::string(value));
  }
  return out;
}

}  // namespace velatone
