/*
 * Checks the Regex wrapper on UTF-8 text: matching, substitution, scanning, splitting and its
 * errors. Several expectations follow Python's rules, and offsets are checked both in bytes and in
 * code points.
 */
#include "common/regex.h"

#include <gtest/gtest.h>

namespace velatone {
namespace {

TEST(Regex, UnicodeClassesAndCase) {
  EXPECT_TRUE(Regex(R"(^\w+$)").contains("Jos\u00e9"));
  EXPECT_TRUE(Regex("\\bm\u00fcller\\b", Regex::IGNORECASE).contains("Herr M\u00dcLLER kommt"));
  // These are the Arabic-Indic digits three and four; `\d` is not limited to ASCII.
  EXPECT_TRUE(Regex(R"(^\d+$)").contains("\u0663\u0664"));
  EXPECT_FALSE(Regex(R"([a-z])").contains("\u00e9"));
}

TEST(Regex, PythonEndOfText) {
  Regex end(R"(done\Z)");
  EXPECT_TRUE(end.contains("all done"));
  // Many regex engines let `\Z` match before a last line feed; here it matches only at the very
  // end.
  EXPECT_FALSE(end.contains("all done\n"));
  EXPECT_TRUE(Regex(R"(a\\Z)").contains("a\\Z"));  // an escaped backslash stays literal
}

TEST(Regex, SubWithTemplatesAndCallbacks) {
  // For `x*` on `abxd`, the empty matches before a and b give `-a-b`, the x gives `-`, the empty
  // match right after it gives another, and the end of the text gives the last.
  struct Case {
    const char* pattern;
    const char* repl;
    const char* text;
    const char* want;
  } cases[] = {
      {R"((\w+) (\w+))", R"(\2 \1)", "hello world", "world hello"},
      {R"((?P<first>\w+)-(\w+))", R"(\g<2>+\g<first>)", "a-b c-d", "b+a d+c"},
      {"x*", "-", "abxd", "-a-b--d-"},
      {R"(\s+)", " ", "a \t b\n\nc", "a b c"},
      {"\u00e9", "e", "\u00e9t\u00e9", "ete"},
  };
  for (const auto& c : cases) EXPECT_EQ(Regex(c.pattern).sub(c.repl, c.text), c.want) << c.pattern;
  EXPECT_EQ(Regex("o").sub("0", "foo", 1), "f0o");
  EXPECT_EQ(Regex(R"(\d)").sub([](const RegexMatch& m) { return "<" + m.str() + ">"; }, "a1b2"), "a<1>b<2>");
}

TEST(Regex, MatchesReportCodePointOffsets) {
  std::string s = "\u00e9\u00e9 abc";
  auto m = Regex("abc").search(s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start(), 5u);
  EXPECT_EQ(m->cp_start(), 3u);
  auto all = Regex(R"(\w+)").find_all(s);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].str(), "\u00e9\u00e9");
  auto opt = Regex(R"((a)|(b))").search("b");
  // A group that took no part also reads as empty text; only matched() tells it from an empty
  // match.
  EXPECT_FALSE(opt->matched(1));
  EXPECT_EQ(opt->str(1), "");
}

TEST(Regex, ScansOfManyMatchesStayCorrectAndRefuseBrokenText) {
  // Empty matches step over whole characters, also after the first match.
  std::string s = "\u00e9\U0001F600a";
  std::vector<std::string> got;
  for (const RegexMatch& m : Regex("x*").find_all(s)) got.push_back(std::to_string(m.start()));
  // The characters take 2, 4 and 1 bytes, so empty matches fall at 0, 2, 6 and at the end, 7.
  EXPECT_EQ(got, (std::vector<std::string>{"0", "2", "6", "7"}));
  // Matches at the start, between the two characters and at the end make four parts.
  EXPECT_EQ(Regex("").split("\u00e9\u00e9").size(), 4u);
  // Text that is not UTF-8 is refused, wherever the bad byte lies.
  for (std::string bad : {std::string("\xff abc"), std::string("abc \xc3"), std::string("a b \xe2\x82 c")}) {
    // In `abc \xc3` a good match comes before the bad byte, and the call still throws rather than
    // return part of the result.
    EXPECT_THROW(Regex(R"(\S+)").find_all(bad), RegexError) << bad;
    EXPECT_THROW(Regex(R"(\s+)").split(bad), RegexError) << bad;
  }
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "w\u00f6rd ";
  EXPECT_EQ(Regex(R"(\S+)").find_all(many).size(), 5000u);
}

TEST(Regex, AnchoredFormsAndSplit) {
  Regex r("ab");
  EXPECT_FALSE(r.match("xab"));
  // match() is anchored at the given start position, not at the start of the text.
  EXPECT_TRUE(r.match("xab", 1));
  EXPECT_TRUE(r.fullmatch("ab"));
  EXPECT_FALSE(r.fullmatch("abc"));
  auto parts = Regex("[,;\n]").split("a,b;;c");
  EXPECT_EQ(parts, (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_THROW(Regex("(unclosed"), RegexError);
}

}  // namespace
}  // namespace velatone
