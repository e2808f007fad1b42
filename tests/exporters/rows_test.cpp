/*
 * Checks the building blocks of the exports against inputs with known results: clock and silence
 * texts, the row list, the subtitle and the summary. The two number formatters are called
 * directly, while the other tests start from an empty session record and change just the fields
 * under test. Malformed input has to throw, in some tests std::invalid_argument and in others any
 * exception.
 */
#include "exporters/rows.h"

#include <gtest/gtest.h>

#include "exporters/sessions.h"

namespace velatone::exporters {
namespace {

using testing::empty_session;
using testing::segment;

// The fraction is cut, not rounded, so 3599.99 stays 59:59 and does not tip into the hour form.
// From 3600 on the minutes take two digits and the hours stay unpadded: 3725 is 1 h, 2 min and 5
// s.
TEST(TimeText, CutsTheFractionAndSwitchesToHours) {
  struct Case {
    double sec;
    const char* want;
  } cases[] = {
      {0, "0:00"},        {59.99, "0:59"},     {65, "1:05"},          {600.5, "10:00"},
      {3599.9, "59:59"},  {3599.99, "59:59"},  {3600, "1:00:00"},     {3725, "1:02:05"},
      {36000, "10:00:00"}, {7199.999, "1:59:59"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::ts(c.sec), c.want) << c.sec;
}

// Both texts take whole seconds or minutes from any stored number: those
// beyond the bound would not fit them.
TEST(TimeAndSilenceText, RefuseValuesOutsideTheBound) {
  // NaN needs its own case because every ordered comparison with it is false: a check that only
  // asks whether a value is too large or too small would let it through.
  for (double sec : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(), 1e300, -1e300, 9.1e15, -9.1e15}) {
    EXPECT_THROW(detail::ts(sec), std::invalid_argument) << sec;
    EXPECT_THROW(detail::silence(sec), std::invalid_argument) << sec;
  }
  // Just inside the bound: 9.0e15 / 3600 is exactly 2500000000000 hours, so the smaller units are
  // zero in both texts.
  EXPECT_EQ(detail::ts(9.0e15), "2500000000000:00:00");
  EXPECT_EQ(detail::silence(9.0e15), "— 2500000000000 h 0 min of silence —");
}

// 90 s is 1.5 min and 150 s is 2.5 min, and both give 2; 210 s is 3.5 min and gives 4. Rounding
// comes before the split into hours: 3570 s is 59.5 min, becomes 60 and reads 1 h 0 min.
TEST(SilenceText, RoundsMinutesHalfToEven) {
  struct Case {
    double sec;
    const char* want;
  } cases[] = {
      {60.01, "— 1 min of silence —"},       {89, "— 1 min of silence —"},
      {90, "— 2 min of silence —"},          {150, "— 2 min of silence —"},
      {210, "— 4 min of silence —"},         {3569, "— 59 min of silence —"},
      {3570, "— 1 h 0 min of silence —"},    {5430, "— 1 h 30 min of silence —"},
      {7200, "— 2 h 0 min of silence —"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::silence(c.sec), c.want) << c.sec;
}

ExportRow speaker_row(const char* time, const char* speaker, const char* text) { return {time, speaker, text}; }
// Time and speaker are absent here, which is not the same as the empty speaker name that S2 gives
// below.
ExportRow divider(const char* text) { return {std::nullopt, std::nullopt, text}; }

// A pause runs from one segment's end to the next one's start and must exceed 60 s; an overlap
// gives a negative pause and no divider. With offset 1200, starts 5 and 200 become 20:05 and
// 23:20, but the pause stays 200 - 6 = 194 s, or 3 min.
TEST(Rows, DividersOnlyForPausesLongerThanTheGap) {
  struct Case {
    const char* name;
    std::vector<Json> segments;
    Json offset;
    std::vector<ExportRow> want;
  } cases[] = {
      {"no segments", {}, nullptr, {}},
      {"pause of exactly 60 s",
       {segment("S0", 0, 10.0, "a"), segment("S0", 70.0, 71, "b")},
       nullptr,
       {speaker_row("0:00", "Ann", "a"), speaker_row("1:10", "Ann", "b")}},
      {"pause just over 60 s",
       {segment("S0", 0, 10.0, "a"), segment("S0", 70.01, 71, "b")},
       nullptr,
       {speaker_row("0:00", "Ann", "a"), divider("— 1 min of silence —"), speaker_row("1:10", "Ann", "b")}},
      {"hour form",
       {segment("S0", 0, 30, "a"), segment("S0", 3600, 3601, "b")},
       nullptr,
       {speaker_row("0:00", "Ann", "a"), divider("— 1 h 0 min of silence —"), speaker_row("1:00:00", "Ann", "b")}},
      {"offset shifts times but not dividers",
       {segment("S0", 5.0, 6, "a"), segment("S0", 200, 201, "b")},
       1200,
       {speaker_row("20:05", "Ann", "a"), divider("— 3 min of silence —"), speaker_row("23:20", "Ann", "b")}},
      {"zero offset", {segment("S0", 5.0, 6, "a")}, 0, {speaker_row("0:05", "Ann", "a")}},
      {"overlapping segments",
       {segment("S0", 0, 100, "a"), segment("S0", 50, 60, "b")},
       nullptr,
       {speaker_row("0:00", "Ann", "a"), speaker_row("0:50", "Ann", "b")}},
      {"missing and empty names",
       {segment("S3", 0, 1, "a"), segment("S2", 1, 2, "b")},
       nullptr,
       {speaker_row("0:00", "S3", "a"), speaker_row("0:01", "", "b")}},
      {"only the last pause is long",
       {segment("S0", 0, 1, "a"), segment("S0", 30, 31, "b"), segment("S0", 300, 301, "c")},
       nullptr,
       {speaker_row("0:00", "Ann", "a"), speaker_row("0:30", "Ann", "b"), divider("— 4 min of silence —"),
        speaker_row("5:00", "Ann", "c")}},
  };
  for (const auto& c : cases) {
    Json s = empty_session();
    // S3 is left out on purpose: an unknown id is shown itself, while a stored empty name stays
    // empty.
    s["speakers"] = {{"S0", "Ann"}, {"S2", ""}};
    s["segments"] = c.segments;
    if (!c.offset.is_null()) s["offset"] = c.offset;
    EXPECT_EQ(detail::rows(s), c.want) << c.name;
  }
}

TEST(Rows, MalformedRecordsFail) {
  Json no_speakers = empty_session();
  no_speakers.erase("speakers");
  Json no_segments = empty_session();
  no_segments.erase("segments");
  Json no_text = empty_session();
  no_text["segments"] = Json::array({{{"start", 0}, {"end", 1}, {"speaker", "S0"}}});
  Json text_number = empty_session();
  text_number["segments"] = Json::array({segment("S0", 0, 1, "x")});
  text_number["segments"][0]["text"] = 5;
  // An array where an object belongs must fail even though this record has no segment that would
  // look up a name.
  Json speakers_list = empty_session();
  speakers_list["speakers"] = Json::array();
  for (const Json& s : {no_speakers, no_segments, no_text, text_number, speakers_list})
    EXPECT_ANY_THROW(detail::rows(s)) << s.dump();
}

// Hour 0 becomes 12 AM and hour 12 stays 12 PM. Seconds may be missing, and a zone suffix is
// accepted without shifting the time: 23:01 at +02:00 still reads 11:01 PM.
TEST(Subtitle, WritesTheStoredClockTimeInTwelveHourForm) {
  struct Case {
    const char* created;
    const char* want;
  } cases[] = {
      {"2026-03-05T14:07:59", "March 05, 2026 02:07 PM"},
      {"2026-11-20T00:05:00", "November 20, 2026 12:05 AM"},
      {"2026-06-01T12:30:00", "June 01, 2026 12:30 PM"},
      {"2026-01-31T11:59:59.999", "January 31, 2026 11:59 AM"},
      {"2026-12-24 09:00", "December 24, 2026 09:00 AM"},
      {"2028-02-29T23:01:00+02:00", "February 29, 2028 11:01 PM"},
      {"2026-07-04T18:00:00Z", "July 04, 2026 06:00 PM"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::subtitle(empty_session("t", c.created)), c.want) << c.created;
}

// The day is checked against its month and year: February 29 fails in 2026 but passes above in
// 2028, a leap year.
TEST(Subtitle, RefusesTextThatIsNoDateAndTime) {
  for (const char* created : {"", "yesterday", "2026-03-05", "2026-13-01T10:00:00", "2026-02-29T10:00:00",
                              "2026-03-05T24:00:00", "2026-03-05T10:00:00junk", "2026/03/05 10:00"})
    EXPECT_THROW(detail::subtitle(empty_session("t", created)), std::invalid_argument) << created;
  Json missing = empty_session();
  missing.erase("created");
  EXPECT_ANY_THROW(detail::subtitle(missing));
}

TEST(Summary, TrimsTheEndsAndTreatsEmptyValuesAsNone) {
  struct Case {
    const char* name;
    Json summary;
    const char* want;
  } cases[] = {
      {"absent", Json(), ""},
      {"null", nullptr, ""},
      {"empty object", Json::object(), ""},
      {"blank text", {{"text", "  \n \t\n "}}, ""},
      {"null text", {{"text", nullptr}}, ""},
      {"inner line breaks stay", {{"text", "\n Line one\n\n  Line two  \n"}}, "Line one\n\n  Line two"},
  };
  for (const auto& c : cases) {
    Json s = empty_session();
    // Json() and nullptr are both null, so the case name decides whether the field is left out or
    // stored as null.
    if (!c.summary.is_null() || std::string(c.name) == "null") s["summary"] = c.summary;
    EXPECT_EQ(detail::summary(s), c.want) << c.name;
  }
}

TEST(Summary, RefusesAValueThatIsNoSummaryRecord) {
  Json s = empty_session();
  s["summary"] = "just text";
  EXPECT_THROW(detail::summary(s), std::invalid_argument);
  s["summary"] = {{"text", 42}};
  EXPECT_ANY_THROW(detail::summary(s));
}

}  // namespace
}  // namespace velatone::exporters
