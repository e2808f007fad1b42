/*
 * Wraps compiled PCRE2 patterns behind an interface that follows Python's re. The constructor
 * translates and compiles a pattern and builds a table of group names by index; search, match and
 * fullmatch then differ only in the options they pass to run, which turns PCRE2's offsets into a
 * RegexMatch. The two sub overloads and split are built on find_all, and template replacement goes
 * through expand. Matches share the name table with the pattern but only view the subject, so the
 * text has to stay alive and unchanged while they are used.
 */
#include "regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "text.h"

namespace velatone {

// The matched check must come first: an unset group holds npos, and substr would throw on that
// start.
std::string RegexMatch::str(size_t group) const {
  if (!matched(group)) return "";
  auto [a, b] = spans[group];
  return std::string(subject.substr(a, b - a));
}

// The search starts at index 1 because entry 0 stands for the whole match, which has no name. A
// match without a name table falls through to the throw.
std::string RegexMatch::str(std::string_view name) const {
  for (size_t i = 1; names && i < names->size(); ++i)
    if ((*names)[i] == name) return str(i);
  throw RegexError("no group named " + std::string(name));
}

size_t RegexMatch::cp_start(size_t group) const { return text::cp_offset(subject, start(group)); }
size_t RegexMatch::cp_end(size_t group) const { return text::cp_offset(subject, end(group)); }

// Owns the compiled code. If the Regex constructor throws after a failed compile, the unique_ptr
// still destroys this object, and pcre2_code_free accepts null.
struct Regex::Impl {
  pcre2_code* code = nullptr;
  std::shared_ptr<const std::vector<std::string>> names;
  ~Impl() { pcre2_code_free(code); }
};

namespace {

// Python's "\Z" (end of text) is PCRE2's "\z"; PCRE2's "\Z" would also
// match before a final line feed.
std::string translate(std::string_view pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // An escape is consumed as a pair, so the second backslash of an escaped backslash can't start
    // a new escape: in \\Z the Z stays a literal letter. A lone backslash at the end is copied
    // unchanged and left for PCRE2 to judge.
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      out += '\\';
      out += pattern[i + 1] == 'Z' ? 'z' : pattern[i + 1];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace

Regex::Regex(std::string_view pattern, int flags) : pattern_(pattern), impl_(new Impl) {
  uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (flags & IGNORECASE) options |= PCRE2_CASELESS;
  if (flags & DOTALL) options |= PCRE2_DOTALL;
  if (flags & MULTILINE) options |= PCRE2_MULTILINE;
  std::string translated = translate(pattern);
  int errcode = 0;
  PCRE2_SIZE erroffset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                              options, &errcode, &erroffset, nullptr);
  if (!impl_->code) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(errcode, msg, sizeof msg);
    throw RegexError("bad pattern " + std::string(pattern) + ": " +
                     reinterpret_cast<const char*>(msg));
  }
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);  // best effort

  uint32_t groups = 0, name_count = 0, entry = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMECOUNT, &name_count);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMEENTRYSIZE, &entry);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMETABLE, &table);
  // One slot for the whole match plus one for each capture group; slots without a name keep "".
  // run relies on this size for its number of spans.
  auto names = std::make_shared<std::vector<std::string>>(groups + 1);
  for (uint32_t i = 0; i < name_count; ++i) {
    // A table row is the group number in two bytes, high byte first, followed by the
    // zero-terminated name. Bytes 0 and 3 therefore mean group 3.
    const unsigned char* row = table + i * entry;
    size_t index = (row[0] << 8) | row[1];
    (*names)[index] = reinterpret_cast<const char*>(row + 2);
  }
  impl_->names = std::move(names);
}

// Destructor and moves are defaulted here, where Impl is complete; the header only declares it,
// and unique_ptr needs the full type to delete it.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

// Runs one match from byte offset pos. No match gives nullopt, while other PCRE2 errors, such as a
// subject that is not valid UTF-8, throw. The match data is freed on both paths before leaving.
std::optional<RegexMatch> Regex::run(std::string_view text, size_t pos, uint32_t options) const {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), pos,
                       options, md, nullptr);
  if (rc < 0) {
    pcre2_match_data_free(md);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(rc, msg, sizeof msg);
    throw RegexError(std::string("matching failed: ") + reinterpret_cast<const char*>(msg));
  }
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  RegexMatch m;
  m.subject = text;
  m.names = impl_->names;
  m.spans.reserve(impl_->names->size());
  for (size_t g = 0; g < impl_->names->size(); ++g) {
    size_t a = ov[2 * g], b = ov[2 * g + 1];
    // rc is one more than the highest group that took part, so groups from rc on are unset; a
    // lower group that was skipped holds PCRE2_UNSET. For (a)|(b) on "a", rc is 2 and group 2 gets
    // npos.
    if (static_cast<int>(g) >= rc || a == PCRE2_UNSET)
      m.spans.emplace_back(RegexMatch::npos, RegexMatch::npos);
    else
      m.spans.emplace_back(a, b);
  }
  pcre2_match_data_free(md);
  return m;
}

