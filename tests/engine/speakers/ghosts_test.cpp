/*
 * Checks fold_ghosts, which takes transcript lines and a largest number of speakers and hands the
 * lines of surplus quiet speakers to those who remain. Small builders turn compact tables into the
 * JSON lines it takes. The tests go from who is folded, through the cases that leave the lines
 * alone, to where a ghost's lines go and how neighbours join, and end with the treatment of extra
 * fields and malformed input.
 */
#include "engine/speakers/ghosts.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace velatone::engine {
namespace {

struct L {
  double start, end;
  const char* speaker;
  const char* text;
};

Json lines(const std::vector<L>& ls) {
  Json out = Json::array();
  for (const L& l : ls) out.push_back({{"start", l.start}, {"end", l.end}, {"speaker", l.speaker}, {"text", l.text}});
  return out;
}

// Lines that give each speaker its talk in seconds, one line each, 100 s
// apart so that nothing joins: speakers in the order given.
Json talks(const std::vector<std::pair<const char*, double>>& talk) {
  // {"A", 600}, {"B", 3} becomes a line from 0 to 600 and one from 700 to 703. A ghost between two
  // others is thus equally far from both.
  Json out = Json::array();
  double t = 0;
  for (const auto& [speaker, seconds] : talk) {
    out.push_back({{"start", t}, {"end", t + seconds}, {"speaker", speaker}, {"text", speaker}});
    t += seconds + 100;
  }
  return out;
}

// One name per line, repeats included, so the result shows who took over each ghost's line.
std::vector<std::string> speakers(const Json& ls) {
  std::vector<std::string> out;
  for (const Json& l : ls) out.push_back(l["speaker"]);
  return out;
}

TEST(FoldGhosts, WhoBecomesAGhost) {
  // Speakers go from the quietest up, until few enough remain or the next one has 20 s or more. In
  // the first case B (3 s) and D (15 s) go, which leaves two. In the second only B goes: C has 30
  // s, so three stay although two were asked for.
  struct Case {
    const char* name;
    Json lines;
    long max_speakers;
    std::vector<std::string> speakers;  // of the resulting lines
  } cases[] = {
      {"the two quietest go while more than two remain",
       talks({{"A", 600}, {"B", 3}, {"C", 25}, {"D", 15}}), 2, {"A", "A", "C", "C"}},
      {"a speaker with 20 s or more ends the walk",
       talks({{"A", 600}, {"B", 3}, {"C", 30}, {"D", 40}}), 2, {"A", "A", "C", "D"}},
      {"exactly 20 s is never a ghost", talks({{"A", 600}, {"B", 20}, {"C", 5}}), 1, {"A", "B", "B"}},
      {"equal talk: the one heard first goes",
       talks({{"A", 600}, {"B", 5}, {"C", 5}}), 2, {"A", "A", "C"}},
  };
  for (const Case& c : cases) EXPECT_EQ(speakers(detail::fold_ghosts(c.lines, c.max_speakers)), c.speakers) << c.name;
}

TEST(FoldGhosts, NothingToDoReturnsTheLinesAsTheyAre) {
  // Close lines of one speaker would join if anything were folded.
  const Json two = lines({{0, 1, "A", "a"}, {1.5, 2, "A", "b"}, {3, 4, "B", "c"}});
  // A, B and C talk for 1.5, 1 and 1 s, all under 20 s. With 0 speakers allowed nobody would be
  // left to take over the lines, so nothing is folded.
  const Json quiet = lines({{0, 1, "A", "a"}, {1.5, 2, "A", "b"}, {3, 4, "B", "c"}, {10, 11, "C", "d"}});
  struct Case {
    const char* name;
    Json lines;
    long max_speakers;
  } cases[] = {
      {"as many speakers as attendees", two, 2},
      {"fewer speakers than attendees", two, 5},
      {"every speaker would be a ghost", quiet, 0},
      {"no lines", Json::array(), 2},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::fold_ghosts(c.lines, c.max_speakers), c.lines) << c.name;
}

TEST(FoldGhosts, GhostLinesGoToTheNearestKeptLine) {
  // G is the quietest of three speakers and two may stay, so G is folded each time. Lines of one
  // speaker less than 2 s apart then join, measured from the latest end so far: after 0 to 10 and
  // 11.9 to 20, the line from 19 to 25 moves the end to 25, and 26.9 is 1.9 s away.
  struct Case {
    const char* name;
    Json lines;
    Json expected;
  } cases[] = {
      {"equal gaps on both sides: the earlier line",
       lines({{0, 9, "A", "a"}, {10, 11, "G", "g"}, {12, 40, "B", "b"}}),
       lines({{0, 11, "A", "a g"}, {12, 40, "B", "b"}})},
      {"nearer to the later line",
       lines({{0, 9, "A", "a"}, {10.5, 11, "G", "g"}, {12, 40, "B", "b"}}),
       lines({{0, 9, "A", "a"}, {10.5, 40, "B", "g b"}})},
      {"a ghost line at the very start takes the nearest kept line after it",
       lines({{0, 1, "G", "g"}, {5, 30, "B", "b"}, {40, 60, "A", "a"}}),
       lines({{0, 1, "B", "g"}, {5, 30, "B", "b"}, {40, 60, "A", "a"}})},
      {"a ghost between two lines of A makes one line of A, texts joined by single spaces",
       lines({{0, 4, "A", "first"}, {4.5, 5, "G", "um"}, {5.5, 30, "A", "second"}, {40, 70, "B", "b"}}),
       lines({{0, 30, "A", "first um second"}, {40, 70, "B", "b"}})},
      {"every close line of one speaker joins; overlaps too; the gap is from the joined line's end",
       lines({{0, 10, "A", "a"}, {11.9, 20, "A", "b"}, {19, 25, "A", "c"}, {26.9, 40, "A", "d"},
              {41, 42, "G", "g"}, {50, 80, "B", "e"}}),
       lines({{0, 42, "A", "a b c d g"}, {50, 80, "B", "e"}})},
      {"a gap of exactly 2 s does not join",
       lines({{0, 10, "A", "a"}, {12, 20, "A", "b"}, {30, 31, "G", "g"}, {32, 80, "B", "e"}}),
       lines({{0, 10, "A", "a"}, {12, 20, "A", "b"}, {30, 80, "B", "g e"}})},
      {"white space at the ends of the joined text goes",
       lines({{0, 30, "A", " a "}, {30.5, 31, "G", ""}, {60, 90, "B", "b"}}),
       lines({{0, 31, "A", "a"}, {60, 90, "B", "b"}})},
  };
  for (const Case& c : cases) {
    // Copied before the call to show that folding works on its own lines and leaves the caller's
    // untouched.
    const Json input = c.lines;
    EXPECT_EQ(detail::fold_ghosts(c.lines, 2), c.expected) << c.name;
    EXPECT_EQ(c.lines, input) << c.name;
  }
}

TEST(FoldGhosts, KeepsOtherFieldsAndTheirOrder) {
  Json in = Json::array({{{"start", 0.0}, {"end", 30.0}, {"speaker", "A"}, {"text", "a"}, {"note", 1}},
                         {{"start", 31.0}, {"end", 32.0}, {"speaker", "G"}, {"text", "g"}},
                         {{"start", 50.0}, {"end", 80.0}, {"speaker", "B"}, {"text", "b"}}});
  Json out = detail::fold_ghosts(in, 2);
  ASSERT_EQ(out.size(), 2u);
  // Compares the text because it shows the order of the keys: end and text change in place, and
  // the first line's extra "note" survives the join.
  EXPECT_EQ(out[0].dump(), R"({"start":0.0,"end":32.0,"speaker":"A","text":"a g","note":1})");
}

TEST(FoldGhosts, MalformedLinesAreRefused) {
  const Json bad[] = {
      Json::object(),
      Json::array({{{"start", 0.0}, {"end", 1.0}, {"speaker", "A"}}}),
      Json::array({{{"start", 0.0}, {"end", "1"}, {"speaker", "A"}, {"text", "a"}}}),
      Json::array({{{"start", 0.0}, {"end", 1.0}, {"speaker", 3}, {"text", "a"}}}),
      Json::array({"line"}),
  };
  // No list here has more than the one speaker allowed, so there is nothing to fold; the check of
  // the lines must therefore come before the early return.
  for (const Json& b : bad) EXPECT_THROW(detail::fold_ghosts(b, 1), std::invalid_argument) << b;
}

}  // namespace
}  // namespace velatone::engine
