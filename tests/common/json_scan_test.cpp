/*
 * Checks parse_json_members, which picks named members out of a JSON text, against parse_json,
 * which reads the whole of it. by_full_parser and by_scanner turn both results into the same kind
 * of string, so one comparison covers values, member order, non-objects and refusals. The pair is
 * run over hand-picked texts, over randomly damaged copies of one document and at the nesting
 * limit.
 */
#include <gtest/gtest.h>

#include <random>

#include "common/json_scan.h"

namespace velatone {
namespace {

// What the full parser makes of the text: the picked members, nullopt for a
// non-object, or "error" when it throws.
std::string by_full_parser(const std::string& text) {
  try {
    Json whole = parse_json(text);
    // key() throws on an iterator of a non-object, so without this check "[1]" would come out as
    // "error" and differ from the scanner's empty optional.
    if (!whole.is_object()) return "not an object";
    Json out = Json::object();
    for (auto it = whole.begin(); it != whole.end(); ++it)
      if (it.key() == "id" || it.key() == "created") out[it.key()] = it.value();
    // Comparing text rather than values lets NaN match NaN, and as key order is kept, a document
    // that has "created" before "id" must come back from the scanner in that order.
    return json_log_text(out);
  } catch (const std::exception&) {
    return "error";
  }
}

std::string by_scanner(const std::string& text) {
  try {
    auto got = parse_json_members(text, {"id", "created"});
    return got ? json_log_text(*got) : "not an object";
  } catch (const std::exception&) {
    return "error";
  }
}

TEST(JsonScan, AgreesWithTheFullParser) {
  const char* cases[] = {
      R"({"id": "a1", "segments": [{"t": "x"}], "created": "2026-01-01T00:00:00"})",
      R"({"created": {"nested": [1, 2, {"id": 3}]}, "id": [], "x": {}})",
      R"(  {"id":1,"id":2}  )",
      R"({"i\u0064": "escaped name"})",
      "\xEF\xBB\xBF{\"id\": 1}",
      R"({})", R"([])", R"("text")", R"(42)", R"(null)", R"(true)",
      R"({"id": 1,})", R"({"id" 1})", R"({"id": 1} x)", R"({"id": 01})", R"({"id": -})",
      R"({"id": 1.})", R"({"id": .5})", R"({"id": 1e})", R"({"id": 1e+5})", R"({"id": -0.0E-7})",
      R"({"id": 1e400})", R"({"id": -1e309})", R"({"id": 1e-400})", R"({"id": 123456789012345678901234567890})",
      R"({"id": tru})", R"({"id": nulll})", R"({'id': 1})",
      R"({"id": NaN, "created": [Infinity, -Infinity]})", R"({"id": "NaN", "x": -Infinity})", R"(NaN)",
      R"({"id": -NaN})", R"({"id": NaNa})", R"({"id": Inf})", R"({"id": - Infinity})", R"({"id": [NaN,]})",
      R"({"id": "\ud83d\ude00"})", R"({"id": "\ud83d"})", R"({"id": "\ude00"})", R"({"id": "\ud83d\u0041"})",
      R"({"id": "\x"})", R"({"id": "\u12g4"})", R"({"id": "a\/b\b\f\n\r\t"})",
      "{\"id\": \"tab\there\"}", "{\"id\": \"nul\0\"}",
      "{\"id\": \"caf\xC3\xA9\"}", "{\"id\": \"\xC3\"}", "{\"id\": \"\xC0\xAF\"}", "{\"id\": \"\xED\xA0\x80\"}",
      "{\"id\": \"\xF4\x90\x80\x80\"}", "{\"id\": \"\xF0\x9F\x98\x80\"}", "{\"id\": \"\xE0\x9F\xBF\"}", "{\"id\": \"\xFF\"}",
      "", "   ", "{", "}", "[[[[]]]]", "[[[[]]]", R"({"a": [1, 2,]})", R"({"a": [,]})",
  };
  for (std::string text : cases) {
    if (text == "{\"id\": \"nul") text = std::string("{\"id\": \"nul\0\"}", 13);
    EXPECT_EQ(by_scanner(text), by_full_parser(text)) << text;
  }
}

TEST(JsonScan, RefusesNonFiniteWordsAsNames) {
  // The bare word stands before the picked member, after it and inside its value, so having found
  // "id" already must not hide it.
  for (const char* bad : {R"({NaN: 1, "id": "a"})", R"({"id": "a", Infinity: 1})", R"({"id": {-Infinity: 1}})"})
    EXPECT_THROW(parse_json_members(bad, {"id", "created"}), Json::parse_error) << bad;
}

TEST(JsonScan, AgreesOnDamagedDocuments) {
  const std::string doc =
      R"({"id": "ab12", "title": "Caf\u00e9 \u00b7 part 2", "created": "2026-03-05T14:07:00",
          "duration": 12.5, "segments": [{"start": 0.0, "end": 1e2, "speaker": "S0", "text": "ok"}],
          "error": null, "flags": [true, false], "n": -7, "v": [NaN, Infinity, -Infinity]})";
  const char alphabet[] = "{}[],:\"\\ 0-1.eE+utfnalNIiy\x80\xC3\xA9";
  // The seed is fixed and the standard defines the output of mt19937, so a failing text comes up
  // again on the next run.
  std::mt19937 rng(12345);
  for (int i = 0; i < 4000; ++i) {
    std::string text = doc;
    int edits = 1 + rng() % 3;
    for (int k = 0; k < edits; ++k) {
      size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
        default: text[at] = alphabet[rng() % (sizeof alphabet - 1)];
      }
    }
    ASSERT_EQ(by_scanner(text), by_full_parser(text)) << text;
  }
}

TEST(JsonScan, NestingLimitAgreesWithTheFullParser) {
  // The object around the brackets adds a level: member(2, "") gives {"id": [[]], "created": "x"},
  // three levels deep.
  auto member = [](size_t depth, const std::string& inner) {
    return "{\"id\": " + std::string(depth, '[') + inner + std::string(depth, ']') + ", \"created\": \"x\"}";
  };
  // The top-level object is the first level.
  const std::string allowed = member(MAX_JSON_DEPTH - 1, "");
  EXPECT_EQ(by_scanner(allowed), by_full_parser(allowed));
  // Two refusals would agree as well, so this shows that the deepest allowed text is really read.
  EXPECT_NE(by_scanner(allowed), "error");
  // The first three texts are one level over the limit: with a limit of 256, the third has 1 + 254
  // + 2 = 257 levels.
  for (const std::string& text : {member(MAX_JSON_DEPTH, ""), member(MAX_JSON_DEPTH - 1, "{}"),
                                  member(MAX_JSON_DEPTH - 2, "[{}]"), member(200000, "")}) {
    EXPECT_EQ(by_scanner(text), "error") << text.size();
    EXPECT_EQ(by_full_parser(text), "error") << text.size();
  }
}

}  // namespace
}  // namespace velatone
