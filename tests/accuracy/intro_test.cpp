/*
 * Checks how speaker names are drawn from what people say in a transcript, and which names count
 * as default ones. Tables of cases feed transcript lines and an attendee list to intro_names,
 * which answers with an object from speaker to name. The step that fits spoken words to an
 * attendee is also tested by itself through detail::match_attendee, and malformed lines must raise
 * typed errors.
 */
#include "accuracy/intro.h"

#include <gtest/gtest.h>

namespace velatone::accuracy {
namespace {

// Lines of (speaker, text).
Json lines(std::initializer_list<std::pair<const char*, const char*>> said) {
  Json out = Json::array();
  // The times are the same for each line, so a case can turn only on who speaks, what is said and
  // in which order.
  for (auto [speaker, text] : said) out.push_back({{"start", 0.0}, {"end", 1.0}, {"speaker", speaker}, {"text", text}});
  return out;
}

TEST(IntroNames, Introductions) {
  // The two names share no word, so a single spoken word such as Fox can settle on one attendee.
  const Json xfiles = Json::array({"Dana Scully", "Fox Mulder"});
  struct Case {
    const char* label;
    Json segments;
    Json attendees;
    // Keys are listed in the order of first claim, because the serialised text is compared as
    // well: S2 stands before S0 in the last case.
    Json want;
  } cases[] = {
      {"no lines", Json::array(), xfiles, Json::object()},
      {"no introduction", lines({{"S0", "Let us start."}}), xfiles, Json::object()},
      {"strong, no attendees, two words", lines({{"S0", "Hi, my name is Ravi Patel."}}), Json(),
       {{"S0", "Ravi Patel"}}},
      {"strong with apostrophe", lines({{"S0", "My name's Dana"}}), Json(), {{"S0", "Dana"}}},
      {"strong, capital N", lines({{"S0", "My Name is Dana"}}), Json(), Json::object()},
      {"strong, MY", lines({{"S0", "MY name is Dana"}}), Json(), Json::object()},
      {"strong, name not capitalised", lines({{"S0", "my name is dana"}}), Json(), Json::object()},
      {"strong, a word that is no name", lines({{"S0", "My name is So Good"}}), Json(), Json::object()},
      {"strong, such a word second", lines({{"S0", "My name is Dana Sure"}}), Json(), {{"S0", "Dana Sure"}}},
      {"strong fits an attendee", lines({{"S0", "my name is Scully."}}), xfiles, {{"S0", "Dana Scully"}}},
      {"weak without attendees", lines({{"S0", "I'm Dana"}}), Json(), Json::object()},
      {"weak fits an attendee", lines({{"S0", "Hi, I am Dana."}}), xfiles, {{"S0", "Dana Scully"}}},
      {"weak fits nobody", lines({{"S0", "I'm Walter"}}), xfiles, Json::object()},
      {"this is ... speaking", lines({{"S1", "Hello, this is Fox speaking."}}), xfiles, {{"S1", "Fox Mulder"}}},
      {"This is ... hERE", lines({{"S1", "This is Mulder hERE"}}), xfiles, {{"S1", "Fox Mulder"}}},
      {"this is ... from", lines({{"S1", "this is Fox   from the bureau"}}), xfiles, {{"S1", "Fox Mulder"}}},
      {"this is ..., comma", lines({{"S1", "this is Fox, welcome"}}), xfiles, Json::object()},
      {"this is ... at the end", lines({{"S1", "well this is Fox"}}), xfiles, Json::object()},
      {"capitalised closing word joins the name", lines({{"S1", "this is Fox Speaking"}}), xfiles, Json::object()},
      {"closing word must be whole", lines({{"S1", "this is Fox heresy"}}), xfiles, Json::object()},
      {"same name twice", lines({{"S0", "I'm Dana."}, {"S0", "Again, my name is Dana Scully."}}), xfiles,
       {{"S0", "Dana Scully"}}},
      {"two names for one speaker", lines({{"S0", "I'm Dana."}, {"S0", "I'm Fox."}}), xfiles, Json::object()},
      {"one name for two speakers", lines({{"S0", "I'm Dana."}, {"S1", "I am Dana."}}), xfiles, Json::object()},
      {"a name fitting nobody and an attendee", lines({{"S0", "My name is Walter Skinner. I'm Dana."}}), xfiles,
       Json::object()},
      {"order of first claim", lines({{"S2", "this is Fox here"}, {"S0", "my name is Dana"}}), xfiles,
       {{"S2", "Fox Mulder"}, {"S0", "Dana Scully"}}},
  };
  for (const auto& c : cases) {
    Json got = intro_names(c.segments, c.attendees);
    EXPECT_EQ(got, c.want) << c.label;
    EXPECT_EQ(json_file_text(got), json_file_text(c.want)) << c.label;  // order too
  }
}

TEST(MatchAttendee, FullNameThenOneWord) {
  // Two people share Ann, which makes that word ambiguous, and one name has a middle word: "Der
  // Something" fits no full name, but its first word matches the "der" of Van der Berg.
  const TermList people = {"Ann Lee", "Ann Smith", "Bob Stone", "Van der Berg"};
  struct Case {
    const char* spoken;
    std::optional<std::string> want;
  } cases[] = {
      {"ann  SMITH", "Ann Smith"},     // full name, ignoring case and spacing
      {"Ann", std::nullopt},           // first name of two attendees
      {"Stone", "Bob Stone"},          // last name of one attendee
      {"Der Something", "Van der Berg"},  // only the first spoken word counts
      {"Carl", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::match_attendee(c.spoken, people), c.want) << c.spoken;
}

TEST(IntroNames, BadLines) {
  EXPECT_THROW(intro_names(Json::array({Json::object({{"speaker", "S0"}})}), Json()), KeyError);
  // The text makes a claim that holds without attendees, so the speaker has to be looked up, and
  // only then does its absence matter.
  EXPECT_THROW(intro_names(Json::array({Json::object({{"text", "My name is Dana"}})}), Json()), KeyError);
  EXPECT_THROW(intro_names(Json::array({Json::object({{"speaker", "S0"}, {"text", 5}})}), Json()), TypeError);
  // A line that claims nothing needs no speaker.
  EXPECT_EQ(intro_names(Json::array({Json::object({{"text", "hello"}})}), Json()), Json::object());
}

// The number may use digits outside ASCII, such as U+0663, and one closing line break is tolerated
// but not two. Case, the single space and the start of the text are strict, so "The Speaker 1" is
// no default name.
TEST(DefaultName, Matches) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"Speaker 1", true},   {"Speaker 12345", true}, {"Speaker 3\n", true}, {"Speaker \u0663", true},
      {"speaker 1", false},  {"Speaker  1", false},   {"Speaker 1a", false}, {"Speaker", false},
      {"Speaker ", false},   {"The Speaker 1", false}, {"Speaker 1\n\n", false}, {"Dana", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DEFAULT_NAME().match(c.name).has_value(), c.want) << c.name;
}

}  // namespace
}  // namespace velatone::accuracy
