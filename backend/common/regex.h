// Regular expressions over UTF-8 text with Unicode classes (PCRE2 with UTF
// and UCP), so \w \d \b and case-insensitive matching behave as in Python's
// re. Patterns are written in Python's dialect; "\Z" is read as PCRE2's "\z".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velatone {

class RegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One match. Offsets are byte offsets into the subject; an unset group has
// start and end npos. The subject must outlive the match.
class RegexMatch {
 public:
  static constexpr size_t npos = std::string_view::npos;
  std::string_view subject;
  std::vector<std::pair<size_t, size_t>> spans;  // [0] is the whole match
  std::shared_ptr<const std::vector<std::string>> names;  // group names by index ("" when unnamed)

  size_t start(size_t group = 0) const { return spans.at(group).first; }
  size_t end(size_t group = 0) const { return spans.at(group).second; }
  bool matched(size_t group) const { return spans.at(group).first != npos; }
  // The group's text; "" for an unset group.
  std::string str(size_t group = 0) const;
  std::string str(std::string_view name) const;
  size_t group_count() const { return spans.size() - 1; }
  // Code point offsets of a group's start and end.
  size_t cp_start(size_t group = 0) const;
  size_t cp_end(size_t group = 0) const;
};

class Regex {
 public:
  enum Flags { NONE = 0, IGNORECASE = 1, DOTALL = 2, MULTILINE = 4 };

  // Throws RegexError for a pattern PCRE2 refuses.
  explicit Regex(std::string_view pattern, int flags = NONE);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // First match at or after byte offset `pos` (re.search).
  std::optional<RegexMatch> search(std::string_view text, size_t pos = 0) const;
  // Match anchored at `pos` (re.match).
  std::optional<RegexMatch> match(std::string_view text, size_t pos = 0) const;
  // Match of the whole text (re.fullmatch).
  std::optional<RegexMatch> fullmatch(std::string_view text) const;
  // Every non-overlapping match, left to right (re.finditer).
  std::vector<RegexMatch> find_all(std::string_view text) const;
  bool contains(std::string_view text) const { return search(text).has_value(); }

  // re.sub with a template: \1, \g<1>, \g<name>, \n \t \\ escapes.
  // count 0 replaces every match.
  std::string sub(std::string_view replacement, std::string_view text, size_t count = 0) const;
  std::string sub(const std::function<std::string(const RegexMatch&)>& replace,
                  std::string_view text, size_t count = 0) const;
  // re.split without groups in the result.
  std::vector<std::string> split(std::string_view text) const;

  // Expands a replacement template for one match.
  static std::string expand(std::string_view replacement, const RegexMatch& m);

  const std::string& pattern() const { return pattern_; }

 private:
  std::optional<RegexMatch> run(std::string_view text, size_t pos, uint32_t options) const;
  std::string pattern_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velatone
