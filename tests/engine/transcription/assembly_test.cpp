/*
 * Checks how recognised words and speaker turns become a finished transcript. The first tests call
 * the steps alone: build_lines groups labelled words into lines, and default_speaker_name turns a
 * label into a shown name. The fixture then runs assemble over generated audio: a test fills audio
 * and turns, creates a session, and passes its record and words to run, which derives the voice
 * centroids from both members. The results are compared as whole Json values, so a change in
 * rounding or labelling shows up here.
 */
#include "engine/transcription/assembly.h"

#include <gtest/gtest.h>

#include "engine/store/progress.h"
#include "engine/store/sessions.h"
#include "engine/transcription/job.h"
#include "support/engine_fixture.h"
#include "support/speaker_doubles.h"

namespace velatone::engine {
namespace {

using testing::add_voice;

Json word(const std::string& text, double start, double end) {
  return {{"word", text}, {"start", start}, {"end", end}};
}

// Each word takes the label at its own index, and label 12 becomes "S12" without renumbering. A
// line ends where its last word ends.
TEST(BuildLines, WordsJoinWhileTheSpeakerStaysAndTheGapIsUnderTwoSeconds) {
  struct Case {
    std::string name;
    Json words;
    std::vector<int> labels;
    Json lines;
  };
  // The gap is measured from the rounded end. In the second case 2.99 - 1.0 = 1.99 joins; in the
  // third 3.0 - 1.0 = 2.0 splits, although the unrounded 3.0 - 1.004 = 1.996 would have joined. In
  // the last case 0.125 is an exact half and goes to 0.12, and the two blanks inside the text
  // survive because only the ends are trimmed.
  const Case cases[] = {
      {"no words", Json::array(), {}, Json::array()},
      {"a gap of 1.99 s after the rounded end joins",
       {word(" One", 0.0, 1.004), word(" two", 2.99, 3.5)},
       {0, 0},
       Json::parse(R"([{"start": 0.0, "end": 3.5, "speaker": "S0", "text": "One two"}])")},
      {"a gap of 2.0 s opens a line",
       {word(" One", 0.0, 1.004), word(" two", 3.0, 3.5)},
       {0, 0},
       Json::parse(R"([{"start": 0.0, "end": 1.0, "speaker": "S0", "text": "One"},
                       {"start": 3.0, "end": 3.5, "speaker": "S0", "text": "two"}])")},
      {"another speaker always opens a line",
       {word(" Yes", 0.0, 0.5), word(" no", 0.5, 1.0), word(" maybe", 1.0, 1.5)},
       {3, 12, 3},
       Json::parse(R"([{"start": 0.0, "end": 0.5, "speaker": "S3", "text": "Yes"},
                       {"start": 0.5, "end": 1.0, "speaker": "S12", "text": "no"},
                       {"start": 1.0, "end": 1.5, "speaker": "S3", "text": "maybe"}])")},
      {"texts are joined as given, then trimmed; times to 0.01, halves to even",
       {word("  Well,", 0.125, 0.375), word("  so ", 0.4, 0.6251)},
       {1, 1},
       Json::parse(R"([{"start": 0.12, "end": 0.63, "speaker": "S1", "text": "Well,  so"}])")},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::build_lines(c.words, c.labels), c.lines) << c.name;
}

TEST(BuildLines, WordsWithoutTextOrTimesAreRefused) {
  // One key is missing in each of the first three words; the fourth has all of them, but its text
  // is a number.
  for (const Json& w : {Json::parse(R"({"start": 0.0, "end": 1.0})"), Json::parse(R"({"word": " a", "end": 1.0})"),
                        Json::parse(R"({"word": " a", "start": 0.0})"), Json::parse(R"({"word": 5, "start": 0.0, "end": 1.0})")})
    EXPECT_THROW(detail::build_lines(Json::array({w}), {0}), std::invalid_argument) << w;
  // A word without a label is refused with the same exception as a malformed word.
  EXPECT_THROW(detail::build_lines(Json::array({word(" a", 0, 1)}), {}), std::invalid_argument);
}

TEST(DefaultSpeakerName, IsTheNumberPlusOne) {
  EXPECT_EQ(detail::default_speaker_name("S0"), "Speaker 1");
  // Two-digit results and labels show that the whole number is read, not just one digit.
  EXPECT_EQ(detail::default_speaker_name("S9"), "Speaker 10");
  EXPECT_EQ(detail::default_speaker_name("S41"), "Speaker 42");
}

// Assembly over generated voices: each speaker a tone mix the fake extractor
// tells apart.
class AssemblyTest : public testing::EngineTest {
 protected:
  // Call it only after audio and turns are filled, since the total length and the centroids are
  // computed from them here. The voice_map callback holds references to this function's locals, so
  // it must not be used once run has returned.
  Json run(const Json& record, const Json& words, const std::vector<std::string>& attendees) {
    std::optional<int> max;
    // One attendee or none sets no limit on speakers; two names set it to 2.
    if (attendees.size() >= 2) max = static_cast<int>(attendees.size());
    accuracy::TermList glossary;
    const Centroids cent = detail::centroids(audio, turns);
    return assemble({.sid = record["id"],
                     .record = record,
                     .total = static_cast<double>(audio.size()) / SR,
                     .turns = turns,
                     .words = words,
                     .cent = cent,
                     .voice_map = [&](const WindowProgress& progress) {
                       return detail::voice_map(audio, turns, cent, progress);
                     },
                     .glossary = glossary,
                     .attendees = attendees,
                     .max_speakers = max});
  }
  // Returns the messages of the session's progress log without the ten characters that precede
  // each one. An entry shorter than that would make substr throw.
  std::vector<std::string> lines(const std::string& sid) {
    std::vector<std::string> out;
    const Json progress = get_progress(sid);
    for (const Json& l : progress["log"]) out.push_back(l.get<std::string>().substr(10));
    return out;
  }

