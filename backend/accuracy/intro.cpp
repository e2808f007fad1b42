/*
 * Gathers the names claimed in transcript lines and keeps those that tie one speaker to one name.
 * intro_names() hands each line's text to line_claims(), which runs the STRONG and WEAK patterns
 * and checks what they capture with match_attendee(). Claims are stored both by speaker and by
 * name. The result is built after the last line, since a later line can still spoil an earlier
 * claim.
 */
#include "accuracy/intro.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "common/text.h"

namespace velatone::accuracy {

namespace {

// What must follow "this is <name>" for it to be an introduction.
const Regex& this_is_closing() {
  static const Regex r(R"(\s*(speaking|here|from)\b)", Regex::IGNORECASE);
  return r;
}

// Looks at the first word alone, lower-cased: "Just Calling" is refused, "Ann Good" passes.
bool is_not_name(const std::string& name) {
  std::vector<std::string> words = text::split_ws(name);
  if (words.empty()) return false;
  std::string first = text::lower(words[0]);
  return std::find(detail::NOT_NAMES.begin(), detail::NOT_NAMES.end(), first) != detail::NOT_NAMES.end();
}

// The names one line claims: strong introductions first, then weak ones.
std::vector<std::string> line_claims(const std::string& line, const TermList& people) {
  std::vector<std::string> names;
  for (const RegexMatch& m : detail::STRONG().find_all(line)) {
    std::string name = m.str(1);
    if (is_not_name(name)) continue;
    names.push_back(detail::match_attendee(name, people).value_or(name));
  }
  for (const RegexMatch& m : detail::WEAK().find_all(line)) {
    if (text::lower(line.substr(m.start(), 7)) == "this is" &&
        !this_is_closing().match(line, m.end()))
      continue;
    if (people.empty()) continue;
    if (auto who = detail::match_attendee(m.str(1), people)) names.push_back(*who);
  }
  return names;
}

}  // namespace

const Regex& DEFAULT_NAME() {
  static const Regex r(R"(^Speaker \d+$)");
  return r;
}

namespace detail {

const Regex& STRONG() {
  static const Regex r(std::string(R"(\b[Mm]y name(?: is|'s)\s+)") + std::string(NAME));
  return r;
}

const Regex& WEAK() {
  static const Regex r(std::string(R"((?:\bI'm|\bI am|\b[Tt]his is)\s+)") + std::string(NAME) + "(?!'s)");
  return r;
}

// Works in two passes: the whole name first, then its first word alone. The second pass ignores
// the other spoken words, so "Ann Smith" gives "Ann Lee" when she is the one attendee with "ann"
// in her name.
std::optional<std::string> match_attendee(std::string_view name, const TermList& attendees) {
  std::vector<std::string> words = text::split_ws(text::lower(name));
  if (words.empty()) return std::nullopt;
  std::string spoken;
  for (const std::string& w : words) spoken += (spoken.empty() ? "" : " ") + w;
  // A full match returns before the ambiguity test below, so "Ann" finds the attendee "Ann" even
  // when "Ann Lee" is listed too.
  for (const std::string& a : attendees)
    if (text::lower(a) == spoken) return a;
  std::optional<std::string> found;
  for (const std::string& a : attendees) {
    std::vector<std::string> own = text::split_ws(text::lower(a));
    if (std::find(own.begin(), own.end(), words[0]) == own.end()) continue;
    if (found) return std::nullopt;
    found = a;
  }
  return found;
}

}  // namespace detail

Json intro_names(const Json& segments, const Json& attendees) {
  TermList people = parse_terms(attendees);
  if (!segments.is_array()) throw TypeError("transcript lines must be a list");

  // Each speaker's distinct names in order of first claim, and who claimed
  // each name.
  std::vector<std::pair<std::string, std::vector<std::string>>> claims;
  // A set of speakers, so a speaker who repeats a name still counts once.
  std::map<std::string, std::set<std::string>> claimants;
  for (const Json& segment : segments) {
    if (!segment.is_object()) throw TypeError("a transcript line must be an object");
    auto text = segment.find("text");
    if (text == segment.end()) throw KeyError("a transcript line has no \"text\"");
    if (!text->is_string()) throw TypeError("a transcript line's text must be text");
    std::vector<std::string> names = line_claims(text->get<std::string>(), people);
    // Leaves before the speaker is read: a line that claims nothing may lack one.
    if (names.empty()) continue;
    auto speaker_it = segment.find("speaker");
    if (speaker_it == segment.end()) throw KeyError("a transcript line has no \"speaker\"");
    if (!speaker_it->is_string()) throw TypeError("a transcript line's speaker must be text");
    const std::string& speaker = speaker_it->get_ref<const std::string&>();
    auto entry = std::find_if(claims.begin(), claims.end(), [&](const auto& c) { return c.first == speaker; });
    if (entry == claims.end()) entry = claims.insert(claims.end(), {speaker, {}});
    for (std::string& name : names) {
      // Must come before the move below, which leaves `name` unspecified.
      claimants[name].insert(speaker);
      if (std::find(entry->second.begin(), entry->second.end(), name) == entry->second.end())
        entry->second.push_back(std::move(name));
    }
  }

  Json result = Json::object();
  // Both directions must be unique. If S1 claims Ann and Bob while S2 claims Bob, neither gets a
  // name: S1 has two, and its claim on Bob still counts against S2.
  for (const auto& [speaker, names] : claims)
    if (names.size() == 1 && claimants[names[0]].size() == 1) result[speaker] = names[0];
  return result;
}

}  // namespace velatone::accuracy
