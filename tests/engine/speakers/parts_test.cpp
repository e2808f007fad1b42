/*
 * Tests how the parts of one recording come to use the same speaker ids and names. A part is a
 * stored session record; its "group" ties it to the others and its creation time makes it newer or
 * older. The fixture writes such records to disk, the tests then run the alignment of a new part's
 * voices or the sharing of typed names, and the records are read back to see what was saved. Since
 * the other parts are read from disk, a part has to be saved before another one can match against
 * it. The last test also takes the lock for session writes, to make a share and a job's save
 * overlap.
 */
#include "engine/speakers/parts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/store/engine.h"
#include "engine/store/sessions.h"
#include "engine/store/state.h"
#include "support/engine_fixture.h"

namespace velatone::engine {
namespace {

using testing::read_text;
using testing::write_text;

// Leading zeros are accepted, so "S007" is 7. Of the two long ids, 18 digits are read and 19 give
// -1, although that number would still fit a 64-bit long. -1 stands for everything that is no id.
TEST(SpeakerNumber, OnlySFollowedByDigitsIsAnId) {
  const std::pair<const char*, long> cases[] = {
      {"S0", 0}, {"S12", 12}, {"S007", 7}, {"S", -1}, {"s1", -1}, {"Guest", -1}, {"S1a", -1},
      {"S-1", -1}, {"S 1", -1}, {"", -1}, {"S123456789012345678", 123456789012345678}, {"S1234567890123456789", -1},
  };
  for (const auto& [id, n] : cases) EXPECT_EQ(detail::speaker_number(id), n) << id;
}

class Parts : public testing::EngineTest {
 protected:
  // A stored part of recording `group`, created at the given minute of one
  // day (a later minute is newer).
  Json part(const std::string& group, int minute, Json fields = Json::object()) {
    // The minute also serves as the part number, so within a group the two agree.
    Json extra = {{"group", group}, {"part", minute}, {"offset", 0.0}};
    Json s = new_session(std::nullopt, LocalTime{2026, 3, 5, 10, minute, 0, 0, 4}, extra);
    // The given fields are set last and replace what new_session() put there, so a test can choose
    // the status, the speakers or the voices.
    for (auto it = fields.begin(); it != fields.end(); ++it) s[it.key()] = it.value();
    save(s["id"], s);
    return s;
  }
  // The record that part() returns is a copy from the time it was made. What was saved later is
  // seen only by loading it again.
  Json reload(const Json& s) { return load(s["id"].get<std::string>()); }