  testing::FakeSpeakerModels models;
  std::vector<float> audio;
  Turns turns;
  // Each mix has length 0.5, so scaled to length 1 ANN is {0.8, 0.6, 0, 0}, BEN {0, 0, 0.6, 0.8}
  // and CAL {0, 1, 0, 0}, the voices expected below. ANN and BEN share no component; CAL overlaps
  // ANN alone.
  const std::vector<double> ANN = {0.4, 0.3, 0, 0}, BEN = {0, 0, 0.3, 0.4}, CAL = {0, 0.5, 0, 0};
};

TEST_F(AssemblyTest, NoWordsGiveAnEmptyTranscript) {
  add_voice(audio, 0, 10, ANN);
  turns = {{0, 10, 0}};
  Json s = new_session();
  Json out = run(s, Json::array(), {});
  // Compared as text, so the order of the keys counts too. The turn's speaker has no words and
  // appears under neither speakers nor voices.
  EXPECT_EQ(out.dump(),
            R"({"segments":[],"status":"done","duration":10.0,"speakers":{},"voices":{},"corrections":[]})");
  EXPECT_EQ(lines(s["id"]), (std::vector<std::string>{"Checking speaker changes word by word",
                                                      "Speaker check finished in 0 s"}));
}

TEST_F(AssemblyTest, AGhostsLinesGoToAKeptSpeakerAndItKeepsItsVoice) {
  add_voice(audio, 0, 30, ANN);
  add_voice(audio, 32, 60, BEN);
  add_voice(audio, 61, 63, CAL);
  add_voice(audio, 63, 64, {0, 0, 0, 0});
  // Three speakers against two attendees: the limit of 2 makes the one with a 2 s turn the ghost.
  turns = {{0, 30, 0}, {32, 60, 1}, {61, 63, 2}};
  Json words = {word(" Hello there.", 1.0, 2.0), word(" Good morning.", 33.0, 34.0), word(" Yes.", 61.5, 62.0)};
  Json s = new_session(std::nullopt, std::nullopt, {{"attendees", "Ann Lee, Ben Ray"}});
  Json out = run(s, words, {"Ann Lee", "Ben Ray"});
  // "Yes." goes to S1, whose turn ended one second earlier, even though CAL's voice is closer to
  // ANN's (product 0.6) than to BEN's (0).
  EXPECT_EQ(out["segments"], Json::parse(R"([
    {"start": 1.0, "end": 2.0, "speaker": "S0", "text": "Hello there."},
    {"start": 33.0, "end": 34.0, "speaker": "S1", "text": "Good morning."},
    {"start": 61.5, "end": 62.0, "speaker": "S1", "text": "Yes."}])"));
  EXPECT_EQ(out["speakers"], Json::parse(R"({"S0": "Speaker 1", "S1": "Speaker 2"})"));
  // S2 keeps its voice here although it is gone from speakers and segments.
  EXPECT_EQ(out["voices"], Json::parse(R"({"S0": [0.8, 0.6, 0.0, 0.0], "S1": [0.0, 0.0, 0.6, 0.8],
                                           "S2": [0.0, 1.0, 0.0, 0.0]})"));
}

TEST_F(AssemblyTest, ANameFromASelfIntroductionNeedNotBeAnAttendee) {
  add_voice(audio, 0, 10, ANN);
  add_voice(audio, 12, 20, BEN);
  turns = {{0, 10, 0}, {12, 20, 1}};
  // The four words follow each other without a gap and so form one line, "My name is Zed.", spoken
  // by S0.
  Json words = {word(" My", 1.0, 1.2), word(" name", 1.2, 1.5), word(" is", 1.5, 1.6), word(" Zed.", 1.6, 2.0),
                word(" Hi.", 13.0, 13.5)};
  Json s = new_session(std::nullopt, std::nullopt, {{"attendees", "Ann, Ben"}});
  Json out = run(s, words, {"Ann", "Ben"});
  // Zed is nobody's attendee name, so two attendees are left: nobody else is named.
  EXPECT_EQ(out["speakers"], Json::parse(R"({"S0": "Zed", "S1": "Speaker 2"})"));
  EXPECT_EQ(lines(s["id"]).back(), "Zed introduced themselves");
}

TEST_F(AssemblyTest, ALaterPartKeepsTheNameTheUserGaveInAnEarlierOne) {
  // The stored first part carries ANN's voice at length 1 under S4, with a name that differs from
  // the one spoken below.
  Json earlier = new_session(std::nullopt, std::nullopt,
                             {{"group", "g"}, {"part", 1}, {"status", "done"}, {"speakers", {{"S4", "Dana"}}},
                              {"voices", {{"S4", {0.8, 0.6, 0.0, 0.0}}}}});
  add_voice(audio, 0, 10, ANN);
  add_voice(audio, 12, 20, BEN);
  turns = {{0, 10, 0}, {12, 20, 1}};
  Json words = {word(" My", 1.0, 1.2), word(" name", 1.2, 1.5), word(" is", 1.5, 1.6), word(" Ann.", 1.6, 2.0),
                word(" Hi.", 13.0, 13.5)};
  // The shared group ties this session to the earlier part.
  Json s = new_session(std::nullopt, std::nullopt, {{"group", "g"}, {"part", 2}});
  Json out = run(s, words, {});
  EXPECT_EQ(out["segments"][0]["speaker"], "S4");
  // S0 matches the stored voice, takes over S4 and stays "Dana" despite saying "My name is Ann".
  // BEN matches nothing and gets the number after 4: S5, shown as "Speaker 6".
  EXPECT_EQ(out["speakers"], Json::parse(R"({"S4": "Dana", "S5": "Speaker 6"})"));
  EXPECT_EQ(out["voices"], Json::parse(R"({"S4": [0.8, 0.6, 0.0, 0.0], "S5": [0.0, 0.0, 0.6, 0.8]})"));
}

}  // namespace
}  // namespace velatone::engine
