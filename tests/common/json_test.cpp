/*
 * Pins down how JSON values become text and how text becomes values. format_real writes one
 * double; json_file_text gives the indented form for files and json_log_text the one-line ASCII
 * form for logs, and both are checked on the same values. parse_json is then fed what the file
 * writer produces, NaN and the infinities included, and texts it must refuse. The last tests hold
 * it to messages without document text and to the nesting limit, with nested() building the deep
 * texts.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace velatone {
namespace {

struct RealCase {
  double value;
  const char* text;
};

// The digits are the fewest that read back as the same double. Plain notation runs from 0.0001 to
// below 1e16, where whole numbers keep ".0"; beyond that, 1e-05 and 1e+16 show an exponent of at
// least two digits. 12345678901234567.0 comes out ending in 8 because doubles of that size are two
// apart.
TEST(FormatReal, MatchesPythonRepr) {
  const RealCase cases[] = {
      {2.0, "2.0"},         {0.5, "0.5"},          {16.0, "16.0"},
      {1e-06, "1e-06"},     {1e-05, "1e-05"},      {0.0001, "0.0001"},
      {1.5e-05, "1.5e-05"}, {1e16, "1e+16"},       {1e15, "1000000000000000.0"},
      {0.1, "0.1"},         {-2.5, "-2.5"},        {123456.789, "123456.789"},
      {0.0, "0.0"},         {-0.0, "-0.0"},        {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},   {0.30000000000000004, "0.30000000000000004"},
      {12345678901234567.0, "1.2345678901234568e+16"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_real(c.value), c.text) << c.text;
  EXPECT_EQ(format_real(std::nan("")), "NaN");
  EXPECT_EQ(format_real(std::numeric_limits<double>::infinity()), "Infinity");
  EXPECT_EQ(format_real(-std::numeric_limits<double>::infinity()), "-Infinity");
}

struct TextCase {
  const char* name;
  Json value;
  const char* file;
  const char* log;
};

TEST(JsonText, FileAndLogForms) {
  Json nested = Json::object();
  nested["a"] = 1;
  nested["b"] = Json::array({2.0, Json::object(), Json::array()});
  nested["c"] = Json::object({{"d", nullptr}});

  Json order = Json::object();
  order["z"] = true;
  order["a"] = false;

  // The file form leaves U+1F600 as UTF-8, while the log form splits it into a surrogate pair:
  // 0x1F600 - 0x10000 = 0xF600, whose upper ten bits give 0xD83D and lower ten 0xDE00. DEL
  // likewise stays a raw byte in the file and is escaped in the log; "/" is escaped in neither.
  const TextCase cases[] = {
      {"nested", nested,
       "{\n  \"a\": 1,\n  \"b\": [\n    2.0,\n    {},\n    []\n  ],\n  \"c\": {\n    \"d\": null\n  }\n}",
       "{\"a\": 1, \"b\": [2.0, {}, []], \"c\": {\"d\": null}}"},
      {"empty object", Json::object(), "{}", "{}"},
      {"empty list", Json::array(), "[]", "[]"},
      {"key order kept", order, "{\n  \"z\": true,\n  \"a\": false\n}", "{\"z\": true, \"a\": false}"},
      {"non-ASCII", Json("caf\u00e9 \U0001F600"), "\"caf\u00e9 \U0001F600\"",
       "\"caf\\u00e9 \\ud83d\\ude00\""},
      {"controls", Json(std::string("a\"b\\c\n\r\t\b\f\x01\x1f\x7f/", 14)),
       "\"a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u001f\x7f/\"",
       "\"a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u001f\\u007f/\""},
      {"reals", Json::array({1e-06, 0.0001, 1e16, std::nan("")}),
       "[\n  1e-06,\n  0.0001,\n  1e+16,\n  NaN\n]", "[1e-06, 0.0001, 1e+16, NaN]"},
      {"integers stay integers", Json::array({0, -3, 18446744073709551615ULL}),
       "[\n  0,\n  -3,\n  18446744073709551615\n]", "[0, -3, 18446744073709551615]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_file_text(c.value), c.file) << c.name;
    EXPECT_EQ(json_log_text(c.value), c.log) << c.name;
  }
}

TEST(JsonText, AsciiFileFormEscapesKeysAndValues) {
  Json v = Json::object({{"caf\u00e9", Json::array({"\x7f\u00e9", "\U0001F600", "a/b"})}});
  EXPECT_EQ(json_file_text(v, true),
            "{\n  \"caf\\u00e9\": [\n    \"\\u007f\\u00e9\",\n    \"\\ud83d\\ude00\",\n    \"a/b\"\n  ]\n}");
  EXPECT_EQ(parse_json(json_file_text(v, true)), v);
}

TEST(JsonText, InvalidUtf8IsRefusedInFilesAndReplacedInLogLines) {
  Json bad = std::string("a\xff");
  EXPECT_THROW(json_file_text(bad), std::invalid_argument);
  // One replacement stands for the longest run that could begin a valid character, or else for a
  // single byte. E2 82 could still become one, so the two bytes give one replacement; A0 may not
  // follow ED, so ED A0 80 gives three.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\xff", R"("a\ufffd")"},
      {"half \xC3", R"("half \ufffd")"},               // a character cut at the end
      {"\xE2\x82 x", R"("\ufffd x")"},                // a cut three-byte sequence is one replacement
      {"\xC3\xA9\xC0\xAF", R"("\u00e9\ufffd\ufffd")"},  // an over-long form
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},     // a surrogate
      {"ok \xF0\x9F\x98\x80", R"("ok \ud83d\ude00")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_log_text(Json(c.in)), c.want) << c.want;
    EXPECT_EQ(json_log_text(Json::object({{c.in, 1}})), "{" + c.want + ": 1}") << c.want;
  }
}

TEST(JsonText, FileTextReadsBack) {
  Json v = Json::parse(R"({"x": [1, 2.5, "\u00e9"], "y": {"z": null}})");
  EXPECT_EQ(parse_json(json_file_text(v)), v);
}

TEST(JsonText, NonFiniteRealsReadBackAsWritten) {
  const double inf = std::numeric_limits<double>::infinity();
  Json v = {{"eta", inf}, {"low", -inf}, {"pct", std::nan("")}, {"text", "NaN Infinity"}, {"n", 3}};
  Json back = parse_json(json_file_text(v));
  // NaN is not equal to itself, so the two values would never compare equal; their texts can.
  EXPECT_EQ(json_file_text(back), json_file_text(v));
  EXPECT_TRUE(std::isnan(back["pct"].get<double>()));
  EXPECT_EQ(back["low"].get<double>(), -inf);
  EXPECT_EQ(back["text"], "NaN Infinity");
  EXPECT_EQ(parse_json("[NaN,Infinity,-Infinity]").size(), 3u);
  for (const char* bad : {"NaNa", "[-NaN]", "[Inf]", "{\"a\": NaN,}", "[NaN] x", "nan"})
    EXPECT_THROW(parse_json(bad), Json::parse_error) << bad;
}

// The words stand for numbers only: as a member's name they are as invalid
// as any other unquoted name, wherever the object sits.
TEST(JsonText, NonFiniteWordsAreNeverNames) {
  for (const char* bad : {"{NaN: 1}", "{Infinity: 1}", "{-Infinity: 1}", "{\"a\": NaN, NaN: 2}",
                          "{\"a\": {\"b\": [{Infinity: null}]}}", "[1, {-Infinity: \"x\"}]"})
    EXPECT_THROW(parse_json(bad), Json::parse_error) << bad;
  EXPECT_EQ(json_log_text(parse_json(R"({"NaN": NaN})")), R"({"NaN": NaN})");
}

// The parser's messages go into log lines: they keep the kind of fault and
// its place, never the text of the document.
TEST(ParseJson, ErrorsGivePlaceAndKindButNoText) {
  struct Case {
    std::string text;
    std::string kind;
  };
  // Each text holds both words searched for below. The one with "'; expected end of input" copies
  // the wording the parser puts after the token it quotes, so cutting its message at the first
  // such words could leave document text behind.
  const std::vector<Case> cases = {
      {"{\n  \"segments\": [\n    {\"text\": \"The password is hunter2", "invalid string: missing closing quote"},
      {"{\"text\": \"The password is hunter2\" hunter2}", "invalid literal; expected '}'"},
      {"{\"text\": \"The password\x01 hunter2\"}", "invalid string: control character U+0001"},
      {"{\"text\": \"The password \\q hunter2\"}", "invalid string: forbidden character after backslash"},
      {"[\"The password is\", hunter2]", "invalid literal"},
      {"{\"a\": \"password hunter2'; expected end of input", "invalid string: missing closing quote"},
      {"[\"The password is hunter2\"", "unexpected end of input; expected ']'"},
      {"{\"text\"  \"The password is hunter2\"}", "unexpected string literal; expected ':'"},
  };
  for (const Case& c : cases) {
    // The place as the parser itself gives it: "at line L, column C".
    std::string place;
    try {
      Json parsed = Json::parse(c.text);
      (void)parsed;
    } catch (const Json::parse_error& e) {
      std::string what = e.what();
      size_t at = what.find(" at line ");
      place = what.substr(at, what.find(": ", at) - at);
    }
    ASSERT_FALSE(place.empty()) << c.text;
    try {
      (void)parse_json(c.text);
      ADD_FAILURE() << c.text;
    } catch (const Json::parse_error& e) {
      std::string what = e.what();
      EXPECT_NE(what.find(place + ": "), std::string::npos) << what << " / " << place;
      EXPECT_NE(what.find(c.kind), std::string::npos) << what;
      EXPECT_EQ(what.find("hunter2"), std::string::npos) << what;
      EXPECT_EQ(what.find("password"), std::string::npos) << what;
    }
  }
  // A number too large for a double raises out_of_range instead of parse_error, and the library's
  // own message for it quotes the number, so this path needs its own check.
  try {
    (void)parse_json("{\"duration\": 31415926e999}");
    ADD_FAILURE();
  } catch (const Json::out_of_range& e) {
    EXPECT_EQ(std::string(e.what()).find("31415926"), std::string::npos) << e.what();
  }
}

// Even levels are lists and odd ones objects, so nested(3) is [{"k": [1]}]; the second loop closes
// them in reverse order. The default 1 adds no level, but an inner "[]" does.
std::string nested(size_t depth, const std::string& inner = "") {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += i % 2 ? "{\"k\": " : "[";
  s += inner.empty() ? "1" : inner;
  for (size_t i = depth; i-- > 0;) s += i % 2 ? "}" : "]";
  return s;
}

TEST(ParseJson, RefusesNestingDeeperThanTheLimit) {
  EXPECT_NO_THROW(parse_json(nested(MAX_JSON_DEPTH)));
  EXPECT_NO_THROW(parse_json(nested(MAX_JSON_DEPTH - 1, "[]")));
  // Brackets inside strings are text, escaped quotes included.
  EXPECT_NO_THROW(parse_json(nested(MAX_JSON_DEPTH, "\"[[{{\\\"[[\"")));
  // Empty containers count as a level, so the second and third texts are one over the limit. The
  // last text is never closed either, yet it must fail for its depth and not for its missing end.
  for (const std::string& deep : {nested(MAX_JSON_DEPTH + 1), nested(MAX_JSON_DEPTH, "[]"), nested(MAX_JSON_DEPTH, "{}"),
                                  nested(100000), std::string(100000, '[')}) {
    try {
      (void)parse_json(deep);
      ADD_FAILURE() << deep.size();
    } catch (const Json::parse_error& e) {
      // The limit is spelled out here, so a change of MAX_JSON_DEPTH needs this text changed too.
      EXPECT_NE(std::string(e.what()).find("nesting deeper than 256 levels"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace velatone