  // What a finished job stores for part `s`: its speakers (local id → voice,
  // none for a speaker without one) in order of first line, mapped to the
  // recording's ids, with default names or the names other parts give.
  SpeakerTextMap finish(const Json& s, const std::vector<std::pair<std::string, Voice>>& speakers) {
    // A speaker without a voice is in the list of local ids but not in this map. That is how the
    // alignment is told to give it an id without comparing it.
    SpeakerVoiceMap cent;
    std::vector<std::string> local;
    for (const auto& [id, v] : speakers) {
      local.push_back(id);
      if (!v.empty()) cent.emplace(id, Voice(v));
    }
    Alignment a = detail::align_speakers(s, cent, local);
    // The record is loaded again and its speakers, lines and voices are replaced as a whole, so
    // processing a part twice leaves nothing of the first run.
    Json record = reload(s);
    record["status"] = "done";
    record["speakers"] = Json::object();
    record["segments"] = Json::array();
    record["voices"] = Json::object();
    double t = 0;
    for (const std::string& id : local) {
      // at() throws if the alignment left out a local id, so each speaker must get one, with or
      // without a voice.
      const std::string& global = a.ids.at(id);
      record["segments"].push_back({{"start", t}, {"end", t + 1}, {"speaker", global}, {"text", "hi"}});
      t += 2;
      auto name = a.names.find(global);
      // A speaker without a known name gets the default one, counted from 1: S0 becomes "Speaker
      // 1".
      record["speakers"][global] =
          name != a.names.end() ? name->second : "Speaker " + std::to_string(detail::speaker_number(global) + 1);
      // Voices are stored under the id of the recording, not the local one, because later parts
      // match against these keys.
      if (cent.count(id)) record["voices"][global] = cent.at(id);
    }
    save(s["id"], record);
    return a.ids;
  }
};

// A mapping of ids, which callers only look up, without its order.
std::map<std::string, std::string> unordered(const SpeakerTextMap& m) { return {m.begin(), m.end()}; }

// Keeps the order of the records, which the tests of newest first rely on.
std::vector<std::string> ids_of(const std::vector<Json>& records) {
  std::vector<std::string> out;
  for (const Json& r : records) out.push_back(r["id"]);
  return out;
}

// These four voices have length 1 and are at right angles to each other, so two different ones
// have similarity 0 and a voice has 1 with itself.
const Voice A = {1, 0, 0, 0};
const Voice B = {0, 1, 0, 0};
const Voice C = {0, 0, 1, 0};
const Voice D = {0, 0, 0, 1};
const Voice A08 = {0.8, 0.6, 0, 0};                            // exactly 0.8 against A
const Voice A07999 = {0.7999, 0.6001333185, 0, 0};            // 0.7999 against A

// The parts are made at minutes 1, 3 and 2, so the order in which they were created here differs
// from their age. Sorting has to go by the creation time in the records.
TEST_F(Parts, GroupPartsAreTheOtherReadablePartsNewestFirst) {
  Json p1 = part("g", 1), p2 = part("g", 3), p3 = part("g", 2);
  part("other", 4);
  Json lone = new_session();
  EXPECT_EQ(ids_of(detail::group_parts(p1)), (std::vector<std::string>{p2["id"], p3["id"]}));
  EXPECT_EQ(ids_of(detail::group_parts(p2)), (std::vector<std::string>{p3["id"], p1["id"]}));
  EXPECT_EQ(detail::group_parts(p2)[0], reload(p3));  // loaded in full

  // No group, a null group or an empty one: no other parts.
  for (const Json& group : {Json(), Json(nullptr), Json("")}) {
    Json s = lone;
    // A null group is written only if the record already has the key; otherwise the key stays
    // absent.
    if (!group.is_null() || s.contains("group")) s["group"] = group;
    EXPECT_TRUE(detail::group_parts(s).empty()) << group;
  }
  // The group is set in memory and not saved. The lookup goes by the record it is given, and as no
  // stored part of "g" has this id, none is left out and all three come back.
  Json fake = lone;
  fake["group"] = "g";
  EXPECT_EQ(detail::group_parts(fake).size(), 3u);

  // Parts whose record cannot be had are skipped without a message.
  write_text(session_dir(p3["id"]) / "session.json", "{\"id\": ");          // not listed at all
  // Minute 9 would make this record the newest of the group, so it would come first in the list if
  // it were not skipped.
  write_text(data() / "moved" / "session.json",                              // listed, but its id is no folder
             json_file_text({{"id", "elsewhere"}, {"created", "2026-03-05T10:09:00"}, {"group", "g"}}));
  EXPECT_EQ(ids_of(detail::group_parts(p1)), (std::vector<std::string>{p2["id"]}));
}

TEST_F(Parts, SingleSessionNumbersItsSpeakersInOrder) {
  Json s = new_session();
  // Without other parts, the numbers follow the order of the local list and not the local ids: S3
  // comes first and becomes S0. S5 has no voice and is numbered like the rest.
  Alignment a = detail::align_speakers(s, {{"S3", Voice(A)}, {"S0", Voice(B)}}, {"S3", "S0", "S5"});
  EXPECT_EQ(unordered(a.ids), unordered({{"S3", "S0"}, {"S0", "S1"}, {"S5", "S2"}}));
  EXPECT_TRUE(a.names.empty());
}

// Stored voices are matched by the best pair first, from a similarity of 0.8 up, and each stored
// id is given away once. In the row with 0.95 and 0.9 against S0, local S1 takes S0 with 0.95;
// local S0 then falls back to its 0.889 with S1. A speaker left without a pair gets a number above
// the highest id in use, so stored S0 and S3 are followed by S4.
TEST_F(Parts, AlignmentTable) {
  struct Stored {
    // In the row of summed voices, each stored voice alone has similarity 0.6 with A, which is too
    // little. Their sum is {1.2, 0, 0, 0}, which points the same way as A and matches.
    Json voices, speakers = Json::object(), segments = Json::array();
  };
  struct Case {
    const char* name;
    std::vector<Stored> others;  // newest first
    // An empty voice marks a speaker that has none. The order of this list counts: new numbers are
    // given out along it.
    std::vector<std::pair<std::string, Voice>> local;
    SpeakerTextMap ids, names;
  } cases[] = {
      {"a similarity of exactly 0.8 matches",
       {{{{"S1", A}}, {{"S1", "Ana"}}}},
       {{"S0", A08}},
       {{"S0", "S1"}},
       {{"S1", "Ana"}}},
      {"0.7999 does not: a new id above the stored ones",
       {{{{"S1", A}}, {{"S1", "Ana"}}}},
       {{"S0", A07999}},
       {{"S0", "S2"}},
       {{"S1", "Ana"}}},
      {"numbers left free are never filled",
       {{{{"S0", A}, {"S3", B}}}},
       {{"S0", C}, {"S1", D}, {"S2", B}},
       {{"S0", "S4"}, {"S1", "S5"}, {"S2", "S3"}},
       {}},
      {"the better pair wins a stored voice; the other takes its next match",
       {{{{"S0", A}, {"S1", {0.6, 0, 0.8, 0}}}}},
       {{"S0", {0.9, 0, 0.43589, 0}}, {"S1", {0.95, 0, 0.3122, 0}}},  // 0.9, 0.889; 0.95, 0.82
       {{"S1", "S0"}, {"S0", "S1"}},
       {}},
      {"... or a new id when it has none",
       {{{{"S0", A}, {"S1", C}}}},
       {{"S0", {0.85, 0.5268, 0, 0}}, {"S1", {0.9, 0.43589, 0, 0}}},
       {{"S1", "S0"}, {"S0", "S2"}},
       {}},
      {"equal similarities: ids compared as text, larger first (S9 before S10)",
       {{{{"S0", A}}}},
       {{"S10", A}, {"S9", A}},
       {{"S9", "S0"}, {"S10", "S1"}},
       {}},
      {"voices of one id in two parts are summed; the newest part decides its name, even without one",
       {{{{"S2", {0.6, 0.8, 0, 0}}}, {{"S2", ""}}}, {{{"S2", {0.6, -0.8, 0, 0}}}, {{"S2", "Ana"}}}},
       {{"S0", A}},
       {{"S0", "S2"}},
       {}},
      {"the newest part's name for an id",
       {{{{"S2", A}}, {{"S2", "Bea"}}}, {{{"S2", A}}, {{"S2", "Ana"}}}},
       {{"S0", B}},
       {{"S0", "S3"}},
       {{"S2", "Bea"}}},
      {"a speaker without a voice takes no pair",
       {{{{"S0", A}}}},
       {{"S4", {}}, {"S1", A}},
       {{"S4", "S1"}, {"S1", "S0"}},
       {}},
      // New numbers go above every id another part uses, not only its voices.
      {"an id known only from another part's names",
       {{{{"S0", A}}, {{"S0", "Ana"}, {"S4", "Speaker 5"}}}},
       {{"S0", B}},
       {{"S0", "S5"}},
       {{"S0", "Ana"}}},
      {"an id known only from another part's lines",
       {{{{"S0", A}}, {{"S0", "Ana"}}, {{{"start", 0.0}, {"end", 1.0}, {"speaker", "S7"}, {"text", "x"}}}}},
       {{"S0", B}},
       {{"S0", "S8"}},
       {{"S0", "Ana"}}},
      {"keys that are no ids are ignored",
       {{{{"Guest", A}, {"S1", B}}, {{"Guest", "Gil"}, {"S12x", "X"}, {"S1", "Bo"}}}},
       {{"S0", A}},
       {{"S0", "S2"}},
       {{"S1", "Bo"}}},
  };
  int minute = 0;
  for (const Case& c : cases) {
    // Each row has a group of its own, so the parts stored for earlier rows cannot take part in
    // its matching.
    const std::string group = "g" + std::to_string(minute);
    for (size_t i = 0; i < c.others.size(); ++i) {
      Json fields = {{"status", "done"}, {"speakers", c.others[i].speakers}, {"segments", c.others[i].segments}};
      // A row that leaves its voices null stores no "voices" key.
      if (!c.others[i].voices.is_null()) fields["voices"] = c.others[i].voices;
      // The first stored part gets minute 50, the next 49, which makes the order in the table the
      // order from newest to oldest.
      part(group, 50 - static_cast<int>(i), fields);  // the first is the newest
    }
    // The part being aligned is the oldest here, so matching must look at newer parts as well as
    // older ones.
    Json me = part(group, 1);
    ++minute;
    SpeakerVoiceMap cent;
    std::vector<std::string> local;
    for (const auto& [id, v] : c.local) {
      local.push_back(id);
      if (!v.empty()) cent.emplace(id, Voice(v));
    }
    Alignment a = detail::align_speakers(me, cent, local);
    // The ids are compared without their order, the names as the alignment returns them.
    EXPECT_EQ(unordered(a.ids), unordered(c.ids)) << c.name;
    EXPECT_EQ(a.names, c.names) << c.name;
  }
}

TEST_F(Parts, MismatchedVoicesFail) {
  // A stored voice of 2 numbers cannot be compared with one of 4. The alignment has to throw, as a
  // similarity over the shared numbers would mean nothing.
  part("g", 2, {{"voices", {{"S0", {1.0, 0.0}}}}});
  Json me = part("g", 1);
  EXPECT_THROW(detail::align_speakers(me, {{"S0", Voice(A)}}, {"S0"}), std::invalid_argument);
  // Now the two stored voices of S0 also differ in length from each other, so they cannot be
  // summed either.
  part("g", 3, {{"voices", {{"S0", {1.0, 0.0, 0.0}}}}});
  EXPECT_THROW(detail::align_speakers(me, {{"S0", Voice(A)}}, {"S0"}), std::invalid_argument);
}

TEST_F(Parts, ThreePartsInOrderAndOutOfOrder) {
  // In order: part 1 has A and B, part 2 has B and a new C, part 3 has C,
  // a speaker too short to have a voice, and A.
  {
    Json p1 = part("in", 1), p2 = part("in", 2), p3 = part("in", 3);
    EXPECT_EQ(unordered(finish(p1, {{"S0", A}, {"S1", B}})), unordered({{"S0", "S0"}, {"S1", "S1"}}));
    // B is known from part 1 and keeps S1, although it is S0 within this part. C is new and gets
    // S2.
    EXPECT_EQ(unordered(finish(p2, {{"S0", B}, {"S1", C}})), unordered({{"S0", "S1"}, {"S1", "S2"}}));
    // The speaker without a voice matches nothing and gets S3, above the S2 that part 2 has
    // brought in.
    EXPECT_EQ(unordered(finish(p3, {{"S1", C}, {"S2", {}}, {"S0", A}})), unordered({{"S1", "S2"}, {"S2", "S3"}, {"S0", "S0"}}));
    // A fourth speaker in part 2, processed again: above S3, known only from
    // part 3's names and lines, though it has no voice.
    EXPECT_EQ(unordered(finish(p2, {{"S0", B}, {"S1", C}, {"S2", D}})), unordered({{"S0", "S1"}, {"S1", "S2"}, {"S2", "S4"}}));
  }
  // Out of order: part 3 first, then part 1, then part 2.
  {
    Json p1 = part("out", 1), p2 = part("out", 2), p3 = part("out", 3);
    // No other part has speakers yet, so the part processed first sets the ids: C is S0 and A is
    // S1 for the whole recording.
    EXPECT_EQ(unordered(finish(p3, {{"S0", C}, {"S1", A}})), unordered({{"S0", "S0"}, {"S1", "S1"}}));
    EXPECT_EQ(unordered(finish(p1, {{"S0", A}, {"S1", B}})), unordered({{"S0", "S1"}, {"S1", "S2"}}));
    // All three voices are known by now, C from part 3, A from parts 3 and 1, and B from part 1,
    // so no new number is given.
    EXPECT_EQ(unordered(finish(p2, {{"S0", B}, {"S1", C}, {"S2", A}})), unordered({{"S0", "S2"}, {"S1", "S0"}, {"S2", "S1"}}));
    // A name given in the newest part that holds the id's voice reaches a part
    // processed later.
    Json r2 = reload(p2);
    // S2 is voice B. Part 1 holds it as "Speaker 3" and part 3, the newest so far, does not have
    // it, so part 2 is the newest part with a name for S2.
    r2["speakers"]["S2"] = "Bo";
    save(r2["id"], r2);
    Json p4 = part("out", 4);
    finish(p4, {{"S0", B}});
    // Part 4 lists only its own speaker. The names that other parts give to other ids are not
    // copied into its record.
    EXPECT_EQ(reload(p4)["speakers"], Json({{"S2", "Bo"}}));
  }
}

class ShareNames : public Parts {
 protected:
  Json with_speakers(const std::string& group, int minute, const Json& speakers) {
    return part(group, minute, {{"status", "done"}, {"speakers", speakers}});
  }
};

// A name is copied only if it is not a default one, the other part has the same id with a default
// name, and no id there uses the name already. With "Ana" on both S0 and S1, S0 takes it and S1
// then keeps "Speaker 2", because the name is in use by that time.
TEST_F(ShareNames, CopiesNamesOverDefaultNamesOnly) {
  struct Case {
    const char* name;
    Json mine, other, expected;  // expected: the other part's speakers afterwards
  } cases[] = {
      {"a name over a default name", {{"S0", "Ana"}}, {{"S0", "Speaker 1"}}, {{"S0", "Ana"}}},
      {"a name typed by the user stays", {{"S0", "Ana"}}, {{"S0", "Anna B"}}, {{"S0", "Anna B"}}},
      {"a name another id uses already", {{"S0", "Ana"}}, {{"S0", "Speaker 1"}, {"S1", "Ana"}},
       {{"S0", "Speaker 1"}, {"S1", "Ana"}}},
      {"a default name is not copied", {{"S0", "Speaker 7"}}, {{"S0", "Speaker 1"}}, {{"S0", "Speaker 1"}}},
      {"a name typed in the default form counts as default", {{"S0", "Ana"}}, {{"S0", "Speaker 12"}},
       {{"S0", "Ana"}}},
      {"not a default name: small s", {{"S0", "Ana"}}, {{"S0", "speaker 1"}}, {{"S0", "speaker 1"}}},
      {"an id the other part lacks is not added", {{"S3", "Ana"}}, {{"S0", "Speaker 1"}}, {{"S0", "Speaker 1"}}},
      {"an empty current name is not replaced", {{"S0", "Ana"}}, {{"S0", ""}}, {{"S0", ""}}},
      {"an empty name is copied (it is not a default name)", {{"S0", ""}}, {{"S0", "Speaker 1"}}, {{"S0", ""}}},
      {"two ids with one name: only the first is copied",
       {{"S0", "Ana"}, {"S1", "Ana"}},
       {{"S1", "Speaker 2"}, {"S0", "Speaker 1"}},
       {{"S1", "Speaker 2"}, {"S0", "Ana"}}},
      {"several names, in the other part's order",
       {{"S1", "Bo"}, {"S0", "Ana"}, {"Guest", "Gil"}},
       {{"S0", "Speaker 1"}, {"S1", "Speaker 2"}, {"S2", "Speaker 3"}},
       {{"S0", "Ana"}, {"S1", "Bo"}, {"S2", "Speaker 3"}}},
      {"values that are not text are left alone", {{"S0", 5}, {"S1", "Bo"}}, {{"S0", "Speaker 1"}, {"S1", 7}},
       {{"S0", "Speaker 1"}, {"S1", 7}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string group = "share" + std::to_string(n++);
    Json me = with_speakers(group, 2, c.mine);
    Json other = with_speakers(group, 1, c.other);
    // The files are kept as text, so that a change in them shows up even where the parsed records
    // would be equal.
    const std::string mine_before = read_text(session_dir(me["id"]) / "session.json");
    const std::string other_before = read_text(session_dir(other["id"]) / "session.json");
    share_names(me["id"]);
    Json after = reload(other);
    EXPECT_EQ(after["speakers"], c.expected) << c.name;
    // Sharing goes one way: the part whose names are shared is not written.
    EXPECT_EQ(read_text(session_dir(me["id"]) / "session.json"), mine_before) << c.name;
    if (c.expected == c.other) {
      EXPECT_EQ(read_text(session_dir(other["id"]) / "session.json"), other_before) << c.name << ": nothing saved";
    } else {
      // Apart from the speakers, the record must equal the one stored before, so a share that
      // touches another field fails here.
      Json want = other;
      want["speakers"] = c.expected;
      EXPECT_EQ(after, want) << c.name << ": only the names change";
    }
  }
}

// The sharing part is at minute 5, between an older and a newer one. Age plays no part in sharing:
// both take the name, while the other group and the session without a group stay as they are.
TEST_F(ShareNames, EveryOtherPartAndOnlyThose) {
  Json me = with_speakers("g", 5, {{"S0", "Ana"}});
  Json older = with_speakers("g", 1, {{"S0", "Speaker 1"}});
  Json newer = with_speakers("g", 9, {{"S0", "Speaker 1"}, {"S1", "Speaker 2"}});
  Json stranger = with_speakers("h", 3, {{"S0", "Speaker 1"}});
  Json lone = new_session();
  lone["speakers"] = {{"S0", "Speaker 1"}};
  save(lone["id"], lone);
  share_names(me["id"]);
  EXPECT_EQ(reload(older)["speakers"], Json({{"S0", "Ana"}}));
  EXPECT_EQ(reload(newer)["speakers"], Json({{"S0", "Ana"}, {"S1", "Speaker 2"}}));
  EXPECT_EQ(reload(stranger)["speakers"], Json({{"S0", "Speaker 1"}}));
  EXPECT_EQ(reload(lone)["speakers"], Json({{"S0", "Speaker 1"}}));

  // Names never flow back, and a session without a group shares nothing.
  Json back = reload(newer);
  back["speakers"]["S1"] = "Bo";
  save(back["id"], back);
  // The sharing part gives names and takes none. Part "older" has no S1, so the "Bo" just saved in
  // "newer" must not reach the first part through it.
  share_names(older["id"]);
  EXPECT_EQ(reload(me)["speakers"], Json({{"S0", "Ana"}}));
  share_names(lone["id"]);

  // An unknown id is an error, unlike a session without a group, for which the call above returns
  // quietly.
  EXPECT_THROW(share_names("0000000000"), SessionNotFound);
}

// The thread's kernel wait channel; "futex..." while it waits for a lock.
std::string wait_channel(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/wchan");
  std::string s;
  // If the file cannot be read, the text stays empty. The caller's loop then simply goes on until
  // its time limit.
  std::getline(in, s);
  return s;
}

// A share reads the other part, waits for the lock and then writes. If it wrote the record it had
// read before the wait, the lines and voices saved meanwhile would be lost, so it must work from
// the record as it is once it holds the lock.
TEST_F(ShareNames, AShareRacingAJobsFinalSaveLosesNothing) {
  struct Case {
    const char* name;
    // In the second row the name was a default one when the share first read it and is "Bea" when
    // the lock is free, so the choice to replace it has to be made again.
    Json final_speakers;  // what B's job (or an edit) saves while the share waits
    Json expected;
  } cases[] = {
      {"the job's lines stay and the name is copied", {{"S0", "Speaker 1"}}, {{"S0", "Ana"}}},
      {"a name typed meanwhile is not replaced", {{"S0", "Bea"}}, {{"S0", "Bea"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string group = "race" + std::to_string(n++);
    Json a = with_speakers(group, 2, {{"S0", "Ana"}});
    // B is being transcribed again: still "processing", no lines yet.
    Json b = part(group, 1, {{"speakers", {{"S0", "Speaker 1"}}}});

    // The finished record is put together in memory first; the file still shows the unfinished
    // part when the share starts.
    Json done = reload(b);
    done["status"] = "done";
    done["speakers"] = c.final_speakers;
    done["segments"] = {{{"start", 0.0}, {"end", 1.0}, {"speaker", "S0"}, {"text", "hello"}}};
    done["voices"] = {{"S0", A}};

    // Hold the session-write lock, as B's job does during its final save,
    // until the share has read B and waits for the lock.
    std::unique_lock lock(state().lock);
    // Stays 0 until the thread has stored its own kernel id, which the loop below needs to find
    // its wait channel.
    std::atomic<pid_t> tid{0};
    // An exception that left the thread function would end the whole process. It is kept here and
    // thrown again in the test's own thread after the join.
    std::exception_ptr failure;
    std::thread share([&] {
      tid = gettid();
      try {
        share_names(a["id"]);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    // The time limit keeps the test from hanging if the thread never shows up as waiting, for
    // instance because share_names() threw early.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((tid == 0 || wait_channel(tid).find("futex") == std::string::npos) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The record is written directly while this thread still holds the lock, so the waiting share
    // can go on only when the new content is in place.
    detail::write_json(session_dir(b["id"]) / "session.json", done);
    // The lock must be released before the join: the share needs it to finish, and both threads
    // would wait for each other.
    lock.unlock();
    share.join();
    if (failure) std::rethrow_exception(failure);

    Json after = reload(b);
    // The status, lines and voices must be those of the job. Only the name may come from the
    // share.
    EXPECT_EQ(after["status"], "done") << c.name;
    EXPECT_EQ(after["segments"], done["segments"]) << c.name;
    EXPECT_EQ(after["voices"], done["voices"]) << c.name;
    EXPECT_EQ(after["speakers"], c.expected) << c.name;
  }
}

}  // namespace
}  // namespace velatone::engine
