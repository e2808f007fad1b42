/*
 * Checks the Unicode text helpers, whose lengths and cuts count code points while strings are
 * stored as UTF-8. Case mapping may change the length of a text, and white space follows Python's
 * set.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace velatone::text {
namespace {

TEST(Text, CountsAndCutsCodePoints) {
  std::string s = "h\u00e9llo \U0001F600!";
  EXPECT_EQ(length(s), 8u);
  EXPECT_EQ(substr(s, 1, 4), "\u00e9llo");
  EXPECT_EQ(substr(s, 6), "\U0001F600!");
  // A start past the end gives an empty text, not an error.
  EXPECT_EQ(substr(s, 20), "");
  // Code point 7 is byte 11; the way back must give 7 again.
  EXPECT_EQ(cp_offset(s, byte_offset(s, 7)), 7u);
}

TEST(Text, FullCaseMapping) {
  EXPECT_EQ(lower("\u00c9COLE \u0130"), "\u00e9cole i\u0307");  // İ lowers to i + dot
  EXPECT_EQ(upper("stra\u00dfe"), "STRASSE");
  EXPECT_EQ(lower("\u03a3\u039f\u03a3"), "\u03c3\u03bf\u03c2");  // final sigma
}

TEST(Text, WhiteSpaceAsPython) {
  EXPECT_TRUE(is_space(U'\u00a0'));
  EXPECT_TRUE(is_space(U'\x1c'));
  EXPECT_TRUE(is_space(U'\u3000'));
  EXPECT_FALSE(is_space(U'\u180e'));
  EXPECT_FALSE(is_space(U'\u200b'));
  EXPECT_EQ(collapse_ws("  a \t\u00a0 b\n"), "a b");
  EXPECT_EQ(strip("\u2003x y\r\n"), "x y");
  EXPECT_EQ(split_ws(" a  b ").size(), 2u);
}

TEST(Text, WordCharacters) {
  EXPECT_TRUE(is_word(U'_'));
  EXPECT_TRUE(is_word(U'\u00e9'));
  EXPECT_TRUE(is_word(U'\u0663'));  // Arabic-Indic three
  EXPECT_TRUE(is_word(U'\u00b2'));  // superscript two
  EXPECT_FALSE(is_word(U'-'));
  EXPECT_FALSE(is_word(U'\u0301'));  // combining accent
}

TEST(Text, Validation) {
  EXPECT_TRUE(valid_utf8("caf\u00e9"));
  EXPECT_FALSE(valid_utf8("\xc3"));
  EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(valid_utf8("\xc0\xaf"));      // overlong
  // Composition joins the letter and its combining accent into one code point; nfd parts them
  // again.
  EXPECT_EQ(nfc("e\u0301"), "\u00e9");
  EXPECT_EQ(nfd("\u00e9"), "e\u0301");
}

}  // namespace
}  // namespace velatone::text
