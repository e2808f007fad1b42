/*
 * Turns attendee, glossary and vocabulary values into clean term lists and builds a prompt from
 * them. parse_terms() picks the raw items by JSON type, and clean_terms() normalises them whatever
 * their source. whisper_prompt() merges three such lists into up to two sentences and shortens the
 * result if it is too long.
 */
#include "accuracy/terms.h"

#include <cmath>
#include <unordered_set>

#include "common/regex.h"
#include "common/text.h"

namespace velatone::accuracy {

namespace {

const Regex& separators() {
  static const Regex r("[,;\n]");
  return r;
}

const Regex& white_space() {
  static const Regex r(R"(\s+)");
  return r;
}

// Whether a value that is neither text nor a list counts as "nothing".
bool is_empty_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !v.get<bool>();
    case Json::value_t::number_integer: return v.get<int64_t>() == 0;
    case Json::value_t::number_unsigned: return v.get<uint64_t>() == 0;
    case Json::value_t::number_float: return v.get<double>() == 0.0;  // NaN is a value
    case Json::value_t::object: return v.empty();
    case Json::value_t::binary: return v.get_binary().empty();
    // Includes text and lists, even empty ones: parse_terms() handles those before it asks here.
    default: return false;
  }
}

// Items are not tested with is_empty_value(), so a 0 in a list goes on as its JSON text, although
// a bare 0 means no terms.
std::string item_text(const Json& item) {
  if (item.is_string()) return item.get<std::string>();
  return json_file_text(item);
}

// The people or terms sentence: opening, items joined, ending.
std::string sentence(const char* opening, const TermList& items, const char* separator,
                     const char* ending) {
  std::string out = opening;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out + ending;
}

}  // namespace

namespace detail {

TermList clean_terms(const std::vector<std::string>& items) {
  TermList out;
  std::unordered_set<std::string> seen;
  for (const std::string& item : items) {
    std::string term = text::strip(white_space().sub(" ", item));
    if (term.empty()) continue;
    // Compares lower-cased but stores the spelling as given: " Foo  Bar" followed by "foo bar"
    // leaves just "Foo Bar".
    if (!seen.insert(text::lower(term)).second) continue;
    out.push_back(std::move(term));
  }
  return out;
}

}  // namespace detail

TermList parse_terms(const Json& value) {
  std::vector<std::string> items;
  if (value.is_array()) {
    for (const Json& item : value) items.push_back(item_text(item));
  } else if (value.is_string()) {
    // Only a plain text is split: "a, b" gives two terms here but stays one term as a list item.
    items = separators().split(value.get_ref<const std::string&>());
  } else if (is_empty_value(value)) {
    // The single blank item is dropped by clean_terms(), which leaves an empty list.
    items = {""};
  } else {
    throw TypeError(std::string("terms must be text or a list, not ") + value.type_name());
  }
  return detail::clean_terms(items);
}

std::optional<std::string> whisper_prompt(const Json& glossary, const Json& attendees,
                                          const Json& vocabulary) {
  TermList people = parse_terms(attendees);
  TermList terms = parse_terms(glossary);
  std::unordered_set<std::string> known;
  for (const TermList* list : {&terms, &people})
    for (const std::string& t : *list) known.insert(text::lower(t));
  // `known` need not grow in this loop, as parse_terms() has already removed repeats within the
  // vocabulary.
  for (std::string& extra : parse_terms(vocabulary))
    if (!known.count(text::lower(extra))) terms.push_back(std::move(extra));

  std::string prompt;
  if (!people.empty()) prompt = sentence("Um, so, like, you know, ", people, ", uh, ", " here.");
  if (!terms.empty()) {
    if (!prompt.empty()) prompt += ' ';
    prompt += sentence("Uh, we talked about, like, ", terms, ", um, ", ", right?");
  }
  if (text::length(prompt) > PROMPT_CHARS) {
    std::string head = text::substr(prompt, 0, PROMPT_CHARS);
    // Cutting at a comma keeps half a term out of the prompt: a head ending in ", um, Fo" becomes
    // ", um, right?". The ending is added on top of the limit, so the result can reach 599 + 8 =
    // 607 code points.
    size_t comma = head.rfind(',');
    if (comma != std::string::npos) head.resize(comma);
    prompt = head + ", right?";
  }
  if (prompt.empty()) return std::nullopt;
  return prompt;
}

}  // namespace velatone::accuracy
