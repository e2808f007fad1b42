#include "accuracy/correct.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "accuracy/sound.h"
#include "common/regex.h"
#include "common/text.h"

namespace velatone::accuracy {

namespace {

// A token: a maximal run of characters that are not white space.
const Regex& TOKEN() {
  static const Regex r(R"(\S+)");
  return r;
}

// A token ending a sentence or clause; no window reaches past it.
const Regex& clause_end() {
  static const Regex r("[.?!,;:]$");
  return r;
}

// A runner-up this close to the best score makes the window a tie.
constexpr double NEAR_TIE = 0.03;
constexpr size_t MAX_WINDOW = 3;

struct Term {
  const std::string* text;
  std::string key;  // letters()
  size_t words;
};

// The terms with what every window needs of them, made once per call.
struct TermTable {
  std::vector<Term> terms;
  std::unordered_set<std::string> known;  // letter keys of all terms

  explicit TermTable(const std::vector<std::string>& list) {
    for (const std::string& t : list) {
      terms.push_back({&t, detail::letters(t), text::split_ws(t).size()});
      known.insert(terms.back().key);
    }
  }
};

// Positions count code points of the line.
struct Token {
  size_t start, end;
  std::string text;
  size_t lead, trail;  // lengths of the edge punctuation
  bool ends_clause;
};

struct Candidate {
  double best;
  size_t n;
  size_t i;
  std::string core;
  std::string term;
  size_t a, b;  // the core's bounds
};

struct Scored {
  double score;
  const std::string* term;
};

// One line: its code points and the byte offset of each (and of the end).
struct Line {
  const std::string& text;
  std::u32string chars;
  std::vector<size_t> byte_of;

  explicit Line(const std::string& t) : text(t), chars(text::to_u32(t)) {
    byte_of.reserve(chars.size() + 1);
    for (size_t b = 0; b < text.size(); ++b)
      if ((static_cast<unsigned char>(text[b]) & 0xC0) != 0x80) byte_of.push_back(b);
    byte_of.push_back(text.size());
  }

  std::string slice(size_t a, size_t b) const { return text.substr(byte_of[a], byte_of[b] - byte_of[a]); }
};

std::vector<Token> tokenize(const Line& line) {
  std::vector<Token> toks;
  size_t byte = 0, cp = 0;
  for (const RegexMatch& m : TOKEN().find_all(line.text)) {
    size_t start = cp + text::length(std::string_view(line.text).substr(byte, m.start() - byte));
    Token t;
    t.text = m.str();
    t.start = start;
    t.end = start + text::length(t.text);
    // Leading punctuation: the longest run of non-word characters at the
    // start; trailing: the same at the end of what follows it. Counted here
    // rather than by a lazy-core pattern, which backtracks quadratically on
    // a long punctuation run inside a token.
    t.lead = 0;
    while (t.start + t.lead < t.end && !text::is_word(line.chars[t.start + t.lead])) ++t.lead;
    t.trail = 0;
    while (t.end - t.trail > t.start + t.lead && !text::is_word(line.chars[t.end - t.trail - 1])) ++t.trail;
    t.ends_clause = clause_end().contains(t.text);
    byte = m.end();
    cp = t.end;
    toks.push_back(std::move(t));
  }
  return toks;
}

std::string joined(const std::vector<Token>& toks, size_t from, size_t to) {
  std::string out;
  for (size_t k = from; k < to; ++k) {
    if (k > from) out += ' ';
    out += toks[k].text;
  }
  return out;
}

// The candidate of the window toks[i, i + n), if it has one.
std::optional<Candidate> judge_window(const Line& line, const std::vector<Token>& toks, size_t i,
                                      size_t n, const TermTable& table) {
  size_t a = toks[i].start + toks[i].lead;
  size_t b = toks[i + n - 1].end - toks[i + n - 1].trail;
  // A token without word characters at an edge of the window (a lone dash)
  // stays outside the core, as the white space beside it does.
  while (a < b && !text::is_word(line.chars[a])) ++a;
  while (b > a && !text::is_word(line.chars[b - 1])) --b;
  std::string core = line.slice(a, b);
  std::string key = detail::letters(core);
  if (key.empty()) return std::nullopt;

  std::vector<Scored> scored;
  for (const Term& t : table.terms) {
    if ((t.words > n ? t.words - n : n - t.words) > 1) continue;
    double s = detail::score_letters(key, t.key);
    if (s > 0) scored.push_back({s, t.text});
  }
  if (scored.empty()) return std::nullopt;
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& x, const Scored& y) {
    return x.score != y.score ? x.score > y.score : *x.term > *y.term;
  });
  double best = scored[0].score;
  const std::string& term = *scored[0].term;