std::optional<RegexMatch> Regex::search(std::string_view text, size_t pos) const {
  if (pos > text.size()) return std::nullopt;
  return run(text, pos, 0);
}

std::optional<RegexMatch> Regex::match(std::string_view text, size_t pos) const {
  if (pos > text.size()) return std::nullopt;
  return run(text, pos, PCRE2_ANCHORED);
}

// Anchoring both ends inside the matcher lets it backtrack into a longer alternative: a|ab matches
// all of "ab", which checking the end of an ordinary match would miss.
std::optional<RegexMatch> Regex::fullmatch(std::string_view text) const {
  return run(text, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<RegexMatch> Regex::find_all(std::string_view text) const {
  std::vector<RegexMatch> out;
  size_t pos = 0;
  bool last_empty = false;
  // PCRE2 checks the whole subject's UTF-8 at every call unless told not to:
  // the first call checks it, the later ones start at character boundaries
  // of the same, already checked text.
  uint32_t checked = 0;
  while (pos <= text.size()) {
    // After an empty match, first look for a non-empty one at the same place.
    std::optional<RegexMatch> m = last_empty ? run(text, pos, checked | PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED)
                                             : run(text, pos, checked);
    checked = PCRE2_NO_UTF_CHECK;
    // Nothing but the empty match fits here, so the search moves on by one whole code point, never
    // into the middle of one. For a* on "baac" the spans are (0,0), (1,3), (3,3) and (4,4).
    if (!m && last_empty) {
      if (pos >= text.size()) break;
      pos = text::byte_offset(text.substr(pos), 1) + pos;
      last_empty = false;
      continue;
    }
    if (!m) break;
    last_empty = m->start() == m->end();
    pos = m->end();
    out.push_back(std::move(*m));
  }
  return out;
}

std::string Regex::expand(std::string_view rep, const RegexMatch& m) {
  std::string out;
  for (size_t i = 0; i < rep.size(); ++i) {
    char c = rep[i];
    if (c != '\\' || i + 1 == rep.size()) {
      out += c;
      continue;
    }
    char n = rep[++i];
    if (n >= '0' && n <= '9') {
      size_t g = n - '0';
      // A second digit is taken only if that group exists. With one group, \12 is group 1 followed
      // by a literal 2; with twelve groups it is group 12.
      if (i + 1 < rep.size() && rep[i + 1] >= '0' && rep[i + 1] <= '9' &&
          g * 10 + (rep[i + 1] - '0') <= m.group_count()) {
        g = g * 10 + (rep[++i] - '0');
      }
      if (g > m.group_count()) throw RegexError("invalid group reference " + std::to_string(g));
      out += m.str(g);
    } else if (n == 'g' && i + 1 < rep.size() && rep[i + 1] == '<') {
      size_t close = rep.find('>', i + 2);
      if (close == std::string_view::npos) throw RegexError("missing > in group reference");
      std::string ref(rep.substr(i + 2, close - i - 2));
      i = close;
      bool numeric = !ref.empty() && ref.find_first_not_of("0123456789") == std::string::npos;
      if (numeric) {
        size_t g = std::stoul(ref);
        if (g > m.group_count()) throw RegexError("invalid group reference " + ref);
        out += m.str(g);
      } else {
        out += m.str(std::string_view(ref));
      }
    } else if (n == 'n') {
      out += '\n';
    } else if (n == 't') {
      out += '\t';
    } else if (n == 'r') {
      out += '\r';
    } else if (n == '\\') {
      out += '\\';
    } else {
      // Unknown escapes are kept with their backslash.
      out += '\\';
      out += n;
    }
  }
  return out;
}

std::string Regex::sub(const std::function<std::string(const RegexMatch&)>& replace,
                       std::string_view text, size_t count) const {
  std::string out;
  size_t last = 0, done = 0;
  // All matches are found before the first call to replace; count limits only how many are
  // replaced, and the text after the last of them is copied as it stands.
  for (const RegexMatch& m : find_all(text)) {
    if (count && done == count) break;
    out.append(text.substr(last, m.start() - last));
    out += replace(m);
    last = m.end();
    ++done;
  }
  out.append(text.substr(last));
  return out;
}

std::string Regex::sub(std::string_view replacement, std::string_view text, size_t count) const {
  return sub([&](const RegexMatch& m) { return expand(replacement, m); }, text, count);
}

std::vector<std::string> Regex::split(std::string_view text) const {
  std::vector<std::string> out;
  size_t last = 0;
  // n matches give n + 1 pieces, so a separator at either end yields an empty piece: splitting
  // ",a" at the comma gives "" and "a".
  for (const RegexMatch& m : find_all(text)) {
    out.emplace_back(text.substr(last, m.start() - last));
    last = m.end();
  }
  out.emplace_back(text.substr(last));
  return out;
}

}  // namespace velatone