  if (n > 1 && best < 1.0 &&
      (detail::score(joined(toks, i + 1, i + n), term) > 0 ||
       detail::score(joined(toks, i, i + n - 1), term) > 0))
    return std::nullopt;  // a tighter window is the mishearing
  if (scored.size() > 1 && scored[1].score >= best - NEAR_TIE && *scored[1].term != term)
    return std::nullopt;  // no clear winner
  if (core == term) return std::nullopt;
  if (best < 1.0 && table.known.count(key)) return std::nullopt;  // spells another term
  if (best == 1.0 && text::lower(core) == text::lower(term) && (term == text::lower(term) || n == 1))
    return std::nullopt;  // letter case alone
  return Candidate{best, n, i, std::move(core), term, a, b};
}

Corrected correct_line(const std::string& text, const TermTable& table) {
  Line line(text);
  std::vector<Token> toks = tokenize(line);

  std::vector<Candidate> cands;
  for (size_t i = 0; i < toks.size(); ++i) {
    for (size_t n = 1; n <= MAX_WINDOW; ++n) {
      if (i + n > toks.size()) break;
      if (n > 1 && toks[i + n - 2].ends_clause) break;
      if (auto c = judge_window(line, toks, i, n, table)) cands.push_back(std::move(*c));
    }
  }
  std::stable_sort(cands.begin(), cands.end(), [](const Candidate& x, const Candidate& y) {
    return x.best != y.best ? x.best > y.best : x.n > y.n;
  });

  std::vector<bool> taken(toks.size(), false);
  std::vector<const Candidate*> chosen;
  for (const Candidate& c : cands) {
    if (std::any_of(taken.begin() + c.i, taken.begin() + c.i + c.n, [](bool t) { return t; }))
      continue;
    std::fill(taken.begin() + c.i, taken.begin() + c.i + c.n, true);
    chosen.push_back(&c);
  }
  // Chosen cores share no token, so their starts alone order them.
  std::sort(chosen.begin(), chosen.end(), [](const Candidate* x, const Candidate* y) { return x->a < y->a; });

  Corrected out{text, {}};
  for (auto it = chosen.rbegin(); it != chosen.rend(); ++it) {
    const Candidate& c = **it;
    out.text.replace(line.byte_of[c.a], line.byte_of[c.b] - line.byte_of[c.a], c.term);
  }
  for (const Candidate* c : chosen) out.changes.push_back({c->core, c->term});
  return out;
}

const Json& member(const Json& segment, const char* key) {
  auto it = segment.find(key);
  if (it == segment.end()) throw KeyError(std::string("a transcript line has no \"") + key + "\"");
  return *it;
}

}  // namespace

namespace detail {

TermList term_list(const Json& glossary, const Json& attendees) {
  TermList terms = parse_terms(glossary);
  TermList people = parse_terms(attendees);
  terms.insert(terms.end(), people.begin(), people.end());
  for (const std::string& name : people) {
    std::vector<std::string> words = text::split_ws(name);
    if (words.size() < 2) continue;
    for (std::string& w : words)
      if (letters(w).size() >= 3) terms.push_back(std::move(w));
  }
  return clean_terms(terms);
}

}  // namespace detail

Corrected correct_text(const std::string& text, const std::vector<std::string>& terms) {
  return correct_line(text, TermTable(terms));
}

Json correct_segments(Json& segments, const Json& glossary, const Json& attendees) {
  TermList terms = detail::term_list(glossary, attendees);
  Json records = Json::array();
  if (terms.empty()) return records;
  if (!segments.is_array()) throw TypeError("transcript lines must be a list");
  TermTable table(terms);
  for (Json& segment : segments) {
    if (!segment.is_object()) throw TypeError("a transcript line must be an object");
    const Json& text = member(segment, "text");
    if (!text.is_string()) throw TypeError("a transcript line's text must be text");
    Corrected done = correct_line(text.get<std::string>(), table);
    if (done.changes.empty()) continue;
    segment["text"] = done.text;
    for (Change& c : done.changes) {
      Json record = Json::object();
      record["start"] = member(segment, "start");
      record["speaker"] = member(segment, "speaker");
      record["from"] = std::move(c.from);
      record["to"] = std::move(c.to);
      records.push_back(std::move(record));
    }
  }
  return records;
}

}  // namespace velatone::accuracy
